// The WebDAV lock system: exclusive write locks held in memory for the whole
// process, the parser of the If header and of the Timeout header.
//
// Names are absolute disk paths (the mount folder joined with the item
// path), so every mount that reaches a file sees its lock and no other path
// does. Tokens are "urn:uuid:" and a random version-4 UUID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace karuv::webdav {

using Clock = std::chrono::steady_clock;
// Lock lifetimes; any negative value means no timeout.
using Duration = std::chrono::seconds;
inline constexpr Duration kInfiniteTimeout{-1};

enum class LockError { kNone, kConfirmationFailed, kLocked, kNoSuchLock, kInternal };

struct LockDetails {
  std::string root;  // the locked name, cleaned
  Duration duration = kInfiniteTimeout;
  std::string owner_xml;  // the LOCK body's owner content, raw
  bool zero_depth = false;
  // Taken inside a request for its own run, not by a client's LOCK: others
  // wait for it instead of being refused.
  bool internal = false;
};

struct Condition {
  bool negate = false;
  std::string token;
  std::string etag;
};

// A live lock as lock discovery shows it.
struct ActiveLock {
  std::string token;
  LockDetails details;
};

struct IfList {
  std::string resource_tag;
  std::vector<Condition> conditions;
};

// Slash-separated name cleaned the way every WebDAV path is: a "/" in front,
// "." and ".." resolved without going above "/", repeated slashes folded and
// no trailing "/".
std::string CleanName(std::string_view name);

class LockSystem {
 public:
  LockSystem();
  ~LockSystem();
  LockSystem(const LockSystem&) = delete;
  LockSystem& operator=(const LockSystem&) = delete;

  // Holds the locks `name0` and `name1` (either may be empty) under one
  // list's conditions until the returned release runs (exactly once).
  LockError Confirm(Clock::time_point now, const std::string& name0, const std::string& name1,
                    const std::vector<Condition>& conditions, std::function<void()>* release);
  LockError Create(Clock::time_point now, LockDetails details, std::string* token);
  // Refresh and Unlock act only on locks whose root lies at or below
  // `scope` (a cleaned name): any other token is unknown to the caller.
  LockError Refresh(Clock::time_point now, const std::string& token, Duration duration, const std::string& scope,
                    LockDetails* out);
  LockError Unlock(Clock::time_point now, const std::string& token, const std::string& scope);
  // The live locks that cover `name`: one on the name itself and those of
  // infinite depth on a folder above it.
  std::vector<ActiveLock> Covering(Clock::time_point now, const std::string& name);
  // Waits, until `deadline` at most, while a lock of `name` (zero-depth or
  // not) would be refused only for internal locks; true once it no longer
  // is, false when the deadline passes or a client's lock refuses it.
  bool AwaitInternal(const std::string& name, bool zero_depth, Clock::time_point deadline);

 private:
  struct Node;
  void Collect(Clock::time_point now);
  // With `clients_only` internal locks are left out of the question.
  bool CanCreate(const std::string& name, bool zero_depth, bool clients_only = false) const;
  Node* AddRefs(const std::string& name, bool internal);
  void Remove(Node* n);
  Node* Lookup(const std::string& name, const std::vector<Condition>& conditions) const;
  void HeapPush(Node* n);
  void HeapRemove(Node* n);
  void HeapFix(size_t i);
  bool HeapLess(size_t i, size_t j) const;
  void HeapSwap(size_t i, size_t j);
  void Release(Node* n0, Node* n1);

  mutable std::mutex mu_;
  std::condition_variable removed_;  // a lock went
  std::unordered_map<std::string, std::unique_ptr<Node>> by_name_;
  std::unordered_map<std::string, Node*> by_token_;
  std::vector<Node*> by_expiry_;
};

// The If header's lists; false when the header is invalid.
bool ParseIfHeader(std::string_view header, std::vector<IfList>* out);
// The Timeout header of LOCK; false when invalid.
bool ParseTimeout(std::string_view header, Duration* out);

}  // namespace karuv::webdav
