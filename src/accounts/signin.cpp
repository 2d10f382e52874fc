// Sign-in by password, by QR code through the mobile app, the front-end's
// token check and the password change.
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/handlers.h"
#include "accounts/mail.h"
#include "accounts/qrcode.h"
#include "accounts/records.h"
#include "accounts/signed_in.h"
#include "auth/client.h"
#include "auth/guard.h"
#include "auth/jwt.h"
#include "auth/password_tries.h"
#include "auth/rights.h"
#include "core/cache_store.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "db/database.h"
#include "transfer/office.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

constexpr const char* kAria2Rule = "api/aria2/list";
constexpr const char* kQrPrefix = "qrlogin_";
constexpr int64_t kQrSeconds = 60;
constexpr int kQrImageSize = 200;
// Shorter codes could be guessed by someone polling for other people's tokens.
constexpr size_t kMinQrCodeChars = 16;
constexpr const char* kQrWaiting = "1";
// The browser's own secret: the QR shows the code to anyone who sees the
// screen, so the token goes only to a poll that presents this as well.
constexpr size_t kQrSecretChars = 32;

// A QR sign-in's cache entry: the hash of the browser's secret, and the
// token the app handed over (empty while it waits).
struct QrEntry {
  std::string secret_hash;
  std::string token;
};

bool OwnsQrEntry(const QrEntry& entry, const std::string& secret) {
  return !secret.empty() && core::ConstantTimeEqual(core::Sha256Hex(secret), entry.secret_hash);
}

std::string SettingText(std::string_view key) { return core::GetSettingText(key).value_or(""); }

// The value of domain_title as the settings hold it; null when absent.
json::value DomainTitle() {
  std::optional<json::value> v = core::GetSettings("domain_title");
  return v ? *v : json::value(nullptr);
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  char32_t rune;
  while (!text.empty()) {
    text.remove_prefix(core::DecodeUtf8(text, &rune));
    ++n;
  }
  return n;
}

using http::Refuse;

// The account a sign-in name stands for: the lowest id among the active
// accounts with that e-mail address, mobile number or user name.
bool FindAccount(const std::string& name, int64_t* id, std::string* stored, int64_t* tokens_after) {
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(),
                        "select password,id,tokens_after from karuv_users where (email=? or mobile=? or username=?) "
                        "and status=1 order by id asc limit 1");
    q.bind(1, name);
    q.bind(2, name);
    q.bind(3, name);
    if (!q.executeStep()) return false;
    *stored = q.getColumn(0).getString();
    *id = q.getColumn(1).getInt64();
    *tokens_after = q.getColumn(2).getInt64();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// The token check of the app's hand-over, as the token guard checks.
bool AppTokenValid(const std::string& token) {
  std::string key = SettingText("passwordkey");
  if (key.empty()) return false;
  json::object claims;
  std::string err;
  if (!auth::ParseToken(token, key, core::UnixNow(), &claims, &err)) return false;
  const json::value* fzid = claims.if_contains("fzid");
  if (!fzid || !fzid->is_string()) return false;
  return auth::TokenHolds(claims);
}

// A QR code the browser may use: not empty and long enough.
bool UsableQrCode(const std::string& code) { return !code.empty() && CharCount(code) >= kMinQrCodeChars; }

}  // namespace

http::Reply Checklogin(http::Request& req) {
  const std::string username = req.Query("username");
  const std::string password = req.Query("password");
  if (username.empty() || password.empty()) return Refuse("登录失败");

  int64_t id = 0;
  int64_t tokens_after = 0;
  std::string stored;
  const bool found = FindAccount(username, &id, &stored, &tokens_after);
  const std::string try_key = found ? auth::AccountTryKey(id) : auth::NameTryKey(username);
  if (found) auth::RememberNameKey(username, try_key);
  core::TryLimiter::Try attempt = auth::PasswordTries().Begin(auth::ClientAddress(req), try_key, core::UnixNow());
  if (!attempt.allowed()) return Refuse(auth::kErrTooManyPasswords);
  if (!found) {
    // As slow as a wrong password, so that the answer's time tells no names.
    core::SpendPasswordCheck(password);
    return Refuse("用户名不存在或禁用");
  }
  const std::string key = SettingText("passwordkey");
  bool needs_rehash = false;
  if (!core::VerifyPassword(password, stored, key, &needs_rehash)) return Refuse("密码错误");
  attempt.Right();

  SignIn sign_in;
  sign_in.uid = id;
  sign_in.key = key;
  sign_in.issued_at = auth::IssueTime(tokens_after);
  sign_in.now = core::UnixNow();
  sign_in.with_aria2 = true;
  sign_in.counted = [&](std::string* err) {
    if (!needs_rehash) return;
    std::string hash = core::HashPassword(password);
    if (!hash.empty()) db::Exec("update karuv_users set password=? where id=?", {hash, id}, err);
  };
  return SignedIn(req, sign_in);
}

http::Reply SignedIn(const http::Request& req, const SignIn& s) {
  int64_t expire = 0;
  std::string token = auth::GenerateToken(std::to_string(s.uid), "", s.key, s.issued_at, auth::kTokenTimeout, &expire);
  if (token.empty()) {
    json::object o;
    o["code"] = -1;
    o["message"] = "获取Token失败";
    return http::SortedJsonReply(o);
  }

  Users user;
  if (!ReadReplyUser(s.uid, false, &user)) return Refuse("获取用户信息失败");
  json::array drives;
  std::string err;
  if (!ReadReplyDrives(s.uid, &drives, &err)) {
    core::LogLine(err);
    return Refuse("获取存储空间失败");
  }

  // Neither write stops the sign-in.
  db::Exec("update karuv_users set lastlogintime=?,login=login+1 where id=?", {s.now, s.uid}, &err);
  if (s.counted) s.counted(&err);

  json::object o;
  o["status"] = 1;
  o["msg"] = "获取成功";
  o["data"] = ToJson(user);
  o["token"] = token;
  o["expire"] = expire;
  o["drivelist"] = std::move(drives);
  o["domainurl"] = http::GetDomainURL(req);
  o["domaintitle"] = DomainTitle();
  o["version"] = core::kVersion;
  if (s.with_aria2) o["canaria2"] = auth::CheckAuth(s.uid, kAria2Rule);
  return http::SortedJsonReply(o);
}

http::Reply CheckTokenHandler(http::Request& req) {
  const std::string reguser = core::GetSettingText("reguser").value_or("0");
  const std::string office_view_url = transfer::OfficeViewUrl();
  const std::string office_view_type = transfer::OfficeViewType();

  std::string id_text, fzid;
  if (!auth::CheckToken(req, auth::ApiLookup(), &id_text, &fzid)) {
    json::object o;
    o["status"] = -1;
    o["msg"] = "登录失效";
    o["reguser"] = reguser;
    // The sign-in page offers the reset by mail only where it can work.
    o["mailreset"] = MailConfigured();
    return http::SortedJsonReply(o);
  }
  const int64_t id = core::ParseInt(id_text).value_or(0);
  Users user;
  if (id <= 0 || !ReadReplyUser(id, true, &user)) return Refuse("用户不存在或者禁用");
  json::array drives;
  std::string err;
  if (!ReadReplyDrives(id, &drives, &err)) return Refuse("获取存储空间失败");

  json::object o;
  o["status"] = 1;
  o["msg"] = "获取成功";
  o["data"] = ToJson(user);
  o["drivelist"] = std::move(drives);
  o["reguser"] = reguser;
  o["domainurl"] = http::GetDomainURL(req);
  o["domaintitle"] = DomainTitle();
  o["version"] = core::kVersion;
  o["officeviewurl"] = office_view_url;
  o["officeviewtype"] = office_view_type;
  o["canaria2"] = auth::CheckAuth(id, kAria2Rule);
  return http::SortedJsonReply(o);
}

http::Reply GetLoginQrcoe(http::Request& req) {
  std::string code, secret;
  if (!http::BindTexts(req, {{"code", &code}, {"secret", &secret}})) return Refuse("参数错误", 400);
  if (!UsableQrCode(code)) return Refuse("参数错误");
  const std::string text = kQrPrefix + code;
  // The image first: a code that fits no symbol leaves no entry behind.
  std::string png, err;
  if (!QrPng(text, kQrImageSize, &png, &err)) return Refuse("参数错误");
  core::Store& store = core::GlobalStore();
  // A code in use is renewed only for the browser that made it: anyone else
  // would take its secret over.
  if (std::optional<QrEntry> held = store.Get<QrEntry>(text)) {
    if (!OwnsQrEntry(*held, secret)) return Refuse("二维码已被使用，请刷新二维码");
    store.Set(text, QrEntry{held->secret_hash, ""}, kQrSeconds);
  } else {
    secret = core::GetRandomString(kQrSecretChars);
    if (!store.SetIfAbsent(text, QrEntry{core::Sha256Hex(secret), ""}, kQrSeconds)) {
      return Refuse("二维码已被使用，请刷新二维码");
    }
  }

  json::object o;
  o["status"] = 1;
  o["data"] = "data:image/png;base64," + core::Base64Encode(png);
  o["secret"] = secret;
  return http::SortedJsonReply(o);
}

http::Reply CheckLoginQrcoe(http::Request& req) {
  std::string code, secret;
  if (!http::BindTexts(req, {{"code", &code}, {"secret", &secret}})) return Refuse("参数错误", 400);
  if (!UsableQrCode(code)) return Refuse("参数错误");
  const std::string key = kQrPrefix + code;
  core::Store& store = core::GlobalStore();
  std::optional<QrEntry> entry = store.Get<QrEntry>(key);
  // A poll without the browser's secret learns nothing and changes nothing.
  if (!entry || !OwnsQrEntry(*entry, secret)) return http::Msg(2, "二维码过期");
  // The token is handed out once: of two polls racing for it, only the one
  // whose delete removed the entry answers it.
  if (!entry->token.empty() && !store.Delete(key)) return http::Msg(2, "二维码过期");

  json::object o;
  o["status"] = 1;
  o["data"] = entry->token.empty() ? std::string(kQrWaiting) : entry->token;
  return http::SortedJsonReply(o);
}

http::Reply AppQrLogin(http::Request& req) {
  std::string code, token;
  if (!http::BindTexts(req, {{"code", &code}, {"token", &token}})) return Refuse("参数错误", 400);
  if (!UsableQrCode(code) || token.empty()) return Refuse("参数错误");
  const std::string key = kQrPrefix + code;
  core::Store& store = core::GlobalStore();
  std::optional<QrEntry> entry = store.Get<QrEntry>(key);
  if (!entry) return Refuse("二维码过期");
  if (!AppTokenValid(token)) return Refuse("登录失效");
  store.Set(key, QrEntry{entry->secret_hash, token}, kQrSeconds);

  json::object o;
  o["status"] = 1;
  return http::SortedJsonReply(o);
}

http::Reply ChangePassword(http::Request& req) {
  std::string oldpassword, password, repassword;
  if (!http::BindTexts(req, {{"oldpassword", &oldpassword}, {"password", &password}, {"repassword", &repassword}})) {
    return Refuse("数据提交错误", 400);
  }
  if (oldpassword.empty() || password.empty() || repassword.empty()) return Refuse("信息不能有空");
  if (password != repassword) return Refuse("两次密码输入不一致");

  const int64_t id = core::ParseInt(req.user_id).value_or(0);
  std::string username, stored;
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select username,password from karuv_users where id=?");
    q.bind(1, id);
    if (q.executeStep()) {
      username = q.getColumn(0).getString();
      stored = q.getColumn(1).getString();
    }
  } catch (const SQLite::Exception&) {
    stored.clear();
  }
  core::TryLimiter::Try attempt =
      auth::PasswordTries().Begin(auth::ClientAddress(req), auth::AccountTryKey(id), core::UnixNow());
  if (!attempt.allowed()) return Refuse(auth::kErrTooManyPasswords);
  if (!core::VerifyPassword(oldpassword, stored, SettingText("passwordkey"), nullptr)) {
    return Refuse("原密码不正确");
  }
  attempt.Right();
  if (username == "demo") return Refuse("预览用户不支持修改密码");

  // Every token issued before ends, this session's too: it goes on with a
  // new one, which the reply carries.
  const std::string hash = core::HashPassword(password);
  const int64_t tokens_after = auth::TokensAfterNow();
  std::string err;
  if (hash.empty() ||
      !db::Exec("update karuv_users set password=?,tokens_after=? where id=?", {hash, tokens_after, id}, &err)) {
    return Refuse("修改密码失败");
  }
  json::object o;
  o["status"] = 1;
  o["msg"] = "修改密码成功";
  int64_t expire = 0;
  std::string token = auth::GenerateToken(req.user_id, req.fzid, SettingText("passwordkey"), tokens_after,
                                          auth::kTokenTimeout, &expire);
  if (!token.empty()) {
    o["token"] = std::move(token);
    o["expire"] = expire;
  }
  return http::SortedJsonReply(o);
}

}  // namespace karuv::accounts
