#include "routes.h"

#include "accounts/handlers.h"
#include "album/album.h"
#include "auth/guard.h"
#include "auth/password_tries.h"
#include "catalogue/listing.h"
#include "catalogue/rescan.h"
#include "catalogue/save_shared.h"
#include "catalogue/trash.h"
#include "catalogue/tree_edits.h"
#include "core/log.h"
#include "core/password.h"
#include "core/settings.h"
#include "http/lane.h"
#include "http/multipart.h"
#include "library/library.h"
#include "notes/notes.h"
#include "offline/handlers.h"
#include "pages/pages.h"
#include "sharing/archives.h"
#include "sharing/handlers.h"
#include "storage/kinds/onedrive/auth.h"
#include "thumbs/thumb_route.h"
#include "thumbs/thumbs.h"
#include "transfer/editor.h"
#include "transfer/links.h"
#include "transfer/office.h"
#include "transfer/serve.h"
#include "upload/callbacks.h"
#include "upload/chunk_route.h"
#include "upload/chunks.h"
#include "upload/completion.h"
#include "upload/relay.h"
#include "upload/upload_start.h"
#include "webdav/handler.h"
#include "webdav/mounts.h"

namespace karuv {

void InitRouter(http::App& app) {
  auto key = core::GetSettingText("passwordkey");
  if (!key) core::Fatal("配置文件缺少 passwordkey");
  app.SetFallback(pages::IndexAPI);
  AddRoutes(app.router(), *key);
}

// Handler names follow the wire names of their routes, misspellings included.
void AddRoutes(http::Router& r, const std::string& key) {
  const auth::RouteGuards guard(key);

  auto open = [](http::Handler h, bool run_inline = false) {
    http::Route route{{}, std::move(h), run_inline};
    route.body_limit = http::kOpenBodyLimit;
    return route;
  };
  auto first_inline = [](http::Route route) {
    route.try_inline = true;
    return route;
  };
  auto with_body = [](http::Route route, uint64_t limit) {
    route.body_limit = limit;
    return route;
  };
  auto with_sink = [](http::Route route, http::Route::SinkMaker sink) {
    route.body_sink = std::move(sink);
    return route;
  };

  // /api (no guard)
  // Lanes: the relay waits up to 10 s on the archive; a password hash holds
  // 19 MiB while it runs, and its lane serves clients in turns, so that a
  // flood of guesses never queues out a sign-in. Thumbnails are made on
  // their own lane.
  const auto relay_lane = std::make_shared<http::Lane>(1);
  const auto hash_lane = std::make_shared<http::Lane>(core::PasswordHashSlots(), auth::PasswordTurns());
  auto on_lane = [](http::Route route, const std::shared_ptr<http::Lane>& lane) {
    route.lane = lane;
    return route;
  };
  // A try over a count of wrong passwords is refused before it queues.
  auto counting_passwords = [](http::Route route, http::Guard guard) {
    route.pre_guards.push_back(std::move(guard));
    return route;
  };

  http::Route bing = open(pages::GetBingImg);
  bing.pre_guards.push_back(pages::NoteBingCall);
  r.Add("GET", "/api/bing", on_lane(std::move(bing), relay_lane));
  r.Add("GET", "/api/checklogin",
        on_lane(counting_passwords(open(accounts::Checklogin), auth::SignInTriesGuard), hash_lane));
  r.Add("GET", "/api/checktoken", open(accounts::CheckTokenHandler));
  r.Add("POST", "/api/getloginqrcode", open(accounts::GetLoginQrcoe));
  r.Add("POST", "/api/checkloginqrcode", open(accounts::CheckLoginQrcoe));
  r.Add("POST", "/api/appqrlogin", open(accounts::AppQrLogin));
  // registration, e-mail codes and password reset
  r.Add("POST", "/api/sendemailyanzhengma", first_inline(open(accounts::SendEmailCode)));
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
  r.Add("GET", "/api/file/getusedcapacity", first_inline(guard.Token(accounts::GetUsedCapacity)));
  r.Add("GET", "/api/file/getpublicgroup", guard.Token(accounts::GetPublicGroupList));
  r.Add("POST", "/api/file/changepassword",
        on_lane(counting_passwords(guard.Token(accounts::ChangePassword), auth::PasswordChangeTriesGuard), hash_lane));
  // /api/file: side menu, dashboard, update checks, pick lists
  r.Add("GET", "/api/file/getdashboard", guard.Token(accounts::GetDashBoard));
  r.Add("POST", "/api/file/checkupdate", guard.Token(accounts::CheckUpdate));
  r.Add("POST", "/api/file/checkappupdate", guard.Token(accounts::CheckAppUpdate));
  r.Add("GET", "/api/file/getsidelist", guard.Token(accounts::GetSideList));
  r.Add("GET", "/api/file/getpublicuserlist", guard.Token(accounts::GetPublicUserList));
  // /api/file: catalogue lists
  r.Add("POST", "/api/file/list", first_inline(guard.Token(catalogue::GetFilesList)));
  r.Add("POST", "/api/file/search", guard.Token(catalogue::GetSearchList));
  r.Add("POST", "/api/file/favlist", first_inline(guard.Token(catalogue::GetFavotiteList)));
  r.Add("POST", "/api/file/get", guard.Token(catalogue::GetFilesInfo));
  r.Add("GET", "/api/file/getdrivelist", first_inline(guard.Token(catalogue::GetDriveList)));

  // /api/file: rename, move, restore, favourite
  r.Add("POST", "/api/file/rename", guard.Token(catalogue::Rename));
  r.Add("POST", "/api/file/filesmoveto", guard.Token(catalogue::FilesMoveTo));
  r.Add("POST", "/api/file/restore", guard.Token(catalogue::Restore));
  r.Add("POST", "/api/file/setfavorite", guard.Token(catalogue::SetFavorite));

  // /api/file: trash
  r.Add("POST", "/api/file/delete", guard.Token(catalogue::DeleteFiles));
  r.Add("POST", "/api/file/truedelete", guard.Token(catalogue::TrueDeleteFiles));
  r.Add("POST", "/api/file/cleartrash", guard.Token(catalogue::ClearTrash));

  // /api/file: uploads and the editor. A chunk form carries one 5 MiB slice
  // and is read as it arrives, the OneDrive relay at most 4 MiB; the OSS
  // relay's put holds its file in memory, so it stays small too.
  r.Add("POST", "/api/file/create", guard.Token(transfer::CreateFiles));
  r.Add("POST", "/api/file/uploadchunkv2",
        with_sink(with_body(guard.Token(transfer::UploadChunkv2), transfer::kChunkBodyLimit),
                  transfer::UploadChunkv2Form()));
  r.Add("POST", "/api/file/complateuploadv2", guard.Token(transfer::ComplateUploadv2));
  r.Add("POST", "/api/file/uploadonedrive",
        with_body(guard.Token(transfer::UploadOneDriveFile), (4ULL << 20) + http::kFormSlack));
  r.Add("POST", "/api/file/uploadossfile",
        with_body(guard.Token(transfer::UploadOssFile), (64ULL << 20) + http::kFormSlack));
  r.Add("POST", "/api/file/saveeditor", guard.Token(transfer::SaveFileEditor));

  // /api/file: preview and download links
  r.Add("POST", "/api/file/getpreview", guard.Token(transfer::GetFilePreview));
  r.Add("POST", "/api/file/getapppreview", guard.Token(transfer::GetAppFilePreview));
  r.Add("POST", "/api/file/getdownurl", guard.Token(transfer::GetFileDownURL));
  r.Add("POST", "/api/file/getappdownurl", guard.Token(transfer::GetAppFileDownURL));

  // /api/file: shares, public links, shares to me, saves from shares
  r.Add("POST", "/api/file/setshare", guard.Token(sharing::SetShare));
  r.Add("POST", "/api/file/sharelist", guard.Token(sharing::GetShareList));
  r.Add("GET", "/api/file/getshare", guard.Token(sharing::GetFileShare));
  r.Add("POST", "/api/file/clearshare", guard.Token(sharing::ClearShare));
  r.Add("POST", "/api/file/sharedelete", guard.Token(sharing::DeleteShare));
  r.Add("POST", "/api/file/getpubliclink", guard.Token(sharing::GetPublicLinks));
  r.Add("POST", "/api/file/sharetome", guard.Token(sharing::GetShareTome));
  r.Add("POST", "/api/file/getsharedownurl", guard.Token(sharing::GetShareFileDownURL));
  r.Add("POST", "/api/file/getappsharedownurl", guard.Token(sharing::GetAppShareFileDownURL));
  r.Add("POST", "/api/file/getsharepreview", guard.Token(sharing::GetShareFilePreview));
  r.Add("POST", "/api/file/getappsharepreview", guard.Token(sharing::GetAppShareFilePreview));
  r.Add("POST", "/api/file/zhuancun", guard.Token(catalogue::FilesZhuancun));

  // /api/file: the mobile app's photo backup. The app picks its own slice
  // size, so an album chunk of any size streams to disk.
  r.Add("POST", "/api/file/albumcreate", guard.Token(album::AlbumCreate));
  r.Add(
      "POST", "/api/file/albumuploadchunk",
      with_sink(with_body(guard.Token(album::AlbumUploadChunk), http::kUnlimitedBody), album::AlbumUploadChunkForm()));
  r.Add("POST", "/api/file/albumcomplateupload", guard.Token(album::AlbumComplateUpload));
  r.Add("POST", "/api/file/getalbumlist", guard.Token(album::GetAlbumList));

  // /api/file: WebDAV mounts
  r.Add("GET", "/api/file/getwebdavlist", guard.Token(webdav::GetWebdavList));
  r.Add("POST", "/api/file/addwebdav", guard.Token(webdav::AddWebdav));
  r.Add("GET", "/api/file/delwebdav", guard.Token(webdav::DeleteWebdav));

  // /api/notes (token)
  r.Add("POST", "/api/notes/list", guard.Token(notes::GetNotesList));
  r.Add("POST", "/api/notes/savenote", guard.Token(notes::SaveNote));
  r.Add("POST", "/api/notes/deletenote", guard.Token(notes::DeleteNote));

  // /d (token): local files, thumbnails and the album's images (the token
  // may come as a cookie or ?token=, the only routes where it may), HEAD
  // answered like GET. The view routes also take the view token of an
  // office viewer's link to that file.
  for (const char* method : {"GET", "HEAD"}) {
    r.Add(method, "/d/file/:fileid/:name", guard.File(transfer::PrivateFileDown));
    r.Add(method, "/d/view/:fileid/:name", guard.View(transfer::PrivateView));
    r.Add(method, "/d/thumb/:hash", on_lane(guard.File(transfer::PrivateThumb), transfer::ThumbLane()));
    r.Add(method, "/d/share/:shareid/:fileid/:name", guard.File(sharing::PrivateShareFileDown));
    r.Add(method, "/d/shareview/:shareid/:fileid/:name", guard.View(sharing::PrivateShareView));
    r.Add(method, "/d/albumthumb/:fileid", on_lane(guard.File(album::AlbumThumb), transfer::ThumbLane()));
    r.Add(method, "/d/albumview/:fileid", guard.File(album::AlbumView));
  }

  // shared content straight to the browser (no guard)
  r.Add("GET", "/p/:shareid", open(sharing::GetPublicShare));
  r.Add("GET", "/p/:shareid/:name", open(sharing::GetPublicShare));
  r.Add("GET", "/sdown/:shareid", on_lane(open(sharing::ShareFileDown), sharing::ArchiveLane()));
  r.Add("GET", "/sdown/:shareid/:fileid/:name", on_lane(open(sharing::ShareFileDown), sharing::ArchiveLane()));
  r.Add("GET", "/sview/:shareid/:fileid/:name", open(sharing::ShareFileView));

  // office viewer (no guard; /officepreview checks the token itself and
  // hands the viewer links with view tokens)
  r.Add("GET", "/officepreview", open(transfer::GetOfficePreview));
  r.Add("GET", "/officesharepreview", open(transfer::GetOfficeSharePreview));

  // /api/library (token and rule; getauth token alone): libraries and their rights
  r.Add("POST", "/api/library/getauth", guard.Token(library::GetLibraryAuth));
  r.Add("POST", "/api/library/list", guard.Rule(library::GetLibraryList));
  r.Add("POST", "/api/library/getinfo", guard.Rule(library::GetLibraryInfo));
  r.Add("POST", "/api/library/save", guard.Rule(library::SaveLibraryInfo));
  r.Add("POST", "/api/library/delete", guard.Rule(library::DeleteLibrary));
  r.Add("GET", "/api/library/saomiaolibrary", guard.Rule(library::SaomiaoLibrary));

  // /api/library: browsing and tree edits
  r.Add("POST", "/api/library/filelist", guard.Rule(library::GetLibraryFileList));
  r.Add("POST", "/api/library/getfileinfo", guard.Rule(library::GetLibraryFileInfo));
  r.Add("POST", "/api/library/createfolder", guard.Rule(library::LibraryFileCreateFolder));
  r.Add("POST", "/api/library/renamefile", guard.Rule(library::LibraryFileRename));
  r.Add("POST", "/api/library/filesmoveto", guard.Rule(library::LibraryFilesMoveTo));
  r.Add("POST", "/api/library/setfavorite", guard.Rule(library::LibrarySetFavorite));

  // /api/library: the recycle bin
  r.Add("POST", "/api/library/deletefiles", guard.Rule(library::LibraryDeleteFiles));
  r.Add("POST", "/api/library/restore", guard.Rule(library::LibraryFilesRestore));
  r.Add("POST", "/api/library/truedelete", guard.Rule(library::LibraryTrueDeleteFiles));
  r.Add("POST", "/api/library/cleartrash", guard.Rule(library::LibraryClearTrash));

  // /api/library: uploads (a chunk form as on drives), links, previews, the editor
  r.Add("POST", "/api/library/createfile", guard.Rule(library::LibraryCreateFiles));
  r.Add("POST", "/api/library/uploadchunk",
        with_sink(with_body(guard.Rule(library::LibraryUploadChunk), transfer::kChunkBodyLimit),
                  library::LibraryUploadChunkForm()));
  r.Add("POST", "/api/library/complateupload", guard.Rule(library::LibraryComplateUpload));
  r.Add("POST", "/api/library/getdownurl", guard.Rule(library::LibraryGetFileDownURL));
  r.Add("POST", "/api/library/getpreview", guard.Rule(library::LibraryGetFilePreview));
  r.Add("POST", "/api/library/saveeditor", guard.Rule(library::LibrarySaveFileEditor));

  // /api/library: shares of library items
  r.Add("POST", "/api/library/setshare", guard.Rule(sharing::LibrarySetShare));
  r.Add("GET", "/api/library/getshare", guard.Rule(sharing::LibraryGetFileShare));
  r.Add("POST", "/api/library/clearshare", guard.Rule(sharing::LibraryClearShare));
  r.Add("POST", "/api/library/sharedelete", guard.Rule(sharing::LibraryDeleteShare));

  // /lib (token; each route checks its library's rule itself), HEAD answered
  // like GET; the view route as /d/view
  for (const char* method : {"GET", "HEAD"}) {
    r.Add(method, "/lib/downfile/:fileid/:name", guard.File(library::LibraryPrivateFileDown));
    r.Add(method, "/lib/fileview/:fileid/:name", guard.View(library::LibraryPrivateView));
  }

  // /api/set (token and rule)
  r.Add("GET", "/api/set/getpublicgroup", guard.Rule(accounts::GetPublicGroupList));
  // /api/set: users and groups
  r.Add("POST", "/api/set/getuserlist", guard.Rule(accounts::GetUserList));
  r.Add("POST", "/api/set/adduser", guard.Rule(accounts::AddUser));
  r.Add("GET", "/api/set/deluser", guard.Rule(accounts::DelUser));
  r.Add("GET", "/api/set/getpublicploy", guard.Rule(accounts::GetPublicPloyList));
  r.Add("GET", "/api/set/getpublicuserlist", guard.Rule(accounts::GetPublicUserList));
  r.Add("POST", "/api/set/getgrouplist", guard.Rule(accounts::GetGroupList));
  r.Add("POST", "/api/set/savegroup", guard.Rule(accounts::SaveGroup));
  r.Add("GET", "/api/set/delgroup", guard.Rule(accounts::DelGroup));
  r.Add("GET", "/api/set/getaccesslist", guard.Rule(accounts::GetAccessList));
  r.Add("POST", "/api/set/setaccess", guard.Rule(accounts::SetAccess));

  // /api/set: drives, settings and updates
  r.Add("POST", "/api/set/getdrivelist", guard.Rule(accounts::GetDriveList));
  r.Add("POST", "/api/set/savedrive", guard.Rule(accounts::SaveDrive));
  r.Add("GET", "/api/set/deldrive", guard.Rule(accounts::DelDrive));
  r.Add("POST", "/api/set/setting", guard.Rule(accounts::GetSettingsHandler));
  r.Add("POST", "/api/set/savesetting", guard.Rule(accounts::SaveSettingsHandler));
  r.Add("POST", "/api/set/downloadupdate", guard.Rule(accounts::DownloadUpdate));

  // /api/set: storage policies
  r.Add("POST", "/api/set/getploylist", guard.Rule(accounts::GetPloyList));
  r.Add("POST", "/api/set/saveploy", guard.Rule(accounts::SavePloy));
  r.Add("GET", "/api/set/delploy", guard.Rule(accounts::DelPloy));
  r.Add("GET", "/api/set/setploydef", guard.Rule(accounts::SetPloyDef));
  r.Add("GET", "/api/set/getployauth", guard.Rule(accounts::GetPloyAuth));

  // /api/set: local rescan
  r.Add("GET", "/api/set/saomiaofile", guard.Rule(catalogue::SaomiaoFile));

  // /api/aria2 (token and rule): offline downloads
  r.Add("POST", "/api/aria2/list", guard.Rule(offline::GetAria2List));
  r.Add("POST", "/api/aria2/add", guard.Rule(offline::AddNewDownload));
  r.Add("POST", "/api/aria2/testaria2", guard.Rule(offline::TestAria2Rpc));
  r.Add("POST", "/api/aria2/setstart", guard.Rule(offline::SetAria2Start));
  r.Add("POST", "/api/aria2/setpause", guard.Rule(offline::SetAria2Pause));
  r.Add("POST", "/api/aria2/setcancel", guard.Rule(offline::SetAria2Cancel));
  r.Add("POST", "/api/aria2/selectfiles", guard.Rule(offline::SetAria2Select));
  r.Add("POST", "/api/aria2/retryzhuancun", guard.Rule(offline::RetryAria2Zhuancun));

  // /webdav (the mount's Basic credentials, WebDAVAuth). The guard decides
  // on the header, so a refused PUT is never read. PUT streams any size into
  // the spool; the XML bodies stay small and in memory.
  auto dav = [&](uint64_t limit) {
    http::Route route{{webdav::WebDAVAuth}, webdav::ServeWebDAV};
    route.pre_guards.push_back(webdav::WebDAVClientGuard);
    return with_body(std::move(route), limit);
  };
  constexpr uint64_t kXmlBodyLimit = 1 << 20;
  auto dav_limit = [&](const std::string& method) {
    if (method == "PUT") return http::kUnlimitedBody;
    if (method == "PROPFIND" || method == "PROPPATCH" || method == "LOCK") return kXmlBodyLimit;
    return http::kOpenBodyLimit;
  };
  for (const char* pattern : {"/webdav", "/webdav/*path"}) {
    for (const std::string& m : http::kAnyMethods) r.Add(m, pattern, dav(dav_limit(m)));
    r.Add("PROPFIND", pattern, dav(kXmlBodyLimit));
  }
  for (const char* m : {"MKCOL", "LOCK", "UNLOCK", "PROPPATCH", "COPY", "MOVE"}) {
    r.Add(m, "/webdav/*path", dav(dav_limit(m)));
  }

  // Pages and the front-end.
  r.Add("GET", "/front/*filepath", open(pages::ServeFront, true));
  r.Add("HEAD", "/front/*filepath", open(pages::ServeFront, true));
}

}  // namespace karuv
