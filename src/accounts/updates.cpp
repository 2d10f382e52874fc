// Update checks for the server and the mobile app, and the background
// download of a new server archive into the working directory. The archive
// is only stored: applying it is the operator's work.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "accounts/handlers.h"
#include "core/cache_store.h"
#include "core/files.h"
#include "core/json.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "http/fetch.h"

namespace karuv::accounts {

namespace json = boost::json;

namespace {

constexpr const char* kDefaultUpdateUrl = "https://update.karuv.example";
constexpr const char* kMarker = "hasupdatedownload";
constexpr int64_t kMarkerSeconds = 600;
constexpr const char* kTempFile = "updatetmp";
constexpr long kCheckSeconds = 15;
constexpr long kDownloadSeconds = 1800;

#if defined(_WIN32)
constexpr const char* kSystemWord = "windows";
#elif defined(__APPLE__)
constexpr const char* kSystemWord = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* kSystemWord = "freebsd";
#else
constexpr const char* kSystemWord = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchWord = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArchWord = "arm64";
#elif defined(__i386__)
constexpr const char* kArchWord = "386";
#elif defined(__arm__)
constexpr const char* kArchWord = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArchWord = "riscv64";
#else
constexpr const char* kArchWord = "unknown";
#endif

// The answer of the update service.
struct VersionRes {
  int64_t status = 0;
  std::string version;
  std::string data;
  std::string msg;
};

// The service's base address without a trailing "/".
std::string ServiceBase() {
  std::string base = core::GetSettingText("update_url").value_or("");
  if (base.empty()) base = kDefaultUpdateUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The failure reply of a check, or none with `out` filled.
std::optional<http::Reply> AskService(std::string_view path, std::string body, VersionRes* out) {
  http::FetchRequest r;
  r.method = "POST";
  r.url = ServiceBase() + std::string(path);
  r.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  r.body = std::move(body);
  r.timeout_seconds = kCheckSeconds;
  http::FetchResult res = http::Fetch(r);
  if (!res.ok) return http::Msg(0, "获取失败");
  if (res.status != 200) return http::Msg(0, "获取失败2");
  // "null" decodes to nothing and leaves the zero values.
  if (core::Trim(res.body) == "null") return std::nullopt;
  core::JsonBinder b;
  if (!b.Parse(res.body)) return http::Msg(0, "获取失败3");
  b.Int("status", &out->status).Text("version", &out->version).Text("data", &out->data).Text("msg", &out->msg);
  if (!b.ok()) return http::Msg(0, "获取失败3");
  return std::nullopt;
}

std::string ArchiveName(std::string_view system_word, std::string_view version) {
  return "karuv_" + std::string(system_word) + "_" + std::string(version) + ".zip";
}

// Writes the whole content to "updatetmp" (created 0666 before the umask, or emptied).
bool WriteTemp(const std::string& content, bool* opened) {
  *opened = false;
  int fd = ::open(kTempFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  *opened = true;
  const bool ok = core::WriteAllFd(fd, content) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// One download at a time, also when the marker has run out under a slow one.
std::mutex& DownloadMutex() {
  static std::mutex mu;
  return mu;
}

void CheckUpdateDownload(const std::string& system_word, const std::string& arch_word, const std::string& version) {
  std::lock_guard<std::mutex> lock(DownloadMutex());
  const std::string archive = ArchiveName(system_word, version);
  if (core::AnythingAt(archive)) {
    core::PrintLine("文件已存在");
    return;
  }
  const std::string url =
      ServiceBase() + "/gotodownload?leixing=serve&zd=" + system_word + "&bb=" + arch_word + "&v=1632149343";
  http::FetchResult res = http::Fetch(url, kDownloadSeconds);
  if (!res.ok || res.status != 200) {
    core::PrintLine("下载失败");
    return;
  }
  bool opened = false;
  if (!WriteTemp(res.body, &opened)) {
    if (opened) ::unlink(kTempFile);
    core::PrintLine(opened ? "保存文件失败" : "下载失败");
    return;
  }
  // The archive appears whole or not at all, so that a later request never
  // finds half an archive and calls it downloaded.
  if (::rename(kTempFile, archive.c_str()) != 0) {
    ::unlink(kTempFile);
    core::PrintLine("复制文件失败");
    return;
  }
  core::GlobalStore().Delete(kMarker);
  core::PrintLine("下载成功");
}

}  // namespace

void RemoveUpdateLeftover() {
  core::RemoveLeftoverFiles(".", [](std::string_view name) { return name == kTempFile; });
}

http::Reply CheckUpdate(http::Request&) {
  VersionRes v;
  if (auto fail = AskService("/api/checkserveupdate", R"({"version":")" + std::string(core::kVersion) + R"("})", &v)) {
    return std::move(*fail);
  }
  json::object o;
  o["status"] = v.status;
  o["msg"] = v.msg;
  o["data"] = v.data;
  o["version"] = v.version;
  return http::SortedJsonReply(o);
}

http::Reply CheckAppUpdate(http::Request&) {
  VersionRes v;
  if (auto fail =
          AskService("/api/checkappupdate", R"({"os":128,"version":")" + std::string(core::kVersion) + R"("})", &v)) {
    return std::move(*fail);
  }
  json::object o;
  o["status"] = v.status;
  o["msg"] = v.msg;
  o["data"] = v.data;
  o["newversion"] = v.version;
  return http::SortedJsonReply(o);
}

http::Reply DownloadUpdate(http::Request& req) {
  std::string version;
  if (!http::BindBody(req, http::BodyForm::kTexts, {{"version", &version}})) return http::Msg(0, "参数失败", 400);
  // The version names a file in the working directory.
  if (!core::IsValidName(version) || version.find("..") != std::string::npos) return http::Msg(0, "参数失败");
  if (version == core::kVersion) return http::Msg(1, "系统已更新完成，请刷新页面");
  // Tested and set in one step: of two requests at once only one starts a download.
  if (!core::GlobalStore().SetIfAbsent(kMarker, std::string("1"), kMarkerSeconds)) {
    return http::Msg(1, "更新下载中，请稍后");
  }
  const std::optional<std::string> archive = core::SafeJoin(".", ArchiveName(kSystemWord, version));
  if (!archive || core::AnythingAt(*archive)) {
    core::GlobalStore().Delete(kMarker);
    if (!archive) return http::Msg(0, "参数失败");
    return http::Msg(1, "更新已下载，请前往服务器更新");
  }
  std::thread(CheckUpdateDownload, std::string(kSystemWord), std::string(kArchWord), version).detach();
  return http::Msg(1, "更新已添加后台下载，请稍后...");
}

}  // namespace karuv::accounts
