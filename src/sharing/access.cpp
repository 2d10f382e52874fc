/*
 * Reads the catalogue rows, drives and paths that shared items need, decides whether a caller may
 * open a share, and builds the links its items are streamed through. The row readers grow a SQL
 * condition and its parameter list in step from a RowQuery, and ReadRow runs the result. The share
 * checks return an empty optional when the caller may go on and a finished reply otherwise. A
 * visitor's passcode goes through the shared guess limiter, while a recipient is matched by user
 * and group in the query itself.
 */
#include "sharing/access.h"

#include "auth/client.h"
#include "catalogue/edits_common.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"

namespace karuv::sharing {

namespace {

// Both column lists are decoded by the same catalogue::FilesFromRow. They match position for
// position except for the third column, drive_id here and libid in the library list.
constexpr const char* kRowColumns =
    "id,uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,content_type,size,type,"
    "path,object,status";
constexpr const char* kLibRowColumns =
    "id,uid,libid,file_id,p_file_id,name,file_extension,category,content_hash,content_type,size,type,"
    "path,object,status";

// RFC 3986 unreserved bytes stay; everything else is escaped.
std::string Escaped(std::string_view text) { return core::PercentEncode(text, "-_.~"); }

// False covers both "no such row" and a database error, and only the error is logged. *out is
// assigned after a row has been fetched, so on false the caller's value is unchanged.
bool ReadRow(const std::string& sql, const std::vector<db::Param>& params, catalogue::Files* out) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), sql);
    db::BindAll(st, params);
    if (!st.executeStep()) return false;
    *out = catalogue::FilesFromRow(st);
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("shared item: ") + e.what());
    return false;
  }
}

// Every condition starts with " AND ", so the text must follow an existing condition, and its
// placeholder must come after those already in params. With the default kLive, files_only set and
// category "image" it returns " AND status=1 AND type='file' AND category=?" and appends one
// parameter.
std::string Conditions(const RowQuery& q, std::vector<db::Param>* params) {
  std::string where;
  if (q.live == Live::kLive) where += " AND status=1";
  if (q.files_only) where += " AND type='file'";
  if (q.category) {
    where += " AND category=?";
    params->emplace_back(*q.category);
  }
  return where;
}

// Only the name is escaped here; share_id and file_id go in as they are. Route "/sview/", share
// "ab12", file "cd34" and name "a b.txt" give the base followed by "/sview/ab12/cd34/a%20b.txt".
// The route must bring both of its slashes.
std::string StreamLink(const storage::LinkEnv& env, std::string_view route, std::string_view share_id,
                       const catalogue::Files& row) {
  std::string link = env.base;
  link += route;
  link += share_id;
  link += "/";
  link += row.file_id;
  link += "/";
  link += Escaped(row.name);
  return link;
}

}  // namespace

// If several rows carry the file id, ORDER BY id makes the lowest row id win, so repeated reads
// pick the same row.
bool ReadDriveRow(std::string_view file_id, const RowQuery& q, catalogue::Files* out) {
  std::vector<db::Param> params{file_id};
  const std::string where = Conditions(q, &params);
  return ReadRow(
      std::string("SELECT ") + kRowColumns + " FROM karuv_files WHERE file_id=?" + where + " ORDER BY id LIMIT 1",
      params, out);
}

// The libid condition is added before Conditions runs, because values are bound by position.
// Library 7 with category "doc" binds file_id, 7, "doc" in the order their placeholders stand in
// the text.
bool ReadLibraryRow(std::string_view file_id, int64_t libid, const RowQuery& q, catalogue::Files* out) {
  std::vector<db::Param> params{file_id};
  std::string where;
  if (libid != 0) {
    where = " AND libid=?";
    params.emplace_back(libid);
  }
  where += Conditions(q, &params);
  return ReadRow(
      std::string("SELECT ") + kLibRowColumns + " FROM karuv_libfiles WHERE file_id=?" + where + " ORDER BY id LIMIT 1",
      params, out);
}

bool ReadLibraryPath(int64_t libid, std::string* path) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT path FROM karuv_library WHERE id=?");
    st->bind(1, static_cast<int64_t>(libid));
    if (!st->executeStep()) return false;
    *path = st->getColumn(0).getString();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("library: ") + e.what());
    return false;
  }
}

// A drive read without its policy shows as ploy.id 0 and is refused. ctx may already be partly
// filled by then, so use it only after true.
bool ReadDriveById(int64_t drive_id, storage::DriveContext* ctx) {
  std::string err;
  try {
    db::Conn conn = db::Acquire();
    return storage::ReadDriveContextById(conn.get(), drive_id, ctx, &err) && ctx->ploy.id != 0;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("shared drive: ") + e.what());
    return false;
  }
}

// The row keeps its drive id as text. The lookup by id alone needs a number, so text that does not
// parse gives false without a query; the owner lookup takes the text unchanged.
bool ReadRowDrive(const catalogue::Files& row, bool owner_too, storage::DriveContext* ctx) {
  if (owner_too) {
    std::string err;
    return storage::ReadDriveContext(row.drive_id, row.uid, ctx, &err) && ctx->ploy.id != 0;
  }
  std::optional<int64_t> id = core::ParseInt(row.drive_id);
  return id && ReadDriveById(*id, ctx);
}

storage::LinkResult VisitorPreviewLink(const storage::Backend* be, const catalogue::Files& row, bool picture,
                                       const storage::LinkEnv& env, std::string_view share_id,
                                       std::string_view passcode, bool own) {
  // The null test must come first, since be->kind() is called right after it. Drives the server
  // streams itself leave here too, so the kind check below concerns the remaining ones.
  if (!be || storage::ServedByServer(be->kind())) return {ShareViewLink(env, share_id, row, passcode), ""};
  if (!storage::IsSupported(be->kind())) return {"", kErrUnknownKind};
  const storage::FileRow fr = catalogue::ToFileRow(row);
  storage::LinkResult r = picture ? storage::ImagePreviewLink(*be, fr, env) : storage::PlainLink(*be, fr, env);
  if (!r.ok() && own) r.err = storage::OwnLinkFailure(*be, r.err);
  return r;
}

// The folder is derived from row.uid rather than from whoever opens the share, because the file
// lies with its owner. *root is untouched on false.
bool DriveRowRoot(const storage::DriveContext& ctx, const catalogue::Files& row, std::string* root) {
  std::optional<std::string> dir = storage::local::UserDir(ctx.policy_path(), row.uid);
  if (!dir) return false;
  *root = std::move(*dir);
  return true;
}

std::string ShareViewLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row,
                          std::string_view passcode) {
  return StreamLink(env, "/sview/", share_id, row) + "?passcode=" + Escaped(passcode);
}

std::string ShareDownLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row,
                          std::string_view passcode) {
  return StreamLink(env, "/sdown/", share_id, row) + "?passcode=" + Escaped(passcode);
}

// Does not go through StreamLink, which would append a file id and a name that a whole-share link
// lacks.
std::string WholeShareDownLink(const storage::LinkEnv& env, std::string_view share_id, std::string_view passcode) {
  return env.base + "/sdown/" + std::string(share_id) + "?passcode=" + Escaped(passcode);
}

std::string RecipientDownLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row) {
  return StreamLink(env, "/d/share/", share_id, row);
}

std::string RecipientViewLink(const storage::LinkEnv& env, std::string_view share_id, const catalogue::Files& row) {
  return StreamLink(env, "/d/shareview/", share_id, row);
}

// Three cases: a share without a passcode bypasses the limiter, an empty passcode only asks it
// whether the client is locked, and anything else goes through Check with the comparison passed in
// as a callback.
Passcode CheckVisitorPasscode(const http::Request& req, const Share& s, std::string_view passcode, VisitorRoute route) {
  // A share without a passcode has nothing to guess: counting there would let
  // anyone lock a public share for everyone.
  if (s.passcode.empty()) return VisitorPasscodeAccepted(s, passcode, route) ? Passcode::kAccepted : Passcode::kWrong;
  // Nor is a visit without a passcode a guess: the page asks the landing
  // first without one, and reloading it must not lock the visitor out.
  const std::string client = auth::ClientAddress(req);
  if (passcode.empty()) {
    return VisitorGuesses().Locked(s.id, client, core::UnixNow()) ? Passcode::kLocked : Passcode::kWrong;
  }
  // The comparison is handed over as a callback so that the limiter decides whether it runs at
  // all. Comparing beforehand would defeat the lock.
  return VisitorGuesses().Check(s.id, client, core::UnixNow(),
                                [&] { return VisitorPasscodeAccepted(s, passcode, route); });
}

http::Reply WithGuessWait(const http::Request& req, const Share& s, http::Reply reply) {
  http::AppendField(reply, "wait", VisitorGuesses().WaitSeconds(s.id, auth::ClientAddress(req), core::UnixNow()));
  return reply;
}

// The passcode test comes last, so a missing, expired or unserved share is refused without
// touching the guess counts. *out is assigned once every test has passed.
std::optional<http::Reply> VisitorShare(const http::Request& req, std::string_view share_id, std::string_view passcode,
                                        Share* out) {
  std::optional<Share> s = ReadShare(share_id);
  if (!s) return http::Msg(-1, kErrShareFile);
  if (IsExpired(s->endtime, core::UnixNow())) return http::Msg(-1, kErrExpired);
  if (!VisitorTypeServed(*s, VisitorRoute::kLinks)) return http::Msg(-1, kErrNoRight);
  switch (CheckVisitorPasscode(req, *s, passcode, VisitorRoute::kLinks)) {
    case Passcode::kAccepted:
      break;
    case Passcode::kWrong:
      return http::Msg(-1, kErrNoRight);
    case Passcode::kLocked:
      return WithGuessWait(req, *s, http::Msg(-1, kErrTooManyGuesses));
  }
  *out = std::move(*s);
  return std::nullopt;
}

// Being addressed to the caller is part of the WHERE clause, so a share meant for someone else
// gets the same reply as one that does not exist. A database error is logged and ends in that
// reply too. *out is filled before the expiry test, so ignore it when a reply comes back.
std::optional<http::Reply> RecipientShare(const http::Request& req, ShareBy by, std::string_view id, Share* out) {
  int64_t group = 0;
  if (!ReadCallerGroup(req.user_id, &group)) return http::Msg(-1, kErrGroup);
  bool found = false;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), std::string("SELECT ") + kShareColumnsS + " FROM karuv_share s WHERE " +
                                (by == ShareBy::kShareId ? "s.share_id=?" : "s.file_id=?") + " AND s.libid=0 AND " +
                                kAddressedToCaller + " ORDER BY s.id LIMIT 1");
    // The id fills the placeholder of the chosen column; the user id and group that follow belong
    // to kAddressedToCaller, so this order must match that text.
    db::BindAll(*st, {id, req.user_id, group});
    if (st->executeStep()) {
      *out = ShareFromRow(*st);
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("recipient share: ") + e.what());
  }
  if (!found) return http::Msg(-1, kErrShareFile);
  if (IsExpired(out->endtime, core::UnixNow())) return http::Msg(-1, kErrExpired);
  return std::nullopt;
}

// The candidate goes first and the shared item second; swapping them would ask whether the shared
// item lies below the candidate.
bool InShare(const Share& s, std::string_view file_id) {
  return s.IsLibrary() ? panduanlibfolder(file_id, s.file_id) : panduanfolder(file_id, s.file_id);
}

std::string FolderRefusal(std::string_view kind) { return std::string(kind) + "不支持下载文件夹"; }

}  // namespace karuv::sharing
