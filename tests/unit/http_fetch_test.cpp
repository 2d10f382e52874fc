/*
 * Sends requests with Fetch to a fake peer that answers 200 and compares what the peer saw with
 * what was asked for: request line, headers and body bytes. The fixture writes one large file and
 * keeps the same bytes in memory, so a file region on the wire can be checked against a substring.
 * Refusals are checked the other way round, by a failed result and a peer that counted no
 * connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "fake_service.h"
#include "http/fetch.h"
#include "temp_workdir.h"

namespace karuv::http {
namespace {

using testutil::Answer;
using testutil::FakeService;
using testutil::Seen;

// Since the head is lower-cased whole, values included, expected lines must be written in lower
// case too.
struct Received {
  std::string head;  // request line and headers, lower case
  std::string body;
};

// Every request is answered 200 "ok".
Answer Ok(const Seen&) { return Answer{200, "ok"}; }

std::string Url(const FakeService& peer) { return peer.base() + "/x"; }

// Takes the newest request the peer recorded. The list must not be empty, so the tests call this
// only after a Fetch has succeeded.
Received Last(FakeService& peer) {
  const Seen s = peer.seen().back();
  return Received{s.lower_headers(), s.body};
}

// Matches a whole header line, not a part of one. The second test covers a line that ends the head
// with no line end after it.
bool HasLine(const Received& r, const std::string& line) {
  return r.head.find("\r\n" + line + "\r\n") != std::string::npos || r.head.ends_with("\r\n" + line);
}
// The line end before and the colon after keep "expect" from matching inside a longer header name.
bool HasHeader(const Received& r, const std::string& name) {
  return r.head.find("\r\n" + name + ":") != std::string::npos;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size, 3145805 bytes, is no whole number of MiB, so the last block of a read is a short
    // one.
    data_.resize(3 * 1048576 + 77);
    // i * 31 alone repeats every 256 bytes; i / 997 shifts the pattern. Byte 0 is 0 and byte 1024
    // is 1, so a region read from a wrong offset shows.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 31 + i / 997) % 256);
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // test reads it.
    std::ofstream("body.bin", std::ios::binary) << data_;
  }
  testutil::TempWorkdir workdir_{"http_fetch"};
  std::string data_;
};

TEST_F(FetchTest, AFileRegionIsSentAsTheBodyWithItsLength) {
  FakeService peer(Ok);
  struct Case {
    int64_t offset;
    int64_t length;
  };
  const int64_t size = static_cast<int64_t>(data_.size());
  // The whole file, a region starting one byte past 1 MiB, the last five bytes, and two empty
  // regions. An empty region may start exactly at the end of the file.
  for (const Case& c : {Case{0, size}, Case{1048577, 1048576}, Case{size - 5, 5}, Case{17, 0}, Case{size, 0}}) {
    FetchRequest req;
    req.method = "PUT";
    req.url = Url(peer);
    // Both bodies are set, to show that the file region wins.
    req.body = "not this";
    req.body_file = FileBody{"body.bin", c.offset, c.length};
    FetchResult res = Fetch(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200);
    const Received r = Last(peer);
    EXPECT_TRUE(r.head.starts_with("put /x http/1.1")) << r.head;
    EXPECT_TRUE(HasLine(r, "content-length: " + std::to_string(c.length))) << r.head;
    // Compared inside EXPECT_TRUE so that a mismatch prints the region and not megabytes of bytes.
    EXPECT_TRUE(r.body == data_.substr(c.offset, c.length)) << c.offset << "+" << c.length;
    // Neither a form type nor a wait for "100 Continue".
    EXPECT_FALSE(HasHeader(r, "content-type")) << r.head;
    EXPECT_FALSE(HasHeader(r, "expect")) << r.head;
    EXPECT_FALSE(HasHeader(r, "transfer-encoding")) << r.head;
  }
  // Any method carries a region.
  FetchRequest post;
  post.method = "POST";
  post.url = Url(peer);
  post.headers = {{"Content-Type", "application/xml"}};
  post.body_file = FileBody{"body.bin", 10, 20};
  ASSERT_TRUE(Fetch(post).ok);
  const Received r = Last(peer);
  EXPECT_TRUE(r.head.starts_with("post /x http/1.1"));
  EXPECT_TRUE(HasLine(r, "content-type: application/xml")) << r.head;
  EXPECT_EQ(r.body, data_.substr(10, 20));
}

TEST_F(FetchTest, ARegionBeyondTheFileIsRefusedBeforeAnythingIsSent) {
  FakeService peer(Ok);
  const int64_t size = static_cast<int64_t>(data_.size());
  // One byte too many, a start past the end even for no bytes, a negative offset, a negative
  // length, a missing file and a directory.
  for (const FileBody& bad :
       {FileBody{"body.bin", size - 4, 5}, FileBody{"body.bin", size + 1, 0}, FileBody{"body.bin", -1, 3},
        FileBody{"body.bin", 0, -1}, FileBody{"missing.bin", 0, 1}, FileBody{".", 0, 1}}) {
    FetchRequest req;
    req.method = "PUT";
    req.url = Url(peer);
    req.body_file = bad;
    FetchResult res = Fetch(req);
    EXPECT_FALSE(res.ok) << bad.path << " " << bad.offset << "+" << bad.length;
    EXPECT_FALSE(res.error.empty());
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(FetchTest, BodiesWithoutATypeGoWithoutOne) {
  FakeService peer(Ok);
  for (const char* method : {"PUT", "POST", "PATCH"}) {
    FetchRequest req;
    req.method = method;
    req.url = Url(peer);
    // Seven bytes that look like a form, the kind of body for which a client might add a form type
    // unasked.
    req.body = "a=b&c=d";
    ASSERT_TRUE(Fetch(req).ok);
    Received r = Last(peer);
    EXPECT_FALSE(HasHeader(r, "content-type")) << method << "\n" << r.head;
    EXPECT_FALSE(HasHeader(r, "expect")) << r.head;
    EXPECT_TRUE(HasLine(r, "content-length: 7")) << r.head;
    EXPECT_EQ(r.body, "a=b&c=d");

    // A type that is given is sent as given; an empty one sends none.
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    ASSERT_TRUE(Fetch(req).ok);
    r = Last(peer);
    EXPECT_TRUE(HasLine(r, "content-type: application/x-www-form-urlencoded")) << r.head;
    req.headers = {{"Content-Type", ""}};
    ASSERT_TRUE(Fetch(req).ok);
    EXPECT_FALSE(HasHeader(Last(peer), "content-type"));
  }
  // A PUT without content still states its length.
  FetchRequest empty;
  empty.method = "PUT";
  empty.url = Url(peer);
  ASSERT_TRUE(Fetch(empty).ok);
  EXPECT_TRUE(HasLine(Last(peer), "content-length: 0"));
}

TEST_F(FetchTest, AStopEndsTheExchangeInFlight) {
  FakeService slow(Ok, 4000);
  std::stop_source stop;
  FetchRequest req;
  req.url = Url(slow);
  req.stop = stop.get_token();
  // The thread uses `stop` by reference. It is joined before the first check, so no outcome leaves
  // it running.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  FetchResult res = Fetch(req);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.canceled);
  EXPECT_EQ(res.error, kFetchCanceled);
  // The stop comes after 300 ms; the bound leaves room for a slow machine yet stays below the 4000
  // given to the peer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // Stopped before it starts: nothing is sent.
  FakeService peer(Ok);
  // req still carries the token that was stopped above.
  req.url = Url(peer);
  res = Fetch(req);
  EXPECT_TRUE(res.canceled);
  EXPECT_EQ(peer.connections(), 0);

  // A token that never stops changes nothing; a body upload may be stopped too.
  std::stop_source idle;
  req.stop = idle.get_token();
  req.method = "PUT";
  req.body_file = FileBody{"body.bin", 0, static_cast<int64_t>(data_.size())};
  res = Fetch(req);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_FALSE(res.canceled);
  EXPECT_TRUE(Last(peer).body == data_);
}

TEST_F(FetchTest, ReadFileBodyHandsOutTheRegionInBlocks) {
  std::string got;
  size_t blocks = 0;
  std::string err;
  ASSERT_TRUE(ReadFileBody(
      FileBody{"body.bin", 3, 200000},
      [&](std::string_view b) {
        EXPECT_LE(b.size(), 65536u);
        got.append(b);
        ++blocks;
      },
      &err))
      << err;
  EXPECT_EQ(got, data_.substr(3, 200000));
  // 200000 bytes are three blocks of 65536, which make 196608, and a last one of 3392.
  EXPECT_EQ(blocks, 4u);
  // One byte more than the file holds, counted from its start.
  EXPECT_FALSE(ReadFileBody(
      FileBody{"body.bin", 0, static_cast<int64_t>(data_.size()) + 1}, [](std::string_view) {}, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace karuv::http
