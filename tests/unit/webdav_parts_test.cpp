// The WebDAV parts that the protocol tests reach only in part: the lock
// tree's conflict, confirmation, hold, expiry and scope rules, the If and
// Timeout headers, the body readers' edge cases and the XML escapes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webdav/locks.h"
#include "webdav/props.h"
#include "webdav/xml.h"

namespace karuv::webdav {
namespace {

using std::chrono::seconds;

// Every lock call takes the time as an argument, so tests pass this one instant and add seconds to
// it. Expiry is checked without sleeping.
const Clock::time_point kT0 = Clock::now();

// Takes a lock with an empty owner and returns its token, or an empty string if Create refused it.
// The result code reaches err on success too, so a caller that expects a refusal passes err and
// ignores the token.
std::string Lock(LockSystem& ls, const std::string& root, bool zero, LockError* err = nullptr,
                 Duration d = kInfiniteTimeout, Clock::time_point now = kT0) {
  std::string token;
  LockError e = ls.Create(now, LockDetails{root, d, "", zero}, &token);
  if (err) *err = e;
  return e == LockError::kNone ? token : "";
}

// Each token becomes a condition that is not negated and has no entity tag.
std::vector<Condition> Tokens(std::initializer_list<std::string> tokens) {
  std::vector<Condition> out;
  for (const auto& t : tokens) out.push_back(Condition{false, t, ""});
  return out;
}

TEST(WebdavNames, CleanedAsPaths) {
  // A relative name is made absolute, and ".." at the root stays there: "/a/b/../../.." ends as
  // "/". Three dots are an ordinary name and are kept.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"", "/"},
                                                                          {"/", "/"},
                                                                          {"a/./b/", "/a/b"},
                                                                          {"//a//b", "/a/b"},
                                                                          {"/../a", "/a"},
                                                                          {"/a/b/../../..", "/"},
                                                                          {"/a/.../b", "/a/.../b"}}) {
    EXPECT_EQ(CleanName(in), want) << in;
  }
}

TEST(WebdavLocks, ConflictsFollowDepth) {
  struct Case {
    std::string first;
    bool first_zero;
    std::string second;
    bool second_zero;
    LockError want;
  };
  // A zero-depth lock covers its own name alone, an infinite one everything below it as well. So
  // an infinite lock on "/a" is refused while "/a/b" is locked, but a zero-depth one is not. "/ab"
  // is no child of "/a", so the comparison must end at a slash, not at a plain string prefix.
  for (const Case& c : std::vector<Case>{
           {"/a", true, "/a", true, LockError::kLocked},
           {"/a", false, "/a", true, LockError::kLocked},
           {"/a", false, "/a/b", true, LockError::kLocked},
           {"/a", true, "/a/b", false, LockError::kNone},
           {"/a/b", true, "/a", true, LockError::kNone},
           {"/a/b", true, "/a", false, LockError::kLocked},
           {"/a/b", true, "/", false, LockError::kLocked},
           {"a/./b/", true, "/a/b", true, LockError::kLocked},
           {"/a", false, "/ab", false, LockError::kNone},
       }) {
    // A new lock system for each case keeps earlier locks out of the result.
    LockSystem ls;
    ASSERT_FALSE(Lock(ls, c.first, c.first_zero).empty());
    LockError e;
    Lock(ls, c.second, c.second_zero, &e);
    EXPECT_EQ(e, c.want) << c.first << " then " << c.second;
  }
}

TEST(WebdavLocks, TokensAreRandomUuids) {
  LockSystem ls;
  std::string a = Lock(ls, "/a", true);
  std::string b = Lock(ls, "/b", true);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("urn:uuid:", 0), 0U);
  EXPECT_EQ(a.size(), 9U + 36U);
  // The prefix is 9 characters long. Offset 14 in a UUID's text (8 digits, a dash, 4 digits, a
  // dash) is its version digit, and 4 marks a random one.
  EXPECT_EQ(a[9 + 14], '4');
}

TEST(WebdavLocks, ConfirmHoldsAndReleases) {
  LockSystem ls;
  std::string inf = Lock(ls, "/a", false);
  std::function<void()> release;
  // The infinite lock on "/a" covers "/a/b/d". The empty second name means there is none: cleaned
  // as a path it would be "/", which this lock does not cover.
  EXPECT_EQ(ls.Confirm(kT0, "/a/b/d", "", Tokens({inf}), &release), LockError::kNone);
  // Held: invisible to others, and neither refreshed nor unlocked.
  std::function<void()> other;
  EXPECT_EQ(ls.Confirm(kT0, "/a", "", Tokens({inf}), &other), LockError::kConfirmationFailed);
  LockDetails d;
  EXPECT_EQ(ls.Refresh(kT0, inf, seconds(5), "/", &d), LockError::kLocked);
  EXPECT_EQ(ls.Unlock(kT0, inf, "/"), LockError::kLocked);
  release();
  // The lock is free again here, so the refusal comes from the name: "/ab" lies outside "/a".
  EXPECT_EQ(ls.Confirm(kT0, "/ab", "", Tokens({inf}), &other), LockError::kConfirmationFailed);
  // Two names under one lock hold it once.
  EXPECT_EQ(ls.Confirm(kT0, "/a", "/a/x", Tokens({inf}), &release), LockError::kNone);
  // One call ends the hold for both names; the Unlock that follows would still get kLocked
  // otherwise.
  release();
  EXPECT_EQ(ls.Unlock(kT0, inf, "/"), LockError::kNone);

  std::string zero = Lock(ls, "/z", true);
  // The token is right, but a zero-depth lock on "/z" does not reach "/z/y".
  EXPECT_EQ(ls.Confirm(kT0, "/z/y", "", Tokens({zero}), &other), LockError::kConfirmationFailed);
  // "Not" is not evaluated, and an entity tag alone confirms nothing.
  EXPECT_EQ(ls.Confirm(kT0, "/z", "", {Condition{true, zero, ""}}, &release), LockError::kNone);
  release();
  // The lock on "/z" has just been released, so a missing token is the only cause of this failure.
  EXPECT_EQ(ls.Confirm(kT0, "/z", "", {Condition{false, "", "\"tag\""}}, &other), LockError::kConfirmationFailed);
}

TEST(WebdavLocks, ExpiryAtTheNextOperation) {
  LockSystem ls;
  // A duration of zero ends at the very instant of creation, so a lock counts as expired once now
  // equals its expiry, not only after it.
  std::string gone = Lock(ls, "/a", true, nullptr, seconds(0));
  EXPECT_EQ(ls.Unlock(kT0, gone, "/"), LockError::kNoSuchLock);

  std::string held = Lock(ls, "/b", true, nullptr, seconds(10));
  std::function<void()> release;
  ASSERT_EQ(ls.Confirm(kT0, "/b", "", Tokens({held}), &release), LockError::kNone);
  // Running out while held does not remove it; the next operation after the release does.
  LockError e;
  // The lock ran out at 10 seconds and this is second 20, but the hold keeps it in the tree and it
  // still conflicts.
  Lock(ls, "/b", true, &e, kInfiniteTimeout, kT0 + seconds(20));
  EXPECT_EQ(e, LockError::kLocked);
  release();
  EXPECT_FALSE(Lock(ls, "/b", true, nullptr, kInfiniteTimeout, kT0 + seconds(20)).empty());

  std::string refreshed = Lock(ls, "/c", true, nullptr, seconds(10));
  LockDetails d;
  // A refresh counts from its own time, not from the old expiry: 5 + 10 gives 15, so the Unlock at
  // 12 still finds a lock that would otherwise have ended at 10.
  ASSERT_EQ(ls.Refresh(kT0 + seconds(5), refreshed, seconds(10), "/", &d), LockError::kNone);
  EXPECT_EQ(d.duration, seconds(10));
  EXPECT_EQ(ls.Unlock(kT0 + seconds(12), refreshed, "/"), LockError::kNone);
  EXPECT_EQ(ls.Unlock(kT0 + seconds(12), refreshed, "/"), LockError::kNoSuchLock);
}

TEST(WebdavLocks, RefreshAndUnlockStayInsideTheirScope) {
  LockSystem ls;
  std::string t = Lock(ls, "/srv/files/1/docs/a", true);
  LockDetails d;
  // A token outside the given scope gets the same answer as an unknown one.
  EXPECT_EQ(ls.Refresh(kT0, t, seconds(5), "/srv/files/2", &d), LockError::kNoSuchLock);
  // This scope is a string prefix of the lock's root but not one of its parent directories, so it
  // does not match.
  EXPECT_EQ(ls.Unlock(kT0, t, "/srv/files/1/do"), LockError::kNoSuchLock);
  EXPECT_EQ(ls.Refresh(kT0, t, seconds(5), "/srv/files/1/docs", &d), LockError::kNone);
  EXPECT_EQ(ls.Unlock(kT0, t, "/srv/files/1"), LockError::kNone);
}

TEST(WebdavHeaders, Timeout) {
  struct Case {
    std::string in;
    bool ok;
    int64_t secs;
  };
  // The first entry of the list decides and later ones are not used. An absent value means
  // infinite, seen here as -1. Names are case-sensitive, and the largest number accepted is
  // 4294967295, which is 2^32 - 1.
  for (const Case& c : std::vector<Case>{{"", true, -1},
                                         {"Infinite", true, -1},
                                         {"  Infinite , Second-5", true, -1},
                                         {"Second-3600, Infinite", true, 3600},
                                         {"Second-0", true, 0},
                                         {"Second-4294967295", true, 4294967295},
                                         {"Second-4294967296", false, 0},
                                         {"Second-", false, 0},
                                         {"Second--1", false, 0},
                                         {"Second-1x", false, 0},
                                         {"second-10", false, 0},
                                         {"infinite", false, 0}}) {
    // No case expects 99, so a parser that returns true without setting the duration is caught.
    Duration d{99};
    EXPECT_EQ(ParseTimeout(c.in, &d), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(d.count(), c.secs) << c.in;
    }
  }
}

TEST(WebdavHeaders, IfLists) {
  std::vector<IfList> l;
  ASSERT_TRUE(ParseIfHeader("(<urn:x>)", &l));
  ASSERT_EQ(l.size(), 1U);
  EXPECT_EQ(l[0].resource_tag, "");
  EXPECT_EQ(l[0].conditions[0].token, "urn:x");

  ASSERT_TRUE(ParseIfHeader(" <http://h/a b> (Not <t1> [\"e\"]) (word) ", &l));
  // The vector still held one list from the parse before; a size of 2 shows that results are
  // replaced, not appended.
  ASSERT_EQ(l.size(), 2U);
  EXPECT_EQ(l[0].resource_tag, "http://h/a b");
  // A resource tag applies to each list after it, not just to the first.
  EXPECT_EQ(l[1].resource_tag, "http://h/a b");
  EXPECT_TRUE(l[0].conditions[0].negate);
  EXPECT_EQ(l[0].conditions[1].etag, "\"e\"");
  EXPECT_EQ(l[1].conditions[0].token, "word");

  // Refused are empty or unclosed lists, a tag with no list after it, and tagged lists mixed with
  // untagged ones. An empty header is an error here, unlike an empty Timeout.
  for (const char* bad :
       {"()", "(<a>", "(<a)", "<a> <b> (<c>)", "<a>", "(<a>) <b> (<c>)", "(<a>) word", "word (<a>)", ""}) {
    EXPECT_FALSE(ParseIfHeader(bad, &l)) << bad;
  }
}

TEST(WebdavBodies, Propfind) {
  Propfind pf;
  // An empty body is a valid request and asks for all properties.
  EXPECT_EQ(ReadPropfind("", &pf), 0);
  EXPECT_TRUE(pf.allprop);
  struct Case {
    std::string body;
    int want;
  };
  // Exactly one kind of request must be present, and property names may hold comments but no child
  // elements. Unknown elements are skipped and anything after the closed root is not read, but a
  // root left open fails. A declared UTF-16 encoding is refused, while a byte order mark is
  // accepted.
  for (const Case& c : std::vector<Case>{
           {"<propfind xmlns='DAV:'><propname/></propfind>", 0},
           {"<propfind xmlns='DAV:'><allprop/><include><x xmlns='u:'/></include></propfind>", 0},
           {"<propfind xmlns='DAV:'><prop><!-- c --><getetag><!-- c --></getetag></prop></propfind>", 0},
           {"<propfind xmlns='DAV:'><prop>\n<getetag/>\n</prop><other/></propfind>", 0},
           {"<propfind xmlns='DAV:'><prop><a><b/></a></prop></propfind>", 400},
           {"<propfind xmlns='DAV:'><propname/><prop><a/></prop></propfind>", 400},
           {"<propfind xmlns='DAV:'/>", 400},
           {"<propfind xmlns='other:'><allprop/></propfind>", 400},
           {"<?xml version='1.0' encoding='UTF-16'?><propfind xmlns='DAV:'><allprop/></propfind>", 400},
           {"<?xml version='1.0' encoding='utf-8'?><propfind xmlns='DAV:'><allprop/></propfind>", 0},
           {"\xEF\xBB\xBF<propfind xmlns='DAV:'><allprop/></propfind>", 0},
           {"<propfind xmlns='DAV:'><allprop/></propfind><second/>", 0},
           {"<propfind xmlns='DAV:'><allprop/>", 400},
           {"<!DOCTYPE propfind SYSTEM 'http://x/y.dtd'><propfind xmlns='DAV:'>&ext;</propfind>", 400},
       }) {
    EXPECT_EQ(ReadPropfind(c.body, &pf), c.want) << c.body;
  }
}

TEST(WebdavBodies, LockInfoKeepsTheOwnerRaw) {
  LockInfo li;
  EXPECT_EQ(ReadLockInfo("", &li), 0);
  // The any flag separates an empty body from a real lock request, since both return 0. A lone
  // newline is not empty and gives 400, as the last check shows.
  EXPECT_FALSE(li.any);
  const std::string owner = "<D:href>http://x/?a=1&amp;b=2</D:href> <!-- kept --> <Z:o xmlns:Z=\"z:\"/>";
  ASSERT_EQ(ReadLockInfo("<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                         "</D:locktype><D:owner>" +
                             owner + "</D:owner></D:lockinfo>",
                         &li),
            0);
  EXPECT_TRUE(li.any);
  // The owner comes back byte for byte: "&amp;" is not decoded, and the comment and the spaces
  // between elements survive.
  EXPECT_EQ(li.owner, owner);
  EXPECT_EQ(ReadLockInfo(
                "<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype><owner/></lockinfo>", &li),
            0);
  // li still held the long owner from the call before, so an empty owner element must overwrite
  // it. This body also has no namespace, which ReadPropfind would not accept in its root.
  EXPECT_EQ(li.owner, "");
  // Well-formed but unsupported lock kinds give 501, while a wrong root element gives 400.
  EXPECT_EQ(ReadLockInfo(
                "<lockinfo><lockscope><exclusive/><shared/></lockscope><locktype><write/></locktype></lockinfo>", &li),
            501);
  EXPECT_EQ(ReadLockInfo("<other/>", &li), 400);
  EXPECT_EQ(ReadLockInfo("\n", &li), 400);
}

TEST(WebdavBodies, Proppatch) {
  std::vector<Proppatch> pp;
  ASSERT_EQ(ReadProppatch("<propertyupdate xmlns='DAV:' xmlns:z='z:'><set><prop xml:lang='en'><z:a>v</z:a>"
                          "<z:b xml:lang='de'/></prop></set><remove><prop><z:c/></prop></remove></propertyupdate>",
                          &pp),
            0);
  ASSERT_EQ(pp.size(), 2U);
  EXPECT_FALSE(pp[0].remove);
  // The first property has no xml:lang and inherits "en" from the enclosing prop; the second one's
  // own "de" wins.
  EXPECT_EQ(pp[0].props[0].lang, "en");
  EXPECT_EQ(pp[0].props[0].inner_xml, "v");
  EXPECT_EQ(pp[0].props[1].lang, "de");
  EXPECT_EQ(pp[1].props[0].name, (XmlName{"z:", "c"}));
  // An empty prop is an error, but a set with no prop at all is accepted and leaves an entry
  // without properties.
  EXPECT_EQ(ReadProppatch("<propertyupdate xmlns='DAV:'><set><prop/></set></propertyupdate>", &pp), 400);
  EXPECT_EQ(ReadProppatch("<propertyupdate xmlns='DAV:'><set/></propertyupdate>", &pp), 0);
  EXPECT_TRUE(pp[0].props.empty());
}

TEST(WebdavXml, Escapes) {
  EXPECT_EQ(EscapeXml("a&b<c>\"d'\t\n\r"), "a&amp;b&lt;c&gt;&#34;d&#39;&#x9;&#xA;&#xD;");
  // Byte FF is never valid UTF-8 and 01 is not allowed in XML, so each turns into U+FFFD, written
  // EF BF BD. A U+FFFD already in the input passes unchanged.
  EXPECT_EQ(EscapeXml("bad\xFFutf8\x01"), "bad\xEF\xBF\xBDutf8\xEF\xBF\xBD");
  EXPECT_EQ(EscapeXml("中文 \xEF\xBF\xBD"), "中文 \xEF\xBF\xBD");
  // Without markup characters the text is returned as it is, control characters included. A single
  // "&" has the whole string escaped, so the tab in the next check changes too.
  EXPECT_EQ(EscapeIfMarkup("tab\there\x01"), "tab\there\x01");
  EXPECT_EQ(EscapeIfMarkup("a&b\t"), "a&amp;b&#x9;");
}

TEST(WebdavXml, LockAnswerTimeouts) {
  LockDetails d{"/x", kInfiniteTimeout, "", false};
  EXPECT_NE(LockInfoBody("t", d, "/x").find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
  d.duration = seconds(3600);
  d.zero_depth = true;
  // The href is taken from the third argument, not from the root in the details, which is still
  // "/x".
  const std::string b = LockInfoBody("t&", d, "/a<b");
  EXPECT_NE(b.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos);
  EXPECT_NE(b.find("<D:depth>0</D:depth>"), std::string::npos);
  EXPECT_NE(b.find("<D:href>t&amp;</D:href>"), std::string::npos);
  EXPECT_NE(b.find("<D:href>/a&lt;b</D:href>"), std::string::npos);
}

TEST(WebdavProps, ETagOfTimeAndSize) {
  FileInfo fi;
  fi.size = 1024;
  fi.mtime_ns = int64_t{1609459200} * 1000000000;
  // The tag is the modification time in nanoseconds and then the size, both in hex with no
  // separator: 1024 is the closing 400.
  EXPECT_EQ(ETag(fi), "\"1655f29d787c0000400\"");
  fi.mtime_ns = -1;
  fi.size = 0;
  // A time before 1970 keeps its minus sign: -1 followed by size 0 reads "-10".
  EXPECT_EQ(ETag(fi), "\"-10\"");
}

}  // namespace
}  // namespace karuv::webdav
