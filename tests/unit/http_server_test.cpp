// The server's reading of request bodies over a real socket: a body reaches
// its sink whole whatever pieces it comes in (large ones past a read's
// block and a connection's turn, chunked ones with their chunk lines cut,
// a pipelined request behind it), a body that keeps coming is read however
// long it takes in all, and one that falls silent is cut off once its wait
// has lasted the read time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace karuv::http {
namespace {

using std::chrono::steady_clock;

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class KeepingSink : public BodySink {
 public:
  void Write(std::string_view bytes) override { bytes_ += bytes; }
  void End() override { ended_ = true; }
  std::string bytes_;
  bool ended_ = false;
};

struct Outcome {
  BodyOutcome outcome;
  std::string bytes;
  bool ended;
};

// A server whose every body goes to a sink; a whole one is answered 200,
// a request without one 204.
class ServerBodyTest : public ::testing::Test {
 protected:
  static constexpr int kReadSeconds = 2;

  void SetUp() override {
    ServerOptions opts;
    opts.port = FreePort();
    opts.io_threads = 1;
    opts.read_seconds = kReadSeconds;
    port_ = opts.port;
    server_ = std::make_unique<Server>(opts, [this](std::shared_ptr<Request>, BodyReader body, Done done) {
      if (!body) return done(StatusReply(204));
      auto sink = std::make_shared<KeepingSink>();
      body(BodyPlan{64 << 20, false, sink}, [this, sink, done](BodyOutcome outcome) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          outcomes_.push_back({outcome, sink->bytes_, sink->ended_});
        }
        cv_.notify_all();
        done(outcome == BodyOutcome::kRead ? StatusReply(200) : Abandon());
      });
    });
    std::string err;
    ASSERT_TRUE(server_->Listen(&err)) << err;
    runner_ = std::thread([this] { server_->Run(); });
  }

  void TearDown() override {
    if (!runner_.joinable()) return;
    std::raise(SIGTERM);
    runner_.join();
  }

  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A server that never answers fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  static void Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next `want` replies (head and body), or what came before the server
  // closed the connection.
  static std::string Replies(int fd, size_t want) {
    std::string got;
    char buf[4096];
    while (true) {
      size_t at = 0;
      size_t seen = 0;
      while (seen < want) {
        const size_t head_end = got.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const size_t field = got.find("Content-Length: ", at);
        const size_t length = field < head_end ? std::stoul(got.substr(field + 16)) : 0;
        if (got.size() < head_end + 4 + length) break;
        at = head_end + 4 + length;
        ++seen;
      }
      if (seen == want) return got;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  Outcome NextOutcome() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !outcomes_.empty(); })) {
      ADD_FAILURE() << "no body outcome";
      return {BodyOutcome::kMalformed, "", false};
    }
    Outcome o = outcomes_.front();
    outcomes_.erase(outcomes_.begin());
    return o;
  }

  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST_F(ServerBodyTest, LargeAndChunkedBodiesArriveWholeAndAPipelinedRequestIsAnswered) {
  // 5 MiB: many reads of a block, and more than one turn of the connection.
  const std::string big = Pattern(5 << 20);
  const int fd = Connect();
  Send(fd, "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
               "GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string replies = Replies(fd, 2);
  EXPECT_EQ(replies.find("HTTP/1.1 200"), 0u) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 204"), std::string::npos) << replies;
  Outcome o = NextOutcome();
  EXPECT_EQ(o.outcome, BodyOutcome::kRead);
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(o.bytes == big) << o.bytes.size();

  // A chunked body whose chunk lines are cut between sends.
  const std::string part = Pattern(300000);
  Send(fd, "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n493");
  Send(fd, "e0\r\n" + part.substr(0, 150000));
  Send(fd, part.substr(150000) + "\r\n");
  Send(fd, "3\r\nend\r");
  Send(fd, "\n0\r\n\r\n");
  EXPECT_EQ(Replies(fd, 1).find("HTTP/1.1 200"), 0u);
  o = NextOutcome();
  EXPECT_EQ(o.outcome, BodyOutcome::kRead);
  EXPECT_TRUE(o.bytes == part + "end") << o.bytes.size();
  ::close(fd);
}

TEST_F(ServerBodyTest, ABodyThatKeepsComingIsReadHoweverLongItTakes) {
  // Each pause is shorter than the read time, all of them together longer.
  const int fd = Connect();
  const std::string body = Pattern(6000);
  Send(fd, "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n");
  const auto t0 = steady_clock::now();
  for (size_t at = 0; at < body.size(); at += 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Send(fd, body.substr(at, 1000));
  }
  ASSERT_GT(steady_clock::now() - t0, std::chrono::seconds(kReadSeconds));
  EXPECT_EQ(Replies(fd, 1).find("HTTP/1.1 200"), 0u);
  const Outcome o = NextOutcome();
  EXPECT_EQ(o.outcome, BodyOutcome::kRead);
  EXPECT_TRUE(o.bytes == body);
  ::close(fd);
}

TEST_F(ServerBodyTest, ABodyThatFallsSilentIsCutOffAfterTheReadTime) {
  const int fd = Connect();
  const auto t0 = steady_clock::now();
  Send(fd, "POST /stall HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  // The server closes the connection without a reply.
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_GE(steady_clock::now() - t0, std::chrono::seconds(kReadSeconds));
  const Outcome o = NextOutcome();
  EXPECT_EQ(o.outcome, BodyOutcome::kGone);
  EXPECT_EQ(o.bytes, "0123456789");
  EXPECT_FALSE(o.ended);
  ::close(fd);
}

}  // namespace
}  // namespace karuv::http
