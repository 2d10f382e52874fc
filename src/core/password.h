// The one password hashing function. New hashes are Argon2id encoded
// strings; the older salted SHA-1 form is still verified.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace karuv::core {

// How many Argon2id hashes run at once: one per core, at most 4. Each holds
// 19 MiB while it runs; further callers wait their turn.
size_t PasswordHashSlots();

// Argon2id (19 MiB, 2 passes, 1 lane, 16-byte salt) in its encoded form.
std::string HashPassword(std::string_view password);
// The older stored form: Sha1s(Md5s(password) + passwordkey).
std::string LegacyPasswordHash(std::string_view password, std::string_view passwordkey);
// True when `password` matches `stored` in either form; *needs_rehash is set
// when it matched the older form and should be stored anew. The older form
// costs an Argon2id check too, so that no answer's time tells which form an
// account holds.
bool VerifyPassword(std::string_view password, std::string_view stored, std::string_view passwordkey,
                    bool* needs_rehash);
// Costs what checking a password against a stored Argon2id hash costs, for
// a name that has none: it then answers as slowly as a taken one.
void SpendPasswordCheck(std::string_view password);

}  // namespace karuv::core
