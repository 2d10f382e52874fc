#include "transfer/office.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

#include "auth/guard.h"
#include "auth/view_token.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "db/database.h"
#include "http/template.h"
#include "pages/pages.h"

namespace karuv::transfer {

namespace {

constexpr const char* kErrToken = "没有权限";
constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrLink = "链接错误";
constexpr const char* kErrFile = "文件错误";
constexpr const char* kErrUser = "获取用户信息错误";
constexpr const char* kErrViewer = "其他类型暂不支持";
constexpr const char* kErrNoPage = "暂不支持";

std::string SettingOr(const char* key, const char* fallback) {
  auto v = core::GetSettingText(key);
  return v && !v->empty() ? *v : fallback;
}

// Only absolute http and https addresses are handed to a viewer. Links of
// our own routes carry names unescaped (blanks, non-ASCII), so those bytes
// are escaped for the check alone; control characters are refused.
bool IsWebAddress(const std::string& u) {
  std::string escaped;
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  auto parsed = boost::urls::parse_absolute_uri(escaped);
  if (!parsed) return false;
  const std::string scheme = core::ToLower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->host().empty();
}

// Our routes of one file that a viewer may be handed, the view route that
// serves the same file to the same caller (those behind
// auth::ViewLinkGuard), and the number of ids before the name.
struct ViewRoute {
  std::string_view from;
  std::string_view to;
  long ids;
};
constexpr ViewRoute kViewRoutes[] = {
    {"/d/file/", "/d/view/", 1},
    {"/d/view/", "/d/view/", 1},
    {"/d/share/", "/d/shareview/", 2},
    {"/d/shareview/", "/d/shareview/", 2},
    {"/lib/fileview/", "/lib/fileview/", 1},
};

// The part of `url` after this server's own address ("/..."), or nothing
// when it leads elsewhere.
std::optional<std::string_view> OwnPart(const http::Request& req, std::string_view url) {
  const std::string own = http::GetDomainURL(req);
  if (url.size() <= own.size() || url[own.size()] != '/' ||
      core::ToLower(url.substr(0, own.size())) != core::ToLower(own)) {
    return std::nullopt;
  }
  return url.substr(own.size());
}

// The visitors' routes of shared files: the only links that the share
// route, which asks for no sign-in, sends a browser to itself.
bool IsOwnShareLink(const http::Request& req, std::string_view url) {
  const auto part = OwnPart(req, url);
  if (!part) return false;
  for (std::string_view route : {"/sview/", "/sdown/", "/p/"}) {
    if (part->substr(0, route.size()) == route) return true;
  }
  return false;
}

// The links a viewer is handed: on the share route, which asks for no
// sign-in, the visitors' share links; on the owner's route those and the
// routes of one file. Anything else would make a link on our origin open
// any document in the viewer, or send a browser anywhere.
bool IsOwnViewerLink(const http::Request& req, std::string_view url, bool signed_in) {
  if (IsOwnShareLink(req, url)) return true;
  if (!signed_in) return false;
  const auto part = OwnPart(req, url);
  if (!part) return false;
  for (const ViewRoute& r : kViewRoutes) {
    if (part->substr(0, r.from.size()) == r.from) return true;
  }
  return false;
}

// A link to this server reaches the viewer without an access token the
// client may have put in it; a link of one file's route above becomes that
// file's view link with a view token of the caller, so the viewer holds
// nothing but an hour's reading of that one file.
std::string ViewerLink(const http::Request& req, const std::string& url, const std::string& uid) {
  const auto own_part = OwnPart(req, url);
  if (!own_part) return url;
  const size_t own_size = url.size() - own_part->size();
  std::string_view rest = *own_part;
  std::string_view fragment;
  if (size_t at = rest.find('#'); at != std::string_view::npos) {
    fragment = rest.substr(at);
    rest = rest.substr(0, at);
  }
  std::string_view path = rest;
  std::string_view query;
  if (size_t at = rest.find('?'); at != std::string_view::npos) {
    path = rest.substr(0, at);
    query = rest.substr(at + 1);
  }
  std::string kept;
  auto keep = [&](std::string_view pair) {
    if (!kept.empty()) kept += '&';
    kept += pair;
  };
  for (const std::string& pair : core::Split(query, '&')) {
    std::string name;
    if (pair.empty()) continue;
    if (!http::PercentDecode(pair.substr(0, pair.find('=')), true, &name)) name.clear();
    if (name != "token" && name != auth::kViewTokenParam) keep(pair);
  }
  std::string sent_path(path);
  for (const ViewRoute& r : kViewRoutes) {
    if (path.substr(0, r.from.size()) != r.from) continue;
    const std::string_view ids_and_name = path.substr(r.from.size());
    std::string target;
    if (std::count(ids_and_name.begin(), ids_and_name.end(), '/') != r.ids ||
        !http::PercentDecode(std::string(r.to) + std::string(ids_and_name.substr(0, ids_and_name.rfind('/'))), false,
                             &target)) {
      break;
    }
    const std::string token = auth::MintViewToken(SettingOr("passwordkey", ""), uid, target, core::UnixNow());
    if (token.empty()) break;
    sent_path = std::string(r.to) + std::string(ids_and_name);
    keep(std::string(auth::kViewTokenParam) + "=" + token);
    break;
  }
  return url.substr(0, own_size) + sent_path + (kept.empty() ? "" : "?" + kept) + std::string(fragment);
}

struct Caller {
  std::string id;
  std::string username;
};

struct Document {
  std::string name;
  std::string extension;
};

bool ReadDocument(const std::string& file_id, bool library, Document* out) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), library ? "SELECT name,file_extension FROM karuv_libfiles WHERE file_id=? "
                                               "ORDER BY id LIMIT 1"
                                             : "SELECT name,file_extension FROM karuv_files WHERE file_id=? "
                                               "ORDER BY id LIMIT 1");
    db::BindAll(st, {file_id});
    if (!st.executeStep()) return false;
    out->name = st.getColumn(0).getString();
    out->extension = st.getColumn(1).getString();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("office document: ") + e.what());
    return false;
  }
}

bool ReadCaller(const std::string& id, Caller* out) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), "SELECT id,username FROM karuv_users WHERE id=?");
    db::BindAll(st, {id});
    if (!st.executeStep()) return false;
    out->id = std::to_string(st.getColumn(0).getInt64());
    out->username = st.getColumn(1).getString();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("office user: ") + e.what());
    return false;
  }
}

http::Reply Page(const char* name, const http::TemplateValues& values) {
  // Without the built-in templates (home-page mode) there is no viewer page.
  const http::Template* t = pages::FindTemplate(name);
  if (!t) return http::Msg(-1, kErrNoPage);
  return http::HtmlReply(t->Render(values));
}

// The steps both routes share. `caller_id` is empty on the share route,
// whose page names the fixed share user and whose links are the visitor's.
http::Reply HandOff(http::Request& req, const char* page, const std::string& caller_id) {
  const std::string file_id = req.Query("fileid");
  const std::string file = req.Query("file");
  if (file_id.empty() || file.empty()) return http::Msg(-1, kErrParams);
  std::string url, err;
  if (!core::Base64RawUrlDecode(file, &url, &err) || !IsWebAddress(url) ||
      !IsOwnViewerLink(req, url, !caller_id.empty())) {
    return http::Msg(-1, kErrLink);
  }
  if (!caller_id.empty()) url = ViewerLink(req, url, caller_id);
  Document doc;
  if (!ReadDocument(file_id, !req.Query("libid").empty(), &doc)) return http::Msg(-1, kErrFile);
  const std::string view_url = OfficeViewUrl();
  const std::string kind = OfficeViewType();
  const bool mobile = req.Query("zd") == "mobile";
  if ((kind == "custom" || kind == "onlyoffice") && mobile) return Page(page, {{"title", "no"}});
  if (kind == "custom") {
    if (doc.extension == "pdf") return http::Redirect(301, url, req.method);  // straight to the file
    return http::Redirect(301, view_url + url, req.method);
  }
  if (kind == "kkfileview") {
    return http::Redirect(301, view_url + "/onlinePreview?url=" + core::PercentEncode(core::Base64Encode(url), "-_.~"),
                          req.method);
  }
  if (kind == "onlyoffice") {
    Caller caller{"0", "分享用户"};
    if (!caller_id.empty() && !ReadCaller(caller_id, &caller)) return http::Msg(-1, kErrUser);
    return Page(page, {{"title", doc.name},
                       {"fileurl", url},
                       {"onlyoffice", view_url},
                       {"extension", doc.extension},
                       {"user.ID", caller.id},
                       {"user.Username", caller.username}});
  }
  return http::Msg(-1, kErrViewer);
}

}  // namespace

std::string OfficeViewType() { return SettingOr("office_view_type", "custom"); }

std::string OfficeViewUrl() { return SettingOr("office_view_url", kDefaultOfficeViewUrl); }

http::Reply GetOfficePreview(http::Request& req) {
  std::string id, fzid;
  if (!auth::CheckToken(req, auth::CheckLookup(), &id, &fzid)) return http::Msg(-1, kErrToken);
  return HandOff(req, "officeview.html", id);
}

http::Reply GetOfficeSharePreview(http::Request& req) { return HandOff(req, "officeshareview.html", ""); }

}  // namespace karuv::transfer
