// User names a new account may take. Two names are the same name when they
// are equal after NFKC and case folding ("Admin", "ＡＤＭＩＮ" and "admin"
// are one); a name may not begin or end with a blank, hold a control,
// format or other invisible character or a slash, mix scripts the way look-
// alikes do (a Cyrillic letter among Latin ones), or exceed
// kMaxUserNameChars characters. Accounts made before these rules keep their
// names and sign in with them as they are. Nor may a new name be drawn
// like a name taken (FindNameClash).
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace karuv::accounts {

inline constexpr size_t kMaxUserNameChars = 32;

// The refusal of a name no new account may take; "" when it may.
std::string UserNameRefusal(std::string_view name);

// The form names are compared in: NFKC with case folding.
std::string UserNameKey(std::string_view name);

// Whether the name is the same (by UserNameKey) as one of those the
// setting auth_admin_user names, whether or not an account has it yet.
bool SameAsSuperAdmin(std::string_view name);

enum class NameClash { kNone, kSame, kLookAlike };
inline constexpr const char* kErrLookAlikeName = "用户名与已有用户的用户名形似，请换一个";

// Whether an account's name is the same as `name` (by UserNameKey) or drawn
// like it (the confusable skeletons of the two agree: "admın", "сосо" and
// "bᴏb" beside "admin", "coco" and "bob"); an accent or another mark keeps
// a name its own ("ádmin"). False when the accounts cannot be read. The
// names are kept in memory by id and read again only for accounts added
// since, so that a check costs the same for many accounts as for few.
bool FindNameClash(SQLite::Database& db, std::string_view name, NameClash* clash);

}  // namespace karuv::accounts
