#include "catalogue/files.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <utility>

#include "core/json.h"

namespace karuv::catalogue {

namespace {

// The JSON form's keys in their order, with the rule of each: `Text` and
// `Int` are left out when empty or 0, `Always` and `AlwaysText` never. Both
// writers below walk this one list.
template <typename Out>
void EachKey(const Files& f, Out& out) {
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
  out.AlwaysText("cover", f.cover);
}

struct ObjectOut {
  boost::json::object& o;
  void Text(std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) o[key] = v;
  }
  void Always(std::string_view key, int64_t v) { o[key] = v; }
  void AlwaysText(std::string_view key, const std::string& v) { o[key] = v; }
};

// Keys are plain ASCII: they are written as they stand.
struct TextOut {
  std::string& out;
  bool first = true;
  void Key(std::string_view key) {
    out.append(first ? "{\"" : ",\"").append(key).append("\":");
    first = false;
  }
  void Text(std::string_view key, const std::string& v) {
    if (!v.empty()) AlwaysText(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) Always(key, v);
  }
  void Always(std::string_view key, int64_t v) {
    Key(key);
    core::JsonAppendInt(out, v);
  }
  void AlwaysText(std::string_view key, const std::string& v) {
    Key(key);
    core::JsonAppendText(out, v);
  }
};

// A column's value as text: integers in decimal, NULL as "".
std::string ColumnText(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(c.getInt64());
    default: {
      const auto* p = static_cast<const char*>(c.getBlob());
      return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(c.getBytes()));
    }
  }
}

}  // namespace

boost::json::object ToJson(const Files& f) {
  boost::json::object o;
  o.reserve(31);
  ObjectOut out{o};
  EachKey(f, out);
  return o;
}

boost::json::array ToJson(const std::vector<Files>& rows) {
  boost::json::array a;
  a.reserve(rows.size());
  for (const Files& f : rows) a.emplace_back(ToJson(f));
  return a;
}

void AppendJson(std::string& out, const Files& f) {
  TextOut text{out};
  EachKey(f, text);
  out.push_back('}');
}

std::string ToJsonText(const std::vector<Files>& rows) {
  std::string out;
  out.reserve(rows.size() * 512 + 2);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJson(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

FilesReader::FilesReader(SQLite::Statement& st) : st_(st) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"id", Field::kId},
      {"uid", Field::kUid},
      {"drive_id", Field::kDriveId},
      {"libid", Field::kLibid},
      {"file_id", Field::kFileId},
      {"p_file_id", Field::kPFileId},
      {"name", Field::kName},
      {"file_extension", Field::kFileExtension},
      {"addtime", Field::kAddtime},
      {"updatetime", Field::kUpdatetime},
      {"status", Field::kStatus},
      {"category", Field::kCategory},
      {"content_hash", Field::kContentHash},
      {"content_hash_name", Field::kContentHashName},
      {"content_type", Field::kContentType},
      {"download_url", Field::kDownloadUrl},
      {"size", Field::kSize},
      {"thumbnail", Field::kThumbnail},
      {"type", Field::kType},
      {"url", Field::kUrl},
      {"labels", Field::kLabels},
      {"path", Field::kPath},
      {"deep", Field::kDeep},
      {"special", Field::kSpecial},
      {"public", Field::kPublic},
      {"share", Field::kShare},
      {"favorite", Field::kFavorite},
      {"object", Field::kObject},
  };
  const int n = st.getColumnCount();
  fields_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string_view col = st.getColumnName(i);
    for (const auto& [key, field] : kFields) {
      if (key == col) {
        fields_.emplace_back(field, i);
        break;
      }
    }
  }
}

Files FilesReader::Read() {
  if (columns_.empty() && !fields_.empty()) {  // a column is had only once there is a row
    columns_.reserve(fields_.size());
    for (const auto& [field, i] : fields_) columns_.emplace_back(field, st_.getColumn(i));
  }
  Files f;
  for (const auto& [field, c] : columns_) {
    switch (field) {
      case Field::kId: f.id = c.getInt64(); break;
      case Field::kUid: f.uid = ColumnText(c); break;
      case Field::kDriveId: f.drive_id = ColumnText(c); break;
      case Field::kLibid: f.libid = ColumnText(c); break;
      case Field::kFileId: f.file_id = ColumnText(c); break;
      case Field::kPFileId: f.p_file_id = ColumnText(c); break;
      case Field::kName: f.name = ColumnText(c); break;
      case Field::kFileExtension: f.file_extension = ColumnText(c); break;
      case Field::kAddtime: f.addtime = ColumnText(c); break;
      case Field::kUpdatetime: f.updatetime = ColumnText(c); break;
      case Field::kStatus: f.status = ColumnText(c); break;
      case Field::kCategory: f.category = ColumnText(c); break;
      case Field::kContentHash: f.content_hash = ColumnText(c); break;
      case Field::kContentHashName: f.content_hash_name = ColumnText(c); break;
      case Field::kContentType: f.content_type = ColumnText(c); break;
      case Field::kDownloadUrl: f.download_url = ColumnText(c); break;
      case Field::kSize: f.size = c.getInt64(); break;
      case Field::kThumbnail: f.thumbnail = ColumnText(c); break;
      case Field::kType: f.type = ColumnText(c); break;
      case Field::kUrl: f.url = ColumnText(c); break;
      case Field::kLabels: f.labels = ColumnText(c); break;
      case Field::kPath: f.path = ColumnText(c); break;
      case Field::kDeep: f.deep = c.getInt64(); break;
      case Field::kSpecial: f.special = c.getInt64(); break;
      case Field::kPublic: f.publik = c.getInt64(); break;
      case Field::kShare: f.share = c.getInt64(); break;
      case Field::kFavorite: f.favorite = c.getInt64(); break;
      case Field::kObject: f.object = ColumnText(c); break;
    }
  }
  return f;
}

Files FilesFromRow(SQLite::Statement& st) { return FilesReader(st).Read(); }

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

bool IsFilesColumn(std::string_view column) {
  static constexpr std::array<std::string_view, 27> kColumns = {
      "id",        "uid",           "drive_id",     "file_id",      "p_file_id",
      "name",      "file_extension", "addtime",     "updatetime",   "status",
      "category",  "content_hash",  "content_hash_name", "content_type", "download_url",
      "size",      "thumbnail",     "type",         "url",          "labels",
      "path",      "deep",          "special",      "public",       "share",
      "favorite",  "object"};
  for (std::string_view c : kColumns) {
    if (c == column) return true;
  }
  return false;
}

std::string ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

std::string ClashStamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string SuffixedName(std::string_view name, std::string_view file_extension, bool folder,
                         std::string_view stamp, int extra) {
  std::string out;
  if (folder) {
    out.assign(name);
  } else {
    out.assign(name.substr(0, name.find('.')));
  }
  out += '_';
  out += stamp;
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

std::string FreeName(std::string_view name, std::string_view file_extension, bool folder,
                     std::time_t now, const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  const std::string stamp = ClashStamp(now);
  for (int extra = 1;; ++extra) {
    candidate = SuffixedName(name, file_extension, folder, stamp, extra);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace karuv::catalogue
