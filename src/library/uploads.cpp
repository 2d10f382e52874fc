// Library uploads: the start (an instant copy of content the library holds,
// or the chunk list of the upload), the chunks, and the completion that
// merges them. Chunks go through the shared chunk protocol; each upload has
// a chunk directory of its own (user, library, parent, hash and name).
#include <dirent.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edit_journal.h"
#include "catalogue/edits_common.h"
#include "catalogue/items.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/tables.h"
#include "library/library.h"
#include "library/tree.h"
#include "storage/kinds/local/local.h"
#include "thumbs/thumbs.h"
#include "upload/chunks.h"
#include "upload/form.h"

namespace karuv::library {

namespace json = boost::json;
using catalogue::Files;

namespace {

constexpr const char* kErrParent = "获取数据失败";
using core::kErrFileExists;

using http::Refuse;

// The start, the chunks and the completion must all pass the same five values, or they would look
// in different directories. `libid` goes in as the request's text, not as the parsed number, so
// its spelling has to stay the same too.
std::string ChunkDirOf(std::string_view user_id, std::string_view libid, std::string_view p_file_id,
                       std::string_view hash, std::string_view name) {
  return transfer::ChunkDir({"library", user_id, libid, p_file_id, hash, name});
}

// Status 2 answers a start that needs chunks and 1 a stored chunk; only the start names the drive
// type.
http::Reply ChunkListReply(int status, const std::vector<std::string>& names, bool drivetype) {
  json::object o;
  o["status"] = status;
  o["chunkList"] = json::value_from(names);
  if (drivetype) o["drivetype"] = "local";
  return http::SortedJsonReply(o);
}

bool NameTaken(SQLite::Database& db, int64_t libid, const std::string& p_file_id, const std::string& name) {
  return catalogue::NameTaken(db, catalogue::LibraryScope(libid), "p_file_id=?", {p_file_id}, name);
}

}  // namespace

// Tries to finish the upload at once by copying a file of this library with the same hash. If
// there is none, it opens the chunk directory and answers its list, for LibraryUploadChunk and
// LibraryComplateUpload to carry on.
http::Reply LibraryCreateFiles(http::Request& req) {
  NewItemBody b;
  if (std::optional<http::Reply> refused = ReadNewItemBody(req, "filehash", &b)) {
    return std::move(*refused);
  }
  const std::string& name = b.name;
  const std::string& libid = b.libid;
  const std::string& p_file_id = b.p_file_id;
  const std::string& filehash = b.extra;
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library lib;
  if (!ReadLibrary(db, libid, &lib)) return Refuse(kErrLibrary);
  if (b.type != "file") return Refuse("其他类型暂不支持");
  // Taken before the name test, so no other edit of the library can claim the name between the
  // test and the new row.
  catalogue::TreeEdit edit(db, catalogue::LibraryScope(lib.id), catalogue::TreeEdit::kLockOnly);
  if (NameTaken(db, lib.id, p_file_id, name)) return Refuse(kErrFileExists);
  ParentFolder parent;
  if (!ReadParent(db, lib.id, p_file_id, &parent)) return Refuse(kErrParent);
  // Tested after the name and the parent, so their refusals come first.
  if (filehash.empty()) return Refuse(kErrParams);

  Files source;
  bool found = false;
  try {
    // Status is not tested, so an item in the bin can serve as the source as well. Of several
    // matches the lowest id is used.
    db::Stmt st(db, std::string("select ") + catalogue::kLibEditColumns +
                        ",content_hash_name,content_type,size,labels from karuv_libfiles "
                        "where libid=? and content_hash=? and type='file' order by id limit 1");
    db::BindAll(st.get(), {lib.id, filehash});
    if (st->executeStep()) {
      source = catalogue::FilesFromRow(st.get());
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    // A failed lookup counts as "not found": the client then uploads the content in chunks.
    core::LogLine(e.what());
  }
  if (found) {
    const std::string file_id = core::NewId();
    // An empty id means none could be made; this is tested before a file is placed under it.
    if (file_id.empty()) return Refuse("生成fileID错误");
    const std::string rel = parent.path + "/" + name;
    std::string err;
    // Copied under a temporary name that takes the file's with its row,
    // journalled: a failure or a kill leaves no part of the copy.
    const std::optional<std::string> disk = DiskPath(lib, rel);
    // `temp` is a disk path, but CopyFileBelow wants a catalogue path, so its last name is put
    // behind the parent's path: "/data/docs/t1" with parent "/docs" becomes "/docs/t1". The copy
    // is synced before its row can commit.
    const auto fill = [&](const std::string& temp, std::string* e) {
      return CopyFileBelow(lib, source.path, parent.path + "/" + temp.substr(temp.rfind('/') + 1), e) &&
             core::SyncFile(temp, e);
    };
    // `disk` is tested first, since the next operand dereferences it.
    if (!disk || !edit.PlaceWritten(file_id, rel, *disk, fill, &err, false)) {
      core::LogLine("秒传文件失败: " + err);
      return Refuse("秒传文件失败");
    }
    catalogue::NewItem item;
    item.file_id = file_id;
    item.name = name;
    item.content_hash = source.content_hash;
    item.size = source.size;
    item.labels = source.labels;
    // The copy shares the source's content; its name columns are its own.
    catalogue::DeriveNameColumns(&item);
    // Set after DeriveNameColumns, so the source's value stands whatever that call filled in.
    item.content_hash_name = source.content_hash_name;
    item.uid = UserId(req);
    if (!edit.Begin() || !catalogue::AddItem(db, catalogue::LibraryScope(lib.id), parent, &item, &err) ||
        !edit.Commit(&err)) {
      return Refuse("秒传失败");
    }
    json::object o;
    o["status"] = 1;
    o["msg"] = "秒传成功";
    o["fileid"] = file_id;
    o["drivetype"] = "local";
    return http::SortedJsonReply(o);
  }
  // Nothing was changed on this path, so the edit ends here and the chunk work does not hold up
  // other edits of the library. The name is not reserved; the completion tests it again.
  edit.Abort();
  std::vector<std::string> names;
  std::string msg;
  // Libraries are not weighed: their start declares no size.
  if (!transfer::StartChunks(ChunkDirOf(req.user_id, libid, p_file_id, filehash, name), transfer::DsStore::kListed,
                             std::nullopt, &names, &msg)) {
    return Refuse(msg);
  }
  return ChunkListReply(2, names, true);
}

// The callback decides from the form's text fields where the slice is to go, so the slice need not
// be held until the handler runs.
http::Route::SinkMaker LibraryUploadChunkForm() {
  return transfer::ChunkFormSink(
      {"hash", "filename", "p_file_id", "libid"}, [](const std::string& user_id, const transfer::ChunkForm& form) {
        // With a field absent the directory cannot be named, and the default target is returned.
        // That is a different answer from kNone, which is for fields that are there but bad.
        for (const char* field : {"hash", "filename", "p_file_id", "libid"}) {
          if (!form.Has(field)) return transfer::ChunkTarget{};
        }
        const std::string hash = form.Value("hash");
        const std::string filename = form.Value("filename");
        const std::string libid = form.Value("libid");
        // Keep in step with the same test in LibraryUploadChunk: what gets no folder here is
        // refused there with the parameter error.
        if (hash.empty() || libid.empty() || !ValidItemName(filename)) {
          return transfer::ChunkTarget{transfer::ChunkTarget::kNone, {}};
        }
        return transfer::ChunkTarget{transfer::ChunkTarget::kFolder,
                                     ChunkDirOf(user_id, libid, form.Value("p_file_id"), hash, filename)};
      });
}

http::Reply LibraryUploadChunk(http::Request& req) {
  transfer::ReceivedChunk chunk;
  // The sink has read the body by now; this fetches its form and fills `chunk` with the slice
  // received.
  const std::shared_ptr<transfer::ChunkForm> form = transfer::ReadChunkForm(req, &chunk);
  if (!form) return Refuse("文件错误");
  const std::string hash = form->Value("hash");
  const std::string filename = form->Value("filename");
  const std::string p_file_id = form->Value("p_file_id");
  const std::string libid = form->Value("libid");
  if (hash.empty() || libid.empty() || !ValidItemName(filename)) return Refuse(kErrParams);
  std::vector<std::string> names;
  std::string msg;
  // The directory is worked out from the same fields as in the sink, so both name the same place.
  if (!transfer::StoreReceivedChunk(ChunkDirOf(req.user_id, libid, p_file_id, hash, filename), &chunk, &names, &msg)) {
    return Refuse(msg);
  }
  return ChunkListReply(1, names, false);
}

// Merges the chunks into one file outside the lock, then takes the lock, repeats the tests, moves
// the file into place and adds its row. The thumbnail and the removal of the chunks wait until the
// row has committed.
http::Reply LibraryComplateUpload(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kErrParams, 400);
  std::string hash, filename, filesize, p_file_id, libid;
  for (auto [key, out] : {std::pair{"hash", &hash}, std::pair{"filename", &filename}, std::pair{"filesize", &filesize},
                          std::pair{"p_file_id", &p_file_id}, std::pair{"libid", &libid}}) {
    // All five texts must be present and not empty; the first that fails ends the request.
    if (!http::Text(body, key, out) || out->empty()) return Refuse(kErrParams);
  }
  if (!ValidItemName(filename)) return Refuse(kErrParams);
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  Library lib;
  if (!ReadLibrary(db, libid, &lib)) return Refuse(kErrLibrary);
  ParentFolder parent;
  // An early test that saves a merge for a missing folder. It is repeated under the lock, since
  // the folder can be moved or deleted while the merge runs.
  if (!ReadParent(db, lib.id, p_file_id, &parent)) return Refuse(kErrParent);
  const std::string dir = ChunkDirOf(req.user_id, libid, p_file_id, hash, filename);
  std::string msg;
  if (!transfer::FindChunkDir(dir, &msg)) return Refuse(msg);

  // The merge lands in the library's bin folder, on the library's file
  // system and out of every scan's way; the rename under the lock puts it
  // in place.
  const std::optional<std::string> bin = DiskPath(lib, "/trash");
  const std::optional<std::string> folder = DiskPath(lib, parent.path);
  std::string err;
  // Both paths are tested before they are dereferenced, and both folders must exist: one takes the
  // merge, the other the final rename.
  if (!bin || !folder || !storage::local::MakeDirs(*bin, &err) || !storage::local::MakeDirs(*folder, &err)) {
    core::LogLine("创建文件夹失败: " + err);
    return Refuse(transfer::kErrMkdir);
  }
  transfer::MergedFile merged;
  if (!transfer::MergeChunks(dir, *bin, transfer::SizeBound::kNone, &merged, &msg)) {
    return Refuse(msg == transfer::kErrChunkSave ? "文件写入失败" : msg);
  }
  const std::string file_id = core::NewId();
  std::string target;
  // Serves only the thumbnail decision at the end, which needs the category and extension that
  // follow from the name.
  const catalogue::NewItem named = catalogue::FileItem(p_file_id, filename);
  {
    // Created after the merge, so a long merge does not block the library. The enclosing block
    // ends the edit before the thumbnail and the chunk directory are dealt with.
    catalogue::TreeEdit edit(db, catalogue::LibraryScope(lib.id), catalogue::TreeEdit::kLockOnly);
    std::string refusal;
    if (!ReadParent(db, lib.id, p_file_id, &parent)) {
      refusal = kErrParent;
    } else if (NameTaken(db, lib.id, p_file_id, filename)) {
      refusal = kErrFileExists;
    } else if (file_id.empty()) {
      refusal = "生成fileID错误";
    }
    const std::string rel = parent.path + "/" + filename;
    const std::optional<std::string> disk = DiskPath(lib, rel);
    // The rename is journalled, so that the file goes unless its row
    // commits, a kill included.
    const auto rename_in = [&](std::string* e) { return storage::local::RenameNoReplace(merged.temp_path, *disk, e); };
    // An earlier refusal skips the move. `rename_in` dereferences `disk`, so the test for a
    // missing path has to come before PlaceNew.
    if (refusal.empty() &&
        (!disk ||
         !edit.PlaceNew(catalogue::JournalEntry::Fresh(file_id, rel, merged.temp_path, *disk), rename_in, &err))) {
      core::LogLine("创建文件失败: " + err);
      refusal = transfer::kErrCreateFile;
    }
    if (!refusal.empty()) return Refuse(refusal);
    // The file has left its temporary path, so `merged` must no longer name it. The refusal above
    // returns with the path still set.
    merged.temp_path.clear();
    target = *disk;
    catalogue::NewItem item;
    item.file_id = file_id;
    item.name = filename;
    // Hash and size come from the merge and not from the request; the client's hash served only to
    // find the chunk directory.
    item.content_hash = merged.sha1;
    item.size = merged.size;
    item.uid = UserId(req);
    if (!edit.Begin() || !catalogue::AddItem(db, catalogue::LibraryScope(lib.id), parent, &item, &err) ||
        !edit.Commit(&err)) {
      core::LogLine("写入数据失败: " + err);
      return Refuse("写入数据失败");
    }
  }
  // Started once the row has committed, and under the hash stored in it, the one picture links are
  // built from.
  if (named.category == "images" && transfer::InThumbExtensionSet(named.file_extension)) {
    transfer::StartLocalFileThumb(target, merged.sha1);
  }
  // Reached only on success, so a completion refused earlier does not remove the chunk directory
  // here.
  transfer::RemoveChunkDir(dir);
  json::object o;
  o["status"] = 1;
  o["fileid"] = file_id;
  return http::SortedJsonReply(o);
}

namespace {

// Collects the names before the caller removes anything, so the folder is not changed while it is
// being read. A folder that cannot be opened gives an empty list.
std::vector<std::string> AsidesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* de = ::readdir(dir)) {
    if (catalogue::IsTempName(de->d_name)) names.emplace_back(de->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// Sweeps each library's bin twice, first for merge files and then for sources set aside, and
// spares each name that a row of that library still uses.
void RemoveBinMergeLeftovers() {
  int removed = 0;
  int asides = 0;
  try {
    db::Conn conn = db::Acquire();
    SQLite::Database& db = conn.get();
    std::vector<Library> libs;
    {
      // The list is read to its end and the statement closed before files are removed and further
      // queries run. Libraries without a path have no folder to sweep.
      db::Stmt st(db, "SELECT id,path FROM karuv_library WHERE path<>''");
      while (st->executeStep()) {
        Library lib;
        lib.id = st->getColumn(0).getInt64();
        lib.path = st->getColumn(1).getString();
        libs.push_back(std::move(lib));
      }
    }
    for (const Library& lib : libs) {
      const std::optional<std::string> bin = DiskPath(lib, "/trash");
      if (!bin) continue;
      removed += core::RemoveLeftoverFiles(*bin, [&](std::string_view name) {
        // The name is tested first, so the query runs only for names of the merge form. True marks
        // the file for removal: "x" goes only when no row has the path "/trash/x".
        if (!transfer::IsMergeTempName(name)) return false;
        db::Stmt q(db, "SELECT 1 FROM karuv_libfiles WHERE libid=? AND path=? LIMIT 1");
        db::BindAll(q.get(), {lib.id, "/trash/" + std::string(name)});
        return !q->executeStep();
      });
      // The source of a restore across file systems, set aside under a
      // temporary name once the restore committed, that a kill left there.
      for (const std::string& name : AsidesIn(*bin)) {
        db::Stmt q(db, "SELECT 1 FROM karuv_libfiles WHERE libid=? AND path=? LIMIT 1");
        db::BindAll(q.get(), {lib.id, "/trash/" + name});
        // Counted only when the removal succeeded, so the log line gives what really went.
        if (!q->executeStep() && catalogue::RemoveContent(*bin + "/" + name)) asides += 1;
      }
    }
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("读取资料库失败: ") + e.what());
  }
  // A database error ends the sweep for the remaining libraries, but what was removed before it is
  // still logged.
  if (removed > 0) core::LogLine("删除未完成的合并文件: " + std::to_string(removed));
  if (asides > 0) core::LogLine("删除已还原项目的源: " + std::to_string(asides));
}

}  // namespace karuv::library
