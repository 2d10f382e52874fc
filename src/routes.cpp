#include "routes.h"

#include "accounts/handlers.h"
#include "album/routes.h"
#include "auth/guard.h"
#include "catalogue/listing.h"
#include "catalogue/rescan.h"
#include "catalogue/trash.h"
#include "catalogue/zhuancun.h"
#include "catalogue/tree_edits.h"
#include "core/cron.h"
#include "core/log.h"
#include "core/password.h"
#include "core/settings.h"
#include "http/lane.h"
#include "library/routes.h"
#include "offline/handlers.h"
#include "notes/routes.h"
#include "pages/pages.h"
#include "sharing/handlers.h"
#include "storage/kinds/onedrive/auth.h"
#include "transfer/callbacks.h"
#include "transfer/chunks.h"
#include "transfer/completion.h"
#include "transfer/editor.h"
#include "transfer/links.h"
#include "transfer/office.h"
#include "transfer/relay.h"
#include "transfer/serve.h"
#include "transfer/thumbs.h"
#include "transfer/upload_start.h"
#include "webdav/routes.h"

namespace karuv {

namespace {

// The local rescan job.
void ScheduledScan() { catalogue::LocalSaomiao(); }

core::Scheduler& TheScheduler() {
  static core::Scheduler scheduler;
  return scheduler;
}

}  // namespace

void StopScheduler() { TheScheduler().Stop(); }

void InitRouter(http::App& app) {
  auto cycle = core::GetSettingText("timecycle");
  TheScheduler().AddJob(cycle ? *cycle : "@hourly", ScheduledScan);
  TheScheduler().AddJob(transfer::ChunkSweepSchedule(), transfer::RemoveStaleChunkDirs);
  TheScheduler().Start();
  core::PrintLine("文件扫描计划任务启动成功，默认每小时0分启动，后台修改周期后需手动重启应用");

  auto key = core::GetSettingText("passwordkey");
  if (!key) core::Fatal("配置文件缺少 passwordkey");
  app.SetFallback(pages::IndexAPI);
  AddRoutes(app.router(), *key);
}

void AddRoutes(http::Router& r, const std::string& key) {
  const auth::GuardPair token = auth::TokenGuard(key);
  const auth::GuardPair rule = auth::PermissionGuard(key);
  const auth::GuardPair view = auth::ViewLinkGuard(key);

  auto open = [](http::Handler h, bool run_inline = false) {
    http::Route route{{}, std::move(h), run_inline};
    route.body_limit = http::kOpenBodyLimit;
    return route;
  };
  auto with_token = [&](http::Handler h) { return auth::Guarded(token, std::move(h)); };
  auto with_rule = [&](http::Handler h) { return auth::Guarded(rule, std::move(h)); };
  auto with_view = [&](http::Handler h) { return auth::Guarded(view, std::move(h)); };
  auto first_inline = [](http::Route route) {
    route.try_inline = true;
    return route;
  };

  // /api (no guard)
  // Lanes: the relay waits up to 10 s on the archive; a password hash holds
  // 19 MiB while it runs.
  const auto relay_lane = std::make_shared<http::Lane>(1);
  const auto hash_lane = std::make_shared<http::Lane>(core::PasswordHashSlots());
  auto on_lane = [](http::Route route, const std::shared_ptr<http::Lane>& lane) {
    route.lane = lane;
    return route;
  };

  http::Route bing = open(pages::GetBingImg);
  bing.pre_guards.push_back(pages::NoteBingCall);
  r.Add("GET", "/api/bing", on_lane(std::move(bing), relay_lane));
  r.Add("GET", "/api/checklogin", on_lane(open(accounts::Checklogin), hash_lane));
  r.Add("GET", "/api/checktoken", open(accounts::CheckTokenHandler));
  r.Add("POST", "/api/getloginqrcode", open(accounts::GetLoginQrcoe));
  r.Add("POST", "/api/checkloginqrcode", open(accounts::CheckLoginQrcoe));
  r.Add("POST", "/api/appqrlogin", open(accounts::AppQrLogin));
  // registration, e-mail codes and password reset
  r.Add("POST", "/api/sendemailyanzhengma", open(accounts::SendEmailCode));
  r.Add("POST", "/api/register", on_lane(open(accounts::Register), hash_lane));
  r.Add("POST", "/api/resetpassword", on_lane(open(accounts::ResetPassword), hash_lane));

  // visitors of shares
  r.Add("GET", "/api/getshare", open(sharing::GetFrontShareInfo));
  r.Add("POST", "/api/getsview/:shareid", open(sharing::GetSharePreview));
  r.Add("POST", "/api/getsviewv2/:shareid", open(sharing::GetSharePreviewv2));
  r.Add("POST", "/api/getsdown/:shareid", open(sharing::GetShareDownURL));

  // storage callbacks
  r.Add("GET", "/api/callback/onedrive/auth", open(storage::onedrive::OneDriveAuthCallback));
  r.Add("POST", "/api/callback/onedrive/finish/:fileid", open(transfer::OneDriveFinishCallback));
  r.Add("POST", "/api/callback/oss/:cachekey", open(transfer::AliossCallback));

  // /api/file (token)
  r.Add("GET", "/api/file/getusedcapacity", first_inline(with_token(accounts::GetUsedCapacity)));
  r.Add("GET", "/api/file/getpublicgroup", with_token(accounts::GetPublicGroupList));
  r.Add("POST", "/api/file/changepassword", on_lane(with_token(accounts::ChangePassword), hash_lane));
  // /api/file: side menu, dashboard, update checks, pick lists
  r.Add("GET", "/api/file/getdashboard", with_token(accounts::GetDashBoard));
  r.Add("POST", "/api/file/checkupdate", with_token(accounts::CheckUpdate));
  r.Add("POST", "/api/file/checkappupdate", with_token(accounts::CheckAppUpdate));
  r.Add("GET", "/api/file/getsidelist", with_token(accounts::GetSideList));
  r.Add("GET", "/api/file/getpublicuserlist", with_token(accounts::GetPublicUserList));
  // /api/file: catalogue lists
  r.Add("POST", "/api/file/list", first_inline(with_token(catalogue::GetFilesList)));
  r.Add("POST", "/api/file/search", with_token(catalogue::GetSearchList));
  r.Add("POST", "/api/file/favlist", first_inline(with_token(catalogue::GetFavotiteList)));
  r.Add("POST", "/api/file/get", with_token(catalogue::GetFilesInfo));
  r.Add("GET", "/api/file/getdrivelist", first_inline(with_token(catalogue::GetDriveList)));

  // /api/file: rename, move, restore, favourite
  r.Add("POST", "/api/file/rename", with_token(catalogue::Rename));
  r.Add("POST", "/api/file/filesmoveto", with_token(catalogue::FilesMoveTo));
  r.Add("POST", "/api/file/restore", with_token(catalogue::Restore));
  r.Add("POST", "/api/file/setfavorite", with_token(catalogue::SetFavorite));

  // /api/file: trash
  r.Add("POST", "/api/file/delete", with_token(catalogue::DeleteFiles));
  r.Add("POST", "/api/file/truedelete", with_token(catalogue::TrueDeleteFiles));
  r.Add("POST", "/api/file/cleartrash", with_token(catalogue::ClearTrash));

  // /api/file: uploads and the editor. A chunk form carries one 5 MiB slice
  // and is read as it arrives, the OneDrive relay at most 4 MiB; the OSS
  // relay's put holds its file in memory, so it stays small too.
  auto with_body = [](http::Route route, uint64_t limit) {
    route.body_limit = limit;
    return route;
  };
  constexpr uint64_t kFormSlack = 64 << 10;
  r.Add("POST", "/api/file/create", with_token(transfer::CreateFiles));
  http::Route chunk = with_body(with_token(transfer::UploadChunkv2), (5ULL << 20) + kFormSlack);
  chunk.body_sink = transfer::UploadChunkv2Form();
  r.Add("POST", "/api/file/uploadchunkv2", std::move(chunk));
  r.Add("POST", "/api/file/complateuploadv2", with_token(transfer::ComplateUploadv2));
  r.Add("POST", "/api/file/uploadonedrive",
        with_body(with_token(transfer::UploadOneDriveFile), (4ULL << 20) + kFormSlack));
  r.Add("POST", "/api/file/uploadossfile",
        with_body(with_token(transfer::UploadOssFile), (64ULL << 20) + kFormSlack));
  r.Add("POST", "/api/file/saveeditor", with_token(transfer::SaveFileEditor));

  // /api/file: preview and download links
  r.Add("POST", "/api/file/getpreview", with_token(transfer::GetFilePreview));
  r.Add("POST", "/api/file/getapppreview", with_token(transfer::GetAppFilePreview));
  r.Add("POST", "/api/file/getdownurl", with_token(transfer::GetFileDownURL));
  r.Add("POST", "/api/file/getappdownurl", with_token(transfer::GetAppFileDownURL));

  // /api/file: shares, public links, shares to me, saves from shares
  r.Add("POST", "/api/file/setshare", with_token(sharing::SetShare));
  r.Add("POST", "/api/file/sharelist", with_token(sharing::GetShareList));
  r.Add("GET", "/api/file/getshare", with_token(sharing::GetFileShare));
  r.Add("POST", "/api/file/clearshare", with_token(sharing::ClearShare));
  r.Add("POST", "/api/file/sharedelete", with_token(sharing::DeleteShare));
  r.Add("POST", "/api/file/getpubliclink", with_token(sharing::GetPublicLinks));
  r.Add("POST", "/api/file/sharetome", with_token(sharing::GetShareTome));
  r.Add("POST", "/api/file/getsharedownurl", with_token(sharing::GetShareFileDownURL));
  r.Add("POST", "/api/file/getappsharedownurl", with_token(sharing::GetAppShareFileDownURL));
  r.Add("POST", "/api/file/getsharepreview", with_token(sharing::GetShareFilePreview));
  r.Add("POST", "/api/file/getappsharepreview", with_token(sharing::GetAppShareFilePreview));
  r.Add("POST", "/api/file/zhuancun", with_token(catalogue::FilesZhuancun));

  // /d (token): local files and thumbnails, HEAD answered like GET; the
  // thumbnails on their lane. The view routes also take the view token of an
  // office viewer's link to that file.
  for (const char* method : {"GET", "HEAD"}) {
    r.Add(method, "/d/file/:fileid/:name", with_token(transfer::PrivateFileDown));
    r.Add(method, "/d/view/:fileid/:name", with_view(transfer::PrivateView));
    r.Add(method, "/d/thumb/:hash", on_lane(with_token(transfer::PrivateThumb), transfer::ThumbLane()));
    r.Add(method, "/d/share/:shareid/:fileid/:name", with_token(sharing::PrivateShareFileDown));
    r.Add(method, "/d/shareview/:shareid/:fileid/:name", with_view(sharing::PrivateShareView));
  }

  // the mobile app's photo backup and notes (token)
  album::AddAlbumRoutes(r, token);
  notes::AddNotesRoutes(r, token);

  // shared content straight to the browser (no guard)
  r.Add("GET", "/p/:shareid", open(sharing::GetPublicShare));
  r.Add("GET", "/p/:shareid/:name", open(sharing::GetPublicShare));
  r.Add("GET", "/sdown/:shareid", open(sharing::ShareFileDown));
  r.Add("GET", "/sdown/:shareid/:fileid/:name", open(sharing::ShareFileDown));
  r.Add("GET", "/sview/:shareid/:fileid/:name", open(sharing::ShareFileView));

  // office viewer (no guard; /officepreview checks the token itself and
  // hands the viewer links with view tokens)
  r.Add("GET", "/officepreview", open(transfer::GetOfficePreview));
  r.Add("GET", "/officesharepreview", open(transfer::GetOfficeSharePreview));

  // /api/library (token and rule): shares of library items
  r.Add("POST", "/api/library/setshare", with_rule(sharing::LibrarySetShare));
  r.Add("GET", "/api/library/getshare", with_rule(sharing::LibraryGetFileShare));
  r.Add("POST", "/api/library/clearshare", with_rule(sharing::LibraryClearShare));
  r.Add("POST", "/api/library/sharedelete", with_rule(sharing::LibraryDeleteShare));
  library::AddLibraryRoutes(r, token, rule, view);

  // /api/set (token and rule)
  r.Add("GET", "/api/set/getpublicgroup", with_rule(accounts::GetPublicGroupList));
  // /api/set: users and groups
  r.Add("POST", "/api/set/getuserlist", with_rule(accounts::GetUserList));
  r.Add("POST", "/api/set/adduser", with_rule(accounts::AddUser));
  r.Add("GET", "/api/set/deluser", with_rule(accounts::DelUser));
  r.Add("GET", "/api/set/getpublicploy", with_rule(accounts::GetPublicPloyList));
  r.Add("GET", "/api/set/getpublicuserlist", with_rule(accounts::GetPublicUserList));
  r.Add("POST", "/api/set/getgrouplist", with_rule(accounts::GetGroupList));
  r.Add("POST", "/api/set/savegroup", with_rule(accounts::SaveGroup));
  r.Add("GET", "/api/set/delgroup", with_rule(accounts::DelGroup));
  r.Add("GET", "/api/set/getaccesslist", with_rule(accounts::GetAccessList));
  r.Add("POST", "/api/set/setaccess", with_rule(accounts::SetAccess));

  // /api/set: drives, settings and updates
  r.Add("POST", "/api/set/getdrivelist", with_rule(accounts::GetDriveList));
  r.Add("POST", "/api/set/savedrive", with_rule(accounts::SaveDrive));
  r.Add("GET", "/api/set/deldrive", with_rule(accounts::DelDrive));
  r.Add("POST", "/api/set/setting", with_rule(accounts::GetSettingsHandler));
  r.Add("POST", "/api/set/savesetting", with_rule(accounts::SaveSettingsHandler));
  r.Add("POST", "/api/set/downloadupdate", with_rule(accounts::DownloadUpdate));

  // /api/set: storage policies
  r.Add("POST", "/api/set/getploylist", with_rule(accounts::GetPloyList));
  r.Add("POST", "/api/set/saveploy", with_rule(accounts::SavePloy));
  r.Add("GET", "/api/set/delploy", with_rule(accounts::DelPloy));
  r.Add("GET", "/api/set/setploydef", with_rule(accounts::SetPloyDef));
  r.Add("GET", "/api/set/getployauth", with_rule(accounts::GetPloyAuth));

  // /api/set: local rescan
  r.Add("GET", "/api/set/saomiaofile", with_rule(catalogue::SaomiaoFile));

  // /api/aria2 (token and rule): offline downloads
  offline::AddOfflineRoutes(r, token, rule);

  // WebDAV: the mounts API (token) and /webdav (the mount's Basic credentials)
  webdav::AddWebdavRoutes(r, token);

  // Pages and the front-end.
  r.Add("GET", "/front/*filepath", open(pages::ServeFront, true));
  r.Add("HEAD", "/front/*filepath", open(pages::ServeFront, true));
}

}  // namespace karuv
