// The route table as the server builds it, against the list below: a route
// that moves, loses its guard or flag, changes its limit or handler shows up
// here as a changed line. After a deliberate change, paste the "actual"
// table that the failure prints.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/guard.h"
#include "auth/password_tries.h"
#include "http/lane.h"
#include "http/router.h"
#include "pages/pages.h"
#include "routes.h"
#include "thumbs/thumbs.h"
#include "webdav/mounts.h"

namespace karuv {
namespace {

// One line a route: method, pattern, guards, body limit, flags, handler.
// Guards: token, rule and view (auth/guard.h), with "+name" for each further
// pre-guard, or the single guards by name (pre-guards before "/", admitting
// guards after it); "-" for none.
// Limits: json, open, unlimited, or bytes. Flags: inline, try_inline, sink,
// lane:thumb or lane:N (the other lanes, numbered as they first appear).
constexpr const char* kRouteTable = R"(
CONNECT /webdav davtries/webdav open webdav::ServeWebDAV
CONNECT /webdav/*path davtries/webdav open webdav::ServeWebDAV
COPY /webdav/*path davtries/webdav open webdav::ServeWebDAV
DELETE /webdav davtries/webdav open webdav::ServeWebDAV
DELETE /webdav/*path davtries/webdav open webdav::ServeWebDAV
GET /api/bing bing/ open lane:1 pages::GetBingImg
GET /api/callback/onedrive/auth - open storage::onedrive::OneDriveAuthCallback
GET /api/checklogin signintries/ open lane:2 accounts::Checklogin
GET /api/checktoken - open accounts::CheckTokenHandler
GET /api/file/delwebdav token json webdav::DeleteWebdav
GET /api/file/getdashboard token json accounts::GetDashBoard
GET /api/file/getdrivelist token json try_inline catalogue::GetDriveList
GET /api/file/getpublicgroup token json accounts::GetPublicGroupList
GET /api/file/getpublicuserlist token json accounts::GetPublicUserList
GET /api/file/getshare token json sharing::GetFileShare
GET /api/file/getsidelist token json accounts::GetSideList
GET /api/file/getusedcapacity token json try_inline accounts::GetUsedCapacity
GET /api/file/getwebdavlist token json webdav::GetWebdavList
GET /api/getshare - open sharing::GetFrontShareInfo
GET /api/library/getshare rule json sharing::LibraryGetFileShare
GET /api/library/saomiaolibrary rule json library::SaomiaoLibrary
GET /api/set/deldrive rule json accounts::DelDrive
GET /api/set/delgroup rule json accounts::DelGroup
GET /api/set/delploy rule json accounts::DelPloy
GET /api/set/deluser rule json accounts::DelUser
GET /api/set/getaccesslist rule json accounts::GetAccessList
GET /api/set/getployauth rule json accounts::GetPloyAuth
GET /api/set/getpublicgroup rule json accounts::GetPublicGroupList
GET /api/set/getpublicploy rule json accounts::GetPublicPloyList
GET /api/set/getpublicuserlist rule json accounts::GetPublicUserList
GET /api/set/saomiaofile rule json catalogue::SaomiaoFile
GET /api/set/setploydef rule json accounts::SetPloyDef
GET /d/albumthumb/:fileid file json lane:thumb album::AlbumThumb
GET /d/albumview/:fileid file json album::AlbumView
GET /d/file/:fileid/:name file json transfer::PrivateFileDown
GET /d/share/:shareid/:fileid/:name file json sharing::PrivateShareFileDown
GET /d/shareview/:shareid/:fileid/:name view json sharing::PrivateShareView
GET /d/thumb/:hash file json lane:thumb transfer::PrivateThumb
GET /d/view/:fileid/:name view json transfer::PrivateView
GET /front/*filepath - open inline pages::ServeFront
GET /lib/downfile/:fileid/:name file json library::LibraryPrivateFileDown
GET /lib/fileview/:fileid/:name view json library::LibraryPrivateView
GET /officepreview - open transfer::GetOfficePreview
GET /officesharepreview - open transfer::GetOfficeSharePreview
GET /p/:shareid - open sharing::GetPublicShare
GET /p/:shareid/:name - open sharing::GetPublicShare
GET /sdown/:shareid - open lane:3 sharing::ShareFileDown
GET /sdown/:shareid/:fileid/:name - open lane:3 sharing::ShareFileDown
GET /sview/:shareid/:fileid/:name - open sharing::ShareFileView
GET /webdav davtries/webdav open webdav::ServeWebDAV
GET /webdav/*path davtries/webdav open webdav::ServeWebDAV
HEAD /d/albumthumb/:fileid file json lane:thumb album::AlbumThumb
HEAD /d/albumview/:fileid file json album::AlbumView
HEAD /d/file/:fileid/:name file json transfer::PrivateFileDown
HEAD /d/share/:shareid/:fileid/:name file json sharing::PrivateShareFileDown
HEAD /d/shareview/:shareid/:fileid/:name view json sharing::PrivateShareView
HEAD /d/thumb/:hash file json lane:thumb transfer::PrivateThumb
HEAD /d/view/:fileid/:name view json transfer::PrivateView
HEAD /front/*filepath - open inline pages::ServeFront
HEAD /lib/downfile/:fileid/:name file json library::LibraryPrivateFileDown
HEAD /lib/fileview/:fileid/:name view json library::LibraryPrivateView
HEAD /webdav davtries/webdav open webdav::ServeWebDAV
HEAD /webdav/*path davtries/webdav open webdav::ServeWebDAV
LOCK /webdav/*path davtries/webdav 1048576 webdav::ServeWebDAV
MKCOL /webdav/*path davtries/webdav open webdav::ServeWebDAV
MOVE /webdav/*path davtries/webdav open webdav::ServeWebDAV
OPTIONS /webdav davtries/webdav open webdav::ServeWebDAV
OPTIONS /webdav/*path davtries/webdav open webdav::ServeWebDAV
PATCH /webdav davtries/webdav open webdav::ServeWebDAV
PATCH /webdav/*path davtries/webdav open webdav::ServeWebDAV
POST /api/appqrlogin - open accounts::AppQrLogin
POST /api/aria2/add rule json offline::AddNewDownload
POST /api/aria2/list rule json offline::GetAria2List
POST /api/aria2/retryzhuancun rule json offline::RetryAria2Zhuancun
POST /api/aria2/selectfiles rule json offline::SetAria2Select
POST /api/aria2/setcancel rule json offline::SetAria2Cancel
POST /api/aria2/setpause rule json offline::SetAria2Pause
POST /api/aria2/setstart rule json offline::SetAria2Start
POST /api/aria2/testaria2 rule json offline::TestAria2Rpc
POST /api/callback/onedrive/finish/:fileid - open transfer::OneDriveFinishCallback
POST /api/callback/oss/:cachekey - open transfer::AliossCallback
POST /api/checkloginqrcode - open accounts::CheckLoginQrcoe
POST /api/file/addwebdav token json webdav::AddWebdav
POST /api/file/albumcomplateupload token json album::AlbumComplateUpload
POST /api/file/albumcreate token json album::AlbumCreate
POST /api/file/albumuploadchunk token unlimited sink album::AlbumUploadChunk
POST /api/file/changepassword token+passwordtries json lane:2 accounts::ChangePassword
POST /api/file/checkappupdate token json accounts::CheckAppUpdate
POST /api/file/checkupdate token json accounts::CheckUpdate
POST /api/file/clearshare token json sharing::ClearShare
POST /api/file/cleartrash token json catalogue::ClearTrash
POST /api/file/complateuploadv2 token json transfer::ComplateUploadv2
POST /api/file/create token json transfer::CreateFiles
POST /api/file/delete token json catalogue::DeleteFiles
POST /api/file/favlist token json try_inline catalogue::GetFavotiteList
POST /api/file/filesmoveto token json catalogue::FilesMoveTo
POST /api/file/get token json catalogue::GetFilesInfo
POST /api/file/getalbumlist token json album::GetAlbumList
POST /api/file/getappdownurl token json transfer::GetAppFileDownURL
POST /api/file/getapppreview token json transfer::GetAppFilePreview
POST /api/file/getappsharedownurl token json sharing::GetAppShareFileDownURL
POST /api/file/getappsharepreview token json sharing::GetAppShareFilePreview
POST /api/file/getdownurl token json transfer::GetFileDownURL
POST /api/file/getpreview token json transfer::GetFilePreview
POST /api/file/getpubliclink token json sharing::GetPublicLinks
POST /api/file/getsharedownurl token json sharing::GetShareFileDownURL
POST /api/file/getsharepreview token json sharing::GetShareFilePreview
POST /api/file/list token json try_inline catalogue::GetFilesList
POST /api/file/rename token json catalogue::Rename
POST /api/file/restore token json catalogue::Restore
POST /api/file/saveeditor token json transfer::SaveFileEditor
POST /api/file/search token json catalogue::GetSearchList
POST /api/file/setfavorite token json catalogue::SetFavorite
POST /api/file/setshare token json sharing::SetShare
POST /api/file/sharedelete token json sharing::DeleteShare
POST /api/file/sharelist token json sharing::GetShareList
POST /api/file/sharetome token json sharing::GetShareTome
POST /api/file/truedelete token json catalogue::TrueDeleteFiles
POST /api/file/uploadchunkv2 token 5308416 sink transfer::UploadChunkv2
POST /api/file/uploadonedrive token 4259840 transfer::UploadOneDriveFile
POST /api/file/uploadossfile token 67174400 transfer::UploadOssFile
POST /api/file/zhuancun token json catalogue::FilesZhuancun
POST /api/getloginqrcode - open accounts::GetLoginQrcoe
POST /api/getsdown/:shareid - open sharing::GetShareDownURL
POST /api/getsview/:shareid - open sharing::GetSharePreview
POST /api/getsviewv2/:shareid - open sharing::GetSharePreviewv2
POST /api/library/clearshare rule json sharing::LibraryClearShare
POST /api/library/cleartrash rule json library::LibraryClearTrash
POST /api/library/complateupload rule json library::LibraryComplateUpload
POST /api/library/createfile rule json library::LibraryCreateFiles
POST /api/library/createfolder rule json library::LibraryFileCreateFolder
POST /api/library/delete rule json library::DeleteLibrary
POST /api/library/deletefiles rule json library::LibraryDeleteFiles
POST /api/library/filelist rule json library::GetLibraryFileList
POST /api/library/filesmoveto rule json library::LibraryFilesMoveTo
POST /api/library/getauth token json library::GetLibraryAuth
POST /api/library/getdownurl rule json library::LibraryGetFileDownURL
POST /api/library/getfileinfo rule json library::GetLibraryFileInfo
POST /api/library/getinfo rule json library::GetLibraryInfo
POST /api/library/getpreview rule json library::LibraryGetFilePreview
POST /api/library/list rule json library::GetLibraryList
POST /api/library/renamefile rule json library::LibraryFileRename
POST /api/library/restore rule json library::LibraryFilesRestore
POST /api/library/save rule json library::SaveLibraryInfo
POST /api/library/saveeditor rule json library::LibrarySaveFileEditor
POST /api/library/setfavorite rule json library::LibrarySetFavorite
POST /api/library/setshare rule json sharing::LibrarySetShare
POST /api/library/sharedelete rule json sharing::LibraryDeleteShare
POST /api/library/truedelete rule json library::LibraryTrueDeleteFiles
POST /api/library/uploadchunk rule 5308416 sink library::LibraryUploadChunk
POST /api/notes/deletenote token json notes::DeleteNote
POST /api/notes/list token json notes::GetNotesList
POST /api/notes/savenote token json notes::SaveNote
POST /api/register - open lane:2 accounts::Register
POST /api/resetpassword - open lane:2 accounts::ResetPassword
POST /api/sendemailyanzhengma - open try_inline accounts::SendEmailCode
POST /api/set/adduser rule json accounts::AddUser
POST /api/set/downloadupdate rule json accounts::DownloadUpdate
POST /api/set/getdrivelist rule json accounts::GetDriveList
POST /api/set/getgrouplist rule json accounts::GetGroupList
POST /api/set/getploylist rule json accounts::GetPloyList
POST /api/set/getuserlist rule json accounts::GetUserList
POST /api/set/savedrive rule json accounts::SaveDrive
POST /api/set/savegroup rule json accounts::SaveGroup
POST /api/set/saveploy rule json accounts::SavePloy
POST /api/set/savesetting rule json accounts::SaveSettingsHandler
POST /api/set/setaccess rule json accounts::SetAccess
POST /api/set/setting rule json accounts::GetSettingsHandler
POST /webdav davtries/webdav open webdav::ServeWebDAV
POST /webdav/*path davtries/webdav open webdav::ServeWebDAV
PROPFIND /webdav davtries/webdav 1048576 webdav::ServeWebDAV
PROPFIND /webdav/*path davtries/webdav 1048576 webdav::ServeWebDAV
PROPPATCH /webdav/*path davtries/webdav 1048576 webdav::ServeWebDAV
PUT /webdav davtries/webdav unlimited webdav::ServeWebDAV
PUT /webdav/*path davtries/webdav unlimited webdav::ServeWebDAV
TRACE /webdav davtries/webdav open webdav::ServeWebDAV
TRACE /webdav/*path davtries/webdav open webdav::ServeWebDAV
UNLOCK /webdav/*path davtries/webdav open webdav::ServeWebDAV
)";

using GuardFn = std::optional<http::Reply> (*)(http::Request&);
using HandlerFn = http::Reply (*)(http::Request&);

// The same callable: one type, and for plain functions one address.
bool SameGuard(const http::Guard& a, const http::Guard& b) {
  if (a.target_type() != b.target_type()) return false;
  const GuardFn* fa = a.target<GuardFn>();
  const GuardFn* fb = b.target<GuardFn>();
  return fa == nullptr || fb == nullptr || *fa == *fb;
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : name;
}

// The handler's function name without "karuv::" and its parameters, from the
// test binary's exported symbols.
std::string HandlerName(const http::Handler& handler) {
  const HandlerFn* fn = handler.target<HandlerFn>();
  if (fn == nullptr) return "?" + Demangled(handler.target_type().name());
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(*fn), &info) == 0 || info.dli_sname == nullptr ||
      info.dli_saddr != reinterpret_cast<void*>(*fn)) {
    return "?unnamed";
  }
  std::string name = Demangled(info.dli_sname);
  if (name.rfind("karuv::", 0) == 0) name.erase(0, 7);
  if (size_t paren = name.find('('); paren != std::string::npos) name.erase(paren);
  return name;
}

class TableWriter {
 public:
  explicit TableWriter(const std::string& key)
      : pairs_{{"token", auth::TokenGuard(key)},
               {"rule", auth::PermissionGuard(key)},
               {"file", auth::FileGuard(key)},
               {"view", auth::ViewLinkGuard(key)}} {}

  std::string Line(const std::string& method, const std::string& pattern, const http::Route& route) {
    std::string line = method + " " + pattern + " " + Guards(route) + " " + Limit(route.body_limit);
    if (route.run_inline) line += " inline";
    if (route.try_inline) line += " try_inline";
    if (route.body_sink) line += " sink";
    if (route.lane) line += " lane:" + LaneName(route.lane);
    return line + " " + HandlerName(route.handler);
  }

 private:
  std::string Guards(const http::Route& route) const {
    if (route.pre_guards.empty() && route.guards.empty()) return "-";
    for (const auto& [name, pair] : pairs_) {
      if (!route.pre_guards.empty() && route.guards.size() == 1 && SameGuard(route.pre_guards[0], pair.verify) &&
          SameGuard(route.guards[0], pair.admit)) {
        // A pair, and the pre-guards that follow its verifying half.
        std::string out = name;
        for (size_t i = 1; i < route.pre_guards.size(); ++i) out += "+" + Single(route.pre_guards[i]);
        return out;
      }
    }
    std::string out;
    for (const auto& g : route.pre_guards) out += (out.empty() ? "" : "+") + Single(g);
    out += "/";
    bool first = true;
    for (const auto& g : route.guards) {
      out += (first ? "" : "+") + Single(g);
      first = false;
    }
    return out;
  }

  static std::string Single(const http::Guard& g) {
    if (SameGuard(g, http::Guard(pages::NoteBingCall))) return "bing";
    if (SameGuard(g, http::Guard(webdav::WebDAVAuth))) return "webdav";
    if (SameGuard(g, http::Guard(webdav::WebDAVClientGuard))) return "davtries";
    if (SameGuard(g, http::Guard(auth::SignInTriesGuard))) return "signintries";
    if (SameGuard(g, http::Guard(auth::PasswordChangeTriesGuard))) return "passwordtries";
    return "?" + Demangled(g.target_type().name());
  }

  static std::string Limit(uint64_t limit) {
    if (limit == http::kJsonBodyLimit) return "json";
    if (limit == http::kOpenBodyLimit) return "open";
    if (limit == http::kUnlimitedBody) return "unlimited";
    return std::to_string(limit);
  }

  std::string LaneName(const std::shared_ptr<http::Lane>& lane) {
    if (lane == transfer::ThumbLane()) return "thumb";
    auto [it, added] = lanes_.emplace(lane.get(), lanes_.size() + 1);
    return std::to_string(it->second);
  }

  std::vector<std::pair<std::string, auth::GuardPair>> pairs_;
  std::map<const http::Lane*, size_t> lanes_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(RouteTableTest, EveryRouteAsListed) {
  http::Router router;
  AddRoutes(router, "route-table-key");
  TableWriter writer("route-table-key");
  std::vector<std::string> actual;
  router.ForEach([&](const std::string& method, const std::string& pattern, const http::Route& route) {
    actual.push_back(writer.Line(method, pattern, route));
  });

  const std::vector<std::string> expected = Lines(kRouteTable);
  const std::set<std::string> want(expected.begin(), expected.end());
  const std::set<std::string> have(actual.begin(), actual.end());
  std::string missing, unexpected, table;
  for (const auto& line : expected) {
    if (!have.count(line)) missing += "  " + line + "\n";
  }
  for (const auto& line : actual) {
    if (!want.count(line)) unexpected += "  " + line + "\n";
    table += line + "\n";
  }
  EXPECT_EQ(actual, expected) << "missing or changed:\n"
                              << missing << "new or changed:\n"
                              << unexpected << "actual table:\n"
                              << table;
}

}  // namespace
}  // namespace karuv
