/*
 * Moves drive and policy records between SQLite rows, stored option text and JSON. A policy starts
 * in PloyFromRow, which copies the raw options text; DecodePolyOption turns such text into the
 * structured form, ToJson writes both forms, and StoredOptions makes the text again. Nothing here
 * ties the two forms together, so the caller has to decode options into optionsfmt itself.
 */
#include "storage/records.h"

#include <utility>

#include "core/json.h"

namespace karuv::storage {

namespace json = boost::json;

json::object ToJson(const Drive& d) {
  json::object o;
  o["id"] = d.id;
  o["uid"] = d.uid;
  o["username"] = d.username;
  o["ployid"] = d.ployid;
  o["ployname"] = d.ployname;
  o["name"] = d.name;
  o["type"] = d.type;
  o["path"] = d.path;
  o["addby"] = d.addby;
  o["capacity"] = d.capacity;
  o["addtime"] = d.addtime;
  o["region"] = d.region;
  o["endpoint"] = d.endpoint;
  o["accesskeyid"] = d.accesskeyid;
  o["accesskeysecret"] = d.accesskeysecret;
  o["bucket"] = d.bucket;
  o["domain"] = d.domain;
  o["alc"] = d.alc;
  o["thumb"] = d.thumb;
  return o;
}

json::object ToJson(const PolyOption& p) {
  json::object o;
  o["def"] = p.def;
  o["capacity"] = p.capacity;
  o["unit"] = p.unit;
  return o;
}

json::object ToJson(const Ploy& p) {
  json::object o;
  o["id"] = p.id;
  o["title"] = p.title;
  o["name"] = p.name;
  o["status"] = p.status;
  o["addtime"] = p.addtime;
  o["path"] = p.path;
  o["endpoint"] = p.endpoint;
  o["accesskeyid"] = p.accesskeyid;
  o["accesskeysecret"] = p.accesskeysecret;
  o["bucket"] = p.bucket;
  o["domain"] = p.domain;
  o["alc"] = p.alc;
  o["options"] = p.options;
  // Left out when empty, while the other fields are written even as "" or 0, so a reader of this
  // JSON must allow for these three being absent.
  if (!p.odredirect.empty()) o["odredirect"] = p.odredirect;
  if (!p.oddriver.empty()) o["oddriver"] = p.oddriver;
  if (!p.onedrivetype.empty()) o["onedrivetype"] = p.onedrivetype;
  o["optionsfmt"] = ToJson(p.optionsfmt);
  o["region"] = p.region;
  o["thumb"] = p.thumb;
  return o;
}

bool DecodePolyOption(std::string_view text, PolyOption* out) {
  if (text.empty()) return false;
  core::JsonBinder b;
  if (!b.Parse(text)) return false;
  // Bound into a local first: when a field does not bind, *out keeps its old value, as it does for
  // empty or unparsable text.
  PolyOption o;
  b.Int("def", &o.def).Text("capacity", &o.capacity).Text("unit", &o.unit);
  if (!b.ok()) return false;
  *out = std::move(o);
  return true;
}

std::string StoredOptions(const PolyOption& o) {
  json::object v;
  v["capacity"] = o.capacity;
  v["def"] = o.def;
  v["unit"] = o.unit;
  return core::JsonEncodeSorted(v);
}

// The statement must already stand on a row. Columns are found by name, so their order in the
// query is free, but each one must be selected. onedrivetype and optionsfmt keep their defaults.
Ploy PloyFromRow(SQLite::Statement& st) {
  Ploy p;
  p.id = st.getColumn("id").getInt64();
  p.title = st.getColumn("title").getString();
  p.name = st.getColumn("name").getString();
  p.status = st.getColumn("status").getInt64();
  p.addtime = st.getColumn("addtime").getInt64();
  p.path = st.getColumn("path").getString();
  p.endpoint = st.getColumn("endpoint").getString();
  p.accesskeyid = st.getColumn("accesskeyid").getString();
  p.accesskeysecret = st.getColumn("accesskeysecret").getString();
  p.bucket = st.getColumn("bucket").getString();
  p.domain = st.getColumn("domain").getString();
  p.alc = st.getColumn("alc").getString();
  p.options = st.getColumn("options").getString();
  p.odredirect = st.getColumn("odredirect").getString();
  p.oddriver = st.getColumn("oddriver").getString();
  p.region = st.getColumn("region").getString();
  p.thumb = st.getColumn("thumb").getInt64();
  return p;
}

}  // namespace karuv::storage
