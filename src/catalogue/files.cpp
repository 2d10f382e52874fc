#include "catalogue/files.h"

#include <array>
#include <cstdio>

namespace karuv::catalogue {

namespace {

void PutText(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutInt(boost::json::object& o, std::string_view key, int64_t v) {
  if (v != 0) o[key] = v;
}

std::string ColumnText(const SQLite::Column& c) {
  if (c.isNull()) return "";
  if (c.isInteger()) return std::to_string(c.getInt64());
  return c.getString();
}

}  // namespace

boost::json::object ToJson(const Files& f) {
  boost::json::object o;
  o.reserve(31);
  PutInt(o, "id", f.id);
  PutText(o, "uid", f.uid);
  PutText(o, "uname", f.uname);
  PutText(o, "libid", f.libid);
  PutText(o, "drive_id", f.drive_id);
  PutText(o, "file_id", f.file_id);
  PutText(o, "p_file_id", f.p_file_id);
  PutText(o, "name", f.name);
  PutText(o, "file_extension", f.file_extension);
  PutText(o, "addtime", f.addtime);
  PutText(o, "updatetime", f.updatetime);
  PutText(o, "status", f.status);
  PutText(o, "category", f.category);
  PutText(o, "content_hash", f.content_hash);
  PutText(o, "content_hash_name", f.content_hash_name);
  PutText(o, "content_type", f.content_type);
  PutText(o, "download_url", f.download_url);
  PutInt(o, "size", f.size);
  PutText(o, "thumbnail", f.thumbnail);
  PutText(o, "type", f.type);
  PutText(o, "url", f.url);
  PutText(o, "labels", f.labels);
  PutText(o, "path", f.path);
  PutInt(o, "deep", f.deep);
  o["special"] = f.special;
  o["public"] = f.publik;
  o["share"] = f.share;
  o["favorite"] = f.favorite;
  PutText(o, "object", f.object);
  PutText(o, "objectid", f.objectid);
  o["cover"] = f.cover;
  return o;
}

boost::json::array ToJson(const std::vector<Files>& rows) {
  boost::json::array a;
  a.reserve(rows.size());
  for (const Files& f : rows) a.emplace_back(ToJson(f));
  return a;
}

Files FilesFromRow(SQLite::Statement& st) {
  Files f;
  const int n = st.getColumnCount();
  for (int i = 0; i < n; ++i) {
    const std::string_view col = st.getColumnName(i);
    SQLite::Column c = st.getColumn(i);
    if (col == "id") f.id = c.getInt64();
    else if (col == "uid") f.uid = ColumnText(c);
    else if (col == "drive_id") f.drive_id = ColumnText(c);
    else if (col == "libid") f.libid = ColumnText(c);
    else if (col == "file_id") f.file_id = ColumnText(c);
    else if (col == "p_file_id") f.p_file_id = ColumnText(c);
    else if (col == "name") f.name = ColumnText(c);
    else if (col == "file_extension") f.file_extension = ColumnText(c);
    else if (col == "addtime") f.addtime = ColumnText(c);
    else if (col == "updatetime") f.updatetime = ColumnText(c);
    else if (col == "status") f.status = ColumnText(c);
    else if (col == "category") f.category = ColumnText(c);
    else if (col == "content_hash") f.content_hash = ColumnText(c);
    else if (col == "content_hash_name") f.content_hash_name = ColumnText(c);
    else if (col == "content_type") f.content_type = ColumnText(c);
    else if (col == "download_url") f.download_url = ColumnText(c);
    else if (col == "size") f.size = c.getInt64();
    else if (col == "thumbnail") f.thumbnail = ColumnText(c);
    else if (col == "type") f.type = ColumnText(c);
    else if (col == "url") f.url = ColumnText(c);
    else if (col == "labels") f.labels = ColumnText(c);
    else if (col == "path") f.path = ColumnText(c);
    else if (col == "deep") f.deep = c.getInt64();
    else if (col == "special") f.special = c.getInt64();
    else if (col == "public") f.publik = c.getInt64();
    else if (col == "share") f.share = c.getInt64();
    else if (col == "favorite") f.favorite = c.getInt64();
    else if (col == "object") f.object = ColumnText(c);
  }
  return f;
}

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
