#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/request.h"

namespace karuv::http {
namespace {

Request WithBody(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

constexpr const char* kRefused = "refused";

// What each form makes of one body: the texts of "a" and "b" joined by "|",
// or kRefused.
struct BodyCase {
  const char* body;
  const char* object;         // BodyForm::kObject
  const char* texts;          // BodyForm::kTexts
  const char* texts_or_null;  // BodyForm::kTextsOrNull
};

std::string Bound(const std::string& body, BodyForm form) {
  std::string a = "old-a";
  std::string b = "old-b";
  const Request req = WithBody(body);
  if (!BindBody(req, form, {{"a", &a}, {"b", &b}})) return kRefused;
  return a + "|" + b;
}

TEST(BindBodyTest, EachFormTakesAndRefusesTheBodiesItShould) {
  const std::vector<BodyCase> cases = {
      {R"({"a":"x","b":"y"})", "x|y", "x|y", "x|y"},
      // Absent and null named values read as "", never as what was there.
      {R"({"a":"x"})", "x|", "x|", "x|"},
      {R"({"a":null,"b":"y"})", "|y", "|y", "|y"},
      // A number, a flag, a list or an object anywhere refuses the text forms,
      // named or not; the object form leaves them to the caller.
      {R"({"a":1,"b":"y"})", "|y", kRefused, kRefused},
      {R"({"a":"x","other":2})", "x|", kRefused, kRefused},
      {R"({"a":"x","other":true})", "x|", kRefused, kRefused},
      {R"({"a":"x","other":["y"]})", "x|", kRefused, kRefused},
      {R"({"a":{"b":"y"}})", "|", kRefused, kRefused},
      {R"({})", "|", "|", "|"},
      // A body of null: refused, or an empty object.
      {"null", kRefused, kRefused, "|"},
      {" null ", kRefused, kRefused, "|"},
      // No object at all.
      {R"(["a","b"])", kRefused, kRefused, kRefused},
      {R"("a")", kRefused, kRefused, kRefused},
      {"12", kRefused, kRefused, kRefused},
      {"", kRefused, kRefused, kRefused},
      {"   ", kRefused, kRefused, kRefused},
      {R"({"a":"x")", kRefused, kRefused, kRefused},
      {R"({"a":"x"} x)", kRefused, kRefused, kRefused},
  };
  for (const BodyCase& c : cases) {
    EXPECT_EQ(Bound(c.body, BodyForm::kObject), c.object) << c.body;
    EXPECT_EQ(Bound(c.body, BodyForm::kTexts), c.texts) << c.body;
    EXPECT_EQ(Bound(c.body, BodyForm::kTextsOrNull), c.texts_or_null) << c.body;
  }
}

TEST(BindBodyTest, KeysMatchExactlyAndTextsStayAsSent) {
  std::string a = "old";
  std::string upper = "old";
  const Request req = WithBody("{\"A\":\"x\",\"b\":\"caf\xC3\xA9 \xFF\"}");
  std::string b;
  ASSERT_TRUE(BindBody(req, BodyForm::kTexts, {{"a", &a}, {"b", &b}, {"A", &upper}}));
  EXPECT_EQ(a, "");
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(b, "caf\xC3\xA9 \xFF");
}

TEST(BindBodyTest, TheObjectFormKeepsEveryValue) {
  boost::json::object o;
  ASSERT_TRUE(BindBody(WithBody(R"({"ids":["1","2"],"n":3,"gone":null})"), BodyForm::kObject, &o));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_TRUE(o.at("gone").is_null());
  EXPECT_EQ(o.at("ids").as_array().size(), 2u);

  // The null body of kTextsOrNull clears what the object held.
  o["left"] = "over";
  ASSERT_TRUE(BindBody(WithBody("null"), BodyForm::kTextsOrNull, &o));
  EXPECT_TRUE(o.empty());
}

TEST(BindBodyTest, ReadsASpooledBodyAndRefusesAMissingSpool) {
  Request req;
  req.body_file = testing::TempDir() + "/karuv-body-test.json";
  FILE* f = std::fopen(req.body_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(R"({"a":"spooled"})", f);
  std::fclose(f);
  std::string a;
  EXPECT_TRUE(BindBody(req, BodyForm::kTexts, {{"a", &a}}));
  EXPECT_EQ(a, "spooled");
  std::remove(req.body_file.c_str());
  EXPECT_FALSE(BindBody(req, BodyForm::kTextsOrNull, {{"a", &a}}));
}

}  // namespace
}  // namespace karuv::http
