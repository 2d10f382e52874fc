/*
 * Pins the exact bytes that JsonEncode writes, the texts that JsonDecode takes or refuses, and the
 * way JsonBinder copies members of a parsed object into typed variables. Encoder results are
 * compared with literal strings, so a change of escaping, number format or key order fails at
 * once. Some decoder tests print what they read through the encoder, so a fault there can fail
 * them too. A binder parses first and is then asked for fields in chained calls; it keeps its
 * first error, so one ok() check after the chain covers them all.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"

namespace karuv::core {
namespace {

namespace json = boost::json;

// Wraps the bytes without checking them, so invalid UTF-8 reaches the encoder as it is.
std::string EncodeText(std::string_view s) { return JsonEncode(json::value(json::string(s))); }

TEST(CoreJsonEncodeTest, TextEscapesMatchGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes its length, 8, because a std::string built from the bare literal would end
  // after "nul". Wanted texts with raw bytes use ordinary literals, since a raw literal would keep
  // \x7f as four characters.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"del\x7f", "\"del\x7f\""},  // DEL is no control character for JSON
      {"caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // cut short
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays raw
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeText(c.in), c.want) << "input bytes: " << c.in;
  }
}

// A double is written with the fewest digits that read back to the same value: in plain form from
// a magnitude of 1e-6 up to below 1e21, with an exponent outside that range. So 1e-6 gives
// 0.000001 but 1e-7 stays 1e-7, and 1e20 is written out while 1e21 becomes 1e+21. Zero is plain
// and keeps its sign; NaN and infinity have no JSON form and become null.
TEST(CoreJsonEncodeTest, NumbersMatchGo) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {3.0, "3"},
      {100.0, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonEncode(json::value(c.in)), c.want) << c.in;
  }
  // Integers must keep every digit; a detour through a double would turn 18446744073709551615 into
  // 18446744073709551616.
  EXPECT_EQ(JsonEncode(json::value(int64_t{INT64_MIN})), "-9223372036854775808");
  EXPECT_EQ(JsonEncode(json::value(uint64_t{UINT64_MAX})), "18446744073709551615");
  EXPECT_EQ(JsonEncode(json::value(int64_t{0})), "0");
}

// JsonEncode follows the insertion order that boost::json::object keeps. JsonEncodeSorted orders
// keys by byte at both levels: B (42), _ (5f), a (61), z (7a), then c3, which must compare as
// unsigned to land last. Array elements keep their places.
TEST(CoreJsonEncodeTest, InsertionOrderAndSortedOrder) {
  json::object inner;
  inner["y"] = 1;
  inner["x"] = nullptr;
  json::object obj;
  obj["z"] = true;
  obj["\xc3\xa9"] = "e";  // sorts after every ASCII key
  obj["B"] = json::array{1, "two", false};
  obj["a"] = inner;
  obj["_"] = json::object();
  const json::value v(obj);
  EXPECT_EQ(JsonEncode(v),
            "{\"z\":true,\"\xc3\xa9\":\"e\",\"B\":[1,\"two\",false],\"a\":{\"y\":1,\"x\":null},"
            "\"_\":{}}");
  EXPECT_EQ(JsonEncodeSorted(v),
            "{\"B\":[1,\"two\",false],\"_\":{},\"a\":{\"x\":null,\"y\":1},\"z\":true,"
            "\"\xc3\xa9\":\"e\"}");
  // Keys are escaped like texts.
  json::object odd;
  odd["<k>"] = json::array();
  EXPECT_EQ(JsonEncode(json::value(odd)), R"({"\u003ck\u003e":[]})");
}

// A version that cleared the string first would lose the prefix; callers can build a text around
// the value.
TEST(CoreJsonEncodeTest, EncodeToAppends) {
  std::string out = "prefix:";
  JsonEncodeTo(out, json::value(json::array{1, 2}), false);
  EXPECT_EQ(out, "prefix:[1,2]");
}

// A refusal leaves its reason in err. Input that stops too early has one fixed message, for an
// empty text as for an open object; for the other refusals the test just asks for some text.
TEST(CoreJsonDecodeTest, AcceptsAndRefuses) {
  json::value v;
  std::string err;
  ASSERT_TRUE(JsonDecode(R"({"a":1,"a":2})", &v, &err));
  EXPECT_EQ(v.at("a").as_int64(), 2);  // the later duplicate wins

  ASSERT_TRUE(JsonDecode("\"bad\xff\"", &v, &err));
  EXPECT_EQ(JsonEncode(v), R"("bad\ufffd")");

  EXPECT_FALSE(JsonDecode("", &v, &err));
  EXPECT_EQ(err, "unexpected end of JSON input");
  EXPECT_FALSE(JsonDecode("{\"a\":", &v, &err));
  EXPECT_EQ(err, "unexpected end of JSON input");
  // Emptied so that the check below cannot pass on the message of the call before.
  err.clear();
  EXPECT_FALSE(JsonDecode("{} x", &v, &err));
  EXPECT_FALSE(err.empty());
  err.clear();
  // 1e400 is above the largest double, about 1.8e308, and is refused rather than read as infinity.
  EXPECT_FALSE(JsonDecode("[1e400]", &v, &err));
  EXPECT_FALSE(err.empty());

  // Nesting far beyond the parser's default depth is still read.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The default max_depth of Boost.JSON is 32, while this text opens 200 arrays.
  EXPECT_TRUE(JsonDecode(deep, &v, &err)) << err;
}

// The round trip compares values, not texts, so the input may spell them otherwise than the
// encoder does. 12345678901234567890 is above INT64_MAX but fits in a uint64_t.
TEST(CoreJsonDecodeTest, OutputOfEncodeParsesBack) {
  json::value v;
  std::string err;
  ASSERT_TRUE(JsonDecode(R"({"k":"<\u2028>\u0001","n":[1.5e-9,1e21,-0,12345678901234567890]})", &v, &err));
  json::value back;
  ASSERT_TRUE(JsonDecode(JsonEncode(v), &back, &err)) << err;
  EXPECT_EQ(back, v);
}

// The encoder writes the shortest digits that identify a double, so a result one ulp off would
// print differently and comparing texts is enough. The last literal has no dot or exponent, but
// exceeds UINT64_MAX and is held as a double.
TEST(CoreJsonDecodeTest, DoublesReadBackExactly) {
  // Long or large literals that a fast, inexact conversion gets wrong by an ulp.
  for (const char* text : {"7.777777777777777e+105", "2.2250738585072014e-308", "1.7976931348623157e+308",
                           "0.30000000000000004", "123456789012345680000"}) {
    json::value v;
    std::string err;
    ASSERT_TRUE(JsonDecode(text, &v, &err)) << err;
    EXPECT_EQ(JsonEncode(v), text);
  }
  json::value v;
  std::string err;
  ASSERT_TRUE(JsonDecode("1e-400", &v, &err));  // underflow reads as zero
  // as_double throws for an integer value, so this also shows that the zero kept its kind.
  EXPECT_EQ(v.as_double(), 0.0);
}

// A double without a fraction, such as 2.0, binds as the integer 2. A null inside a text list
// becomes an empty string, so the elements after it keep their positions.
TEST(CoreJsonBinderTest, BindsEveryKind) {
  JsonBinder b;
  ASSERT_TRUE(b.Parse(R"({"name":"n","page":3,"limit":2.0,"on":true,"ratio":0.5,"ids":["a",null,"c"],"raw":{"x":1}})"));
  std::string name;
  int64_t page = 0;
  int limit = 0;
  bool on = false;
  double ratio = 0;
  std::vector<std::string> ids;
  b.Text("name", &name).Int("page", &page).Int("limit", &limit).Bool("on", &on);
  b.Double("ratio", &ratio).TextList("ids", &ids);
  EXPECT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(name, "n");
  EXPECT_EQ(page, 3);
  EXPECT_EQ(limit, 2);
  EXPECT_TRUE(on);
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_NE(b.Find("raw"), nullptr);
  // A binder can start from an object instead of a Parse call, and is then ok without one. The
  // pointer leads into the document of b, which stays in scope until nested is done.
  JsonBinder nested(&b.Find("raw")->as_object());
  int64_t x = 0;
  nested.Int("x", &x);
  EXPECT_TRUE(nested.ok());
  EXPECT_EQ(x, 1);
}

// An exact key wins even when a folded match stands before it, so name takes "exact". Folded
// matches count when no exact one exists, as with PAGE for page.
TEST(CoreJsonBinderTest, KeysMatchExactlyFirstThenIgnoringAsciiCase) {
  JsonBinder b;
  ASSERT_TRUE(b.Parse(R"({"Name":"folded","name":"exact","PAGE":7,"Limit":1,"LIMIT":2})"));
  std::string name;
  int64_t page = 0, limit = 0;
  std::string missing = "kept";
  b.Text("name", &name).Int("page", &page).Int("limit", &limit).Text("nom", &missing);
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(page, 7);
  EXPECT_EQ(limit, 2);  // the later of two folded matches
  EXPECT_EQ(missing, "kept");

  // Folding is ASCII only: "K" (U+212A) is not "k".
  JsonBinder u;
  ASSERT_TRUE(u.Parse("{\"\xe2\x84\xaa\":\"kelvin\"}"));
  std::string k = "none";
  u.Text("k", &k);
  EXPECT_EQ(k, "none");
}

// Null and a missing key both leave the variable alone and set no error, so a preset value serves
// as the default.
TEST(CoreJsonBinderTest, NullAndAbsentLeaveTargets) {
  JsonBinder b;
  ASSERT_TRUE(b.Parse(R"({"name":null,"page":null,"ids":null,"on":null})"));
  std::string name = "old";
  int64_t page = 9;
  std::vector<std::string> ids = {"x"};
  bool on = true;
  b.Text("name", &name).Int("page", &page).TextList("ids", &ids).Bool("on", &on);
  b.Text("absent", &name);
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(name, "old");
  EXPECT_EQ(page, 9);
  EXPECT_EQ(ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(on);
}

// A failed bind leaves its own target untouched and does not stop the calls after it.
TEST(CoreJsonBinderTest, WrongTypesFailAndLaterFieldsStillBind) {
  struct Case {
    const char* body;
    const char* want_error;
  };
  const Case cases[] = {
      {R"({"f":5})", "json: cannot unmarshal number into field f of type string"},
      {R"({"f":true})", "json: cannot unmarshal bool into field f of type string"},
      {R"({"f":["a"]})", "json: cannot unmarshal array into field f of type string"},
      {R"({"f":{}})", "json: cannot unmarshal object into field f of type string"},
  };
  for (const auto& c : cases) {
    JsonBinder b;
    ASSERT_TRUE(b.Parse(c.body));
    std::string f = "unchanged";
    b.Text("f", &f);
    EXPECT_FALSE(b.ok()) << c.body;
    EXPECT_EQ(b.error(), c.want_error);
    EXPECT_EQ(f, "unchanged");
  }

  JsonBinder b;
  // Each member but the last is wrong for its target: 1.5 has a fraction, 9223372036854775808 is
  // one more than INT64_MAX, and 3000000000 fits in 64 bits but not in a 32-bit int.
  ASSERT_TRUE(b.Parse(
      R"({"page":"3","size":1.5,"big":9223372036854775808,"small":3000000000,"ids":["a",1],"list":"a","on":1,"d":"1","after":"yes"})"));
  int64_t page = -1, size = -1, big = -1;
  int small = -1;
  std::vector<std::string> ids = {"old"}, list = {"old"};
  bool on = false;
  double d = -1;
  std::string after;
  b.Int("page", &page);
  EXPECT_EQ(b.error(), "json: cannot unmarshal string into field page of type int64");
  b.Int("size", &size).Int("big", &big).Int("small", &small).TextList("ids", &ids);
  b.TextList("list", &list).Bool("on", &on).Double("d", &d).Text("after", &after);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "json: cannot unmarshal string into field page of type int64");  // first kept
  EXPECT_EQ(page, -1);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(big, -1);
  EXPECT_EQ(small, -1);
  // A list is replaced as a whole or not at all: the 1 keeps even the valid "a" before it out of
  // ids.
  EXPECT_EQ(ids, std::vector<std::string>{"old"});
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_FALSE(on);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(after, "yes");

  // Each refusal on its own, to see its text.
  auto first_error = [](const char* body, auto bind) {
    // Each call needs a new binder, since an earlier error would hide the one under test.
    JsonBinder one;
    EXPECT_TRUE(one.Parse(body));
    bind(one);
    return one.error();
  };
  int64_t i64;
  int i32;
  std::vector<std::string> l;
  // The message quotes the number when its value is what does not fit, and names just the kind
  // when the kind is wrong.
  EXPECT_EQ(first_error(R"({"size":1.5})", [&](JsonBinder& x) { x.Int("size", &i64); }),
            "json: cannot unmarshal number 1.5 into field size of type int64");
  EXPECT_EQ(first_error(R"({"small":3000000000})", [&](JsonBinder& x) { x.Int("small", &i32); }),
            "json: cannot unmarshal number 3000000000 into field small of type int");
  // A bad element is reported against string, a value that is no list against []string.
  EXPECT_EQ(first_error(R"({"ids":["a",1]})", [&](JsonBinder& x) { x.TextList("ids", &l); }),
            "json: cannot unmarshal number into field ids of type string");
  EXPECT_EQ(first_error(R"({"ids":"a"})", [&](JsonBinder& x) { x.TextList("ids", &l); }),
            "json: cannot unmarshal string into field ids of type []string");
}

// The int64 range is lopsided: -2^63 fits, 2^63 does not. INT64_MAX rounds up to 2^63 as a double,
// so a test of value <= INT64_MAX would let hi through to an undefined cast; the upper bound must
// be strictly below 2^63.
TEST(CoreJsonBinderTest, IntegralDoublesAtTheEdges) {
  JsonBinder b;
  ASSERT_TRUE(b.Parse(R"({"lo":-9223372036854775808.0,"hi":9223372036854775808.0,"e":1e3})"));
  int64_t lo = 0, hi = 0, e = 0;
  b.Int("lo", &lo).Int("e", &e);
  EXPECT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(lo, INT64_MIN);
  EXPECT_EQ(e, 1000);
  b.Int("hi", &hi);  // 2^63 does not fit
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(hi, 0);
}

// Parse wants one object that fills the whole body, so a second object after the first is refused
// too. Getters may still be called after the failure and leave their targets alone.
TEST(CoreJsonBinderTest, ParseRefusesAnythingButAnObject) {
  for (const char* body : {"", "[1]", "\"text\"", "null", "{\"a\":", "{} {}"}) {
    JsonBinder b;
    EXPECT_FALSE(b.Parse(body)) << body;
    EXPECT_FALSE(b.ok());
    EXPECT_FALSE(b.error().empty());
    std::string t = "kept";
    b.Text("a", &t);
    EXPECT_EQ(t, "kept");
  }
  // Without a Parse call a binder is not ok, so a forgotten call does not pass for an empty
  // object.
  JsonBinder none;
  EXPECT_FALSE(none.ok());
}

// A binder that merely pointed into the document of its source would answer "other" or worse once
// the source parses again.
TEST(CoreJsonBinderTest, CopiesAndMovesOwnTheirBody) {
  auto make = [] {
    JsonBinder b;
    EXPECT_TRUE(b.Parse(R"({"name":"n"})"));
    return b;
  };
  JsonBinder moved = make();
  JsonBinder copy = moved;
  JsonBinder target;
  target = std::move(moved);
  moved.Parse(R"({"name":"other"})");  // reusing the source must not reach the others
  std::string a, b;
  copy.Text("name", &a);
  target.Text("name", &b);
  EXPECT_EQ(a, "n");
  EXPECT_EQ(b, "n");
  EXPECT_TRUE(copy.ok());
  EXPECT_TRUE(target.ok());
}

// Text and TextList replace bad bytes with U+FFFD, although the decoder leaves them in the value.
TEST(CoreJsonBinderTest, InvalidUtf8InTextsBecomesReplacement) {
  JsonBinder b;
  // The b is spelled \x62 because a hex escape takes in all hex digits that follow: \xffb would be
  // a single escape too large for a char. The wanted text below is split in two for the same
  // reason.
  ASSERT_TRUE(b.Parse("{\"name\":\"a\xff\x62\",\"ids\":[\"\xc3\"]}"));
  std::string name;
  std::vector<std::string> ids;
  b.Text("name", &name).TextList("ids", &ids);
  EXPECT_EQ(name,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ids, std::vector<std::string>{"\xef\xbf\xbd"});
}

}  // namespace
}  // namespace karuv::core
