/*
 * Moves catalogue records between SQLite rows, Files values and JSON, and makes names that do not
 * clash. Two lists drive the conversions: EachField pairs columns with fields for reading and
 * copying, and EachStoredKey with EachComputedKey fixes the JSON keys for both the object and the
 * text writer. FilesReader maps a statement's columns to fields once and then gives a view of each
 * row, which ToFiles copies when the record must outlive the row. JsonPage writes the stored keys
 * as a row is added and the computed ones only in WriteTo, so these can be filled in between.
 */
#include "catalogue/files.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "db/database.h"

namespace karuv::catalogue {

namespace {

// Every field of the stored part of a record (FilesColumns), with the column
// that fills it ("" for none), of one record or of several side by side.
// Reading, copying and the names of the columns walk this one list.
template <typename F, typename... Rec>
void EachField(F&& f, Rec&... r) {
  // A field's position here is also its index in FilesReader's columns_, integral_ and digits_,
  // and what FieldOf returns. Entries without a column must still be passed on, or the later
  // positions would shift. With two records, `f` gets the same field of both.
  f("id", r.id...);
  f("uid", r.uid...);
  f("", r.uname...);
  f("libid", r.libid...);
  f("drive_id", r.drive_id...);
  f("file_id", r.file_id...);
  f("p_file_id", r.p_file_id...);
  f("name", r.name...);
  f("file_extension", r.file_extension...);
  f("addtime", r.addtime...);
  f("updatetime", r.updatetime...);
  f("status", r.status...);
  f("category", r.category...);
  f("content_hash", r.content_hash...);
  f("content_hash_name", r.content_hash_name...);
  f("content_type", r.content_type...);
  f("download_url", r.download_url...);
  f("size", r.size...);
  f("thumbnail", r.thumbnail...);
  f("type", r.type...);
  f("url", r.url...);
  f("labels", r.labels...);
  f("path", r.path...);
  f("deep", r.deep...);
  f("special", r.special...);
  f("public", r.publik...);
  f("share", r.share...);
  f("favorite", r.favorite...);
  f("object", r.object...);
  f("", r.objectid...);
  // This field is read from a column like the others, but its JSON key is written among the
  // computed ones.
  f("origin_p_file_id", r.origin_id...);
}

// The JSON form's keys in their order, with the rule of each: `Text` and
// `Int` are left out when empty or 0, `Always` and `AlwaysText` never. Both
// writers below walk this one list: first the keys of the stored fields...
template <typename Rec, typename Out>
void EachStoredKey(const Rec& f, JsonForm form, Out& out) {
  out.Int("id", f.id);
  out.Text("uid", f.uid);
  out.Text("uname", f.uname);
  out.Text("libid", f.libid);
  out.Text("drive_id", f.drive_id);
  out.Text("file_id", f.file_id);
  out.Text("p_file_id", f.p_file_id);
  out.Text("name", f.name);
  out.Text("file_extension", f.file_extension);
  out.Text("addtime", f.addtime);
  out.Text("updatetime", f.updatetime);
  out.Text("status", f.status);
  out.Text("category", f.category);
  out.Text("content_hash", f.content_hash);
  out.Text("content_hash_name", f.content_hash_name);
  out.Text("content_type", f.content_type);
  out.Text("download_url", f.download_url);
  out.Int("size", f.size);
  out.Text("thumbnail", f.thumbnail);
  out.Text("type", f.type);
  out.Text("url", f.url);
  out.Text("labels", f.labels);
  out.Text("path", f.path);
  out.Int("deep", f.deep);
  out.Always("special", f.special);
  out.Always("public", f.publik);
  out.Always("share", f.share);
  out.Always("favorite", f.favorite);
  out.Text("object", f.object);
  out.Text("objectid", f.objectid);
  if (form == JsonForm::kLibrary) out.AlwaysText("PreHash", std::string_view());
}

// ...then those computed per reply.
template <typename Out>
void EachComputedKey(const Files& f, Out& out) {
  // Written even when empty, so the computed part is never without a key.
  out.AlwaysText("cover", f.cover);
  out.Text("origin_id", f.origin_id);
  out.Text("origin_path", f.origin_path);
  out.Int("origin_gone", f.origin_gone);
}

// Fills a JSON object in memory; TextOut has the same four methods, so either can be handed to the
// key lists above.
struct ObjectOut {
  boost::json::object& o;
  void Text(std::string_view key, std::string_view v) {
    if (!v.empty()) o[key] = v;
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) o[key] = v;
  }
  void Always(std::string_view key, int64_t v) { o[key] = v; }
  void AlwaysText(std::string_view key, std::string_view v) { o[key] = v; }
};

// Keys are plain ASCII: they are written as they stand.
struct TextOut {
  std::string& out;
  bool first = true;
  void Key(std::string_view key) {
    // The first key opens the object and the later ones bring their comma. The closing brace is
    // left to the caller, and the opening one is sure to come because keys such as "special" are
    // written even when 0.
    out.append(first ? "{\"" : ",\"", 2).append(key).append("\":", 2);
    first = false;
  }
  void Text(std::string_view key, std::string_view v) {
    if (!v.empty()) AlwaysText(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) Always(key, v);
  }
  void Always(std::string_view key, int64_t v) {
    Key(key);
    core::JsonAppendInt(out, v);
  }
  void AlwaysText(std::string_view key, std::string_view v) {
    Key(key);
    core::JsonAppendText(out, v);
  }
};

}  // namespace

// Texts are copied out of the view, whose own point into the statement's row or the reader's digit
// buffers; integers are assigned as they are.
Files ToFiles(const FilesView& v) {
  Files f;
  EachField(
      [](std::string_view, auto& to, const auto& from) {
        if constexpr (std::is_same_v<std::decay_t<decltype(to)>, std::string>) {
          to.assign(from.data(), from.size());
        } else {
          to = from;
        }
      },
      f, v);
  return f;
}

boost::json::object ToJson(const Files& f, JsonForm form) {
  boost::json::object o;
  o.reserve(32);
  ObjectOut out{o};
  EachStoredKey(f, form, out);
  EachComputedKey(f, out);
  return o;
}

boost::json::array ToJson(const std::vector<Files>& rows) {
  boost::json::array a;
  a.reserve(rows.size());
  for (const Files& f : rows) a.emplace_back(ToJson(f));
  return a;
}

// Appends after whatever `out` already holds, so ToJsonText can build a list in one string.
void AppendJson(std::string& out, const Files& f, JsonForm form) {
  TextOut text{out};
  EachStoredKey(f, form, text);
  EachComputedKey(f, text);
  out.push_back('}');
}

std::string ToJsonText(const std::vector<Files>& rows, JsonForm form) {
  std::string out;
  // 512 bytes a row is only an estimate to save reallocations, with 2 for the brackets; longer
  // rows make the string grow.
  out.reserve(rows.size() * 512 + 2);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJson(out, rows[i], form);
  }
  out.push_back(']');
  return out;
}

// The stored keys are written while the view is still valid, and the object is left open without
// its brace. The row remembers where its text ends in heads_; npos means that no record is kept
// for it.
void JsonPage::Add(const FilesView& row) {
  if (heads_.empty()) heads_.reserve(16384);  // a page of 50 plain rows
  TextOut text{heads_};
  EachStoredKey(row, form_, text);
  rows_.push_back({heads_.size(), std::string::npos});
}

// For a row whose computed keys are still to be set: the caller fills them in the returned record
// before WriteTo. Changing a stored field there has no effect on the output, since Add has already
// written it.
Files& JsonPage::Keep(const FilesView& row) {
  Add(row);
  rows_.back().kept = kept_.size();
  return kept_.emplace_back(ToFiles(row));
}

// An estimate, as escaping can lengthen the texts. The 16 for each row covers the shortest ending,
// `,"cover":""}` and a separating comma, 13 bytes; the 64 stands for the key names of a kept
// record.
size_t JsonPage::Bytes() const {
  size_t n = heads_.size() + rows_.size() * 16 + 2;
  for (const Files& f : kept_) n += f.cover.size() + f.origin_id.size() + f.origin_path.size() + 64;
  return n;
}

void JsonPage::WriteTo(std::string& out) const {
  static const Files kNothing;  // the computed keys of a row that needs none
  out.push_back('[');
  size_t start = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each head starts where the one before it ended: with ends 300 and 650, the second row is
    // bytes 300 to 649.
    out.append(heads_, start, rows_[i].end - start);
    start = rows_[i].end;
    // `first` is false because the head has already opened the object, so the computed keys start
    // with a comma.
    TextOut text{out, false};
    // A row added without Keep gets no origin_id, even if its view held one.
    EachComputedKey(rows_[i].kept == std::string::npos ? kNothing : kept_[rows_[i].kept], text);
    out.push_back('}');
  }
  out.push_back(']');
}

namespace {

// The position in EachField of the field that column `name` fills; -1 for none.
int FieldOf(std::string_view name) {
  // Walks an empty record only to count positions. Fields without a column are skipped by name but
  // still counted.
  int at = 0;
  int found = -1;
  Files probe;
  EachField(
      [&](std::string_view column, const auto&) {
        if (found < 0 && !column.empty() && column == name) found = at;
        ++at;
      },
      probe);
  return found;
}

// The columns the table keeps as integers that records hold as texts.
bool Integral(std::string_view column) {
  return column == "drive_id" || column == "addtime" || column == "updatetime" || column == "status";
}

// A NULL column reads as 0.
void ReadColumn(const SQLite::Column& c, bool, std::array<char, 24>&, int64_t* to) { *to = c.getInt64(); }

// Integers come as their decimal text, NULL as "".
void ReadColumn(const SQLite::Column& c, bool integral, std::array<char, 24>& digits, std::string_view* to) {
  // The type of the value is checked, not just the column's: a text or NULL stored in such a
  // column takes the general way below. The longest int64 has 20 characters, so 24 are enough.
  if (integral && c.getType() == SQLITE_INTEGER) {
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), c.getInt64()).ptr;
    *to = std::string_view(digits.data(), static_cast<size_t>(end - digits.data()));
    return;
  }
  // The length comes from SQLite and not from a terminator, so a text with a zero byte inside
  // stays whole.
  const char* p = c.getText(nullptr);
  *to = p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(c.getBytes()));
}

}  // namespace

// Works out once which result column fills each field; -1 marks a field the statement does not
// select. Result columns that match no field are ignored.
FilesReader::FilesReader(SQLite::Statement& st) : st_(st) {
  Files probe;
  size_t fields = 0;
  EachField([&](std::string_view, const auto&) { ++fields; }, probe);
  columns_.assign(fields, -1);
  integral_.assign(fields, false);
  // One buffer per field, since several integer texts of the same view are in use at once.
  digits_.resize(fields);
  size_t at = 0;
  EachField([&](std::string_view column, const auto&) { integral_[at++] = Integral(column); }, probe);
  const int n = st.getColumnCount();
  for (int i = 0; i < n; ++i) {
    const int field = FieldOf(st.getColumnName(i));
    if (field >= 0) columns_[static_cast<size_t>(field)] = i;  // a later column of the same name wins
  }
}

FilesView FilesReader::View() {
  // The cells are made at the first call, when the statement must already stand on a row, and
  // serve the later rows too. A view's texts last only until the next step or the next View, which
  // overwrites the digits.
  if (cells_.empty()) {
    cells_.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] >= 0) cells_[i].emplace(st_.getColumn(columns_[i]));
    }
  }
  FilesView v;
  size_t at = 0;
  EachField(
      [&](std::string_view, auto& to) {
        const std::optional<SQLite::Column>& c = cells_[at];
        // A field without a column keeps its default.
        if (c) ReadColumn(*c, integral_[at], digits_[at], &to);
        ++at;
      },
      v);
  return v;
}

// Maps the columns anew at every call; a loop over many rows saves that by keeping one
// FilesReader.
Files FilesFromRow(SQLite::Statement& st) { return FilesReader(st).Read(); }

// drive_id and libid are not carried over, so the receiver has to know the row's drive or library
// by other means.
storage::FileRow ToFileRow(const Files& f) {
  storage::FileRow r;
  r.id = f.id;
  r.uid = f.uid;
  r.file_id = f.file_id;
  r.name = f.name;
  r.file_extension = f.file_extension;
  r.category = f.category;
  r.content_hash = f.content_hash;
  r.type = f.type;
  r.path = f.path;
  r.object = f.object;
  r.size = f.size;
  return r;
}

// libid is a field but is refused here: it is a column of the library rows, where a drive's rows
// have drive_id.
bool IsFilesColumn(std::string_view column) { return column != "libid" && FieldOf(column) >= 0; }

// Only the part after the last dot counts: "a.TAR.GZ" gives "gz", while "a" and "a." give "". Only
// A to Z are lowered, so the bytes of other UTF-8 characters stay unchanged.
std::string ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

// Local time in 15 characters, date and time joined by "_". tm_year counts from 1900 and tm_mon
// from 0, hence the additions.
std::string ClashStamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// With the stamp S, the file "a.tar.gz" of extension "gz" becomes "a_S.gz", as a file's name is
// cut at its first dot; the folder "v1.2" keeps its dot and becomes "v1.2_S".
std::string SuffixedName(std::string_view name, std::string_view file_extension, bool folder, std::string_view stamp,
                         int extra) {
  std::string out;
  if (folder) {
    out.assign(name);
  } else {
    out.assign(name.substr(0, name.find('.')));
  }
  out += '_';
  out += stamp;
  // The first try has no number, so numbering starts at "_2".
  if (extra > 1) {
    out += '_';
    out += std::to_string(extra);
  }
  if (!folder) {
    out += '.';
    out += file_extension;
  }
  return out;
}

// Tries the name itself, then name_S, name_S_2 and so on, with one stamp for all tries. There is
// no upper limit: `taken` must answer false at some point for the loop to end.
std::string FreeName(std::string_view name, std::string_view file_extension, bool folder, std::time_t now,
                     const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  const std::string stamp = ClashStamp(now);
  for (int extra = 1;; ++extra) {
    candidate = SuffixedName(name, file_extension, folder, stamp, extra);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace karuv::catalogue
