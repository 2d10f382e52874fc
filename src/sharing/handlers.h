// The share routes: the owner's (creation, lists, clearing and deletion,
// public bucket links), the visitor's without an account (landing, direct
// routes, link routes) and the recipient's behind the token guard (shares
// to me, streams, link routes). Every call checks the share again.
#pragma once

#include "http/request.h"

namespace karuv::sharing {

// ---- Owner ----

// POST /api/file/setshare
http::Reply SetShare(http::Request& req);
// POST /api/library/setshare
http::Reply LibrarySetShare(http::Request& req);
// POST /api/file/sharelist
http::Reply GetShareList(http::Request& req);
// GET /api/file/getshare
http::Reply GetFileShare(http::Request& req);
// GET /api/library/getshare
http::Reply LibraryGetFileShare(http::Request& req);
// POST /api/file/clearshare
http::Reply ClearShare(http::Request& req);
// POST /api/library/clearshare
http::Reply LibraryClearShare(http::Request& req);
// POST /api/file/sharedelete
http::Reply DeleteShare(http::Request& req);
// POST /api/library/sharedelete
http::Reply LibraryDeleteShare(http::Request& req);
// POST /api/file/getpubliclink
http::Reply GetPublicLinks(http::Request& req);

// ---- Visitors ----

// GET /api/getshare
http::Reply GetFrontShareInfo(http::Request& req);
// GET /p/:shareid and /p/:shareid/:name
http::Reply GetPublicShare(http::Request& req);
// GET /sdown/:shareid and /sdown/:shareid/:fileid/:name
http::Reply ShareFileDown(http::Request& req);
// GET /sview/:shareid/:fileid/:name
http::Reply ShareFileView(http::Request& req);
// POST /api/getsview/:shareid
http::Reply GetSharePreview(http::Request& req);
// POST /api/getsviewv2/:shareid
http::Reply GetSharePreviewv2(http::Request& req);
// POST /api/getsdown/:shareid
http::Reply GetShareDownURL(http::Request& req);

// ---- Recipients ----

// POST /api/file/sharetome
http::Reply GetShareTome(http::Request& req);
// GET /d/share/:shareid/:fileid/:name
http::Reply PrivateShareFileDown(http::Request& req);
// GET /d/shareview/:shareid/:fileid/:name
http::Reply PrivateShareView(http::Request& req);
// POST /api/file/getsharedownurl
http::Reply GetShareFileDownURL(http::Request& req);
// POST /api/file/getappsharedownurl
http::Reply GetAppShareFileDownURL(http::Request& req);
// POST /api/file/getsharepreview
http::Reply GetShareFilePreview(http::Request& req);
// POST /api/file/getappsharepreview
http::Reply GetAppShareFilePreview(http::Request& req);

}  // namespace karuv::sharing
