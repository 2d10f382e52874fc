// The chunked-upload protocol shared by drives, team libraries and the photo
// backup: a chunk directory under tmp per upload, made by the upload's start
// (which keeps the size it declared beside the chunks), chunks stored under
// their decimal numbers only into a started directory, listings in text
// order ("0", "1", "10", "2"), and the merge in numeric order into a
// temporary file that the caller renames into place under its edit lock.
// Directories untouched for kChunkDirLifetime go at start-up and in the
// hourly sweep.
//
//   const std::string dir = ChunkDir({uid, driveid, p_file_id, hash, name});
//   StartChunks(dir, DsStore::kListed, size, &names, &msg);  // start reply
//   // chunk: the form (upload/form.h) writes the file part as it arrives
//   // into a file OpenReceivedChunk made, then
//   StoreReceivedChunk(dir, &chunk, &names, &msg);           // chunk reply
//   MergeChunks(dir, root_folder, SizeBound::kDeclared, &merged, &msg);
//   ... rename merged.temp_path over the target, insert the row, commit ...
//   RemoveChunkDir(dir);
//
// Every failure comes back as its reply text in `msg`; the system's error is
// printed on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_contract.h"
#include "http/multipart.h"

namespace karuv::transfer {

// The working folder of chunk directories (and of spooled request bodies).
inline constexpr const char* kTmpDir = "tmp";
// The body limit of the chunk routes of drives and libraries: one slice and
// its form.
inline constexpr uint64_t kChunkBodyLimit = static_cast<uint64_t>(core::kUploadSlice) + http::kFormSlack;
// A chunk directory that nothing touched (no start, no chunk) for this long
// is abandoned.
inline constexpr std::chrono::hours kChunkDirLifetime{7 * 24};

inline constexpr const char* kErrStartList = "文件读取失败";
inline constexpr const char* kErrStartMkdir = "添加TEMP文件夹失败";
inline constexpr const char* kErrPathTest = "获取路径失败";
inline constexpr const char* kErrMkdir = "创建文件夹失败";
inline constexpr const char* kErrChunkSave = "保存文件失败";
inline constexpr const char* kErrChunkList = "文件读取错误";
inline constexpr const char* kErrNoChunkDir = "文件夹不存在";
inline constexpr const char* kErrMergeList = "合并文件读取失败";
inline constexpr const char* kErrCreateFile = "创建文件失败";
inline constexpr const char* kErrChunkRead = "文件打开错误";
inline constexpr const char* kErrChunkName = "参数错误";

// The chunk directory of one upload: tmp + "/" + the hex SHA-1 of the
// values that tell uploads apart (for a drive: user, drive, parent, content
// hash, name). Each value is length-prefixed before hashing, so no two
// lists of values share a directory, and any name length fits in a path.
std::string ChunkDir(std::initializer_list<std::string_view> identity);

// The values joined with nothing between them make one path element: no "/"
// or "\" in any, and the join is neither "." nor "..". Older servers named
// chunk directories so, and the routes still refuse what that name refused.
bool JoinsToOneName(std::initializer_list<std::string_view> parts);

// A chunk's name: its number in decimal without leading zeros, at most 18
// digits. Any other name is no chunk of this protocol.
bool IsChunkName(std::string_view name);

// Whether the ".DS_Store" file of a chunk directory shows in a listing.
enum class DsStore { kListed, kLeftOut };

// The names in the chunk directory in text order; chunks being written and
// the start's record are never listed. False with the system's text.
bool ListChunks(const std::string& dir, DsStore ds_store, std::vector<std::string>* names, std::string* err);

// The drive whose capacity an upload's declared size is weighed against,
// and the user who started it there.
struct ChunkOwner {
  int64_t user_id = 0;
  int64_t drive_id = 0;
};

// The start of a chunked upload: an existing directory answers its chunks
// ("文件读取失败" when it can't be listed); otherwise it is made empty. Either
// way the directory then holds the start's record with `declared`, the size
// its chunks are held to (none: any size), and with `owner` the drive the
// size counts against until the directory goes (PendingDeclared); it counts
// as touched now ("添加TEMP文件夹失败" when either can't be written).
bool StartChunks(const std::string& dir, DsStore ds_store, std::optional<int64_t> declared,
                 std::vector<std::string>* names, std::string* msg, std::optional<ChunkOwner> owner = std::nullopt);

// The sizes declared by the owner's started uploads whose directories are
// still there, `except` left out (the upload being started again).
int64_t PendingDeclared(const ChunkOwner& owner, const std::string& except);

// A chunk's bytes as a chunk form brought them (upload/form.h): written as
// they arrived into a new file of the chunk directory the form named, or of
// tmp when the form named it only after them. The file goes with this value
// unless StoreReceivedChunk put it in place.
struct ReceivedChunk {
  ReceivedChunk() = default;
  ~ReceivedChunk();
  ReceivedChunk(ReceivedChunk&& other) noexcept;
  ReceivedChunk& operator=(ReceivedChunk&& other) noexcept;

  std::string name;  // the file part's file name: the chunk's number
  // False when the bytes were not kept: the directory the form named had no
  // start's record, or `name` is no chunk name.
  bool kept = false;
  std::string path;         // the bytes' file, while there is one
  int64_t size = 0;         // bytes that arrived
  std::string write_error;  // the system's text when storing them failed
};

// Opens the file that a chunk form's file part `name` is written into as it
// arrives: in `dir` when a start made it (nothing goes into any other
// directory), in tmp while `dir` is not known yet (null). Sets `out`; -1 when
// there is nothing to write into.
int OpenReceivedChunk(const std::string* dir, std::string_view name, ReceivedChunk* out);

// Stores a received chunk as chunk `chunk->name` (replacing an earlier copy;
// its file is renamed into place, so the chunk appears whole or not at all)
// into a directory that a start made, then lists the directory without
// ".DS_Store"; the chunk's hash is carried when it comes in order. Texts:
// "参数错误" (not a chunk name, its bytes were not kept, no start made the
// directory, or the chunks would pass the declared size by more than one
// chunk; nothing is placed), "获取路径失败", "保存文件失败", "文件读取错误".
// Stores into one directory run one at a time.
bool StoreReceivedChunk(const std::string& dir, ReceivedChunk* chunk, std::vector<std::string>* names,
                        std::string* msg);

// The completion's first test: the chunk directory is there ("获取路径失败"
// when that can't be told, "文件夹不存在" when it is not).
bool FindChunkDir(const std::string& dir, std::string* msg);

// The merged file owns its temporary name: it is removed when the record
// goes, unless the caller has put it in place and cleared `temp_path`.
struct MergedFile {
  MergedFile() = default;
  MergedFile(const MergedFile&) = delete;
  MergedFile& operator=(const MergedFile&) = delete;
  // The name passes to the new record; one the target held goes.
  MergedFile(MergedFile&& o) noexcept;
  MergedFile& operator=(MergedFile&& o) noexcept;
  ~MergedFile();
  std::string temp_path;  // the merged bytes, in `temp_folder`
  std::string sha1;       // lower-case hex of what was written
  int64_t size = 0;       // bytes written
  bool gapless = false;   // the chunk numbers ran 0, 1, 2, ... with none missing
};

// Whether `name` is one a merge gives its temporary file (".upload-XXXXXX",
// or that with "-joined").
bool IsMergeTempName(std::string_view name);
// Removes the regular files of such names in `folder`, what a kill during
// a completion left there; answers how many went.
int RemoveLeftoverMerges(const std::string& folder);
// The same in the root folder of every local policy, where the drives'
// completions and the album's merge.
void RemovePolicyMergeLeftovers();

// Whether a merge may write more bytes than the start declared.
enum class SizeBound { kNone, kDeclared };

// Appends the chunks in numeric order (names that are no chunk names, and
// ".DS_Store", are skipped) into a new temporary file in `temp_folder`.
// Chunks whose hash was carried while they arrived (upload/chunk_hash.h)
// are copied inside the kernel; the others are hashed as they are written,
// one block in memory at a time. Texts: "获取路径失败",
// "文件夹不存在", "合并文件读取失败", "创建文件失败" (temporary file),
// "文件打开错误" (a chunk can't be read), "保存文件失败" (a write fails),
// and with SizeBound::kDeclared "参数错误" when the start declared no size
// or the chunks hold more. On failure no temporary file stays.
bool MergeChunks(const std::string& dir, const std::string& temp_folder, SizeBound bound, MergedFile* out,
                 std::string* msg);

// Removes the chunk directory with its content: its name is free when this
// returns, the content goes on a background thread (as tmp/.gone-*); a
// failure is printed only.
void RemoveChunkDir(const std::string& dir);

// Removes the chunk directories untouched for kChunkDirLifetime, as
// RemoveChunkDir does. The hourly sweep.
void RemoveStaleChunkDirs();
// The sweep's schedule: "@hourly" (KARUV_CHUNK_SWEEP, for tests, replaces it).
std::string ChunkSweepSchedule();

// Removes, in the background, the tmp/.gone-* directories whose removal a
// stop cut short, and the stale chunk directories, and learns the declared
// sizes of the uploads that stay. Called at start-up once the port is ours.
void RemoveLeftoverChunkDirs();

}  // namespace karuv::transfer
