// karuv: start-up only.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "accounts/handlers.h"
#include "auth/client.h"
#include "catalogue/edit_journal.h"
#include "catalogue/rescan.h"
#include "core/cache_store.h"
#include "core/cron.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "db/database.h"
#include "http/app.h"
#include "http/server.h"
#include "library/library.h"
#include "offline/engine.h"
#include "pages/pages.h"
#include "routes.h"
#include "sharing/archives.h"
#include "storage/writes.h"
#include "thumbs/thumbs.h"
#include "upload/chunks.h"
#include "webdav/handler.h"

namespace {

constexpr const char* kBanner = R"(
 _
| | ____ _ _ __ _   ___   __
| |/ / _` | '__| | | \ \ / /
|   < (_| | |  | |_| |\ V /
|_|\_\__,_|_|   \__,_| \_/
                              
)";

void Usage(const char* prog) { std::fprintf(stderr, "Usage of %s:\n  -resetpass\n    \t重置admin账户密码\n", prog); }

// The one boolean option, as -resetpass, --resetpass or -resetpass=true|false.
// Answers false (after printing the usage) for anything else.
bool ParseCommandLine(int argc, char** argv, bool* resetpass, int* exit_code) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    std::string_view value = a.find('=') == std::string_view::npos ? "true" : a.substr(a.find('=') + 1);
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      *exit_code = 0;
      return false;
    }
    if (name != "resetpass") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      Usage(argv[0]);
      *exit_code = 2;
      return false;
    }
    if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
      *resetpass = true;
    } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
               value == "False") {
      *resetpass = false;
    } else {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -resetpass: parse error\n",
                   static_cast<int>(value.size()), value.data());
      Usage(argv[0]);
      *exit_code = 2;
      return false;
    }
  }
  return true;
}

// The scheduled jobs: the rescan of every local drive (at the settings'
// "timecycle", hourly by default) and the sweep of abandoned chunk
// directories.
void StartScheduler(karuv::core::Scheduler& scheduler) {
  auto cycle = karuv::core::GetSettingText("timecycle");
  scheduler.AddJob(cycle ? *cycle : "@hourly", karuv::catalogue::RescanLocalDrives);
  scheduler.AddJob(karuv::transfer::ChunkSweepSchedule(), karuv::transfer::RemoveStaleChunkDirs);
  scheduler.Start();
  karuv::core::PrintLine("文件扫描计划任务启动成功，默认每小时0分启动，后台修改周期后需手动重启应用");
}

// What a kill left under temporary names: half-saved settings, folder
// archives, merges of completions, thumbnail copies, an update download.
void RemoveTemporaryLeftovers() {
  karuv::accounts::RemoveUpdateLeftover();
  karuv::core::RemoveSettingsLeftovers();
  karuv::sharing::RemoveArchiveLeftovers();
  karuv::transfer::RemovePolicyMergeLeftovers();
  karuv::library::RemoveBinMergeLeftovers();
  karuv::transfer::RemoveThumbLeftovers();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Fixed allocator thresholds. By default an arena hands memory over 128 KiB
  // at its top back to the kernel after every request that used it (a list
  // page holds about that much), and the next request faults it in again,
  // until the first large block happens to raise the thresholds; the same
  // server ran at half its rate or at full rate by chance. Blocks from 2 MiB
  // are mapped on their own; an arena keeps up to 4 MiB of free top.
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // A peer that goes away during sendfile must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Database phase: settings file, schema, seed rows or upgrades.
    karuv::db::StartupPhase();
    // Whose X-Forwarded-For names the client, before any request is counted.
    karuv::auth::LoadTrustedProxies();
    // Tree edits cut short by a kill are settled before anything reads the drives.
    karuv::catalogue::RecoverEditJournals();
    // Making the indexes of a large catalogue sorts in memory: what it freed
    // goes back now rather than staying with the server for good.
    ::malloc_trim(0);
    // The process-wide cache store.
    karuv::core::GlobalStore().StartSweeper();
    // The WebDAV handler with its lock manager.
    karuv::webdav::InitWebDAV();

    bool resetpass = false;
    int exit_code = 0;
    if (!ParseCommandLine(argc, argv, &resetpass, &exit_code)) return exit_code;
    if (resetpass) {
      karuv::db::ResetAdminPassword();
      return 0;
    }

    std::fputs(kBanner, stdout);
    std::fputs((std::string(58, '=') + "\nVersion:" + karuv::core::kVersion + "\n").c_str(), stdout);
    std::fflush(stdout);

    // Every connection holds a descriptor.
    karuv::http::RaiseOpenFileLimit();
    karuv::http::App app(16);
    // Static, so that an exit on a fatal start-up error stops it too.
    static karuv::core::Scheduler scheduler;
    StartScheduler(scheduler);
    karuv::InitRouter(app);

    // Offline downloads reconnect their engine and restart their monitors.
    karuv::offline::Init(false);

    bool home_mode = false;
    std::string err;
    if (!karuv::pages::LoadTemplates(&home_mode, &err)) karuv::core::Fatal(err);
    if (home_mode) app.router().Add("GET", "/", {{}, karuv::pages::HomeAPI, true});

    auto port_text = karuv::core::GetSettingText("port");
    if (!port_text) karuv::core::Fatal("配置文件缺少 port");
    karuv::core::PrintLine("系统启动成功,监听端口: " + *port_text);
    auto port = karuv::core::ParseInt(*port_text);
    if (!port || *port < 0 || *port > 65535) karuv::core::Fatal("listen tcp: address " + *port_text + ": invalid port");

    karuv::http::ServerOptions opts;
    opts.port = static_cast<uint16_t>(*port);
    opts.limits = karuv::http::ConnectionLimitsFromSettings;
    karuv::http::Server server(
        opts, [&app](std::shared_ptr<karuv::http::Request> req, karuv::http::BodyReader body, karuv::http::Done done) {
          app.Dispatch(std::move(req), std::move(body), std::move(done));
        });
    if (!server.Listen(&err)) karuv::core::Fatal(err);
    // Only once the port is ours: a second server on a taken port must not
    // touch the bodies the first one is reading, nor any other temporary
    // file it is writing.
    karuv::http::RemoveSpoolLeftovers(opts.spool_dir);
    RemoveTemporaryLeftovers();
    karuv::transfer::RemoveLeftoverChunkDirs();
    const bool drained = server.Run();

    // SIGTERM or SIGINT: what runs in the background stops, the database
    // closes. A kill -9 is left to the journals.
    // No rescan starts after this.
    scheduler.Stop();
    karuv::offline::Stop();
    karuv::transfer::StopThumbnailMaker();
    karuv::storage::FinishBackground(std::chrono::steady_clock::now() + std::chrono::seconds(opts.stop_seconds));
    karuv::core::GlobalStore().StopSweeper();
    karuv::db::Close();
    karuv::core::PrintLine("系统已停止");
    // A request that outlived its time may still hold a worker or its
    // connection: nothing is torn down under it.
    if (!drained) std::exit(0);
  } catch (const karuv::core::SettingsAbandon&) {
    std::exit(1);
  }
  return 0;
}
