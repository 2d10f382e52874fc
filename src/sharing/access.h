// What the visitor and recipient routes share: the rows they read of the
// shared items, the share's own stream links, and the share checks in the
// order those routes make them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/files.h"
#include "http/request.h"
#include "sharing/guesses.h"
#include "sharing/share.h"
#include "storage/drive_context.h"
#include "storage/links.h"

namespace karuv::sharing {

// ---- Item rows ----

enum class Live { kAny, kLive };

// The karuv_files row `file_id`; `live` asks for status 1, `category` (when
// given) for that category, `files_only` for type "file". False when there
// is none or the read fails (logged).
struct RowQuery {
  Live live = Live::kLive;
  const std::string* category = nullptr;
  bool files_only = false;
};
bool ReadDriveRow(std::string_view file_id, const RowQuery& q, catalogue::Files* out);
// The karuv_libfiles row `file_id` of library `libid` (any library for 0).
bool ReadLibraryRow(std::string_view file_id, int64_t libid, const RowQuery& q, catalogue::Files* out);
// The folder of library `libid` on the disk; false when there is none.
bool ReadLibraryPath(int64_t libid, std::string* path);

// The drive of a row with its policy, by the row's drive id alone (shares
// decide, not ownership); `owner_too` adds the row's owner as condition.
// A drive whose policy is gone counts as none.
bool ReadRowDrive(const catalogue::Files& row, bool owner_too, storage::DriveContext* ctx);
bool ReadDriveById(int64_t drive_id, storage::DriveContext* ctx);

// Where a local drive's row lies: the owner's folder (the trusted root) and
// the row's catalogue path below it. False when the folder can't be named.
bool DriveRowRoot(const storage::DriveContext& ctx, const catalogue::Files& row, std::string* root);

// ---- Links to the share's stream routes ----

// Names and passcodes are percent-encoded; ids are hex.
std::string ShareViewLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row,
                          std::string_view passcode);  // /sview/<share>/<file>/<name>?passcode=
std::string ShareDownLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row,
                          std::string_view passcode);  // /sdown/<share>/<file>/<name>?passcode=
std::string WholeShareDownLink(const storage::LinkEnv& env, std::string_view share_id,
                               std::string_view passcode);  // /sdown/<share>?passcode=
std::string RecipientDownLink(const storage::LinkEnv& env, std::string_view share_id,
                              const catalogue::Files& row);  // /d/share/<share>/<file>/<name>
std::string RecipientViewLink(const storage::LinkEnv& env, std::string_view share_id,
                              const catalogue::Files& row);  // /d/shareview/<share>/<file>/<name>

// The visitor's preview link of `row`: libraries (`be` null) and local
// drives the /sview form, cloud kinds the preview links of their service,
// pictures processed when `picture`. With `own` a OneDrive failure reads
// "获取文件错误" (the item itself), else "获取文件链接失败" (a list entry).
storage::LinkResult VisitorPreviewLink(const storage::Backend* be, const catalogue::Files& row, bool picture,
                                       const storage::LinkEnv& env, std::string_view share_id,
                                       std::string_view passcode, bool own);

// ---- Checks ----

inline constexpr const char* kErrTooManyGuesses = "提取码错误次数过多，请稍后再试";

// The passcode test of every visitor route that takes one, through the
// server's guess limiter: a client or a share that had too many wrong
// passcodes lately is kLocked and its passcode is not compared.
Passcode CheckVisitorPasscode(const http::Request& req, const Share& s, std::string_view passcode, VisitorRoute route);
// `reply` (a refusal for kLocked) with "wait" last: the seconds before the
// client's passcodes of the share are compared again. The message stays
// as clients compare it.
http::Reply WithGuessWait(const http::Request& req, const Share& s, http::Reply reply);

// A visitor's share on the link and stream routes: found ("获取分享文件失败"),
// not expired ("分享已过期"), of a served type with the passcode ("没有权限",
// or kErrTooManyGuesses while locked). A refusal is the reply to send.
std::optional<http::Reply> VisitorShare(const http::Request& req, std::string_view share_id, std::string_view passcode,
                                        Share* out);

// The recipient's share `share_id` (by share id) or of item `file_id` (by
// item, the first the database gives), addressed to the caller: found
// ("获取分享文件失败"), not expired ("分享已过期"). The caller's group is read
// first ("获取用户分组失败").
enum class ShareBy { kShareId, kItem };
std::optional<http::Reply> RecipientShare(const http::Request& req, ShareBy by, std::string_view id, Share* out);

// Whether `file_id` lies in the share (drive or library catalogue).
bool InShare(const Share& s, std::string_view file_id);

// The message of a folder refused by a cloud kind's download link.
std::string FolderRefusal(std::string_view kind);

}  // namespace karuv::sharing
