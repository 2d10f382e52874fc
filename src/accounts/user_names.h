// User names a new account may take. Two names are the same name when they
// are equal after NFKC and case folding ("Admin", "ＡＤＭＩＮ" and "admin"
// are one); a name may not begin or end with a blank, hold a control,
// format or other invisible character or a slash, mix scripts the way look-
// alikes do (a Cyrillic letter among Latin ones), or exceed
// kMaxUserNameChars characters. Accounts made before these rules keep their
// names and sign in with them as they are.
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

// Whether an account has a name that is the same as `name` (by
// UserNameKey); false when the accounts cannot be read.
bool UserNameTaken(SQLite::Database& db, std::string_view name, bool* taken);

}  // namespace karuv::accounts
