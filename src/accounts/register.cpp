// E-mail codes, self-registration and the password reset by code.
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/handlers.h"
#include "accounts/mail.h"
#include "accounts/records.h"
#include "accounts/signed_in.h"
#include "accounts/user_names.h"
#include "auth/client.h"
#include "auth/guard.h"
#include "auth/jwt.h"
#include "auth/rights.h"
#include "core/cache_store.h"
#include "core/hash.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "core/window_counter.h"
#include "db/database.h"
#include "http/peer.h"
#include "storage/writes.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

constexpr const char* kCodePrefix = "Yanzhengma";
constexpr int64_t kCodeSeconds = 600;
constexpr int64_t kCodeMin = 100000;
constexpr int64_t kCodeMax = 999999;  // exclusive
// Six digits give 900,000 codes. A code takes a handful of wrong tries from
// any one client and a few more in all, and an address gets only a few codes
// an hour, so guessing one takes years; one client's wrong tries never void
// the code for the owner reading it.
constexpr int kMaxWrongPerClient = 5;
constexpr int kMaxWrongTries = 20;

// Code mails: per address at most one a minute and five an hour, per client
// twenty an hour (all the /64s of an IPv6 client's /56 forty, of its /48
// sixty), whatever their kind, so that the site's sender is nobody's
// tool for mailing strangers; and the whole site at most a hundred an hour,
// so that many clients together cannot make it a relay either. A lookup that
// sends nothing but tells whether an address has an account counts as one of
// its client's mails, so that addresses cannot be listed at full speed.
constexpr const char* kErrTooManyMails = "验证码发送过于频繁，请稍后再试";
constexpr int kSiteMailsPerHour = 100;
struct MailLimits {
  core::WindowCounter per_address_minute{1, 60};
  core::WindowCounter per_address_hour{5, 3600};
  core::NestedCounter per_client{20, 3600, http::NetworkKeys, {40, 60}};
  core::WindowCounter site{kSiteMailsPerHour, 3600, 1};
};
// The one key of the site-wide count.
constexpr const char* kSiteKey = "site";

MailLimits& Mails() {
  static MailLimits limits;
  return limits;
}

// Case does not change where a mail goes.
std::string MailKey(const std::string& email) { return core::ToLower(email); }

// Whether a code mail to `email` from `client` is within the limits now.
bool MayMail(const std::string& client, const std::string& email, int64_t now) {
  MailLimits& m = Mails();
  const std::string address = MailKey(email);
  return !m.per_client.Full(client, now) && !m.per_address_minute.Full(address, now) &&
         !m.per_address_hour.Full(address, now) && !m.site.Full(kSiteKey, now);
}

// Counts a code mail; false (nothing counted) when one of the limits is full.
bool CountMail(const std::string& client, const std::string& email, int64_t now) {
  MailLimits& m = Mails();
  const std::string address = MailKey(email);
  if (!m.per_client.TryAdd(client, now)) return false;
  if (!m.per_address_minute.TryAdd(address, now)) {
    m.per_client.Remove(client, now);
    return false;
  }
  if (!m.per_address_hour.TryAdd(address, now)) {
    m.per_address_minute.Remove(address, now);
    m.per_client.Remove(client, now);
    return false;
  }
  if (!m.site.TryAdd(kSiteKey, now)) {
    m.per_address_hour.Remove(address, now);
    m.per_address_minute.Remove(address, now);
    m.per_client.Remove(client, now);
    return false;
  }
  return true;
}

// Counts a lookup that answers whether an address has an account; false
// (nothing counted) when the client has used up its mails.
bool CountLookup(const std::string& client, int64_t now) { return Mails().per_client.TryAdd(client, now); }

using http::Refuse;
http::Reply RefuseBind() { return http::Msg(-1, "参数错误", 400); }

bool RegistrationOpen() { return core::GetSettingText("reguser").value_or("") == "1"; }

// A code as the cache store keeps it. The entry object is shared by the
// requests that check it, so tries are counted and a right code is
// handed to one request at a time.
struct EmailCode {
  std::mutex mu;
  std::string code;
  int wrong = 0;
  std::map<std::string, int> wrong_by_client;  // at most kMaxWrongTries entries
  bool held = false;                           // a request with the right code is using it
  bool gone = false;                           // used, or dropped after too many wrong tries
};

enum class CodeCheck { kMissing, kWrong, kRight };

// Holds a right code for the request that presented it. Unless Consume()
// is called, the code is given back and stays valid.
class CodeLease {
 public:
  CodeLease() = default;
  CodeLease(const CodeLease&) = delete;
  CodeLease& operator=(const CodeLease&) = delete;
  ~CodeLease() {
    if (!entry_) return;
    std::lock_guard<std::mutex> lock(entry_->mu);
    entry_->held = false;
  }

  CodeCheck Check(const std::string& email, const std::string& given, const std::string& client) {
    std::optional<std::shared_ptr<EmailCode>> found =
        core::GlobalStore().Get<std::shared_ptr<EmailCode>>(kCodePrefix + email);
    if (!found || !*found) return CodeCheck::kMissing;
    std::shared_ptr<EmailCode> entry = *found;
    std::lock_guard<std::mutex> lock(entry->mu);
    if (entry->gone) return CodeCheck::kMissing;
    // A client that has used up its tries finds no code; others still do.
    auto mine = entry->wrong_by_client.find(client);
    if (mine != entry->wrong_by_client.end() && mine->second >= kMaxWrongPerClient) return CodeCheck::kMissing;
    if (!core::ConstantTimeEqual(given, entry->code)) {
      ++entry->wrong_by_client[client];
      if (++entry->wrong >= kMaxWrongTries) entry->gone = true;
      return CodeCheck::kWrong;
    }
    if (entry->held) return CodeCheck::kMissing;
    entry->held = true;
    entry_ = std::move(entry);
    return CodeCheck::kRight;
  }

  // The code was used: later tries find no code.
  void Consume() {
    if (!entry_) return;
    std::lock_guard<std::mutex> lock(entry_->mu);
    entry_->gone = true;
  }

 private:
  std::shared_ptr<EmailCode> entry_;
};

// Whether an account has this e-mail address, whatever its status.
bool EmailTaken(const std::string& email, bool* taken) {
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select 1 from karuv_users where email=? limit 1");
    q.bind(1, email);
    *taken = q.executeStep();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// The account and its first drive in one transaction. False with the reply text.
bool CreateAccountOn(db::Conn& conn, const std::string& username, const std::string& email, const std::string& hash,
                     int64_t now, int64_t* uid, Ploy* ploy, std::string* msg) {
  db::WriteTxn txn(conn.get());
  if (!txn.ok()) {
    *msg = "建立事务错误";
    return false;
  }
  try {
    SQLite::Statement q(conn.get(), "select 1 from karuv_users where username=? or email=? limit 1");
    q.bind(1, username);
    q.bind(2, email);
    NameClash clash = NameClash::kNone;
    if (q.executeStep() || !FindNameClash(conn.get(), username, &clash) || clash == NameClash::kSame) {
      *msg = "用户名或者邮箱已存在，请确认";
      return false;
    }
    if (clash == NameClash::kLookAlike) {
      *msg = kErrLookAlikeName;
      return false;
    }
  } catch (const SQLite::Exception&) {
    *msg = "用户名或者邮箱已存在，请确认";
    return false;
  }
  std::string err;
  if (hash.empty() ||
      !db::Exec(conn.get(),
                "insert into karuv_users (username,email,password,regtime,group_id,status) values (?,?,?,?,1,1)",
                {username, email, hash, now}, &err, nullptr, uid) ||
      *uid <= 0) {
    *msg = "添加用户失败";
    return false;
  }
  if (!DefaultPloy(conn.get(), ploy, msg)) return false;
  int64_t capacity = 0;
  if (!CapacityBytes(ploy->optionsfmt.capacity, ploy->optionsfmt.unit, &capacity)) capacity = 0;
  if (!db::Exec(conn.get(),
                "insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?)",
                {*uid, ploy->id, "默认空间", ploy->name, "user", capacity, now}, &err)) {
    *msg = "添加默认空间失败";
    return false;
  }
  return txn.Commit(msg);
}

bool CreateAccount(const std::string& username, const std::string& email, const std::string& hash, int64_t now,
                   int64_t* uid, Ploy* ploy, std::string* msg) {
  std::optional<db::Conn> conn;
  try {
    conn.emplace(db::Acquire());
  } catch (const SQLite::Exception&) {
    *msg = "建立事务错误";
    return false;
  }
  return CreateAccountOn(*conn, username, email, hash, now, uid, ploy, msg);
}

}  // namespace

http::Reply SendEmailCode(http::Request& req) {
  std::string email, leixing;
  if (!http::BindTexts(req, {{"email", &email}, {"leixing", &leixing}})) return RefuseBind();
  if (!IsEmail(email)) return Refuse("请输入正确的Email地址");
  const std::string client = auth::ClientAddress(req);
  // Over a limit is answered on the I/O thread; the rest reads the database
  // and mails, on a worker.
  if (!MayMail(client, email, core::UnixNow())) return Refuse(kErrTooManyMails);
  if (req.on_io_thread) return http::Hop();

  std::string subject;
  if (leixing == "reg") {
    if (!RegistrationOpen()) return Refuse("系统禁止注册，请联系管理员");
    bool taken = false;
    if (!EmailTaken(email, &taken)) return Refuse("验证码发送失败");
    if (taken) return Refuse(CountLookup(client, core::UnixNow()) ? "用户已经存在,请登录" : kErrTooManyMails);
    subject = "邮箱验证";
  } else if (leixing == "forget") {
    bool taken = false;
    if (!EmailTaken(email, &taken)) return Refuse("验证码发送失败");
    if (!taken) return Refuse(CountLookup(client, core::UnixNow()) ? "注册邮箱不存在" : kErrTooManyMails);
    subject = "找回密码";
  } else if (leixing == "bangding") {
    subject = "用户绑定邮箱验证";
  } else {
    return Refuse("请选择验证码类型");
  }

  if (!CountMail(client, email, core::UnixNow())) return Refuse(kErrTooManyMails);
  auto entry = std::make_shared<EmailCode>();
  entry->code = std::to_string(core::RandInt64(kCodeMin, kCodeMax));
  std::string err;
  if (!SendMail(email, subject, MailTemplate(leixing, entry->code), &err)) return Refuse("验证码发送失败");
  core::GlobalStore().Set(kCodePrefix + email, std::move(entry), kCodeSeconds);
  return http::Msg(1, "验证码发送成功，有效期10分钟");
}

http::Reply Register(http::Request& req) {
  if (!RegistrationOpen()) return Refuse("系统禁止注册，请联系管理员");
  std::string username, email, password, repassword, code;
  if (!http::BindTexts(req, {{"username", &username},
                             {"email", &email},
                             {"password", &password},
                             {"repassword", &repassword},
                             {"code", &code}})) {
    return RefuseBind();
  }
  if (username.empty() || email.empty() || password.empty() || code.empty()) return Refuse("信息不能有空");
  if (password != repassword) return Refuse("两次密码输入不一致");
  if (const std::string refusal = UserNameRefusal(username); !refusal.empty()) return Refuse(refusal);

  CodeLease lease;
  switch (lease.Check(email, code, auth::ClientAddress(req))) {
    case CodeCheck::kMissing:
      return Refuse("获取缓存失败");
    case CodeCheck::kWrong:
      return Refuse("验证码错误");
    case CodeCheck::kRight:
      break;
  }
  // A super administrator's name would hand the new account every right, and
  // one that looks like it would pass for it.
  if (auth::IsSuperAdmin(username) || SameAsSuperAdmin(username)) return Refuse("用户名或者邮箱已存在，请确认");

  // Hashed before the write lock is taken: the hash is the slow part.
  const std::string hash = core::HashPassword(password);
  const int64_t now = core::UnixNow();
  int64_t uid = 0;
  Ploy ploy;
  std::string msg;
  if (!CreateAccount(username, email, hash, now, &uid, &ploy, &msg)) return Refuse(msg);
  lease.Consume();

  // The account stays even when its folder cannot be made; the user can sign in later.
  if (!storage::MakeUserFolder(ploy, uid, &msg)) return Refuse(msg);

  SignIn sign_in;
  sign_in.uid = uid;
  sign_in.key = core::GetSettingText("passwordkey").value_or("");
  sign_in.issued_at = now;
  sign_in.now = now;
  return SignedIn(req, sign_in);
}

http::Reply ResetPassword(http::Request& req) {
  std::string email, password, repassword, code;
  if (!http::BindTexts(req,
                       {{"email", &email}, {"password", &password}, {"repassword", &repassword}, {"code", &code}})) {
    return RefuseBind();
  }
  if (email.empty() || password.empty() || code.empty()) return Refuse("信息不能有空");
  if (password != repassword) return Refuse("两次密码输入不一致");
  CodeLease lease;
  if (lease.Check(email, code, auth::ClientAddress(req)) != CodeCheck::kRight) return Refuse("验证码错误");

  int64_t id = 0;
  try {
    auto conn = db::Acquire();
    SQLite::Statement q(conn.get(), "select id from karuv_users where email=? and status=1 order by id asc limit 1");
    q.bind(1, email);
    if (q.executeStep()) id = q.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    id = 0;
  }
  if (id <= 0) return Refuse("用户不存在或禁用");

  // The reset ends every token issued before it.
  const std::string hash = core::HashPassword(password);
  std::string err;
  if (hash.empty() || !db::Exec("update karuv_users set password=?,tokens_after=? where id=?",
                                {hash, auth::TokensAfterNow(), id}, &err)) {
    return Refuse("重置密码失败");
  }
  lease.Consume();
  return http::Msg(1, "重置密码成功，请登录");
}

}  // namespace karuv::accounts
