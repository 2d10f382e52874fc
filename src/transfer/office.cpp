#include "transfer/office.h"

#include <boost/url/parse.hpp>

#include <optional>

#include "auth/guard.h"
#include "core/hash.h"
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
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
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
// whose page names the fixed share user.
http::Reply HandOff(http::Request& req, const char* page, const std::string& caller_id) {
  const std::string file_id = req.Query("fileid");
  const std::string file = req.Query("file");
  if (file_id.empty() || file.empty()) return http::Msg(-1, kErrParams);
  std::string url, err;
  if (!core::Base64RawUrlDecode(file, &url, &err) || !IsWebAddress(url)) return http::Msg(-1, kErrLink);
  Document doc;
  if (!ReadDocument(file_id, !req.Query("libid").empty(), &doc)) return http::Msg(-1, kErrFile);
  const std::string view_url = OfficeViewUrl();
  const std::string kind = OfficeViewType();
  const bool mobile = req.Query("zd") == "mobile";
  if ((kind == "custom" || kind == "onlyoffice") && mobile) return Page(page, {{"title", "no"}});
  if (kind == "custom") {
    if (doc.extension == "pdf") return http::Redirect(301, url, req.method);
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
  if (!auth::CheckToken(req, &id, &fzid)) return http::Msg(-1, kErrToken);
  return HandOff(req, "officeview.html", id);
}

http::Reply GetOfficeSharePreview(http::Request& req) { return HandOff(req, "officeshareview.html", ""); }

}  // namespace karuv::transfer
