// The account, drive and storage-policy records with their JSON forms, the
// capacity units and the default-policy rule.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::accounts {

// One row of karuv_users. `password` is read for checks only; replies carry it empty.
struct Users {
  int64_t id = 0;
  int64_t group_id = 0;
  std::string groupname;  // filled only by lists that join the group
  std::string username;
  std::string nickname;
  std::string email;
  std::string password;
  int64_t regtime = 0;
  int64_t lastlogintime = 0;
  int64_t localcapacity = 0;  // filled only by the user list
  int64_t capacity = 0;       // filled only by the user list
  int64_t login = 0;
  int64_t status = 0;
};

// One row of karuv_drive with fields joined from the owner and the policy.
// Every key is always written, with its zero value where nothing filled it.
struct Drive {
  int64_t id = 0;
  int64_t uid = 0;
  std::string username;
  int64_t ployid = 0;
  std::string ployname;
  std::string name;
  std::string type;
  std::string path;
  std::string addby;
  int64_t capacity = 0;
  int64_t addtime = 0;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  int64_t thumb = 0;
};

// The options object kept in karuv_ploy.options.
struct PolyOption {
  int64_t def = 0;  // 1 marks the default policy
  std::string capacity;
  std::string unit;
};

// One row of karuv_ploy. `onedrivetype` and `optionsfmt` are no columns:
// the policy list fills them.
struct Ploy {
  int64_t id = 0;
  std::string title;
  std::string name;
  int64_t status = 0;
  int64_t addtime = 0;
  std::string path;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  std::string options;
  std::string odredirect;    // written only when not empty
  std::string oddriver;      // written only when not empty
  std::string onedrivetype;  // written only when not empty
  PolyOption optionsfmt;
  std::string region;
  int64_t thumb = 0;
};

// JSON forms, keys in the records' declared order. A password hash never
// leaves the server: the Users form carries `password` as the empty text.
boost::json::object ToJson(const Users& u);
boost::json::object ToJson(const Drive& d);
boost::json::object ToJson(const PolyOption& o);
boost::json::object ToJson(const Ploy& p);

// Decodes an options text; false when it is empty or no PolyOption (not an
// object, or a value of the wrong type). `out` is left unchanged on failure.
bool DecodePolyOption(std::string_view text, PolyOption* out);
// The stored form of options: keys sorted, {"capacity":"50","def":1,"unit":"MB"}.
std::string StoredOptions(const PolyOption& o);

// Bytes of `n_text` in `unit`: "GB" and "TB" exactly shift by 30 and 40 bits,
// anything else ("MB", "", "mb", "KB") by 20. False when `n_text` is no signed
// 64-bit decimal, or when the bytes would not fit into one.
bool CapacityBytes(std::string_view n_text, std::string_view unit, int64_t* bytes);

// The columns PloyFromRow reads (by name), for "select <kPloyColumns> from karuv_ploy".
inline constexpr const char* kPloyColumns =
    "id,title,name,status,addtime,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,"
    "options,odredirect,oddriver,region,thumb";
// The columns of the current row. Throws SQLite::Exception when one is missing.
Ploy PloyFromRow(SQLite::Statement& st);

// True for an active policy whose options decode with def 1.
bool IsDefaultPloy(const Ploy& p);
// The default policy: of the active policies in ascending id order, the last
// one whose options decode with def 1. False with `err` "获取存储策略失败"
// when the policies cannot be read, or "系统没有设置默认存储策略，请联系管理员确认"
// when none qualifies. Runs on `db`, so that it can join an open transaction.
bool DefaultPloy(SQLite::Database& db, Ploy* out, std::string* err);

// The user record of the sign-in and registration replies: names, e-mail and
// times, the other keys zero. False when there is no such user (or, with
// `active_only`, no active one) or the database fails.
bool ReadReplyUser(int64_t id, bool active_only, Users* u);
// The user's drives as those replies list them (id, name, capacity, addtime,
// type, ployid, alc), joined with their policies so that a drive whose policy
// is gone is left out; ascending id. False with the engine's text.
bool ReadReplyDrives(int64_t uid, boost::json::array* out, std::string* err);

}  // namespace karuv::accounts
