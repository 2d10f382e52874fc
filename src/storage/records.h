// The drive and storage-policy records the storage kinds read, with their
// JSON forms and the stored options form, and what they read of an item's row.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::storage {

// One row of karuv_drive with fields joined from the owner and the policy.
// Every key is always written, with its zero value where nothing filled it.
struct Drive {
  int64_t id = 0;
  int64_t uid = 0;
  std::string username;
  int64_t ployid = 0;
  std::string ployname;
  std::string name;
  std::string type;
  std::string path;
  std::string addby;
  int64_t capacity = 0;
  int64_t addtime = 0;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  int64_t thumb = 0;
};

// What the storage rules read of a karuv_files (or karuv_libfiles) row.
struct FileRow {
  int64_t id = 0;   // row id; OneDrive renames and moves write `object` back to it
  std::string uid;  // owner id, decimal
  std::string file_id;
  std::string name;
  std::string file_extension;
  std::string category;  // "images", ...
  std::string content_hash;
  std::string type;    // "folder" for folders
  std::string path;    // catalogue path, "/" + names
  std::string object;  // object key, or the OneDrive item path
  int64_t size = 0;
  bool IsFolder() const { return type == "folder"; }
};

// The options object kept in karuv_ploy.options.
struct PolyOption {
  int64_t def = 0;  // 1 marks the default policy
  std::string capacity;
  std::string unit;
};

// One row of karuv_ploy. `onedrivetype` and `optionsfmt` are no columns:
// the policy list fills them.
struct Ploy {
  int64_t id = 0;
  std::string title;
  std::string name;
  int64_t status = 0;
  int64_t addtime = 0;
  std::string path;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  std::string options;
  std::string odredirect;    // written only when not empty
  std::string oddriver;      // written only when not empty
  std::string onedrivetype;  // written only when not empty
  PolyOption optionsfmt;
  std::string region;
  int64_t thumb = 0;
};

// JSON forms, keys in the records' declared order.
boost::json::object ToJson(const Drive& d);
boost::json::object ToJson(const PolyOption& o);
boost::json::object ToJson(const Ploy& p);

// Decodes an options text; false when it is empty or no PolyOption (not an
// object, or a value of the wrong type). `out` is left unchanged on failure.
bool DecodePolyOption(std::string_view text, PolyOption* out);
// The stored form of options: keys sorted, {"capacity":"50","def":1,"unit":"MB"}.
std::string StoredOptions(const PolyOption& o);

// The columns PloyFromRow reads (by name), for "select <kPloyColumns> from karuv_ploy".
inline constexpr const char* kPloyColumns =
    "id,title,name,status,addtime,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,"
    "options,odredirect,oddriver,region,thumb";
// The columns of the current row. Throws SQLite::Exception when one is missing.
Ploy PloyFromRow(SQLite::Statement& st);

}  // namespace karuv::storage
