/*
 * Keeps a tree of locked path names in memory, with an index by token and a min-heap by expiry,
 * and parses the headers that carry lock conditions and lifetimes. Create puts a reference on the
 * locked name and on each ancestor, and Remove takes them back, so one walk up to "/" is enough to
 * find a conflict. Confirm marks locks as held until its release callback runs. The public
 * operations share one mutex, which the tree and heap helpers expect to be held already, and they
 * drop expired locks before looking at anything. The parsers touch no shared state.
 */
#include "webdav/locks.h"

#include <charconv>
#include <utility>

#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"

namespace karuv::webdav {

// A locked name, or an ancestor kept for locks below it, whose token is empty. A node that
// outlives its own lock keeps the old details, so check the token before relying on them.
struct LockSystem::Node {
  LockDetails details;
  std::string token;
  // Locks at or below this name, its own included; Remove erases the node when this reaches zero.
  int ref_count = 0;
  int client_refs = 0;  // the refs of clients' locks, at or below the node
  Clock::time_point expiry{};
  // Position in by_expiry_, or -1 while outside it: no timeout, held, or no lock of its own.
  int64_t heap_index = -1;
  bool held = false;
};

namespace {

// Calls f on name and each ancestor up to "/"; stops when f answers false.
template <class F>
bool WalkToRoot(std::string name, F&& f) {
  // "/a/b" gives calls for "/a/b", "/a" and "/", with first true only for "/a/b". A name without a
  // slash falls back to "/", so the loop ends.
  for (bool first = true;; first = false) {
    if (!f(name, first)) return false;
    if (name == "/") return true;
    size_t slash = name.rfind('/');
    name = slash == 0 || slash == std::string::npos ? "/" : name.substr(0, slash);
  }
}

std::string NewToken() {
  std::string b;
  if (!core::SecureRandomBytes(16, &b)) return "";
  // Sets the UUID's version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = core::HexEncode(b);
  return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

// The slash test keeps "/ab" from counting as inside "/a".
bool Within(const std::string& name, const std::string& scope) {
  if (scope == "/" || name == scope) return true;
  return name.size() > scope.size() && name.compare(0, scope.size(), scope) == 0 && name[scope.size()] == '/';
}

}  // namespace

std::string CleanName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives "/a/c". The empty segments
  // around extra slashes are dropped, and ".." with nothing left to pop is ignored.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Defined here, where Node is complete, because destroying the unique_ptr<Node> map needs the full
// type.
LockSystem::LockSystem() = default;
LockSystem::~LockSystem() = default;

// ---- The expiry heap ----

bool LockSystem::HeapLess(size_t i, size_t j) const { return by_expiry_[i]->expiry < by_expiry_[j]->expiry; }

// Both indexes must follow the swap, since HeapRemove finds its entry through heap_index.
void LockSystem::HeapSwap(size_t i, size_t j) {
  std::swap(by_expiry_[i], by_expiry_[j]);
  by_expiry_[i]->heap_index = static_cast<int64_t>(i);
  by_expiry_[j]->heap_index = static_cast<int64_t>(j);
}

// Restores the order around one entry whichever way it is wrong: it moves up while earlier than
// its parent, then down while a child is earlier.
void LockSystem::HeapFix(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!HeapLess(i, parent)) break;
    HeapSwap(i, parent);
    i = parent;
  }
  for (;;) {
    size_t l = 2 * i + 1;
    size_t smallest = i;
    if (l < by_expiry_.size() && HeapLess(l, smallest)) smallest = l;
    if (l + 1 < by_expiry_.size() && HeapLess(l + 1, smallest)) smallest = l + 1;
    if (smallest == i) break;
    HeapSwap(i, smallest);
    i = smallest;
  }
}

void LockSystem::HeapPush(Node* n) {
  n->heap_index = static_cast<int64_t>(by_expiry_.size());
  by_expiry_.push_back(n);
  HeapFix(by_expiry_.size() - 1);
}

void LockSystem::HeapRemove(Node* n) {
  if (n->heap_index < 0) return;
  size_t i = static_cast<size_t>(n->heap_index);
  size_t last = by_expiry_.size() - 1;
  if (i != last) HeapSwap(i, last);
  by_expiry_.pop_back();
  n->heap_index = -1;
  // The former last entry now sits at i and may belong higher or lower. If n was last itself, i
  // equals the new size and nothing needs fixing.
  if (i < by_expiry_.size()) HeapFix(i);
}

// ---- The tree ----

void LockSystem::Collect(Clock::time_point now) {
  while (!by_expiry_.empty() && !(now < by_expiry_.front()->expiry)) Remove(by_expiry_.front());
}

// With a lock on "/a/b", "/a" can still be locked at zero depth but not at infinite depth, and
// "/a/b/c" only if the lock on "/a/b" has zero depth. A name missing from the map doesn't end the
// walk, as an ancestor may still be locked.
bool LockSystem::CanCreate(const std::string& name, bool zero_depth, bool clients_only) const {
  return WalkToRoot(name, [&](const std::string& n, bool first) {
    auto it = by_name_.find(n);
    if (it == by_name_.end()) return true;
    const Node* node = it->second.get();
    const bool locked = !node->token.empty() && !(clients_only && node->details.internal);
    if (first) {
      // A node without a token exists only for a lock below it.
      const bool below = clients_only ? node->client_refs > 0 : true;
      return !locked && (zero_depth || !below);
    }
    return !locked || node->details.zero_depth;
  });
}

// Call only after CanCreate has agreed: the returned node may already exist for locks below it,
// and Create overwrites its token and details.
LockSystem::Node* LockSystem::AddRefs(const std::string& name, bool internal) {
  Node* root = nullptr;
  WalkToRoot(name, [&](const std::string& n, bool first) {
    auto& slot = by_name_[n];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->details.root = n;
    }
    ++slot->ref_count;
    if (!internal) ++slot->client_refs;
    if (first) root = slot.get();
    return true;
  });
  return root;
}

void LockSystem::Remove(Node* n) {
  by_token_.erase(n->token);
  n->token.clear();
  HeapRemove(n);
  // Read before the walk, whose first step may destroy n. The walk itself works on its own copy of
  // the root name.
  const bool internal = n->details.internal;
  WalkToRoot(n->details.root, [&](const std::string& name, bool) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return true;
    if (!internal) --it->second->client_refs;
    if (--it->second->ref_count == 0) by_name_.erase(it);
    return true;
  });
  removed_.notify_all();
}

LockSystem::Node* LockSystem::Lookup(const std::string& name, const std::vector<Condition>& conditions) const {
  for (const Condition& c : conditions) {
    auto it = by_token_.find(c.token);
    // A held lock is passed over, so a second request presenting the same token fails confirmation
    // until the first releases it.
    if (c.token.empty() || it == by_token_.end() || it->second->held) continue;
    Node* n = it->second;
    if (n->details.root == name) return n;
    if (!n->details.zero_depth && Within(name, n->details.root)) return n;
  }
  return nullptr;
}

// ---- Operations ----

LockError LockSystem::Confirm(Clock::time_point now, const std::string& name0, const std::string& name1,
                              const std::vector<Condition>& conditions, std::function<void()>* release) {
  std::lock_guard<std::mutex> g(mu_);
  Collect(now);
  Node* n0 = nullptr;
  Node* n1 = nullptr;
  if (!name0.empty() && !(n0 = Lookup(CleanName(name0), conditions))) {
    return LockError::kConfirmationFailed;
  }
  if (!name1.empty() && !(n1 = Lookup(CleanName(name1), conditions))) {
    return LockError::kConfirmationFailed;
  }
  // One infinite-depth lock on "/a" can cover both "/a/x" and "/a/y"; it is then held and released
  // once.
  if (n1 == n0) n1 = nullptr;
  for (Node* n : {n0, n1}) {
    if (n == nullptr) continue;
    if (n->held) return LockError::kInternal;
    n->held = true;
    // Outside the heap a held lock can't expire, and Refresh and Unlock refuse it, so the node
    // pointers in the release callback stay valid.
    HeapRemove(n);
  }
  *release = [this, n0, n1] { Release(n0, n1); };
  return LockError::kNone;
}

void LockSystem::Release(Node* n0, Node* n1) {
  std::lock_guard<std::mutex> g(mu_);
  for (Node* n : {n1, n0}) {
    if (n == nullptr || !n->held) continue;
    n->held = false;
    // The expiry is unchanged, so a lock that ran out while held goes at the next Collect.
    if (n->details.duration >= Duration::zero()) HeapPush(n);
  }
}

LockError LockSystem::Create(Clock::time_point now, LockDetails details, std::string* token) {
  std::lock_guard<std::mutex> g(mu_);
  Collect(now);
  details.root = CleanName(details.root);
  if (!CanCreate(details.root, details.zero_depth)) return LockError::kLocked;
  // Drawn before AddRefs, so a failure of the random source leaves no references behind.
  std::string t = NewToken();
  if (t.empty()) return LockError::kInternal;
  Node* n = AddRefs(details.root, details.internal);
  n->token = t;
  n->details = std::move(details);
  by_token_[t] = n;
  // A duration of zero expires at now itself, so the next Collect removes the lock. A negative one
  // never enters the heap.
  if (n->details.duration >= Duration::zero()) {
    n->expiry = now + n->details.duration;
    HeapPush(n);
  }
  *token = std::move(t);
  return LockError::kNone;
}

LockError LockSystem::Refresh(Clock::time_point now, const std::string& token, Duration duration,
                              const std::string& scope, LockDetails* out) {
  std::lock_guard<std::mutex> g(mu_);
  Collect(now);
  auto it = by_token_.find(token);
  if (it == by_token_.end() || !Within(it->second->details.root, scope)) return LockError::kNoSuchLock;
  Node* n = it->second;
  if (n->held) return LockError::kLocked;
  // Taken out first because HeapPush always appends a new entry, and a lock refreshed to no
  // timeout must have none.
  HeapRemove(n);
  n->details.duration = duration;
  if (duration >= Duration::zero()) {
    n->expiry = now + duration;
    HeapPush(n);
  }
  *out = n->details;
  return LockError::kNone;
}

LockError LockSystem::Unlock(Clock::time_point now, const std::string& token, const std::string& scope) {
  std::lock_guard<std::mutex> g(mu_);
  Collect(now);
  auto it = by_token_.find(token);
  if (it == by_token_.end() || !Within(it->second->details.root, scope)) return LockError::kNoSuchLock;
  if (it->second->held) return LockError::kLocked;
  Remove(it->second);
  return LockError::kNone;
}

std::vector<ActiveLock> LockSystem::Covering(Clock::time_point now, const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  Collect(now);
  std::vector<ActiveLock> out;
  WalkToRoot(CleanName(name), [&](const std::string& n, bool first) {
    auto it = by_name_.find(n);
    if (it == by_name_.end()) return true;
    const Node* node = it->second.get();
    // CanCreate never lets an infinite-depth lock stand above another lock, so at most one entry
    // results.
    if (!node->token.empty() && (first || !node->details.zero_depth)) out.push_back({node->token, node->details});
    return true;
  });
  return out;
}

// The mutex is released on return, so true is no reservation: a later Create can still answer
// kLocked.
bool LockSystem::AwaitInternal(const std::string& name, bool zero_depth, Clock::time_point deadline) {
  const std::string clean = CleanName(name);
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    Collect(Clock::now());
    if (CanCreate(clean, zero_depth)) return true;
    // A client's lock is in the way, and waiting for internal ones to go would not help.
    if (!CanCreate(clean, zero_depth, true)) return false;
    // Wakes on any removal, related or not, so the loop asks again; at the deadline the state is
    // checked one last time.
    if (removed_.wait_until(g, deadline) == std::cv_status::timeout) return CanCreate(clean, zero_depth);
  }
}

// ---- Timeout header ----

bool ParseTimeout(std::string_view s, Duration* out) {
  if (s.empty()) {
    *out = kInfiniteTimeout;
    return true;
  }
  // Only the first choice of a comma-separated list counts: "Second-60, Infinite" gives 60
  // seconds.
  s = core::Trim(s.substr(0, s.find(',')));
  if (s == "Infinite") {
    *out = kInfiniteTimeout;
    return true;
  }
  constexpr std::string_view kPrefix = "Second-";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole rest must be digits: "Second-10x" is refused, as is "Second-4294967296", one past
  // the limit.
  if (ec != std::errc() || p != s.data() + s.size() || n > 4294967295ULL) return false;
  *out = Duration(static_cast<int64_t>(n));
  return true;
}

// ---- If header ----

namespace {

// Negative, so they can't collide with a delimiter, which Lex returns as its own character code.
enum TokenKind : int { kErr = -1, kEof = -2, kStr = -3, kNot = -4, kAngle = -5, kSquare = -6 };

struct Lexed {
  int kind;
  std::string_view text;
};

// Takes one token off the front of s. The text views point into the header, so they are valid only
// as long as it is.
Lexed Lex(std::string_view* s) {
  while (!s->empty() && ((*s)[0] == ' ' || (*s)[0] == '\t')) s->remove_prefix(1);
  if (s->empty()) return {kEof, {}};
  size_t i = 0;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']') break;
    ++i;
  }
  if (i > 0) {
    std::string_view run = s->substr(0, i);
    s->remove_prefix(i);
    // Matches only the whole, case-sensitive word; "Nothing" stays a plain string.
    if (run == "Not") return {kNot, {}};
    return {kStr, run};
  }
  char c = (*s)[0];
  if (c == '<' || c == '[') {
    size_t end = s->find(c == '<' ? '>' : ']');
    if (end == std::string_view::npos) return {kErr, {}};
    std::string_view text = s->substr(1, end - 1);
    s->remove_prefix(end + 1);
    // The brackets are dropped but inner quotes stay, so ["e1"] yields the text "e1" with its
    // quotes.
    return {c == '<' ? kAngle : kSquare, text};
  }
  s->remove_prefix(1);
  return {static_cast<unsigned char>(c), {}};
}

bool ParseCondition(std::string_view* s, Condition* c) {
  Lexed t = Lex(s);
  if (t.kind == kNot) {
    c->negate = true;
    t = Lex(s);
  }
  if (t.kind == kStr || t.kind == kAngle) {
    c->token = std::string(t.text);
  } else if (t.kind == kSquare) {
    c->etag = std::string(t.text);
  } else {
    return false;
  }
  return true;
}

// A "(" has been read.
bool ParseList(std::string_view* s, IfList* l) {
  for (;;) {
    // Lexes a copy, so that a token other than ")" is still unread for ParseCondition, which also
    // ends the loop by failing at the end of input.
    std::string_view peek = *s;
    Lexed t = Lex(&peek);
    if (t.kind == ')') {
      *s = peek;
      // An empty "()" is invalid.
      return !l->conditions.empty();
    }
    Condition c;
    if (!ParseCondition(s, &c)) return false;
    l->conditions.push_back(std::move(c));
  }
}

}  // namespace

bool ParseIfHeader(std::string_view header, std::vector<IfList>* out) {
  std::string_view s = core::Trim(header);
  std::vector<IfList> lists;
  std::string_view peek = s;
  Lexed first = Lex(&peek);
  // Untagged form: lists only, so a resource tag after one makes the header invalid.
  if (first.kind == '(') {
    for (;;) {
      Lexed t = Lex(&s);
      if (t.kind == kEof && !lists.empty()) break;
      if (t.kind != '(') return false;
      IfList l;
      if (!ParseList(&s, &l)) return false;
      lists.push_back(std::move(l));
    }
  } else if (first.kind == kAngle) {
    // Tagged form, where a tag holds for the lists after it until the next tag: "</a> (<t1>)
    // (<t2>) </b> (<t3>)" gives three lists, tagged "/a", "/a" and "/b".
    std::string tag;
    bool tag_pending = false;
    for (;;) {
      Lexed t = Lex(&s);
      if (t.kind == kAngle) {
        // Two tags in a row would leave the first without a list.
        if (tag_pending) return false;
        tag = std::string(t.text);
        tag_pending = true;
      } else if (t.kind == '(') {
        IfList l;
        l.resource_tag = tag;
        if (!ParseList(&s, &l)) return false;
        lists.push_back(std::move(l));
        tag_pending = false;
        // The end is accepted only right after a list, so a trailing tag is refused.
        std::string_view rest = s;
        if (Lex(&rest).kind == kEof) break;
      } else {
        return false;
      }
    }
  } else {
    return false;
  }
  *out = std::move(lists);
  return true;
}

}  // namespace karuv::webdav
