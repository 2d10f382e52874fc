// The clients of one drive for one request or task: the kind's service
// clients built from the policy, with the set-up failure texts.
//
//   Backend be;
//   if (!Backend::Open(ctx, Use::kRequest, &be, &err)) return Msg(-1, err);
//   be.oss().PutObject(...);
#pragma once

#include <memory>
#include <string>

#include "storage/drive_context.h"
#include "storage/kinds.h"
#include "storage/kinds/cos/cos.h"
#include "storage/kinds/obs/obs_client.h"
#include "storage/kinds/onedrive/client.h"
#include "storage/kinds/oss/oss_client.h"
#include "storage/kinds/s3/s3.h"
#include "storage/kinds/upyun/upyun.h"

namespace karuv::storage {

// ---- Client set-up failure texts ----

inline constexpr const char* kErrOssClient = "链接oss失败";
inline constexpr const char* kErrOssBucket = "获取存储空间失败";
inline constexpr const char* kErrOssBucketUpload = "获取bucket失败";
inline constexpr const char* kErrObsClient = "链接obs失败";
inline constexpr const char* kErrS3Client = "aws初始错误";
inline constexpr const char* kErrOneDrivePolicy = "获取策略错误";
inline constexpr const char* kErrOneDriveClient = "无法初始化 OneDrive 客户端";

// ---- Client set-up ----

// Where the clients serve; it picks the text of an OSS bucket-name refusal.
enum class Use {
  kRequest,  // links, editor, deletions, saves: "获取存储空间失败"
  kUpload,   // upload start, completion, relays: "获取bucket失败"
  kList,     // list views and GetFilesInfo: only the clients covers sign with;
             // a refused OSS bucket name leaves the rows without covers
};

// The clients of one drive for one request or task, built anew each time.
// OneDrive clients are shared with the cover tasks of a listing.
class Backend {
 public:
  Backend() = default;

  // Builds the kind's clients from the context. False with the set-up text:
  // "链接oss失败", "获取存储空间失败"/"获取bucket失败", "链接obs失败",
  // "aws初始错误", "获取策略错误", "无法初始化 OneDrive 客户端". local,
  // upyun and kinds outside the eight need no client and always open.
  static bool Open(const DriveContext& ctx, Use use, Backend* out, std::string* err);

  const DriveContext& ctx() const { return ctx_; }
  const Drive& drive() const { return ctx_.drive; }
  Kind kind() const { return kind_; }
  const oss::Client& oss() const { return oss_; }
  const obs::Client& obs() const { return obs_; }
  const s3::Client& s3() const { return s3_; }
  const upyun::Config& upyun() const { return upyun_; }
  cos::Config cos() const;
  // Null unless the kind is onedrive.
  const std::shared_ptr<onedrive::Client>& graph() const { return graph_; }
  // An OSS bucket name refused in a list view: covers are left out.
  bool covers_off() const { return covers_off_; }

 private:
  DriveContext ctx_;
  Kind kind_ = Kind::kOther;
  oss::Client oss_;
  obs::Client obs_;
  s3::Client s3_;
  upyun::Config upyun_;
  std::shared_ptr<onedrive::Client> graph_;
  bool covers_off_ = false;
};

}  // namespace karuv::storage
