/*
 * Turns the download engine's status JSON into a record of fixed shape, and database rows into
 * Download records and their JSON form. NormaliseStatus builds that shape through null-tolerant
 * lookups, so a missing or mistyped value becomes an empty one instead of an error. ParseStatus
 * applies it to stored text, and the small readers then take single values out of the record.
 * SelectDownloads fills Downloads straight from rows and leaves StatusInfo unset; ToJson puts the
 * empty record in its place.
 */
#include "offline/download.h"

#include "core/json.h"
#include "core/log.h"

namespace karuv::offline {

namespace json = boost::json;

// Matches whole words, case included. An empty word gives kUnknown, not kReady, so a record
// without a status doesn't pass for a waiting task.
int GetStatus(std::string_view word) {
  if (word == "waiting") return kReady;
  if (word == "active") return kDownloading;
  if (word == "paused") return kPaused;
  if (word == "error") return kError;
  if (word == "complete") return kComplete;
  if (word == "removed") return kCanceled;
  return kUnknown;
}

namespace {

// These keys come first in the record, in this order, since a Boost.JSON object keeps insertion
// order.
constexpr std::string_view kHeadKeys[] = {"gid",          "status",      "totalLength",   "completedLength",
                                          "uploadLength", "bitfield",    "downloadSpeed", "uploadSpeed",
                                          "infoHash",     "numSeeders",  "seeder",        "pieceLength",
                                          "numPieces",    "connections", "errorCode",     "errorMessage"};

// Null in gives null out, so lookups can be nested without checks between them. The pointer refers
// into `o` and lasts only while that object is neither changed nor destroyed.
const json::object* ObjectAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

const json::array* ArrayAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Converts nothing: a number or boolean under the key reads as "", the same as a missing key.
json::string TextAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? v->as_string() : json::string();
}

// Takes JSON numbers only. A double loses its fraction (1.9 gives 1), while digits held in a text
// give 0.
int64_t IntAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const json::value* v = o->if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

// Keeps an absent list (null) apart from an empty one ([]). Elements that aren't texts are
// dropped, so ["a",1,"b"] becomes ["a","b"].
json::value TextList(const json::array* a) {
  if (a == nullptr) return nullptr;
  json::array out;
  for (const json::value& e : *a) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

json::value Files(const json::array* a) {
  if (a == nullptr) return nullptr;
  json::array out;
  for (const json::value& e : *a) {
    // An element that is no object still yields an entry, with empty texts and null uris, so the
    // output keeps the input's length and positions.
    const json::object* f = e.is_object() ? &e.as_object() : nullptr;
    json::object file;
    file["index"] = TextAt(f, "index");
    file["path"] = TextAt(f, "path");
    file["length"] = TextAt(f, "length");
    file["completedLength"] = TextAt(f, "completedLength");
    file["selected"] = TextAt(f, "selected");
    json::value uris = nullptr;
    if (const json::array* ua = ArrayAt(f, "uris")) {
      json::array list;
      for (const json::value& u : *ua) {
        const json::object* uo = u.is_object() ? &u.as_object() : nullptr;
        json::object uri;
        uri["uri"] = TextAt(uo, "uri");
        uri["status"] = TextAt(uo, "status");
        list.emplace_back(std::move(uri));
      }
      uris = std::move(list);
    }
    file["uris"] = std::move(uris);
    out.emplace_back(std::move(file));
  }
  return out;
}

json::object Torrent(const json::object* bt) {
  json::object out;
  json::value announce = nullptr;
  if (const json::array* al = ArrayAt(bt, "announceList")) {
    json::array lists;
    for (const json::value& tier : *al) {
      // A tier that is no array becomes null rather than being dropped, which keeps the later
      // tiers in their places.
      lists.emplace_back(TextList(tier.is_array() ? &tier.as_array() : nullptr));
    }
    announce = std::move(lists);
  }
  out["announceList"] = std::move(announce);
  out["comment"] = TextAt(bt, "comment");
  out["creationDate"] = IntAt(bt, "creationDate");
  out["mode"] = TextAt(bt, "mode");
  json::object info;
  info["name"] = TextAt(ObjectAt(bt, "info"), "name");
  out["info"] = std::move(info);
  return out;
}

}  // namespace

// Running it on its own output gives the same record again, so text saved in either form can be
// read back through ParseStatus. Keys outside the fixed set are dropped.
json::object NormaliseStatus(const json::value& engine) {
  const json::object* o = engine.is_object() ? &engine.as_object() : nullptr;
  json::object st;
  // The 16 head keys and the five set below them.
  st.reserve(21);
  for (std::string_view key : kHeadKeys) st[key] = TextAt(o, key);
  st["followedBy"] = TextList(ArrayAt(o, "followedBy"));
  st["belongsTo"] = TextAt(o, "belongsTo");
  st["dir"] = TextAt(o, "dir");
  st["files"] = Files(ArrayAt(o, "files"));
  st["bittorrent"] = Torrent(ObjectAt(o, "bittorrent"));
  return st;
}

const json::object& EmptyStatus() {
  // Built once, on first use, from a value that is no object, so each lookup falls back to its
  // empty form. Callers share this one instance and must copy it to change it.
  static const json::object empty = NormaliseStatus(nullptr);
  return empty;
}

std::optional<json::object> ParseStatus(std::string_view attrs) {
  if (attrs.empty()) return std::nullopt;
  json::value v;
  std::string err;
  // The decoder's message is dropped: broken JSON and valid JSON such as [] both end as nullopt.
  if (!core::JsonDecode(attrs, &v, &err) || !v.is_object()) return std::nullopt;
  return NormaliseStatus(v);
}

std::string StatusText(const json::object& st, std::string_view key) { return std::string(TextAt(&st, key)); }

std::vector<std::string> FollowedBy(const json::object& st) {
  std::vector<std::string> out;
  if (const json::array* a = ArrayAt(&st, "followedBy")) {
    for (const json::value& e : *a) {
      if (e.is_string()) out.emplace_back(e.as_string());
    }
  }
  return out;
}

// Gives one entry per element of `files`, in order, so an index here matches the record's. Only
// the text "true" counts as selected; a JSON boolean would read as false.
std::vector<StatusFile> StatusFiles(const json::object& st) {
  std::vector<StatusFile> out;
  if (const json::array* a = ArrayAt(&st, "files")) {
    for (const json::value& e : *a) {
      const json::object* f = e.is_object() ? &e.as_object() : nullptr;
      out.push_back({std::string(TextAt(f, "path")), TextAt(f, "selected") == "true"});
    }
  }
  return out;
}

// Gives "" when the record holds no torrent details, because both lookups accept a missing object.
std::string TorrentMode(const json::object& st) { return std::string(TextAt(ObjectAt(&st, "bittorrent"), "mode")); }

// Reads by position, so a change to kDownloadColumns must be matched here. Drivename and
// StatusInfo have no column and keep their defaults.
Download DownloadFromRow(SQLite::Statement& st) {
  Download d;
  d.ID = st.getColumn(0).getInt64();
  // The column is read as an integer but carried as text, so ToJson writes a JSON string: 3
  // becomes "3".
  d.Driveid = std::to_string(st.getColumn(1).getInt64());
  d.Status = st.getColumn(2).getInt();
  d.Type = st.getColumn(3).getInt();
  d.Src = st.getColumn(4).getString();
  d.TotalSize = st.getColumn(5).getInt64();
  d.DownloadedSize = st.getColumn(6).getInt64();
  d.GID = st.getColumn(7).getString();
  d.Speed = st.getColumn(8).getInt64();
  d.Parent = st.getColumn(9).getString();
  d.Attrs = st.getColumn(10).getString();
  d.Error = st.getColumn(11).getString();
  d.Pfileid = st.getColumn(12).getString();
  d.Dst = st.getColumn(13).getString();
  d.UID = st.getColumn(14).getInt64();
  d.Addtime = st.getColumn(15).getInt64();
  d.Updatetime = st.getColumn(16).getInt64();
  d.Zcstatus = st.getColumn(17).getInt();
  d.Zcpersent = st.getColumn(18).getDouble();
  return d;
}

json::object ToJson(const Download& d) {
  json::object o;
  o.reserve(22);
  o["id"] = d.ID;
  o["driveid"] = d.Driveid;
  o["drivename"] = d.Drivename;
  o["status"] = d.Status;
  o["type"] = d.Type;
  o["src"] = d.Src;
  o["totalsize"] = d.TotalSize;
  o["downloadedsize"] = d.DownloadedSize;
  o["gid"] = d.GID;
  o["speed"] = d.Speed;
  o["parent"] = d.Parent;
  o["attrs"] = d.Attrs;
  o["error"] = d.Error;
  o["pfileid"] = d.Pfileid;
  o["dst"] = d.Dst;
  o["uid"] = d.UID;
  o["addtime"] = d.Addtime;
  o["updatetime"] = d.Updatetime;
  o["zcstatus"] = d.Zcstatus;
  o["zcpersent"] = d.Zcpersent;
  o["users"] = nullptr;
  // Either way the record is copied, so the shared empty one stays untouched.
  o["statusinfo"] = d.StatusInfo ? *d.StatusInfo : EmptyStatus();
  return o;
}

bool SelectDownloads(const std::string& sql, const std::vector<db::Param>& params, std::vector<Download>* out,
                     std::string* err) {
  // Cleared before the query, so old rows never mix with new ones. If a step throws midway, the
  // rows read so far stay in `out`, and only the false result tells that the list is incomplete.
  out->clear();
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), sql);
    db::BindAll(st.get(), params);
    while (st->executeStep()) out->push_back(DownloadFromRow(st.get()));
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

}  // namespace karuv::offline
