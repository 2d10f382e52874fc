/*
 * Sends one HTTP request through libcurl and collects status, headers and body in a FetchResult.
 * Fetch blocks until the exchange ends; meanwhile libcurl calls the On... callbacks, which fill
 * the result, poll the caller's stop token and read a file body through a Region. Region keeps the
 * file open, tracks the position within the slice and remembers the read error, which Fetch
 * prefers to libcurl's general message. ReadFileBody walks the same kind of slice without any
 * network.
 */
#include "http/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/text.h"

namespace karuv::http {

namespace {

constexpr size_t kReadBlock = 65536;

void GlobalInit() {
  static std::once_flag once;
  // libcurl's global setup has to be finished before the first handle is made; threads arriving
  // together wait here for the one call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning any other count than was offered makes libcurl fail the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    headers->emplace_back(std::string(core::Trim(line.substr(0, colon))),
                          std::string(core::Trim(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which Fetch turns into
  // `canceled`.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// An open file region; closes with it.
class Region {
 public:
  Region() = default;
  // A copy would close the same descriptor a second time.
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Call it once on a fresh Region: it overwrites the descriptor without closing an earlier one.
  // On failure the destructor still closes whatever was opened.
  bool Open(const FileBody& body, std::string* err) {
    if (body.offset < 0 || body.length < 0) {
      *err = "bad file region of " + body.path;
      return false;
    }
    fd_ = core::OpenReadable(body.path);
    if (fd_ < 0) {
      *err = "open " + body.path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that is read later,
    // even if the path is replaced.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *err = "not a regular file: " + body.path;
      return false;
    }
    // Subtracting avoids the overflow that offset + length could cause. With a file of 100 bytes,
    // offset 40 and length 70, 60 are left and the region is refused.
    if (st.st_size - body.offset < body.length) {
      *err = "file " + body.path + " is shorter than the region to send";
      return false;
    }
    path_ = body.path;
    offset_ = body.offset;
    length_ = body.length;
    return true;
  }

  // Up to `n` bytes of what is left; 0 at the end, -1 on failure.
  ssize_t Read(char* buf, size_t n) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
    if (want == 0) return 0;
    ssize_t got;
    do {
      // The position is given explicitly, so Seek needs no system call and the descriptor's own
      // offset plays no part.
      got = ::pread(fd_, buf, want, offset_ + pos_);
    } while (got < 0 && errno == EINTR);
    // Open saw enough bytes and `want` is not zero, so reading 0 here means the file has become
    // shorter since.
    if (got <= 0) {
      error_ =
          "read " + path_ + ": " + (got == 0 ? std::string("the file shrank while it was sent") : std::strerror(errno));
      return -1;
    }
    pos_ += got;
    return got;
  }

  bool Seek(int64_t pos) {
    // The position counts from the start of the region, not of the file; the end itself is a valid
    // place, where Read returns 0.
    if (pos < 0 || pos > length_) return false;
    pos_ = pos;
    return true;
  }

  int64_t length() const { return length_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string path_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  int64_t pos_ = 0;
  std::string error_;
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  ssize_t got = static_cast<Region*>(user)->Read(buf, size * n);
  // The abort code keeps a failed read from looking like the end of the body; the reason stays in
  // the Region for Fetch.
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// libcurl rewinds the body when it has to send it again (a redirect, a
// refused first attempt of a reused connection).
int OnSeek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<Region*>(user)->Seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

bool HasHeader(const FetchRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    // `name` must be given in lower case, since only the request's header name is folded.
    if (core::ToLower(core::Trim(h.first)) == name) return true;
  }
  return false;
}

}  // namespace

FetchResult Fetch(const FetchRequest& req) {
  GlobalInit();
  FetchResult res;
  // A stop that came before the call ends it without opening any connection.
  if (req.stop.stop_requested()) {
    res.canceled = true;
    res.error = kFetchCanceled;
    return res;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    res.error = "curl_easy_init failed";
    return res;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeout_seconds);
  if (req.connect_timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host that was asked for.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  if (req.stop.stop_possible()) {
    // libcurl does not call the progress function unless this is turned off. The token is passed
    // by address, which holds because the call ends before `req` goes away.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.stop);
  }
  // Setting the method's name alone would leave libcurl waiting for a body that a HEAD reply never
  // has.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);

  Region region;
  bool sends_body = false;
  if (req.body_file) {
    if (!region.Open(*req.body_file, &res.error)) return res;
    // UPLOAD sends the custom method with the body from the read callback.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &region);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &region);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(region.length()));
    sends_body = true;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl keeps this pointer rather than a copy, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes, and an empty POST or PUT
    // is still sent with length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    sends_body = true;
  }

  std::vector<std::string> lines;
  for (const auto& [k, v] : req.headers) lines.push_back(k + ": " + v);
  // "Name:" without a value removes what libcurl would add by itself.
  if (sends_body && !HasHeader(req, "content-type")) lines.push_back("Content-Type:");
  if (sends_body && !HasHeader(req, "expect")) lines.push_back("Expect:");
  struct curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  // libcurl does not copy the list, so it must live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, curl_slist_free_all);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Cancellation is checked first, then the file's own error, because libcurl's text for a
    // failed read callback would not say which file or why.
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) {
      res.canceled = true;
      res.error = kFetchCanceled;
    } else if (!region.error().empty()) {
      res.error = region.error();
    } else {
      res.error = curl_easy_strerror(rc);
    }
    return res;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  // Set for any HTTP status, so a 500 is `ok` too; callers must look at `status`.
  res.ok = true;
  return res;
}

bool ReadFileBody(const FileBody& body, const std::function<void(std::string_view)>& sink, std::string* err) {
  Region region;
  if (!region.Open(body, err)) return false;
  std::string buf(kReadBlock, '\0');
  for (;;) {
    ssize_t got = region.Read(buf.data(), buf.size());
    if (got < 0) {
      *err = region.error();
      return false;
    }
    if (got == 0) return true;
    // The buffer is reused, so the view is valid only during the call. A later failure still
    // returns false after earlier blocks have been handed out.
    sink(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
}

}  // namespace karuv::http
