#include "catalogue/edits_common.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "catalogue/edit_journal.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"

namespace karuv::catalogue {

namespace json = boost::json;

// ---- Request values ----

bool BodyObject(const http::Request& req, json::object* out) {
  std::string body;
  if (!req.ReadBody(&body)) return false;
  json::value v;
  std::string err;
  if (!core::JsonDecode(body, &v, &err) || !v.is_object()) return false;
  *out = std::move(v.as_object());
  return true;
}

bool TextList(const json::object& o, std::string_view key, std::vector<std::string>* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v->as_array().size());
  for (const json::value& item : v->as_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.as_string());
  }
  *out = std::move(list);
  return true;
}

bool Text(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return false;
  out->assign(v->as_string());
  return true;
}

bool ReadDriveIdArg(const json::object& o, std::string_view key, DriveIdArg* out) {
  *out = DriveIdArg{};
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  switch (v->kind()) {
    case json::kind::string:
      out->text.assign(v->as_string());
      out->param = out->text;
      return true;
    case json::kind::int64:
      out->text = std::to_string(v->as_int64());
      out->param = v->as_int64();
      return true;
    case json::kind::uint64:
      out->text = std::to_string(v->as_uint64());
      out->param = out->text;  // beyond int64: compares as no drive id does
      return true;
    case json::kind::double_: {
      const double d = v->as_double();
      out->param = d;
      // 7.0 names drive 7; 7.5 names none.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
        out->text = std::to_string(static_cast<int64_t>(d));
      } else {
        out->text = core::JsonEncode(*v);
      }
      return true;
    }
    default:
      return false;
  }
}

// ---- Id lists ----

bool ExecInBatches(SQLite::Database& db, std::string_view head,
                   const std::vector<db::Param>& head_params, const std::vector<db::Param>& list,
                   std::string_view tail, std::string* err) {
  for (size_t i = 0; i < list.size(); i += kIdBatch) {
    const size_t n = std::min(kIdBatch, list.size() - i);
    std::vector<db::Param> params = head_params;
    params.insert(params.end(), list.begin() + static_cast<std::ptrdiff_t>(i),
                  list.begin() + static_cast<std::ptrdiff_t>(i + n));
    const std::string sql = std::string(head) + "(" + db::Placeholders(n) + ")" + std::string(tail);
    if (!db::Exec(db, sql, params, err)) return false;
  }
  return true;
}

TreeScope DriveScope(int64_t uid, int64_t drive_id) {
  TreeScope s;
  s.params = {uid, drive_id};
  return s;
}

TreeScope LibraryScope(int64_t libid) {
  return TreeScope{"karuv_libfiles", kLibEditColumns, "libid=?", {libid}};
}

TreeScope AllLibrariesScope() { return TreeScope{"karuv_libfiles", kLibEditColumns, "libid>0", {}}; }

bool ReadRowsByFileIds(SQLite::Database& db, int64_t uid, int64_t drive_id,
                       const std::vector<std::string>& file_ids, std::string_view extra,
                       std::vector<Files>* out, std::string* err) {
  return ReadRowsByFileIds(db, DriveScope(uid, drive_id), file_ids, extra, out, err);
}

bool ReadRowsByFileIds(SQLite::Database& db, const TreeScope& scope,
                       const std::vector<std::string>& file_ids, std::string_view extra,
                       std::vector<Files>* out, std::string* err) {
  std::vector<Files> rows;
  std::unordered_set<int64_t> seen;
  try {
    for (size_t i = 0; i < file_ids.size(); i += kIdBatch) {
      const size_t n = std::min(kIdBatch, file_ids.size() - i);
      std::string sql = std::string("select ") + scope.columns + " from " + scope.table +
                        " where " + scope.owner + " and file_id in (" + db::Placeholders(n) + ")";
      if (!extra.empty()) {
        sql += " and ";
        sql += extra;
      }
      sql += " order by id";
      SQLite::Statement st(db, sql);
      std::vector<db::Param> params = scope.params;
      for (size_t k = i; k < i + n; ++k) params.emplace_back(file_ids[k]);
      db::BindAll(st, params);
      while (st.executeStep()) {
        Files f = FilesFromRow(st);
        if (seen.insert(f.id).second) rows.push_back(std::move(f));
      }
    }
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
  // Batches each come in table order; the whole list does too.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Files& a, const Files& b) { return a.id < b.id; });
  *out = std::move(rows);
  return true;
}

// ---- The walk below a folder ----

namespace {

bool ReadChildren(SQLite::Database& db, const TreeScope& scope, const std::string& folder,
                  std::vector<Files>* out, std::string* err) {
  try {
    SQLite::Statement st(db, std::string("select ") + scope.columns + " from " + scope.table +
                                 " where " + scope.owner + " and p_file_id=? order by id");
    std::vector<db::Param> params = scope.params;
    params.emplace_back(folder);
    db::BindAll(st, params);
    out->clear();
    while (st.executeStep()) out->push_back(FilesFromRow(st));
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

}  // namespace

bool WalkBelow(SQLite::Database& db, int64_t uid, int64_t drive_id,
               const std::string& folder_file_id, const BelowVisitor& visit, std::string* err) {
  return WalkBelow(db, DriveScope(uid, drive_id), folder_file_id, visit, err);
}

bool WalkBelow(SQLite::Database& db, const TreeScope& scope, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err) {
  struct Frame {
    std::vector<Files> rows;
    size_t next = 0;
    int64_t level = 1;
  };
  std::unordered_set<std::string> entered{folder_file_id};
  std::vector<Frame> stack(1);
  if (!ReadChildren(db, scope, folder_file_id, &stack.back().rows, err)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.rows.size()) {
      stack.pop_back();
      continue;
    }
    const Files row = top.rows[top.next++];
    const int64_t level = top.level;
    if (!visit(row, level, err)) return false;
    if (!row.IsFolder() || !entered.insert(row.file_id).second) continue;
    Frame child;
    child.level = level + 1;
    if (!ReadChildren(db, scope, row.file_id, &child.rows, err)) return false;
    stack.push_back(std::move(child));
  }
  return true;
}

// ---- Paths ----

bool ReplacePathElement(std::string_view path, int64_t index, std::string_view name,
                        std::string* out) {
  if (index < 0) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (static_cast<size_t>(index) >= parts.size()) return false;
  parts[static_cast<size_t>(index)] = name;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  *out = std::move(joined);
  return true;
}

std::string ReplaceFirst(std::string_view path, std::string_view from, std::string_view to) {
  const size_t at = from.empty() ? std::string_view::npos : path.find(from);
  if (at == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, at));
  out += to;
  out += path.substr(at + from.size());
  return out;
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool NameTaken(SQLite::Database& db, int64_t uid, int64_t drive_id, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name) {
  return NameTaken(db, DriveScope(uid, drive_id), where, params, name);
}

bool NameTaken(SQLite::Database& db, const TreeScope& scope, std::string_view where,
               const std::vector<db::Param>& params, const std::string& name) {
  try {
    SQLite::Statement st(db, std::string("select 1 from ") + scope.table + " where " +
                                 scope.owner + " and name=? and " + std::string(where) +
                                 " limit 1");
    std::vector<db::Param> all = scope.params;
    all.emplace_back(name);
    all.insert(all.end(), params.begin(), params.end());
    db::BindAll(st, all);
    return st.executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// ---- The transaction of a tree edit ----

bool DiskRenameLog::Run(const JournalEntry& e, const std::function<bool(std::string*)>& step,
                        std::string* err) {
  // Written down first, so that a kill between the rename and the commit is
  // settled at the next start.
  std::string why;
  if (!JournalAppend(scope_, id_, e, &why)) {
    core::LogLine("写入编辑日志失败: " + why);
    *err = why;
    return false;
  }
  journaled_ = true;
  if (!step(err)) return false;
  renamed_.emplace_back(e.from, e.to);
  return true;
}

bool DiskRenameLog::RemoveOnCommit(const std::vector<JournalEntry>& removals, std::string* err) {
  if (removals.empty()) return true;
  std::string why;
  if (!JournalAppendAll(scope_, id_, removals, &why)) {
    core::LogLine("写入编辑日志失败: " + why);
    *err = why;
    return false;
  }
  journaled_ = true;
  for (const JournalEntry& e : removals) removals_.push_back(e.remove);
  return true;
}

bool DiskRenameLog::Keep() {
  bool all = true;
  for (const std::string& disk : removals_) all = RemoveContent(disk) && all;
  Clear();
  return all;
}

void DiskRenameLog::Undo() {
  for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
    std::string why;
    if (!storage::local::RenameNoReplace(it->second, it->first, &why)) {
      core::LogLine("还原磁盘改名失败: " + why);
    }
  }
  Clear();
}

void DiskRenameLog::Clear() {
  renamed_.clear();
  removals_.clear();
  if (journaled_) JournalClear(scope_, id_);
  journaled_ = false;
}

TreeEdit::TreeEdit(SQLite::Database& db, const storage::DriveContext& ctx, Start start)
    : db_(db),
      ctx_(ctx),
      lock_(db::EditScope::kDrive, ctx.drive.id),
      renames_(db::EditScope::kDrive, ctx.drive.id) {
  if (start == kBegin) txn_.emplace(db_);
}

bool TreeEdit::Begin() {
  if (!txn_) txn_.emplace(db_);
  return txn_->ok();
}

TreeEdit::~TreeEdit() { Abort(); }

bool TreeEdit::Logged(const storage::FileRow& row, std::string_view target_rel,
                      const std::function<bool(std::string*)>& step, std::string* err) {
  const std::string owner = row.uid.empty() ? ctx_.user_id() : row.uid;
  std::optional<std::string> from =
      storage::local::ItemDiskPath(ctx_.policy_path(), owner, row.path);
  std::optional<std::string> to =
      storage::local::ItemDiskPath(ctx_.policy_path(), owner, target_rel);
  if (!from || !to) return step(err);
  return renames_.Run({row.file_id, std::string(target_rel), *from, *to}, step, err);
}

bool TreeEdit::Rename(const storage::FileRow& row, std::string_view new_name, std::string* err) {
  const std::string target = ParentOf(row.path) + "/" + std::string(new_name);
  return Logged(
      row, target, [&](std::string* e) { return storage::LocalRename(ctx_, row, new_name, e); },
      err);
}

bool TreeEdit::Move(const storage::FileRow& row, std::string_view target_folder_path,
                    std::string_view final_name, std::string* err) {
  const std::string target = std::string(target_folder_path) + "/" + std::string(final_name);
  return Logged(
      row, target,
      [&](std::string* e) {
        return storage::LocalMove(ctx_, row, target_folder_path, final_name, e);
      },
      err);
}

bool TreeEdit::MoveToTrash(const storage::FileRow& row, std::string_view trash_name,
                           std::string* err) {
  const std::string target = "/trash/" + std::string(trash_name);
  return Logged(
      row, target,
      [&](std::string* e) { return storage::LocalMoveToTrash(ctx_, row, trash_name, e); }, err);
}

bool TreeEdit::Commit(std::string* err) {
  if (done_) return false;
  done_ = true;
  if (!Begin() || !txn_->Commit(err)) {
    renames_.Undo();
    lock_.Release();
    return false;
  }
  removed_all_ = renames_.Keep();
  for (std::function<void()>& step : on_commit_) step();
  on_commit_.clear();
  db::DriveChanged(ctx_.drive.id);
  lock_.Release();
  for (std::function<void()>& task : after_) storage::RunInBackground(std::move(task));
  after_.clear();
  return true;
}

void TreeEdit::Abort() {
  if (done_) return;
  done_ = true;
  std::string why;
  if (txn_ && txn_->ok() && !txn_->Rollback(&why)) core::LogLine("撤销失败: " + why);
  renames_.Undo();
  // Whatever ran under the lock before the rollback may have changed the
  // drive's content already.
  db::DriveChanged(ctx_.drive.id);
  lock_.Release();
  on_commit_.clear();
  after_.clear();
}

int64_t NowSeconds() { return core::UnixNow(); }

}  // namespace karuv::catalogue
