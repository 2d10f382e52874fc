/*
 * Turns the Basic credentials of a WebDAV request into one mount of one account, and serves the
 * table of mounts to their owner. WebDAVAuth resolves the account, asks the shared try limiter,
 * then looks for a row whose keyed hash fits the password; the mount found goes into req.guarded,
 * from which MountOf copies it out. Hash and sealed text share one column, written by
 * StorePassword, compared by HashMatches and opened by ShownPassword, so these three must agree on
 * its layout.
 */
#include "webdav/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "auth/client.h"
#include "auth/password_tries.h"
#include "catalogue/edits_common.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/drive_context.h"
#include "storage/kinds/local/local.h"
#include "storage/sealed.h"

namespace karuv::webdav {

namespace json = boost::json;

namespace {

constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrFolder = "获取文件夹失败";
constexpr const char* kErrAdd = "添加错误";
constexpr const char* kErrDelete = "删除失败";
constexpr const char* kListed = "获取成功";
constexpr const char* kAdded = "添加成功";
constexpr const char* kDeleted = "删除成功";

// The column reads: prefix, 64 hex digits, a colon, sealed text. The hash thus starts at offset 3
// and the sealed text at 68.
constexpr std::string_view kHashPrefix = "h1:";
constexpr size_t kHashHex = 64;
// Mount passwords have a key of their own, derived from passwordkey, so that
// their hashes say nothing about any other keyed value.
constexpr std::string_view kKeyLabel = "karuv webdav mount password";

// Without a key StorePassword fails and OpenMount opens nothing. A changed passwordkey gives
// another key, so hashes stored before it no longer match.
std::optional<std::string> HashKey() {
  auto key = core::GetSettingText("passwordkey");
  if (!key || key->empty()) return std::nullopt;
  return core::HmacSha256(*key, kKeyLabel);
}

std::string KeyedHash(const std::string& key, std::string_view password) {
  return core::HexEncode(core::HmacSha256(key, password));
}

// The length is checked before the cut, so a short or foreign value is no match rather than a
// partial comparison. What follows the hash is not looked at.
bool HashMatches(std::string_view stored, const std::string& hash) {
  if (!stored.starts_with(kHashPrefix) || stored.size() < kHashPrefix.size() + kHashHex) return false;
  return core::ConstantTimeEqual(stored.substr(kHashPrefix.size(), kHashHex), hash);
}

// The password is still in its stored form here: GetWebdavList replaces it with the plain text and
// OpenMount clears it.
Webdav FromRow(SQLite::Statement& st) {
  Webdav w;
  w.id = st.getColumn("id").getInt64();
  w.name = st.getColumn("name").getString();
  w.uid = st.getColumn("uid").getInt64();
  w.driveid = st.getColumn("driveid").getInt64();
  w.fileid = st.getColumn("fileid").getString();
  w.path = st.getColumn("path").getString();
  w.password = st.getColumn("password").getString();
  w.addtime = st.getColumn("addtime").getInt64();
  return w;
}

constexpr const char* kColumns = "id,name,uid,driveid,fileid,path,password,addtime";

http::Reply Refusal() {
  http::Reply r;
  r.status = 401;
  r.SetHeader("WWW-Authenticate", "Basic realm=\"KARUVSPACE\"");
  return r;
}

// A client or account over its count of wrong passwords: refused without a
// check, and told when to come back.
http::Reply TooManyTries() {
  http::Reply r = http::Msg(-1, auth::kErrTooManyPasswords, 429);
  // The whole window is named, not what is left of it.
  r.SetHeader("Retry-After", std::to_string(auth::kPasswordWindowSeconds));
  return r;
}

// Writes *user and *password on success alone. The scheme name is matched in either case.
bool BasicCredentials(const http::Request& req, std::string* user, std::string* password) {
  std::string_view auth = req.Header("Authorization");
  constexpr std::string_view kBasic = "basic ";
  if (auth.size() < kBasic.size() || core::ToLower(auth.substr(0, kBasic.size())) != kBasic) return false;
  std::string decoded;
  std::string err;
  if (!core::Base64Decode(auth.substr(kBasic.size()), &decoded, &err)) return false;
  // The first colon splits, so a password may hold colons: "ann:a:b" gives user "ann" and password
  // "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

// A missing mount folder is made again, one level, never through a link.
// The user's own folder is made with the folders above it: on a fresh
// install nothing has made them yet, and a mount of the drive root needs it.
void MakeMountFolder(const std::string& user_dir, const std::string& path) {
  if (path.empty()) {
    std::error_code ec;
    // The error is dropped: a folder that could not be made shows up when the mount is used.
    std::filesystem::create_directories(user_dir, ec);
    return;
  }
  // For a path ending in a/b, a must already exist and b is made. When a cannot be opened, nothing
  // is made.
  const std::string parent_path = catalogue::ParentOf(path);
  core::Fd parent(core::OpenBelow(user_dir, parent_path, O_RDONLY | O_DIRECTORY));
  if (parent.get() >= 0) ::mkdirat(parent.get(), catalogue::LastElement(path).c_str(), 0777);
}

// The id of the active account named `user`; 0 when there is none.
int64_t ActiveUserId(db::Conn& conn, const std::string& user) {
  db::Stmt st(conn.get(), "SELECT id,status FROM karuv_users WHERE username=? LIMIT 1");
  st->bind(1, user);
  // An account whose status is not 1 looks the same to the caller as an unknown name.
  if (!st->executeStep() || st->getColumn(1).getInt64() != 1) return 0;
  return st->getColumn(0).getInt64();
}

// The mount of user `uid` that the password opens, with its folder on disk.
// *matched tells whether the password was a mount's, whatever else failed.
std::optional<Webdav> OpenMount(db::Conn& conn, int64_t uid, const std::string& password, bool* matched) {
  auto key = HashKey();
  if (!key) return std::nullopt;
  // The hash has no salt of its own per row, so one computation serves the comparison with all the
  // user's mounts.
  const std::string hash = KeyedHash(*key, password);
  std::optional<Webdav> mount;
  {
    // The password alone picks the mount. Should two mounts of a user share one, the lower id
    // wins.
    db::Stmt st(conn.get(), std::string("SELECT ") + kColumns + " FROM karuv_webdav WHERE uid=? ORDER BY id");
    st->bind(1, uid);
    while (st->executeStep()) {
      Webdav w = FromRow(st.get());
      if (HashMatches(w.password, hash)) {
        mount = std::move(w);
        break;
      }
    }
  }
  // Leaves *matched as the caller set it. Past this point the password counts as right, even when
  // the drive or the folder then fails and no mount is returned.
  if (!mount) return std::nullopt;
  *matched = true;
  std::string policy_path;
  {
    // The drive must still belong to the user and be of type local, otherwise the mount does not
    // open.
    db::Stmt st(conn.get(),
                "SELECT p.path FROM karuv_drive d JOIN karuv_ploy p ON p.id=d.ployid"
                " WHERE d.id=? AND d.uid=? AND d.type='local' LIMIT 1");
    st->bind(1, mount->driveid);
    st->bind(2, uid);
    if (!st->executeStep()) return std::nullopt;
    policy_path = st->getColumn(0).getString();
  }
  // A stored path that leads out of the user's folder opens nothing.
  auto user_dir = storage::local::UserDir(policy_path, std::to_string(uid));
  auto folder = storage::local::ItemDiskPath(policy_path, std::to_string(uid), mount->path);
  if (!user_dir || !folder) return std::nullopt;
  // Whatever already stands at the path is left as it is, even if it is not a folder.
  if (!core::AnythingAt(*folder)) MakeMountFolder(*user_dir, mount->path);
  mount->userdir = *user_dir;
  // Being non-empty is also what makes Webdav::empty() false, which tells an opened mount from the
  // blank one given to OPTIONS.
  mount->webdavpath = *folder + "/";
  mount->password.clear();
  return mount;
}

// A blank mount has uid 0 and so leaves user_id empty. MountOf finds the value by its exact type,
// so guarded must hold a Webdav itself.
void Store(http::Request& req, const Webdav& w) {
  req.user_id = w.uid > 0 ? std::to_string(w.uid) : "";
  req.guarded = w;
}

}  // namespace

// Shows the password as it stands in w, so the caller must have turned it into the owner's view
// first.
json::object ToJson(const Webdav& w) {
  json::object o;
  o["id"] = w.id;
  o["name"] = w.name;
  o["UID"] = w.uid;
  o["driveid"] = w.driveid;
  o["fileid"] = w.fileid;
  o["path"] = w.path;
  // The disk path is blanked and userdir left out, so no server path reaches the client.
  o["webdavpath"] = "";
  o["password"] = w.password;
  o["addtime"] = w.addtime;
  return o;
}

bool StorePassword(std::string_view password, std::string* stored) {
  auto key = HashKey();
  std::string sealed;
  std::string err;
  // *stored is untouched on failure, so a caller cannot save a hash without its sealed text.
  if (!key || !storage::SealSecret(password, &sealed, &err)) return false;
  *stored = std::string(kHashPrefix) + KeyedHash(*key, password) + ":" + sealed;
  return true;
}

// Skips 3 + 64 + 1 = 68 characters by position, so colons inside the sealed text do no harm.
std::string ShownPassword(std::string_view stored) {
  const size_t head = kHashPrefix.size() + kHashHex + 1;
  if (!stored.starts_with(kHashPrefix) || stored.size() < head) return "";
  std::string plain;
  std::string err;
  if (!storage::UnsealSecret(stored.substr(head), &plain, &err)) return "";
  return plain;
}

http::Reply GetWebdavList(http::Request& req) {
  const std::string driveid = req.Query("driveid");
  if (driveid.empty()) return http::Msg(-1, kErrParams);
  json::array list;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), std::string("SELECT ") + kColumns + " FROM karuv_webdav WHERE uid=? AND driveid=?");
    st->bind(1, req.user_id);
    st->bind(2, driveid);
    while (st->executeStep()) {
      Webdav w = FromRow(st.get());
      // A row whose password does not open is still listed, with an empty password, so that its
      // owner can delete it.
      w.password = ShownPassword(w.password);
      list.push_back(ToJson(w));
    }
  } catch (const std::exception& e) {
    core::LogLine(std::string("读取webdav列表失败: ") + e.what());
    return http::Msg(-1, kErrParams);
  }
  return http::MsgData(1, kListed, std::move(list));
}

// The password is made here and is not part of the reply; the owner reads it from GetWebdavList.
http::Reply AddWebdav(http::Request& req) {
  std::string name;
  std::string fileid;
  std::string driveid;
  if (!http::BindTexts(req, {{"name", &name}, {"fileid", &fileid}, {"driveid", &driveid}})) {
    return http::Msg(-1, kErrParams, 400);
  }
  if (name.empty() || fileid.empty() || driveid.empty()) return http::Msg(-1, kErrParams);
  std::string path;
  std::string stored;
  try {
    db::Conn conn = db::Acquire();
    // A mount names a drive of the caller's or it would never open.
    if (!storage::IsOwnDrive(conn.get(), driveid, req.user_id)) return http::Msg(-1, kErrFolder);
    // For "root" the path stays empty, which OpenMount and MakeMountFolder take as the user's own
    // folder.
    if (fileid != "root") {
      // The path is copied into the mount's row, so the guard needs no catalogue lookup. The uid
      // and drive conditions refuse a folder of another user or drive.
      db::Stmt st(conn.get(), "SELECT path FROM karuv_files WHERE file_id=? AND uid=? AND drive_id=? LIMIT 1");
      st->bind(1, fileid);
      st->bind(2, req.user_id);
      st->bind(3, driveid);
      if (!st->executeStep()) return http::Msg(-1, kErrFolder);
      path = st->getColumn(0).getString();
    }
    const std::string password = core::RandString(16);
    // A short random string counts as a failure, and the stored form is ready before the insert,
    // so no row is written without a password that opens it.
    if (password.size() != 16 || !StorePassword(password, &stored)) return http::Msg(-1, kErrAdd);
    std::string err;
    if (!db::Exec(conn.get(),
                  "INSERT INTO karuv_webdav (name,uid,driveid,fileid,path,password,addtime) VALUES (?,?,?,?,?,?,?)",
                  {name, req.user_id, driveid, fileid, path, stored, core::UnixNow()}, &err)) {
      core::LogLine("添加webdav失败: " + err);
      return http::Msg(-1, kErrAdd);
    }
  } catch (const std::exception& e) {
    core::LogLine(std::string("添加webdav失败: ") + e.what());
    return http::Msg(-1, kErrAdd);
  }
  return http::Msg(1, kAdded);
}

// The user and drive are part of the condition, so an id alone is not enough to delete a mount.
http::Reply DeleteWebdav(http::Request& req) {
  const std::string id = req.Query("david");
  const std::string driveid = req.Query("driveid");
  if (id.empty() || driveid.empty()) return http::Msg(-1, kErrParams);
  std::string err;
  int64_t deleted = 0;
  if (!db::Exec("DELETE FROM karuv_webdav WHERE id=? AND uid=? AND driveid=?", {id, req.user_id, driveid}, &err,
                &deleted)) {
    core::LogLine("删除webdav失败: " + err);
    return http::Msg(-1, kErrDelete);
  }
  // Another user's mount, or none, is not deleted either.
  if (deleted == 0) return http::Msg(-1, kErrDelete);
  return http::Msg(1, kDeleted);
}

// An empty result lets the request go on with its mount stored; a reply ends it.
std::optional<http::Reply> WebDAVAuth(http::Request& req) {
  std::string user;
  std::string password;
  const bool has = BasicCredentials(req, &user, &password);
  std::optional<Webdav> mount;
  if (has) {
    try {
      int64_t uid = 0;
      {
        db::Conn conn = db::Acquire();
        uid = ActiveUserId(conn, user);
      }
      // Wrong credentials count as wrong passwords of the account's sign-in.
      const std::string try_key = uid > 0 ? auth::AccountTryKey(uid) : auth::NameTryKey(user);
      // Pairs with KeyOfName in WebDAVClientGuard, which has the name but not the account's id.
      if (uid > 0) auth::RememberNameKey(user, try_key);
      // Begin may wait for the client's other checks: with no connection
      // held, so that those can finish.
      core::TryLimiter::Try attempt = auth::PasswordTries().Begin(auth::ClientAddress(req), try_key, core::UnixNow());
      // Returns before the password is hashed, so a refused try does not reveal whether it was
      // right.
      if (!attempt.allowed()) return TooManyTries();
      bool matched = false;
      if (uid > 0) {
        db::Conn conn = db::Acquire();
        mount = OpenMount(conn, uid, password, &matched);
      }
      // An unknown name gets this far without a match and is treated like a wrong password. A
      // right password whose drive fails is still marked right.
      if (matched) attempt.Right();
    } catch (const std::exception& e) {
      // A lookup that throws leaves mount empty, so the request falls through to the refusal
      // below.
      core::LogLine(std::string("webdav认证失败: ") + e.what());
    }
  }
  if (mount) {
    Store(req, *mount);
    return std::nullopt;
  }
  // Clients commonly send OPTIONS before any credentials. It passes with a blank mount, so its
  // handler must not expect a folder; over the count of tries it has already been answered with
  // 429.
  if (req.method == "OPTIONS") {
    Store(req, Webdav{});
    return std::nullopt;
  }
  return Refusal();
}

Webdav MountOf(const http::Request& req) {
  // The pointer form of any_cast gives null instead of throwing when guarded holds nothing or
  // another type.
  const Webdav* w = std::any_cast<Webdav>(&req.guarded);
  return w != nullptr ? *w : Webdav{};
}

std::optional<http::Reply> WebDAVClientGuard(http::Request& req) {
  std::string user, password;
  // A missing or malformed header passes, since the 401 is left to WebDAVAuth.
  if (!BasicCredentials(req, &user, &password)) return std::nullopt;
  if (!auth::PasswordTryRefused(req, auth::KeyOfName(user))) return std::nullopt;
  return TooManyTries();
}

}  // namespace karuv::webdav
