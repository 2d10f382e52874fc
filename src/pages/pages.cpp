#include "pages/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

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

http::Reply RenderPage(std::string_view name) {
  const http::Template* t = FindTemplate(name);
  if (!t) return http::HtmlReply("", 200);
  return http::HtmlReply(t->Render(PageValues()), 200);
}

}  // namespace

bool LoadTemplates(bool* home_mode, std::string* err) {
  auto& templates = Templates();
  templates.clear();
  *home_mode = core::FileExist("./assets/home.html");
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
    if (name.find('/') != std::string_view::npos || name.size() < 5 ||
        name.substr(name.size() - 5) != ".html")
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
  // The working folder's assets/ first (nothing outside it), then the built-in files.
  if (clean.rfind("/assets/", 0) == 0) {
    if (auto r = http::ServePath(req, "." + clean, type)) return std::move(*r);
  }
  if (const auto* f = http::FindEmbedded(std::string_view(clean).substr(1))) {
    return http::ServeStatic(req, f->data, f->size, f->mtime, type);
  }
  return IndexAPI(req);
}

http::Reply GetBingImg(http::Request&) {
  auto base = core::GetSettingText("bing_url");
  std::string url = (base && !base->empty() ? *base : std::string("http://cn.bing.com")) +
                    "/HPImageArchive.aspx?format=js&idx=0&n=1";
  http::FetchResult res = http::Fetch(url, 10);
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
