// A loopback HTTP peer standing in for a remote service: one thread and one
// request per connection, each answered by a handler after an optional delay.
// It records every request, the connections taken and the highest number of
// requests answered at the same time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace karuv::testutil {

inline std::string LowerAscii(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

struct Seen {
  std::string method;
  std::string target;
  std::string headers;  // request line and header lines as sent, without the blank line
  std::string body;

  std::string request_line() const { return headers.substr(0, headers.find("\r\n")); }
  // Header names are case-insensitive; tests match on this form.
  std::string lower_headers() const { return LowerAscii(headers); }
};

struct Answer {
  Answer(int s, std::string b, std::string h = "") : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  std::string headers;  // extra header lines, each ending in "\r\n"
};

class FakeService {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  explicit FakeService(Handler h, int delay_ms = 0) : handler_(std::move(h)), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 128);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // Joined outside the lock: a worker still reading needs it to record.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int max_parallel() const { return max_parallel_; }
  int connections() const { return connections_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> l(mu_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t need = std::string::npos;
    bool continued = false;
    for (;;) {
      if (need != std::string::npos && in.size() >= need) break;
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const std::string lower = LowerAscii(in.substr(0, head_end));
        // At a line start, so a name merely ending in it (x-amz-decoded-content-length) is not taken.
        const size_t cl = lower.find("\r\ncontent-length: ");
        need = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 18)));
        if (!continued && lower.find("expect: 100-continue") != std::string::npos) {
          continued = true;
          const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!::send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
      }
    }
    Seen s;
    const size_t sp1 = in.find(' ');
    const size_t sp2 = in.find(' ', sp1 + 1);
    s.method = in.substr(0, sp1);
    s.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    s.headers = head_end == std::string::npos ? "" : in.substr(0, head_end);
    s.body = head_end == std::string::npos ? "" : in.substr(head_end + 4);
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
    }
    const int now = ++active_;
    for (int prev = max_parallel_; now > prev && !max_parallel_.compare_exchange_weak(prev, now);) {
    }
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    Answer a = handler_(s);
    --active_;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + a.headers +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    // A client that gave up (a cancelled call) has closed its end already.
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  Handler handler_;
  int delay_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  std::atomic<int> active_{0};
  std::atomic<int> max_parallel_{0};
  std::atomic<int> connections_{0};
};

}  // namespace karuv::testutil
