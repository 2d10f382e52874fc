#include "accounts/user_names.h"

#include <SQLiteCpp/Statement.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/settings.h"

namespace karuv::accounts {

namespace {

constexpr const char* kErrBlankEnds = "用户名首尾不能有空格";
constexpr const char* kErrInvisible = "用户名不能包含控制字符或不可见字符";
constexpr const char* kErrSlash = "用户名不能包含斜杠";
constexpr const char* kErrTooLong = "用户名不能超过32个字符";
constexpr const char* kErrScripts = "用户名不能混用多种文字";

// The code points of valid UTF-8; false for anything else.
bool CodePoints(std::string_view text, std::vector<UChar32>* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    out->push_back(c);
  }
  return true;
}

bool Blank(UChar32 c) { return u_isUWhiteSpace(c); }

// Characters that show nothing, or not what they are: controls, format
// characters (zero-width ones, direction overrides), separators of lines,
// private, unassigned and surrogate code points, and what Unicode says a
// renderer may leave out.
bool Invisible(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
             u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR);
  }
}

// Single scripts, and Han with the scripts written beside it (kana, Hangul,
// Bopomofo, Latin); digits and punctuation belong to any.
bool ScriptsMixLikeLookalikes(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker(uspoof_open(&status), uspoof_close);
  if (U_FAILURE(status)) return true;
  uspoof_setChecks(checker.get(), USPOOF_RESTRICTION_LEVEL, &status);
  uspoof_setRestrictionLevel(checker.get(), USPOOF_HIGHLY_RESTRICTIVE);
  const int32_t result =
      uspoof_checkUTF8(checker.get(), name.data(), static_cast<int32_t>(name.size()), nullptr, &status);
  return U_FAILURE(status) || result != 0;
}

}  // namespace

std::string UserNameRefusal(std::string_view name) {
  std::vector<UChar32> chars;
  if (!CodePoints(name, &chars)) return kErrInvisible;
  if (!chars.empty() && (Blank(chars.front()) || Blank(chars.back()))) return kErrBlankEnds;
  for (UChar32 c : chars) {
    if (Invisible(c)) return kErrInvisible;
  }
  for (UChar32 c : chars) {
    if (c == '/' || c == '\\') return kErrSlash;
  }
  if (chars.size() > kMaxUserNameChars) return kErrTooLong;
  if (ScriptsMixLikeLookalikes(name)) return kErrScripts;
  return "";
}

std::string UserNameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString folded = fold->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool SameAsSuperAdmin(std::string_view name) {
  const std::optional<std::string> admins = core::GetSettingText("auth_admin_user");
  if (!admins) return false;
  const std::string key = UserNameKey(name);
  std::string_view rest = *admins;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty() && UserNameKey(piece) == key) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

USpoofChecker* SkeletonChecker() {
  static USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_FAILURE(status) ? nullptr : c;
  }();
  return checker;
}

std::string Skeleton(std::string_view text) {
  USpoofChecker* checker = SkeletonChecker();
  if (checker == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker, 0, in, out, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// What a name is compared under: its key, and the skeletons of the name as
// written and of its key (case folding turns a lunate sigma "ϲ", drawn as
// "c", into "σ").
struct NameForms {
  std::string key;
  std::string looks[2];
};

NameForms FormsOf(std::string_view name) {
  NameForms f;
  f.key = UserNameKey(name);
  f.looks[0] = Skeleton(name);
  f.looks[1] = Skeleton(f.key);
  return f;
}

// The accounts' names by their forms, filled from the ids above the last
// one read. A hit is read again by its id before it counts, so that an
// account removed or renamed since costs nothing but that read.
class NameIndex {
 public:
  bool Find(SQLite::Database& db, const NameForms& wanted, NameClash* clash) {
    std::lock_guard<std::mutex> lock(mu_);
    ReadNew(db);
    *clash = NameClash::kNone;
    if (Confirmed(db, "k" + wanted.key)) {
      *clash = NameClash::kSame;
      return true;
    }
    for (const std::string& look : wanted.looks) {
      if (Confirmed(db, "s" + look)) {
        *clash = NameClash::kLookAlike;
        return true;
      }
    }
    return true;
  }

 private:
  void Add(int64_t id, std::string_view name) {
    const NameForms f = FormsOf(name);
    ids_["k" + f.key].insert(id);
    for (const std::string& look : f.looks) ids_["s" + look].insert(id);
  }

  void ReadNew(SQLite::Database& db) {
    SQLite::Statement top(db, "select coalesce(max(id),0) from karuv_users");
    const int64_t max_id = top.executeStep() ? top.getColumn(0).getInt64() : 0;
    // Fewer ids than read before: another file, or rows removed by hand.
    if (max_id < last_id_) {
      ids_.clear();
      last_id_ = 0;
    }
    SQLite::Statement q(db, "select id,username from karuv_users where id>? order by id");
    q.bind(1, last_id_);
    while (q.executeStep()) {
      const int64_t id = q.getColumn(0).getInt64();
      Add(id, q.getColumn(1).getString());
      last_id_ = id;
    }
  }

  // Whether an account under `form` still has a name of that form.
  bool Confirmed(SQLite::Database& db, const std::string& form) {
    auto found = ids_.find(form);
    if (found == ids_.end()) return false;
    const std::set<int64_t> ids = found->second;
    for (const int64_t id : ids) {
      SQLite::Statement q(db, "select username from karuv_users where id=?");
      q.bind(1, id);
      if (q.executeStep()) {
        const NameForms now = FormsOf(q.getColumn(0).getString());
        if (form == "k" + now.key || form == "s" + now.looks[0] || form == "s" + now.looks[1]) return true;
        Add(id, q.getColumn(0).getString());
      }
      ids_[form].erase(id);
    }
    return false;
  }

  std::mutex mu_;
  int64_t last_id_ = 0;
  std::unordered_map<std::string, std::set<int64_t>> ids_;
};

NameIndex& Names() {
  static NameIndex* index = new NameIndex();  // never destroyed: a check may run as main returns
  return *index;
}

}  // namespace

bool FindNameClash(SQLite::Database& db, std::string_view name, NameClash* clash) {
  const NameForms wanted = FormsOf(name);
  try {
    return Names().Find(db, wanted, clash);
  } catch (const SQLite::Exception&) {
    *clash = NameClash::kNone;
    return false;
  }
}

}  // namespace karuv::accounts
