// The account record with its JSON form, the capacity units and the
// default-policy rule; the drive and policy records come from storage.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/records.h"

namespace karuv::accounts {

// The drive and policy records live with storage, which reads them.
using storage::DecodePolyOption;
using storage::Drive;
using storage::kPloyColumns;
using storage::Ploy;
using storage::PloyFromRow;
using storage::PolyOption;
using storage::StoredOptions;
using storage::ToJson;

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

// The Users form, keys in declared order. A password hash never leaves the
// server: it carries `password` as the empty text.
boost::json::object ToJson(const Users& u);

// Bytes of `n_text` in `unit`: "GB" and "TB" exactly shift by 30 and 40 bits,
// anything else ("MB", "", "mb", "KB") by 20. False when `n_text` is no signed
// 64-bit decimal, or when the bytes would not fit into one.
bool CapacityBytes(std::string_view n_text, std::string_view unit, int64_t* bytes);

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
