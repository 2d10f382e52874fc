// Microsoft Graph client for OneDrive (personal and business) and SharePoint
// document libraries, with the access credential kept fresh from the
// policy's refresh token. A client is built from a policy row for one
// request or task; the access credential is shared through the cache store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/fetch.h"
#include "storage/records.h"

namespace karuv::storage::onedrive {

inline constexpr const char* kErrAuthEndpoint = "无法解析授权端点地址";
inline constexpr const char* kErrInvalidRefreshToken = "上传策略无有效的RefreshToken";
inline constexpr const char* kErrDeleteFile = "无法删除文件";
inline constexpr const char* kErrClientCanceled = "客户端取消操作";

// Content up to this size travels in one request; larger content in chunks.
// Uploads that small are relayed through the server; the editor stays below it.
inline constexpr int64_t kSimpleUploadLimit = 4194304;
inline constexpr int64_t kChunkSize = 5242880;
inline constexpr size_t kBatchLimit = 20;

// The caller's cancellation; a default token never stops.
using Context = std::stop_token;

struct OAuthEndpoints {
  std::string token;      // token address
  std::string authorize;  // consent address, without query
};

struct Endpoints {
  std::string oauth_url;           // the policy's endpoint
  OAuthEndpoints oauth_endpoints;  // chosen from the authority's host
  std::string endpoint_url;        // Graph base, the policy's domain
  std::string driver_resource;     // "me/drive", "sites/<id>/drive", ...
};

// Reply of the token endpoint. Once in use, expires_in holds the Unix second
// 60 s before the access token expires.
struct Credential {
  std::string token_type;
  int64_t expires_in = 0;
  std::string scope;
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
};

struct FileInfo {
  std::string id;
  std::string name;
  uint64_t size = 0;
  struct {
    int64_t height = 0;
    int64_t width = 0;
  } image;
  struct {
    std::string path;
    std::string name;
    std::string id;
  } parent_reference;
  std::string download_url;  // @microsoft.graph.downloadUrl; never print it
  struct {
    std::string mime_type;
  } file;
  struct {
    int64_t child_count = 0;
  } folder;
  bool is_folder = false;  // the item carries a "folder" facet
};

struct UploadSessionResponse {
  std::string odata_context;
  std::string expiration_date_time;
  std::vector<std::string> next_expected_ranges;
  std::string upload_url;  // pre-authenticated; never print it
};

struct UploadResult {
  std::string id;
  std::string name;
  uint64_t size = 0;
};

struct ThumbResponse {
  // One entry per element of "value": thumbnail size name -> url.
  std::vector<std::vector<std::pair<std::string, std::string>>> value;
  std::string url;
  // url of "c250x250_crop" in the first element; "" when absent.
  std::string CoverURL() const;
};

struct Site {
  std::string description;
  std::string id;
  std::string name;
  std::string display_name;
  std::string web_url;
};

// Call options; every call starts from the defaults and applies its options in order.
struct Options {
  std::string code;
  std::string refresh_token;
  std::string conflict_behavior = "fail";
  bool use_driver_resource = true;
};
using Option = std::function<void(Options*)>;
Option WithCode(std::string code);
Option WithRefreshToken(std::string token);
Option WithConflictBehavior(std::string behavior);
Options ApplyOptions(const std::vector<Option>& opts);

// One piece of a resumable upload; the first chunk_size bytes of data are sent.
struct Chunk {
  int64_t offset = 0;
  int64_t chunk_size = 0;
  int64_t total = 0;
  int64_t retried = 0;
  std::string* data = nullptr;  // may be shortened to chunk_size
  // The chunk's bytes in a local file, sent from there in place of `data`.
  std::optional<http::FileBody> file;
  bool IsLast() const { return chunk_size == total - offset; }
};

// Content source for uploads: Read fills exactly n bytes or fails.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool Read(char* buf, size_t n, std::string* err) = 0;
  // A reader of a local file hands its next `n` bytes out as a region to be
  // sent from the file and moves past them; other readers answer false and
  // are read into memory.
  virtual bool NextRegion(int64_t n, http::FileBody* out) {
    (void)n;
    (void)out;
    return false;
  }
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  bool Read(char* buf, size_t n, std::string* err) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads a local file from its start; uploads send its content straight from
// the file.
class FileReader : public Reader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& open_error() const { return open_error_; }
  bool Read(char* buf, size_t n, std::string* err) override;
  bool NextRegion(int64_t n, http::FileBody* out) override;

 private:
  int fd_ = -1;
  std::string path_;
  int64_t pos_ = 0;
  std::string open_error_;
};

// Cache store key of an application's access credential.
std::string CredentialKey(std::string_view client_id);

// Token and consent addresses for an authority address. The consumer and
// China-cloud login hosts keep their own paths; every other host uses the
// global identity platform, except a loopback authority (tests), which keeps
// its own scheme, host and port. False when `authority` is no address.
bool ChooseOAuthEndpoints(std::string_view authority, OAuthEndpoints* out);

// The Graph base's own path, the drive resource (when `use_driver`) and
// `op_path` joined with "/", cleaned ("//", ".", ".." resolved, no trailing
// "/") and percent-encoded as Graph addresses items. False when the base is
// no address.
bool GetRequestURL(std::string_view base, std::string_view driver_resource, std::string_view op_path, bool use_driver,
                   std::string* out);
// Every byte but ASCII letters, digits and "-_.~$&+,/:;=@" as %XX (upper case).
std::string EscapeGraphPath(std::string_view path);
// Path cleaning as above on a path that starts with "/".
std::string CleanPath(std::string_view path);

// `paths` cut into batches of at most `limit`, in order; none for an empty list.
std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& paths, size_t limit = kBatchLimit);
// The $batch body deleting `paths` under the drive resource; ids are the paths.
std::string MakeBatchDeleteRequestsBody(std::string_view driver_resource, const std::vector<std::string>& paths);
// Ids of the responses whose status is neither 204 nor 404. False with `err`
// when `body` is no BatchResponses.
bool GetDeleteFailed(std::string_view body, std::vector<std::string>* failed, std::string* err);

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Endpoints& endpoints() const { return endpoints_; }
  // The policy record with its secrets opened; refreshes write into it.
  const Ploy& ploy() const { return ploy_; }
  Credential credential();
  const std::string& client_id() const { return client_id_; }

  // Graph operations. Paths are item paths below the drive root; one leading
  // "/" is removed. False with `err` on failure: the service's error message,
  // a credential failure, a transport or decoding error.
  bool Get(Context ctx, std::string_view id, std::string_view path, FileInfo* out, std::string* err);
  bool GetThumbnails(Context ctx, std::string_view path, ThumbResponse* out, std::string* err);
  // Creates `name` under `parent` ("root" for the drive root) with conflict
  // behaviour "fail"; missing folders of `parent` are created first.
  bool CreateFolder(Context ctx, std::string_view parent, std::string_view name, std::string* err);
  // Makes sure the folder at `path` exists (created with its missing parents);
  // used before moving or copying into the trash or a saved folder.
  bool EnsureFolder(Context ctx, std::string_view path, std::string* err);
  bool CreateUploadSession(Context ctx, std::string_view dst, std::string* upload_url, std::string* err,
                           const std::vector<Option>& opts = {});
  // `out` is filled except after the last chunk; it may be null.
  bool UploadChunk(Context ctx, const std::string& upload_url, Chunk* chunk, UploadSessionResponse* out,
                   std::string* err);
  // Whole content of `size` bytes from `reader`: one simple upload up to 4 MiB,
  // else a session in 5 MiB chunks through one reused buffer (none for a
  // FileReader, whose chunks go from the file).
  bool Upload(Context ctx, std::string_view dst, int64_t size, Reader* reader, std::string* err);
  bool SimpleUpload(Context ctx, std::string_view dst, Reader* reader, int64_t size, UploadResult* out,
                    std::string* err, const std::vector<Option>& opts = {});
  bool SimpleUploadEdit(Context ctx, std::string_view path, Reader* reader, int64_t size, UploadResult* out,
                        std::string* err, const std::vector<Option>& opts = {});
  // Success means the service accepted the copy; it completes later.
  bool CopyItem(Context ctx, std::string_view src, std::string_view target_folder, std::string_view name,
                std::string* err);
  // Renames or moves on the service; `object` gets the item's new path,
  // folder + "/" + name, for the catalogue to record.
  bool RenameItem(Context ctx, std::string_view src, std::string_view folder, std::string_view name,
                  std::string* object, std::string* err);
  bool MoveItem(Context ctx, std::string_view src, std::string_view target_folder, std::string_view name,
                std::string* object, std::string* err);
  // Deletes in batches of 20; `failed` gets the paths not deleted of every
  // batch, `err` the failure of the last batch (false then).
  bool BatchDelete(Context ctx, const std::vector<std::string>& paths, std::vector<std::string>* failed,
                   std::string* err);
  // One $batch of at most 20 paths.
  bool Delete(Context ctx, const std::vector<std::string>& paths, std::vector<std::string>* failed, std::string* err);
  bool GetSiteIDByURL(Context ctx, std::string_view site_url, std::string* id, std::string* err);

  // Consent address for the scopes and state value.
  std::string OAuthURL(Context ctx, const std::vector<std::string>& scopes, std::string_view state);
  // Exchanges the code, or else the refresh token, of the options.
  bool ObtainToken(Context ctx, const std::vector<Option>& opts, Credential* out, std::string* err);
  // Makes sure a valid access credential is held; runs under the client's lock.
  bool UpdateCredential(Context ctx, std::string* err);

  // Tests: Unix seconds source and the pause between chunk attempts.
  void SetClockForTest(std::function<int64_t()> now) { now_ = std::move(now); }
  void SetRetryPauseForTest(int64_t ms) { retry_pause_ms_ = ms; }

 private:
  friend std::shared_ptr<Client> NewClient(const Ploy& policy, std::string* err);
  // `body` (may be null) travels through the exchange and is handed back;
  // a `file` region is sent in its place.
  bool Request(Context ctx, const std::string& method, const std::string& url, std::string* body,
               const std::string& content_range, std::string* reply, std::string* err,
               const std::optional<http::FileBody>& file = std::nullopt);
  bool URL(std::string_view op_path, bool use_driver, std::string* out, std::string* err) const;
  bool PutContent(Context ctx, const std::string& url, Reader* reader, int64_t size, UploadResult* out,
                  std::string* err);
  int64_t Now() const;

  Endpoints endpoints_;
  Ploy ploy_;
  std::mutex mu_;  // guards credential_ and ploy_.accesskeyid
  Credential credential_;
  std::string client_id_;
  std::string client_secret_;
  std::string redirect_;
  std::function<int64_t()> now_;
  int64_t retry_pause_ms_ = 3000;
};

// Builds a client from a OneDrive policy row (its sealed secrets are opened).
// Null with `err` kErrAuthEndpoint when the authority cannot be parsed. No
// request is made.
std::shared_ptr<Client> NewClient(const Ploy& policy, std::string* err);

// Writes the record's refresh token (accesskeyid, sealed) and drive resource
// (oddriver) to its row.
bool StoreRefreshTokenAndDriver(const Ploy& policy, std::string* err);

}  // namespace karuv::storage::onedrive
