/*
 * Turns request values into bound SQL parameters and reads catalogue rows through a TreeScope,
 * whose table, columns and owner condition let the same queries serve a drive, one library or
 * every library. The uid and drive_id overloads only build a DriveScope and pass on to the scoped
 * ones. Long id lists run in batches, and the walk below a folder reads one folder at a time onto
 * its own stack. Failed row reads are logged in the engine's words and answered with a fixed text.
 * The path functions work on text alone and touch neither database nor disk.
 */
#include "catalogue/edits_common.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "core/json.h"
#include "core/log.h"

namespace karuv::catalogue {

namespace json = boost::json;

// ---- Request values ----

bool ReadDriveIdArg(const json::object& o, std::string_view key, DriveIdArg* out) {
  *out = DriveIdArg{};
  // An absent key and an explicit null both succeed: the null param equals no column value in SQL,
  // and the text stays empty.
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
      // The number is bound as a double, so SQLite compares by value: 7.0 equals an integer 7,
      // while 7.5 equals no integer.
      out->param = d;
      // 7.0 names drive 7; 7.5 names none.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
        // The limit of 9e15 lies below 2^53, so the cast is exact and 7.0 becomes "7", without a
        // fraction.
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

bool ExecInBatches(SQLite::Database& db, std::string_view head, const std::vector<db::Param>& head_params,
                   const std::vector<db::Param>& list, std::string_view tail, std::string* err) {
  // A list of 1200 values runs as 500, 500 and 200. Batches that ran before a failing one are not
  // rolled back here; a caller that needs all or nothing holds a transaction around the call.
  for (size_t i = 0; i < list.size(); i += kIdBatch) {
    const size_t n = std::min(kIdBatch, list.size() - i);
    // The order of binding is the head's values, then this batch's. Nothing is bound for the tail,
    // so it must have no "?" of its own.
    std::vector<db::Param> params = head_params;
    params.insert(params.end(), list.begin() + static_cast<std::ptrdiff_t>(i),
                  list.begin() + static_cast<std::ptrdiff_t>(i + n));
    const std::string sql = std::string(head) + "(" + db::Placeholders(n) + ")" + std::string(tail);
    if (!db::Exec(db, sql, params, err)) return false;
  }
  return true;
}

bool InEditOf(const TreeScope& scope) { return scope.id == 0 || db::EditLockHeld(scope.edit, scope.id); }

// Table, columns and owner condition keep their TreeScope defaults; the params must stay in the
// order of that condition, uid before drive_id.
TreeScope DriveScope(int64_t uid, int64_t drive_id) {
  TreeScope s;
  s.params = {uid, drive_id};
  s.id = drive_id;
  return s;
}

TreeScope LibraryScope(int64_t libid) {
  return TreeScope{"karuv_libfiles", kLibEditColumns, "libid=?", {libid}, db::EditScope::kLibrary, libid};
}

// The owner condition has no "?", hence the empty params. The id 0 is what makes InEditOf answer
// true without asking for a lock.
TreeScope AllLibrariesScope() {
  return TreeScope{"karuv_libfiles", kLibEditColumns, "libid>0", {}, db::EditScope::kLibrary, 0};
}

bool ReadRowsByFileIds(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::vector<std::string>& file_ids,
                       std::string_view extra, std::vector<Files>* out, std::string* err) {
  return ReadRowsByFileIds(db, DriveScope(uid, drive_id), file_ids, extra, out, err);
}

// Rows are gathered locally and moved to *out at the end, so a failure leaves *out as it was. An
// id that has no row is simply missing from the result, without an error.
bool ReadRowsByFileIds(SQLite::Database& db, const TreeScope& scope, const std::vector<std::string>& file_ids,
                       std::string_view extra, std::vector<Files>* out, std::string* err) {
  std::vector<Files> rows;
  // IN already ignores an id repeated within a batch, but one at positions 0 and 500 falls into
  // two batches and its row would come back twice.
  std::unordered_set<int64_t> seen;
  try {
    for (size_t i = 0; i < file_ids.size(); i += kIdBatch) {
      const size_t n = std::min(kIdBatch, file_ids.size() - i);
      std::string sql = std::string("select ") + scope.columns + " from " + scope.table + " where " + scope.owner +
                        " and file_id in (" + db::Placeholders(n) + ")";
      // `extra` is joined with neither parentheses nor bound values, so it may hold no "?" and no
      // bare `or`, which would reach past the owner condition.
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
    // Callers answer `err`: the engine's words go to the console.
    core::LogLine(std::string("读取数据失败: ") + e.what());
    *err = "读取数据失败";
    return false;
  }
  // Batches each come in table order; the whole list does too.
  std::stable_sort(rows.begin(), rows.end(), [](const Files& a, const Files& b) { return a.id < b.id; });
  *out = std::move(rows);
  return true;
}

// ---- The walk below a folder ----

namespace {

// Loads all children before returning, so no statement is left open while a visitor runs. Unlike
// ReadRowsByFileIds, it may leave *out cleared or partly filled on failure.
bool ReadChildren(SQLite::Database& db, const TreeScope& scope, const std::string& folder, std::vector<Files>* out,
                  std::string* err) {
  try {
    SQLite::Statement st(db, std::string("select ") + scope.columns + " from " + scope.table + " where " + scope.owner +
                                 " and p_file_id=? order by id");
    std::vector<db::Param> params = scope.params;
    params.emplace_back(folder);
    db::BindAll(st, params);
    out->clear();
    while (st.executeStep()) out->push_back(FilesFromRow(st));
    return true;
  } catch (const SQLite::Exception& e) {
    // Callers answer `err`: the engine's words go to the console.
    core::LogLine(std::string("读取数据失败: ") + e.what());
    *err = "读取数据失败";
    return false;
  }
}

}  // namespace

bool WalkBelow(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err) {
  return WalkBelow(db, DriveScope(uid, drive_id), folder_file_id, visit, err);
}

// Each frame holds one folder's children and the position of the next to visit, so depth costs
// heap memory and not call stack. A visitor's false and a failing read both end the whole walk
// with false.
bool WalkBelow(SQLite::Database& db, const TreeScope& scope, const std::string& folder_file_id,
               const BelowVisitor& visit, std::string* err) {
  struct Frame {
    std::vector<Files> rows;
    size_t next = 0;
    int64_t level = 1;
  };
  // Starting with the folder itself keeps a cycle that leads back to it from being walked again.
  std::unordered_set<std::string> entered{folder_file_id};
  std::vector<Frame> stack(1);
  if (!ReadChildren(db, scope, folder_file_id, &stack.back().rows, err)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.rows.size()) {
      stack.pop_back();
      continue;
    }
    // Row and level are copied out and `next` is advanced first; `top` must not be used after the
    // push_back below, which may move the frames.
    const Files row = top.rows[top.next++];
    const int64_t level = top.level;
    if (!visit(row, level, err)) return false;
    // The row has been visited by now, so a folder met again is still reported, only not entered.
    if (!row.IsFolder() || !entered.insert(row.file_id).second) continue;
    Frame child;
    child.level = level + 1;
    // Children are read after their folder's visit, so changes the visitor made to them are seen;
    // the folder's siblings were loaded earlier and are not read again.
    if (!ReadChildren(db, scope, row.file_id, &child.rows, err)) return false;
    stack.push_back(std::move(child));
  }
  return true;
}

// ---- Paths ----

bool ReplacePathElement(std::string_view path, int64_t index, std::string_view name, std::string* out) {
  // "/a/b" cuts into "", "a" and "b", so index 2 with the name "c" gives "/a/c". *out is written
  // only on success, after the joined text is complete.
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

// An empty `from` would match at position 0 and put `to` in front, so it changes nothing. The
// match need not end at a "/": replacing "/a" by "/x" in "/ab/a" gives "/xb/a".
std::string ReplaceFirst(std::string_view path, std::string_view from, std::string_view to) {
  const size_t at = from.empty() ? std::string_view::npos : path.find(from);
  if (at == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, at));
  out += to;
  out += path.substr(at + from.size());
  return out;
}

// "/a/b" gives "/a"; "/a" and a bare "a" both give "".
std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// A path without "/" is returned whole, and one that ends in "/" gives "".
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
    SQLite::Statement st(db, std::string("select 1 from ") + scope.table + " where " + scope.owner +
                                 " and name=? and " + std::string(where) + " limit 1");
    // The values follow the order of the "?" in the statement: the scope's, the name, then those
    // of `where`.
    std::vector<db::Param> all = scope.params;
    all.emplace_back(name);
    all.insert(all.end(), params.begin(), params.end());
    db::BindAll(st, all);
    return st.executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace karuv::catalogue
