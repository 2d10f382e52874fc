// Identifiers of files, shares and pending uploads: 40 hex characters.
#pragma once

#include <cstdint>
#include <string>

namespace karuv::core {

// SHA-1 hex of the decimal Snowflake id for `node` (0..1023), with secure
// random bytes mixed into what is hashed so ids neither collide nor can be
// guessed. Outside 0..1023: "" and err "Node number must be between 0 and 1023".
std::string GetUUID(int64_t node, std::string* err);
// GetUUID with a node drawn from RandInt64(1, 1020), as every caller does.
std::string NewId();
// The Snowflake id for a node at the given Unix milliseconds (sequence 0).
int64_t SnowflakeId(int64_t node, int64_t unix_ms);

}  // namespace karuv::core
