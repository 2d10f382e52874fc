#include "accounts/user_names.h"

#include <SQLiteCpp/Statement.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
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

bool UserNameTaken(SQLite::Database& db, std::string_view name, bool* taken) {
  const std::string key = UserNameKey(name);
  *taken = false;
  try {
    SQLite::Statement q(db, "select username from karuv_users");
    while (q.executeStep()) {
      if (UserNameKey(q.getColumn(0).getString()) == key) {
        *taken = true;
        return true;
      }
    }
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace karuv::accounts
