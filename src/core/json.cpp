/*
 * Writes JSON values as text, parses text into values, and copies fields of a parsed object into
 * typed variables. Writing is one recursive walk that appends to the caller's string, with escapes
 * and number layout done here rather than by Boost. Parsing drives Boost's parser with a handler
 * that stacks up the values and rereads doubles. JsonBinder sits on top: Parse must succeed before
 * its field readers find anything in a body, and these readers can be chained because the first
 * mismatch is stored and later ones are ignored.
 */
#include "core/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>

#include "core/text.h"

namespace karuv::core {

namespace json = boost::json;

namespace {

// Deep enough for any body a client sends, shallow enough for the
// recursive writer.
constexpr size_t kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII except the quote, the backslash
// and the three characters that matter inside HTML.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so they go through UTF-8 decoding in AppendString. 0x7F is
  // inside the loop and is copied as it is.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (kSafe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0x0F]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeUtf8(s.substr(i), &r);
    // The length tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged. Moving on by one byte lets decoding pick up again at the next one.
    if (r == 0xFFFD && len == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // JSON allows these two line separators inside strings, but older JavaScript treats them as
    // line ends, so they are escaped.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// The shortest digits that read back as `f`, laid out as Go's encoding/json
// does: plain decimal from 1e-6 up to 1e21, otherwise exponent form with
// single-digit negative exponents unpadded (1e-7, 1e+21).
void AppendDouble(std::string& out, double f) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  // Zero is kept out of the exponent form although it is below 1e-6; it is laid out below as "0",
  // or "-0" when negative.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const size_t n = sci.size();
    // to_chars writes at least two exponent digits. "1e-07" loses its zero and becomes "1e-7",
    // while "1e-10" and "1e+21" pass through unchanged.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // sci is "[-]d[.ddd]e[+-]xx".
  size_t pos = 0;
  const bool negative = sci[0] == '-';
  if (negative) ++pos;
  char digits[32];
  int nd = 0;
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
    if (sci[pos] != '.') digits[nd++] = sci[pos];
  }
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is kept
  // and read.
  std::from_chars(sci.data() + pos + (sci[pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 123.45 arrives as 1.2345e+02: five digits and dp = 3, so "123" comes before the point and "45"
  // after it. 1500 has the digits "15" and dp = 4, so two zeros are appended.
  const int dp = exp + 1;  // digits before the decimal point
  if (negative) out.push_back('-');
  if (dp > 0) {
    const int m = std::min(nd, dp);
    out.append(digits, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dp - m), '0');
  } else {
    out.push_back('0');
  }
  // For 0.00012 the digits are "12" and dp is -3, so five decimals follow the point. Their indexes
  // j run from -3 to 1, and the negative ones print as zeros.
  const int prec = std::max(nd - dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = dp + i - 1;
      out.push_back(j >= 0 && j < nd ? digits[j] : '0');
    }
  }
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Appends the value without spaces, calling itself for array elements and object members. The
// depth of the recursion is that of the value; kMaxDepth bounds it for values that came from
// JsonDecode. Without sort_keys, members keep the order of the object.
void Encode(std::string& out, const json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case json::kind::int64:
      AppendInteger(out, v.get_int64());
      return;
    case json::kind::uint64:
      AppendInteger(out, v.get_uint64());
      return;
    case json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case json::kind::string:
      AppendString(out, v.get_string());
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Encode(out, e, sort_keys);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      out.push_back('{');
      auto member = [&](const json::key_value_pair& kv, bool first) {
        if (!first) out.push_back(',');
        AppendString(out, kv.key());
        out.push_back(':');
        Encode(out, kv.value(), sort_keys);
      };
      if (sort_keys && obj.size() > 1) {
        // Sorting pointers leaves the object untouched and copies no values. Keys compare byte by
        // byte, so "Z" comes before "a". The flag is passed down, so nested objects are sorted
        // too.
        std::vector<const json::key_value_pair*> sorted;
        sorted.reserve(obj.size());
        for (const auto& kv : obj) sorted.push_back(&kv);
        std::sort(sorted.begin(), sorted.end(),
                  [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
        for (size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0);
      } else {
        bool first = true;
        for (const auto& kv : obj) {
          member(kv, first);
          first = false;
        }
      }
      out.push_back('}');
      return;
    }
  }
}

// Builds values like boost::json::parser does, except that doubles are read
// again from their literal: the library's own conversion is not always the
// nearest double, and texts written by JsonEncode must read back exactly.
struct PreciseHandler {
  // basic_parser requires these four limits of its handler and reports an error when a text
  // exceeds them.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv = json::string_view;

  explicit PreciseHandler(json::storage_ptr sp) : st(std::move(sp)) {}

  json::value_stack st;
  std::string number;  // literal parts of a number not yet complete
  bool out_of_range = false;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // The n members already lie on the stack as keys and values; this replaces them with one object.
  // Arrays are closed the same way.
  bool on_object_end(size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  // The parser may deliver a long or escaped text in pieces. They gather on the stack until on_key
  // or on_string adds the last one and completes it.
  bool on_key_part(sv s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv s, size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv s, size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv, ec_t&) {
    // The integer is already exact, so the collected literal is dropped; left in place, it would
    // be put in front of the next double.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv s, ec_t&) {
    number.append(s.data(), s.size());
    double exact;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), exact);
    // A literal such as 1e400 is out of range for from_chars and infinite in d, so it sets the
    // flag. 1e-400 is also out of range, but d is finite and is kept. The parse goes on either
    // way, and JsonDecode looks at the flag at the end.
    if (res.ec == std::errc()) {
      d = exact;
    } else if (res.ec == std::errc::result_out_of_range && !std::isfinite(d)) {
      out_of_range = true;  // overflow; underflow keeps the library's tiny value
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Names the kinds as JSON knows them, for error texts: the three ways a number can be stored share
// one name.
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Folds A to Z alone. Other bytes, including those of non-ASCII letters, must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An integral JSON number within [lo, hi]; doubles count when they carry no
// fraction.
bool IntegralValue(const json::value& v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t n;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    // Checked before the cast, which would turn larger values negative.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return false;
    n = static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    const double d = v.get_double();
    // 2^63 itself is out of range; -2^63 is in it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return false;
    }
    // The range check has to come first, because converting a double outside int64 is undefined.
    // 3.0 gives 3, and 3.5 was refused above.
    n = static_cast<int64_t>(d);
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

// For errors where the kind is right but the value does not fit, such as "number 1.5".
std::string NumberText(const json::value& v) {
  std::string s = "number ";
  Encode(s, v, false);
  return s;
}

}  // namespace

std::string JsonEncode(const json::value& v) {
  std::string out;
  JsonEncodeTo(out, v, false);
  return out;
}

std::string JsonEncodeSorted(const json::value& v) {
  std::string out;
  JsonEncodeTo(out, v, true);
  return out;
}

// Appends to out without clearing it, so a caller can build a larger text around the value.
void JsonEncodeTo(std::string& out, const json::value& v, bool sort_keys) { Encode(out, v, sort_keys); }

void JsonAppendText(std::string& out, std::string_view s) { AppendString(out, s); }
void JsonAppendInt(std::string& out, int64_t v) { AppendInteger(out, v); }

bool JsonDecode(std::string_view text, json::value* out, std::string* err) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Bad UTF-8 does not fail the parse. JsonBinder passes the strings it reads through ValidUtf8,
  // and AppendString escapes bad bytes when writing.
  opt.allow_invalid_utf8 = true;
  json::basic_parser<PreciseHandler> parser(opt, json::storage_ptr());
  // The value stack must be reset before a parse starts to push onto it.
  parser.handler().st.reset(json::storage_ptr());
  boost::system::error_code ec;
  // The false says that no more text follows, so a text that stops halfway is reported as
  // incomplete. write_some stops after one complete value, and what is left over becomes an error
  // below: "1 2" is refused.
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    if (err) {
      *err = ec == json::error::incomplete ? "unexpected end of JSON input" : "invalid JSON: " + ec.message();
    }
    return false;
  }
  // Checked before the value is released, so out keeps its old value on this failure as on the
  // others.
  if (parser.handler().out_of_range) {
    if (err) *err = "invalid JSON: number out of range";
    return false;
  }
  *out = parser.handler().st.release();
  return true;
}

// obj_ may point into the binder's own parsed_ or at an object held elsewhere. In the first case
// the copy must point into its own parsed_, or it would dangle once the other binder is gone; in
// the second both share the outside object.
JsonBinder::JsonBinder(const JsonBinder& other) : parsed_(other.parsed_), obj_(other.obj_), error_(other.error_) {
  if (other.obj_ != nullptr && other.obj_ == other.parsed_.if_object()) obj_ = parsed_.if_object();
}

JsonBinder& JsonBinder::operator=(const JsonBinder& other) {
  if (this != &other) {
    parsed_ = other.parsed_;
    error_ = other.error_;
    obj_ = other.obj_ != nullptr && other.obj_ == other.parsed_.if_object() ? parsed_.if_object() : other.obj_;
  }
  return *this;
}

JsonBinder::JsonBinder(JsonBinder&& other) noexcept : obj_(other.obj_), error_(std::move(other.error_)) {
  // Ownership must be settled before the move, which empties other.parsed_ and so destroys the
  // evidence. The object lives inside the value, so its address changes and obj_ is taken anew.
  // Clearing other.obj_ makes the source find no fields.
  const bool own = other.obj_ != nullptr && other.obj_ == other.parsed_.if_object();
  parsed_ = std::move(other.parsed_);
  if (own) obj_ = parsed_.if_object();
  other.obj_ = nullptr;
}

JsonBinder& JsonBinder::operator=(JsonBinder&& other) noexcept {
  if (this != &other) {
    const bool own = other.obj_ != nullptr && other.obj_ == other.parsed_.if_object();
    obj_ = other.obj_;
    parsed_ = std::move(other.parsed_);
    error_ = std::move(other.error_);
    if (own) obj_ = parsed_.if_object();
    other.obj_ = nullptr;
  }
  return *this;
}

bool JsonBinder::Parse(std::string_view body) {
  // Drops the pointer before the value it may point into. After a failed parse it stays null, so
  // Find returns nothing and the readers leave their outputs alone.
  obj_ = nullptr;
  error_.clear();
  parsed_ = nullptr;
  std::string err;
  if (!JsonDecode(body, &parsed_, &err)) {
    error_ = err;
    return false;
  }
  if (!parsed_.is_object()) {
    error_ = std::string("json: cannot unmarshal ") + KindName(parsed_) + " into object";
    return false;
  }
  obj_ = &parsed_.get_object();
  return true;
}

// An exact key wins over one that differs in case, wherever it stands. With "NAME" and then "Name"
// in the object, looking up "name" gives the value of "Name". The pointer refers into the object
// and is valid as long as that is neither changed nor replaced.
const json::value* JsonBinder::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  if (const json::value* v = obj_->if_contains(key)) return v;
  // A later key wins over an earlier one that matches the same way.
  const json::value* found = nullptr;
  for (const auto& kv : *obj_) {
    if (EqualsIgnoringAsciiCase(kv.key(), key)) found = &kv.value();
  }
  return found;
}

void JsonBinder::Fail(std::string_view key, std::string_view got, std::string_view want) {
  // Keeps the first error, so a chain of readers reports the earliest mismatch, including a
  // failure of Parse.
  if (!error_.empty()) return;
  error_.reserve(64 + key.size());
  error_.append("json: cannot unmarshal ").append(got).append(" into field ");
  error_.append(key).append(" of type ").append(want);
}

JsonBinder& JsonBinder::Text(std::string_view key, std::string* out) {
  const json::value* v = Find(key);
  // A missing or null field leaves the output as it was, so callers can set a default beforehand.
  // The other readers do the same.
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Fail(key, KindName(*v), "string");
    return *this;
  }
  *out = ValidUtf8(v->get_string());
  return *this;
}

JsonBinder& JsonBinder::Int(std::string_view key, int64_t* out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Two different errors: a text here is reported by its kind, while 1.5 passes this check and is
  // reported with its value by the next one.
  if (!v->is_number()) {
    Fail(key, KindName(*v), "int64");
    return *this;
  }
  int64_t n;
  if (!IntegralValue(*v, INT64_MIN, INT64_MAX, &n)) {
    Fail(key, NumberText(*v), "int64");
    return *this;
  }
  *out = n;
  return *this;
}

JsonBinder& JsonBinder::Int(std::string_view key, int* out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    Fail(key, KindName(*v), "int");
    return *this;
  }
  int64_t n;
  // The narrower bounds make the cast below lossless. 3000000000 exceeds INT_MAX and fails as
  // "number 3000000000".
  if (!IntegralValue(*v, INT_MIN, INT_MAX, &n)) {
    Fail(key, NumberText(*v), "int");
    return *this;
  }
  *out = static_cast<int>(n);
  return *this;
}

JsonBinder& JsonBinder::Bool(std::string_view key, bool* out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // There is no conversion from other kinds: 1 and "true" are both errors.
  if (!v->is_bool()) {
    Fail(key, KindName(*v), "bool");
    return *this;
  }
  *out = v->get_bool();
  return *this;
}

JsonBinder& JsonBinder::Double(std::string_view key, double* out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Integers are accepted as well. Beyond 2^53 they may be rounded, as a double cannot hold each
  // of them exactly.
  if (!v->is_number()) {
    Fail(key, KindName(*v), "float64");
    return *this;
  }
  *out = v->to_number<double>();
  return *this;
}

JsonBinder& JsonBinder::TextList(std::string_view key, std::vector<std::string>* out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    Fail(key, KindName(*v), "[]string");
    return *this;
  }
  // Filled on the side and moved at the end, so a bad element leaves the caller's list unchanged.
  // An empty array does replace it, with an empty list.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      list.emplace_back();  // a null element reads as the empty text
    } else if (e.is_string()) {
      list.push_back(ValidUtf8(e.get_string()));
    } else {
      // Names the element's kind and the wanted element type, whereas a field that is no array is
      // reported as "[]string".
      Fail(key, KindName(e), "string");
      return *this;
    }
  }
  *out = std::move(list);
  return *this;
}

}  // namespace karuv::core
