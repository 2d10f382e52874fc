#include "upload/chunk_route.h"

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "storage/links.h"
#include "upload/chunks.h"
#include "upload/form.h"
#include "upload/new_items.h"

namespace karuv::transfer {

namespace json = boost::json;

namespace {

// The plain fields of a drive's chunk form, read once for the body sink and
// for the handler.
struct ChunkFields {
  std::string hash;
  std::string filename;
  std::string p_file_id;
  std::string driveid;
  bool whole = false;  // each of the four came
};

constexpr std::array<const char*, 4> kChunkFieldNames = {"hash", "filename", "p_file_id", "driveid"};

ChunkFields ReadChunkFields(const ChunkForm& form) {
  ChunkFields f;
  f.whole = true;
  for (const char* field : kChunkFieldNames) {
    if (!form.Has(field)) f.whole = false;
  }
  f.hash = form.Value("hash");
  f.filename = form.Value("filename");
  f.p_file_id = form.Value("p_file_id");
  f.driveid = form.Value("driveid");
  return f;
}

// The fields may name a chunk directory: a content hash, and parent, hash
// and name that join to one path element.
bool NamesChunkDir(const ChunkFields& f) {
  return !f.hash.empty() && JoinsToOneName({f.p_file_id, f.hash, f.filename});
}

}  // namespace

http::Route::SinkMaker UploadChunkv2Form() {
  return ChunkFormSink(
      std::vector<std::string>(kChunkFieldNames.begin(), kChunkFieldNames.end()),
      [](const std::string& user_id, const ChunkForm& form) {
        const ChunkFields f = ReadChunkFields(form);
        if (!f.whole) return ChunkTarget{};
        // The drive's row, read by the handler, carries these numbers.
        const std::optional<int64_t> uid = core::ParseInt(user_id);
        const std::optional<int64_t> did = core::ParseInt(f.driveid);
        if (!NamesChunkDir(f) || !uid || !did) return ChunkTarget{ChunkTarget::kNone, {}};
        return ChunkTarget{ChunkTarget::kFolder, DriveChunkDir(*uid, *did, f.p_file_id, f.hash, f.filename)};
      });
}

http::Reply UploadChunkv2(http::Request& req) {
  ReceivedChunk chunk;
  const std::shared_ptr<ChunkForm> form = ReadChunkForm(req, &chunk);
  if (!form) return http::Refuse("文件错误");
  const ChunkFields f = ReadChunkFields(*form);
  if (!NamesChunkDir(f) || f.driveid.empty()) return http::Refuse(kErrParams);
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(f.driveid, req.user_id, &ctx, &err) || !storage::OnServerDisk(ctx)) {
    return http::Refuse(storage::kErrDriveContext);
  }
  std::vector<std::string> names;
  std::string msg;
  if (!StoreReceivedChunk(DriveChunkDir(ctx, f.p_file_id, f.hash, f.filename), &chunk, &names, &msg)) {
    return http::Refuse(msg);
  }
  json::object o;
  o["status"] = 1;
  o["chunkList"] = json::value_from(names);
  return http::SortedJsonReply(o);
}

}  // namespace karuv::transfer
