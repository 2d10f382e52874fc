#include "pages/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "http/embedded.h"
#include "http/fetch.h"
#include "http/file_server.h"

namespace karuv::pages {

namespace {

std::map<std::string, http::Template, std::less<>>& Templates() {
  static std::map<std::string, http::Template, std::less<>> templates;
  return templates;
}

// The path as path.Clean would give it for "/" + p.
std::string CleanPath(std::string_view p) {
  const std::vector<std::string> segs = core::Split(p, '/');
  std::vector<std::string_view> out;
  for (const auto& seg : segs) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::string_view(seg));
  }
  std::string joined;
  for (auto s : out) {
    joined.push_back('/');
    joined.append(s);
  }
  return joined.empty() ? "/" : joined;
}

http::TemplateValues PageValues() {
  const boost::json::object all = core::GetSettingsObject();
  http::TemplateValues v;
  auto text = [&](const char* key) -> std::string {
    auto it = all.find(key);
    if (it == all.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
  };
  v["title"] = text("domain_title");
  v["keywords"] = text("domain_keywords");
  v["description"] = text("domain_description");
  v["icp"] = text("domain_icp");
  return v;
}

// One outgoing fetch for the relay's calls. A call is noted when its header
// arrives, before it waits for the relay's worker; it is answered with the
// newest fetch of its address that was running at its arrival or began
// after it. So calls that pile up behind a slow archive share one fetch,
// while a call made after the last fetch ended fetches anew.
class SharedFetch {
 public:
  void Note() {
    std::lock_guard lock(mu_);
    if (!running_ && wanted_ == done_) ++wanted_;
  }

  http::FetchResult Get(const std::string& url) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (running_) {
        changed_.wait(lock);
        continue;
      }
      // Without a note (a call that bypassed it) a result is reused for a
      // short while only.
      if (wanted_ == done_ && done_ > 0 && url_ == url &&
          std::chrono::steady_clock::now() - finished_ < kUnnotedReuse) {
        return result_;
      }
      if (wanted_ == done_) ++wanted_;
      const uint64_t generation = wanted_;
      running_ = true;
      lock.unlock();
      // Not tied to the calling request: the others wait for this fetch.
      http::FetchResult res;
      try {
        res = http::Fetch(url, 10);
      } catch (...) {
        lock.lock();
        running_ = false;
        changed_.notify_all();
        throw;
      }
      lock.lock();
      running_ = false;
      done_ = generation;
      url_ = url;
      result_ = res;
      finished_ = std::chrono::steady_clock::now();
      changed_.notify_all();
      return res;
    }
  }

 private:
  static constexpr std::chrono::seconds kUnnotedReuse{60};
  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;
  uint64_t wanted_ = 0;  // generation the noted calls wait for
  uint64_t done_ = 0;    // generation of result_
  std::string url_;
  http::FetchResult result_;
  std::chrono::steady_clock::time_point finished_;
};

SharedFetch& Relay() {
  static SharedFetch relay;
  return relay;
}

http::Reply RenderPage(std::string_view name) {
  const http::Template* t = FindTemplate(name);
  if (!t) return http::HtmlReply("", 200);
  return http::HtmlReply(t->Render(PageValues()), 200);
}

}  // namespace

bool LoadTemplates(bool* home_mode, std::string* err) {
  auto& templates = Templates();
  templates.clear();
  *home_mode = core::AnythingAt("./assets/home.html");
  if (*home_mode) {
    for (const char* name : {"home.html", "index.html"}) {
      std::string text;
      if (!core::ReadFile(std::string("./assets/") + name, &text, err)) return false;
      http::Template t;
      if (!t.Parse(text, err)) return false;
      templates.emplace(name, std::move(t));
    }
    return true;
  }
  for (const auto& f : http::EmbeddedFiles()) {
    if (!f.data) continue;
    std::string_view name(f.name);
    if (name.substr(0, 7) != "assets/") continue;
    name.remove_prefix(7);
    if (name.find('/') != std::string_view::npos || name.size() < 5 || name.substr(name.size() - 5) != ".html")
      continue;
    http::Template t;
    if (!t.Parse(std::string_view(f.data, f.size), err)) {
      *err = std::string(name) + ": " + *err;
      return false;
    }
    templates.emplace(std::string(name), std::move(t));
  }
  return true;
}

const http::Template* FindTemplate(std::string_view name) {
  auto& templates = Templates();
  auto it = templates.find(name);
  return it == templates.end() ? nullptr : &it->second;
}

http::Reply IndexAPI(http::Request&) { return RenderPage("index.html"); }

http::Reply HomeAPI(http::Request&) { return RenderPage("home.html"); }

http::Reply ServeFront(http::Request& req) {
  std::string rel = req.Param("filepath");
  if (rel.find('\0') != std::string::npos) return IndexAPI(req);
  std::string clean = CleanPath(rel);
  // The page templates are rendered, never served raw.
  if (clean == "/assets/index.html") return IndexAPI(req);
  std::string type = http::ContentTypeByName(clean);
  // The working folder's assets/ first, then the built-in files. No symbolic
  // link is followed there, not even assets/ itself: a link could point at
  // the settings or the database, which go out without a token here.
  if (clean.rfind("/assets/", 0) == 0) {
    const int fd = core::OpenBelow(".", clean, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      return http::ServeFd(req, fd, static_cast<uint64_t>(st.st_size), st.st_mtime, type);
    }
    if (fd >= 0) ::close(fd);
  }
  if (const auto* f = http::FindEmbedded(std::string_view(clean).substr(1))) {
    // The front-end's build names every file of its own assets folder by the
    // content's hash: a new build is new names, so browsers keep these.
    const bool hashed = clean.rfind("/assets/assets/", 0) == 0;
    return http::ServeEmbedded(req, *f, type, hashed);
  }
  return IndexAPI(req);
}

std::optional<http::Reply> NoteBingCall(http::Request&) {
  Relay().Note();
  return std::nullopt;
}

http::Reply GetBingImg(http::Request&) {
  auto base = core::GetSettingText("bing_url");
  std::string url =
      (base && !base->empty() ? *base : std::string("http://cn.bing.com")) + "/HPImageArchive.aspx?format=js&idx=0&n=1";
  const http::FetchResult res = Relay().Get(url);
  if (!res.ok) return http::Msg(-1, "获取失败");
  boost::json::value v;
  std::string err;
  if (!core::JsonDecode(res.body, &v, &err) || !v.is_object()) return http::Msg(-1, "获取失败");
  http::Reply r;
  r.status = static_cast<unsigned>(res.status);
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  r.body = core::JsonEncodeSorted(v);
  return r;
}

}  // namespace karuv::pages
