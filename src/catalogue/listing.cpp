#include "catalogue/listing.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "core/json.h"
#include "core/text.h"
#include "db/database.h"
#include "db/kept.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/links.h"
#include "storage/records.h"

namespace karuv::catalogue {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr const char* kListed = "获取成功";
constexpr const char* kErrBody = "数据获取失败";
constexpr const char* kErrInfoBody = "数据提交错误";
constexpr const char* kErrListType = "参数错误";
constexpr const char* kErrSelect = "获取失败";

using http::Refuse;

// Conditions of each list, after uid and drive_id. Fixed values stay literals
// so that the planner can match them against the partial favourite index.
std::string Conditions(FileList list, const FileReq& r, std::vector<db::Param>* params) {
  std::string where;
  switch (list) {
    case FileList::kFolder:
      where = " AND status=1";
      if (r.type == "folder") where += " AND type='folder'";
      if (r.category.empty()) {
        where += " AND p_file_id=?";
        params->push_back(r.p_file_id);
      } else {
        where += " AND category=?";
        params->push_back(r.category);
      }
      break;
    case FileList::kSearch:
      where = " AND status=1 AND type='file'";
      if (!r.category.empty()) {
        where += " AND category=?";
        params->push_back(r.category);
      }
      break;
    case FileList::kFavorite:
      where = r.type == "trash" ? " AND status=0 AND p_file_id='trash' AND deep=0" : " AND status=1 AND favorite=1";
      // These lists are short: "+" keeps the planner on them rather than on
      // a category that may hold most of the drive.
      if (!r.category.empty()) {
        where += " AND +category=?";
        params->push_back(r.category);
      }
      return where;  // keywords are not read here
  }
  if (!r.keywords.empty()) {
    where += " AND name LIKE ?";
    params->push_back("%" + r.keywords + "%");
  }
  return where;
}

// Longer keywords (no name is that long) would be one lookup per character
// in the index: they read the rows.
constexpr size_t kLongestIndexedKeywords = 1024;

// Runs of three characters the index is asked for at most: any of them
// narrow the candidates, and each is one more list to read.
constexpr size_t kMostTrigrams = 32;

// The runs of three characters of the keywords' stretches between wildcards,
// as quoted terms of catalogue_names (db/kept.h), at most kMostTrigrams.
// Every name that LIKE finds holds them all: the index folds case as LIKE
// does for ASCII and further, so it answers more names, never fewer, and
// LIKE then reads each row. Keywords are valid UTF-8 without NUL.
std::vector<std::string> Trigrams(std::string_view keywords) {
  std::vector<std::string> out;
  std::vector<size_t> starts;  // of the characters of the current stretch
  for (size_t i = 0; i < keywords.size() && out.size() < kMostTrigrams; ++i) {
    if (keywords[i] == '%' || keywords[i] == '_') {
      starts.clear();
      continue;
    }
    if ((static_cast<unsigned char>(keywords[i]) & 0xC0) == 0x80) continue;  // within a character
    starts.push_back(i);
    if (starts.size() < 3) continue;
    size_t stop = i + 1;
    while (stop < keywords.size() && (static_cast<unsigned char>(keywords[stop]) & 0xC0) == 0x80) ++stop;
    const size_t from = starts[starts.size() - 3];
    std::string term = "\"";
    for (const char c : keywords.substr(from, stop - from)) {
      term += c;
      if (c == '"') term += '"';
    }
    term += '"';
    if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
  }
  return out;
}

// Whether a name search finds its rows from catalogue_names: a pattern
// without three characters in a row between its wildcards is read from the
// rows. Keywords with a NUL (where LIKE's pattern ends) are too.
bool SearchesNameIndex(FileList list, const FileReq& r) {
  if (list == FileList::kFavorite || r.keywords.empty() || r.keywords.size() > kLongestIndexedKeywords ||
      r.keywords.find('\0') != std::string::npos || core::ValidUtf8(r.keywords) != r.keywords) {
    return false;
  }
  return !Trigrams(r.keywords).empty();
}

// An id of an integer column as an integer when it is one in its plain
// form, which the column's affinity makes of the text anyway: compared so
// with every row a name search reads, the text would be converted each time.
db::Param Key(std::string_view text) {
  const std::optional<int64_t> n = core::ParseInt(text);
  if (n && std::to_string(*n) == text) return *n;
  return text;
}

// " FROM ... WHERE ..." of a list, with its parameters. A name search reads
// the index's candidates first and each of their rows by id, once: LIKE is
// one of the row's conditions.
std::string ListRows(FileList list, const FileReq& r, std::string_view user_id, std::vector<db::Param>* params) {
  std::string from = " FROM karuv_files";
  if (SearchesNameIndex(list, r)) {
    from =
        " FROM (SELECT rowid AS hit FROM catalogue_names WHERE catalogue_names MATCH ?) CROSS JOIN karuv_files ON "
        "id=hit";
    std::string match;
    for (const std::string& t : Trigrams(r.keywords)) match += (match.empty() ? "" : " AND ") + t;
    params->push_back(std::move(match));
  }
  params->push_back(Key(user_id));
  params->push_back(Key(r.driveid));
  return from + " WHERE uid=? AND drive_id=?" + Conditions(list, r, params);
}

// "SELECT `columns`" of one page of a list, with its parameters; false when
// the order is refused.
bool PageQuery(FileList list, const FileReq& r, std::string_view user_id, std::string_view columns, std::string* sql,
               std::vector<db::Param>* params) {
  std::vector<db::Param> p;
  const std::string rows = ListRows(list, r, user_id, &p);
  std::string order;
  if (!ListOrder(r, &order)) return false;
  const ListWindow window = WindowOf(r);
  p.push_back(window.limit);
  p.push_back(window.offset);
  *sql = "SELECT " + std::string(columns) + rows + order + " LIMIT ? OFFSET ?";
  *params = std::move(p);
  return true;
}

// The column a list is ordered by after `type DESC` and its direction: the
// request's when its direction is exactly "ascend" or "descend", else
// updatetime descending.
struct OrderKey {
  std::string_view column;
  bool ascend = false;
};
OrderKey OrderKeyOf(const FileReq& r) {
  const bool ascend = r.order_direction == "ascend";
  if (!ascend && r.order_direction != "descend") return {"updatetime", false};
  return {r.order_by, ascend};
}

// The deepest page end a name search sorts itself; deeper ones keep that
// many rows in the engine's sort instead.
constexpr int64_t kMostSortedHere = 10000;

// A value as the engine orders it in a column of the BINARY collation:
// NULL, then numbers by value, then texts, then blobs, by their bytes and
// then their length.
struct Ordered {
  int rank = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool real = false;
  int64_t i = 0;
  double d = 0;
  std::string bytes;
};

Ordered OrderedOf(const SQLite::Column& c) {
  Ordered v;
  const int type = c.getType();
  if (type == SQLite::INTEGER) {
    v.rank = 1;
    v.i = c.getInt64();
  } else if (type == SQLite::FLOAT) {
    v.rank = 1;
    v.real = true;
    v.d = c.getDouble();
  } else if (type != SQLite::Null) {
    v.rank = type == SQLite::TEXT ? 2 : 3;
    v.bytes.assign(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
  }
  return v;
}

// An integer against a real, exactly (a long double holds every int64).
int CompareNumbers(int64_t i, double d) {
  const auto x = static_cast<long double>(i);
  return x < d ? -1 : x > d ? 1 : 0;
}

int Compare(const Ordered& a, const Ordered& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank == 0) return 0;
  if (a.rank == 1) {
    if (!a.real && !b.real) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    if (a.real && b.real) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    return a.real ? -CompareNumbers(b.i, a.d) : CompareNumbers(a.i, b.d);
  }
  const int c = a.bytes.compare(b.bytes);  // as unsigned bytes, then the shorter first
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

struct Match {
  int64_t id = 0;
  Ordered type;
  Ordered key;
};

// Only pictures have covers, on every kind of drive.
template <typename Rec>
bool HasCover(const Rec& row) {
  return row.category == "images";
}

// Fills `cover` of the rows when the policy asks for covers. The clients are
// made before any row is looked at, so their failures end an imageless page too.
bool AddCovers(const http::Request& req, const storage::DriveContext& ctx, storage::ListKind list,
               std::vector<Files>* rows, std::string* err) {
  if (ctx.drive.thumb != 1) return true;
  storage::Backend be;
  std::string open_err;
  if (!storage::Backend::Open(ctx, storage::Use::kList, &be, &open_err)) {
    if (!storage::CoversNeedClient(ctx)) return true;
    *err = open_err;
    return false;
  }
  // The other rows are not copied.
  std::vector<storage::FileRow> file_rows;
  std::vector<size_t> at;
  for (size_t i = 0; i < rows->size(); ++i) {
    if (!HasCover((*rows)[i])) continue;
    file_rows.push_back(ToFileRow((*rows)[i]));
    at.push_back(i);
  }
  if (file_rows.empty()) return true;
  std::vector<std::string> covers =
      storage::CoverLinks(be, file_rows, storage::LinkEnv::From(req), list, req.stop.get_token());
  for (size_t k = 0; k < at.size() && k < covers.size(); ++k) {
    (*rows)[at[k]].cover = std::move(covers[k]);
  }
  return true;
}

// The drive context of a catalogue handler: the user's drive with its policy.
bool HasPolicy(storage::DriveContext* ctx, std::string* err) {
  if (ctx->ploy.id == 0) {  // a drive whose policy is gone has no context
    *err = storage::kErrDriveContext;
    return false;
  }
  return true;
}

bool ReadContext(SQLite::Database& db, const std::string& drive_id, const std::string& user_id,
                 storage::DriveContext* ctx, std::string* err) {
  return storage::ReadDriveContext(db, drive_id, user_id, ctx, err) && HasPolicy(ctx, err);
}

bool ReadContext(const std::string& drive_id, const std::string& user_id, storage::DriveContext* ctx,
                 std::string* err) {
  return storage::ReadDriveContext(drive_id, user_id, ctx, err) && HasPolicy(ctx, err);
}

bool SelectRows(const std::string& sql, const std::vector<db::Param>& params, std::vector<Files>* rows) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), sql);  // texts of fixed pieces and whitelisted orders only
    db::BindAll(*st, params);
    FilesReader reader(*st);
    while (st->executeStep()) rows->push_back(reader.Read());
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// The rows of a page written as JSON as they are read; the rows that may get
// a cover, and every row of the bin (its origin), are also kept as records.
// Throws SQLite::Exception as a statement does.
void SelectPage(SQLite::Database& db, const std::string& sql, const std::vector<db::Param>& params, bool bin,
                JsonPage* page) {
  db::Stmt st(db, sql);  // texts of fixed pieces and whitelisted orders only
  db::BindAll(*st, params);
  FilesReader reader(*st);
  while (st->executeStep()) {
    const FilesView row = reader.View();
    if (bin || HasCover(row)) {
      page->Keep(row);
    } else {
      page->Add(row);
    }
  }
}

// The reads of one list reply in one read transaction: one snapshot, and one
// lock of the database for them all instead of one per statement. A
// connection still inside it when given back is closed by the pool.
class ReadTogether {
 public:
  explicit ReadTogether(SQLite::Database& db) : db_(db) { Run("BEGIN"); }
  ~ReadTogether() {
    try {
      Run("COMMIT");
    } catch (const SQLite::Exception&) {
      // the pool closes the connection
    }
  }
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;

 private:
  void Run(const char* sql) {
    db::Stmt st(db_, sql);
    st->exec();
  }
  SQLite::Database& db_;
};

// Whether the list reads one page from an index in its order: a folder,
// category or favourites list (no keywords), newest first (the indexes end
// in type, updatetime; a mixed direction would sort the whole folder),
// within the first pages.
bool ReadsOnePage(FileList list, const FileReq& r) {
  if (list == FileList::kSearch || !r.keywords.empty()) return false;
  const bool default_order = r.order_direction != "ascend" && r.order_direction != "descend";
  if (!default_order && !(r.order_direction == "descend" && r.order_by == "updatetime")) return false;
  const ListWindow w = WindowOf(r);
  return w.limit <= 200 && w.offset <= 10000;
}

http::Reply RunList(http::Request& req, FileList list) {
  FileReq r;
  if (!BindFileReq(req, &r)) return Refuse(kErrBody);
  if (list == FileList::kFavorite && r.type != "favorite" && r.type != "trash") {
    return Refuse(kErrListType);
  }
  const bool bin = list == FileList::kFavorite && r.type == "trash";
  JsonPage page;
  int64_t total = 0;
  storage::DriveContext ctx;
  std::string err;
  try {
    db::Conn conn = db::Acquire();
    ReadTogether together(conn.get());
    if (req.on_io_thread) {
      // A page read in index order from a local drive; everything else (a
      // search reads the whole drive, cloud covers may call out) on a worker.
      if (!ReadsOnePage(list, r) || !ReadContext(conn.get(), r.driveid, req.user_id, &ctx, &err) ||
          !storage::ServedByServer(ctx)) {
        return http::Hop();
      }
    }
    std::string sql;
    std::vector<db::Param> params;
    const bool by_name = SearchesNameIndex(list, r);  // counted as its page is found
    if (by_name ? !NameSearchQuery(conn.get(), list, r, req.user_id, &sql, &params, &total)
                : !ListQuery(list, r, req.user_id, &sql, &params)) {
      return Refuse(kErrSelect);
    }
    SelectPage(conn.get(), sql, params, bin, &page);
    // The lists read on the I/O thread have no keywords: their count is kept.
    if (!by_name && !CountList(conn.get(), list, r, req.user_id, 0, &total)) return Refuse(kErrSelect);
    std::vector<Files>& kept = page.kept();
    if (bin && !kept.empty()) {
      const std::optional<int64_t> uid = core::ParseInt(req.user_id);
      const std::optional<int64_t> did = core::ParseInt(kept.front().drive_id);
      if (!uid || !did || !FillOrigins(conn.get(), DriveScope(*uid, *did), &kept)) return Refuse(kErrSelect);
    }
    if (!req.on_io_thread && !ReadContext(conn.get(), r.driveid, req.user_id, &ctx, &err)) return Refuse(err);
  } catch (const SQLite::Exception&) {
    return Refuse(kErrSelect);
  }
  if (!AddCovers(req, ctx, storage::ListKind::kList, &page.kept(), &err)) return Refuse(err);
  http::Reply reply =
      http::MsgDataWritten(1, kListed, page.Bytes(), [&page](std::string& body) { page.WriteTo(body); });
  http::AppendField(reply, "total", total);
  return reply;
}

}  // namespace

bool FillOrigins(SQLite::Database& db, const TreeScope& scope, std::vector<Files>* rows) {
  std::vector<std::string> folders;
  for (const Files& row : *rows) {
    if (!row.origin_id.empty() && row.origin_id != "root") folders.push_back(row.origin_id);
  }
  std::vector<Files> live;
  std::string err;
  if (!folders.empty() && !ReadRowsByFileIds(db, scope, folders, "status=1 and type='folder'", &live, &err)) {
    return false;
  }
  for (Files& row : *rows) {
    if (row.origin_id.empty()) continue;  // trashed before origins were kept
    if (row.origin_id == "root") {
      row.origin_path = "/";
      continue;
    }
    // A library item goes back into its own library.
    const auto found = std::find_if(live.begin(), live.end(),
                                    [&](const Files& f) { return f.file_id == row.origin_id && f.libid == row.libid; });
    if (found != live.end()) {
      row.origin_path = found->path;
    } else {
      row.origin_id.clear();
      row.origin_gone = 1;
    }
  }
  return true;
}

bool DecodeFileReq(std::string_view body, FileReq* out) {
  boost::json::value parsed;
  std::string err;
  if (!core::JsonDecode(body, &parsed, &err)) return false;
  if (parsed.is_null()) {
    *out = FileReq();
    return true;
  }
  if (!parsed.is_object()) return false;
  core::JsonBinder b(&parsed.get_object());
  FileReq r;
  b.Text("driveid", &r.driveid)
      .Int("page", &r.page)
      .Int("limit", &r.limit)
      .Text("order_by", &r.order_by)
      .Text("order_direction", &r.order_direction)
      .Text("p_file_id", &r.p_file_id)
      .Text("type", &r.type)
      .Text("category", &r.category)
      .Text("keywords", &r.keywords)
      .Text("shareid", &r.shareid)
      .Text("month", &r.month)
      .Text("libid", &r.libid)
      .Text("zhuangtai", &r.zhuangtai);
  if (!b.ok()) return false;
  *out = std::move(r);
  return true;
}

bool BindFileReq(const http::Request& req, FileReq* out) {
  std::string body;
  return req.ReadBody(&body) && DecodeFileReq(body, out);
}

ListWindow WindowOf(const FileReq& r) {
  ListWindow w;
  w.limit = r.limit < 1 ? kDefaultLimit : r.limit;
  if (r.page > 1 && __builtin_mul_overflow(r.page - 1, w.limit, &w.offset)) w.offset = INT64_MAX;
  return w;
}

bool ListOrder(const FileReq& r, std::string* out, bool (*is_column)(std::string_view)) {
  const OrderKey key = OrderKeyOf(r);
  if ((r.order_direction == "ascend" || r.order_direction == "descend") && !is_column(key.column)) return false;
  *out = " ORDER BY type DESC, " + std::string(key.column) + (key.ascend ? " ASC" : " DESC");
  return true;
}

bool ListQuery(FileList list, const FileReq& r, std::string_view user_id, std::string* sql,
               std::vector<db::Param>* params) {
  // The bin also tells where each item came from.
  const bool bin = list == FileList::kFavorite && r.type == "trash";
  return PageQuery(list, r, user_id, std::string(kListColumns) + (bin ? ",origin_p_file_id" : ""), sql, params);
}

bool NameSearchQuery(SQLite::Database& db, FileList list, const FileReq& r, std::string_view user_id, std::string* sql,
                     std::vector<db::Param>* params, int64_t* total) {
  std::string order;
  if (!ListOrder(r, &order)) return false;
  const ListWindow window = WindowOf(r);
  std::vector<int64_t> ids;
  if (window.offset <= kMostSortedHere - window.limit) {
    // Every match streams by once, counted, and the best of them are kept
    // in the list's order; ties in id order, as the engine's sort of the
    // index's matches (in id order) gives them.
    const OrderKey key = OrderKeyOf(r);
    std::vector<db::Param> p;
    const std::string rows = ListRows(list, r, user_id, &p);
    db::Stmt st(db, "SELECT id,type," + std::string(key.column) + rows);  // a whitelisted column
    db::BindAll(*st, p);
    const auto before = [&key](const Match& a, const Match& b) {
      if (const int c = Compare(a.type, b.type)) return c > 0;
      if (const int c = Compare(a.key, b.key)) return key.ascend ? c < 0 : c > 0;
      return a.id < b.id;
    };
    const size_t keep = static_cast<size_t>(window.offset + window.limit);
    std::vector<Match> best;  // a heap, the last of them on top
    *total = 0;
    while (st->executeStep()) {
      ++*total;
      best.push_back({st->getColumn(0).getInt64(), OrderedOf(st->getColumn(1)), OrderedOf(st->getColumn(2))});
      std::push_heap(best.begin(), best.end(), before);
      if (best.size() > keep) {
        std::pop_heap(best.begin(), best.end(), before);
        best.pop_back();
      }
    }
    std::sort_heap(best.begin(), best.end(), before);
    for (size_t i = static_cast<size_t>(window.offset); i < best.size(); ++i) ids.push_back(best[i].id);
  } else {
    // Deep pages: the engine sorts, keeping as many rows.
    std::string ids_sql;
    std::vector<db::Param> ids_params;
    if (!PageQuery(list, r, user_id, "id", &ids_sql, &ids_params)) return false;
    db::Stmt st(db, ids_sql);  // texts of fixed pieces and whitelisted orders only
    db::BindAll(*st, ids_params);
    while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
    if (!CountList(db, list, r, user_id, 0, total)) return false;
  }
  std::string listed = "[";
  for (const int64_t id : ids) listed += (listed.size() > 1 ? "," : "") + std::to_string(id);
  listed += ']';
  *sql = std::string("SELECT ") + kListColumns +
         " FROM (SELECT key AS at,value AS pick FROM json_each(?)) CROSS JOIN karuv_files ON id=pick ORDER BY at";
  *params = {std::move(listed)};
  return true;
}

// The count of a list without keywords, from the counts the database keeps
// (db/kept.h): a few rows whatever the size of the drive.
int64_t KeptCount(SQLite::Database& db, FileList list, const FileReq& r, std::string_view user_id) {
  std::optional<std::string> category;
  if (!r.category.empty()) category = r.category;
  switch (list) {
    case FileList::kFolder: {
      const char* type = r.type == "folder" ? "folder" : nullptr;
      if (r.category.empty()) return db::CountedRows(db, user_id, r.driveid, "p", r.p_file_id, type);
      return db::CountedRows(db, user_id, r.driveid, "c", category, type);
    }
    case FileList::kSearch:
      return db::CountedRows(db, user_id, r.driveid, "c", category, "file");
    case FileList::kFavorite:
      return db::CountedRows(db, user_id, r.driveid, r.type == "trash" ? "t" : "f", category);
  }
  return 0;
}

bool CountList(SQLite::Database& db, FileList list, const FileReq& r, std::string_view user_id, int64_t cap,
               int64_t* total) {
  try {
    if (list == FileList::kFavorite || r.keywords.empty()) {
      *total = KeptCount(db, list, r, user_id);
      return true;
    }
    std::vector<db::Param> p;
    std::string rows = ListRows(list, r, user_id, &p);
    if (cap > 0) {
      rows = " FROM (SELECT 1" + rows + " LIMIT ?)";
      p.push_back(cap);
    }
    *total = db::CountRows(db, rows, p);
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

http::Reply GetFilesList(http::Request& req) { return RunList(req, FileList::kFolder); }
http::Reply GetSearchList(http::Request& req) { return RunList(req, FileList::kSearch); }
http::Reply GetFavotiteList(http::Request& req) { return RunList(req, FileList::kFavorite); }

http::Reply GetFilesInfo(http::Request& req) {
  // A map of texts; a body of null is an empty one.
  std::string drive_id, file_id;
  if (!http::BindBody(req, http::BodyForm::kTextsOrNull, {{"driveid", &drive_id}, {"file_id", &file_id}})) {
    return http::Msg(-1, kErrInfoBody, 400);
  }
  drive_id = core::ValidUtf8(drive_id);
  file_id = core::ValidUtf8(file_id);
  std::vector<Files> rows;
  if (!SelectRows(std::string("SELECT ") + kListColumns +
                      " FROM karuv_files WHERE uid=? AND drive_id=? AND file_id=? AND status=1"
                      " ORDER BY id LIMIT 1",
                  {req.user_id, drive_id, file_id}, &rows) ||
      rows.empty()) {
    return Refuse(kErrSelect);
  }
  storage::DriveContext ctx;
  std::string err;
  if (!ReadContext(drive_id, req.user_id, &ctx, &err)) return Refuse(err);
  if (!AddCovers(req, ctx, storage::ListKind::kFileInfo, &rows, &err)) return Refuse(err);
  return http::MsgData(1, kListed, ToJson(rows.front()));
}

http::Reply GetDriveList(http::Request& req) {
  boost::json::array drives;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt q(conn.get(),
               "SELECT d.id,d.uid,d.name,d.type,d.capacity,d.addtime,p.path FROM karuv_drive d "
               "LEFT JOIN karuv_ploy p ON p.id=d.ployid WHERE d.uid=? ORDER BY d.id");
    SQLite::Statement& st = *q;
    st.bind(1, req.user_id);
    while (st.executeStep()) {
      storage::Drive d;
      d.id = st.getColumn(0).getInt64();
      d.uid = st.getColumn(1).getInt64();
      d.name = st.getColumn(2).getString();
      d.type = st.getColumn(3).getString();
      d.capacity = st.getColumn(4).getInt64();
      d.addtime = st.getColumn(5).getInt64();
      d.path = st.getColumn(6).getString();
      drives.push_back(storage::ToJson(d));
    }
  } catch (const SQLite::Exception&) {
    return Refuse(kErrSelect);
  }
  return http::MsgData(1, kListed, std::move(drives));
}

}  // namespace karuv::catalogue
