// The request guard: where a token is looked for and what a missing one
// answers, the rule text of a path, and the shape of a refusal.
#include <gtest/gtest.h>

#include <string>

#include "auth/guard.h"
#include "http/request.h"

namespace karuv::auth {
namespace {

using http::Request;

TEST(GuardTest, TokenLookupOrderAndErrors) {
  struct Case {
    const TokenLookup& lookup;
    const char* header;
    const char* cookie;
    const char* query;
    bool found;
    const char* token_or_err;
  };
  const TokenLookup& file = FileLookup();
  // The JSON API's lookup: the header alone, whatever the cookie and the query hold.
  const TokenLookup& api = ApiLookup();
  const Case cases[] = {
      {file, "", "", "", false, "query token is empty"},
      {file, "Bearer h", "token=c", "token=q", true, "h"},
      {file, "bearer h", "token=c", "", true, "c"},  // the head word's case counts
      {file, "Token h", "", "", false, "query token is empty"},
      {file, "", "", "token=q", true, "q"},
      {file, "Bearerh", "", "token=q", true, "q"},
      {api, "", "token=c", "token=q", false, "auth header is empty"},
      {api, "Bearer h", "token=c", "token=q", true, "h"},
      {api, "bearer h", "token=c", "", false, "auth header is invalid"},
      {api, "Bearer", "", "token=q", false, "auth header is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(&c.lookup == &api ? "api " : "file ") + c.header + "|" + c.cookie + "|" + c.query);
    Request r;
    r.method = "GET";
    r.path = "/d/file/x";
    r.raw_query = c.query;
    if (c.header[0]) r.headers.set("Authorization", c.header);
    if (c.cookie[0]) r.headers.set("Cookie", c.cookie);
    std::string token, err;
    EXPECT_EQ(FindToken(r, c.lookup, &token, &err), c.found);
    EXPECT_EQ(c.found ? token : err, c.token_or_err);
  }
  // The handlers' check looks at the query before the cookie.
  Request r;
  r.raw_query = "token=q";
  r.headers.set("Cookie", "token=c");
  std::string token, err;
  ASSERT_TRUE(FindToken(r, CheckLookup(), &token, &err));
  EXPECT_EQ(token, "q");
  r.raw_query.clear();
  r.headers.erase("Cookie");
  r.params = {{"token", ""}};
  EXPECT_FALSE(FindToken(r, CheckLookup(), &token, &err));
  EXPECT_EQ(err, "parameter token is empty");
}

TEST(GuardTest, RuleTextOfPath) {
  EXPECT_EQ(RuleTextOfPath("/api/set/getuserlist"), "api/set/getuserlist");
  EXPECT_EQ(RuleTextOfPath("/API/Set/GetUserList/"), "api/set/getuserlist");
  EXPECT_EQ(RuleTextOfPath("/api/aria2/"), "api/aria2");
  EXPECT_EQ(RuleTextOfPath("/api"), "api");
}

TEST(GuardTest, RefusalShape) {
  http::Reply r = Unauthorized(401, "query token is empty");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "{\"msg\":\"query token is empty\",\"status\":401}");
  bool found = false;
  for (auto& [k, v] : r.headers) found |= k == "WWW-Authenticate" && v == "JWT realm=karuvspace";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace karuv::auth
