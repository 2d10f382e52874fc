#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/fetch.h"
#include "temp_workdir.h"

namespace karuv::http {
namespace {

struct Received {
  std::string head;  // request line and headers, lower case
  std::string body;
};

// Loopback peer: one request per connection, answered 200 "ok" after
// `delay_ms`; records what arrived.
class Peer {
 public:
  explicit Peer(int delay_ms = 0) : delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[65536];
    size_t need = std::string::npos;
    size_t head_end = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = head.find("\r\ncontent-length: ");
        need = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 18)));
      }
    }
    if (head_end != std::string::npos) {
      Received r;
      r.head = in.substr(0, head_end);
      for (char& ch : r.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.body = in.substr(head_end + 4);
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(std::move(r));
    }
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int delay_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> connections_{0};
};

bool HasLine(const Received& r, const std::string& line) {
  return r.head.find("\r\n" + line + "\r\n") != std::string::npos ||
         r.head.ends_with("\r\n" + line);
}
bool HasHeader(const Received& r, const std::string& name) {
  return r.head.find("\r\n" + name + ":") != std::string::npos;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(3 * 1048576 + 77);
    for (size_t i = 0; i < data_.size(); ++i)
      data_[i] = static_cast<char>((i * 31 + i / 997) % 256);
    std::ofstream("body.bin", std::ios::binary) << data_;
  }
  testutil::TempWorkdir workdir_{"http_fetch"};
  std::string data_;
};

TEST_F(FetchTest, AFileRegionIsSentAsTheBodyWithItsLength) {
  Peer peer;
  struct Case {
    int64_t offset;
    int64_t length;
  };
  const int64_t size = static_cast<int64_t>(data_.size());
  for (const Case& c :
       {Case{0, size}, Case{1048577, 1048576}, Case{size - 5, 5}, Case{17, 0}, Case{size, 0}}) {
    FetchRequest req;
    req.method = "PUT";
    req.url = peer.url();
    req.body = "not this";
    req.body_file = FileBody{"body.bin", c.offset, c.length};
    FetchResult res = Fetch(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200);
    const Received r = peer.received().back();
    EXPECT_TRUE(r.head.starts_with("put /x http/1.1")) << r.head;
    EXPECT_TRUE(HasLine(r, "content-length: " + std::to_string(c.length))) << r.head;
    EXPECT_TRUE(r.body == data_.substr(c.offset, c.length)) << c.offset << "+" << c.length;
    // Neither a form type nor a wait for "100 Continue".
    EXPECT_FALSE(HasHeader(r, "content-type")) << r.head;
    EXPECT_FALSE(HasHeader(r, "expect")) << r.head;
    EXPECT_FALSE(HasHeader(r, "transfer-encoding")) << r.head;
  }
  // Any method carries a region.
  FetchRequest post;
  post.method = "POST";
  post.url = peer.url();
  post.headers = {{"Content-Type", "application/xml"}};
  post.body_file = FileBody{"body.bin", 10, 20};
  ASSERT_TRUE(Fetch(post).ok);
  const Received r = peer.received().back();
  EXPECT_TRUE(r.head.starts_with("post /x http/1.1"));
  EXPECT_TRUE(HasLine(r, "content-type: application/xml")) << r.head;
  EXPECT_EQ(r.body, data_.substr(10, 20));
}

TEST_F(FetchTest, ARegionBeyondTheFileIsRefusedBeforeAnythingIsSent) {
  Peer peer;
  const int64_t size = static_cast<int64_t>(data_.size());
  for (const FileBody& bad : {FileBody{"body.bin", size - 4, 5}, FileBody{"body.bin", size + 1, 0},
                              FileBody{"body.bin", -1, 3}, FileBody{"body.bin", 0, -1},
                              FileBody{"missing.bin", 0, 1}, FileBody{".", 0, 1}}) {
    FetchRequest req;
    req.method = "PUT";
    req.url = peer.url();
    req.body_file = bad;
    FetchResult res = Fetch(req);
    EXPECT_FALSE(res.ok) << bad.path << " " << bad.offset << "+" << bad.length;
    EXPECT_FALSE(res.error.empty());
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(FetchTest, BodiesWithoutATypeGoWithoutOne) {
  Peer peer;
  for (const char* method : {"PUT", "POST", "PATCH"}) {
    FetchRequest req;
    req.method = method;
    req.url = peer.url();
    req.body = "a=b&c=d";
    ASSERT_TRUE(Fetch(req).ok);
    Received r = peer.received().back();
    EXPECT_FALSE(HasHeader(r, "content-type")) << method << "\n" << r.head;
    EXPECT_FALSE(HasHeader(r, "expect")) << r.head;
    EXPECT_TRUE(HasLine(r, "content-length: 7")) << r.head;
    EXPECT_EQ(r.body, "a=b&c=d");

    // A type that is given is sent as given; an empty one sends none.
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    ASSERT_TRUE(Fetch(req).ok);
    r = peer.received().back();
    EXPECT_TRUE(HasLine(r, "content-type: application/x-www-form-urlencoded")) << r.head;
    req.headers = {{"Content-Type", ""}};
    ASSERT_TRUE(Fetch(req).ok);
    EXPECT_FALSE(HasHeader(peer.received().back(), "content-type"));
  }
  // A PUT without content still states its length.
  FetchRequest empty;
  empty.method = "PUT";
  empty.url = peer.url();
  ASSERT_TRUE(Fetch(empty).ok);
  EXPECT_TRUE(HasLine(peer.received().back(), "content-length: 0"));
}

TEST_F(FetchTest, AStopEndsTheExchangeInFlight) {
  Peer slow(4000);
  std::stop_source stop;
  FetchRequest req;
  req.url = slow.url();
  req.stop = stop.get_token();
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
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // Stopped before it starts: nothing is sent.
  Peer peer;
  req.url = peer.url();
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
  EXPECT_TRUE(peer.received().back().body == data_);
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
  EXPECT_EQ(blocks, 4u);
  EXPECT_FALSE(ReadFileBody(
      FileBody{"body.bin", 0, static_cast<int64_t>(data_.size()) + 1}, [](std::string_view) {},
      &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace karuv::http
