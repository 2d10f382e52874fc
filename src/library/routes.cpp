/*
 * Builds the route table of the team libraries. Each handler is wrapped by auth::Guarded with one
 * of the three guard pairs and then handed to Router::Add, so the pair named on a line decides who
 * reaches that handler. The chunk upload is the one route changed between those two steps, to get
 * a body limit and a sink of its own.
 */
#include "library/routes.h"

#include "library/library.h"

namespace karuv::library {

void AddLibraryRoutes(http::Router& r, const auth::GuardPair& token, const auth::GuardPair& rule,
                      const auth::GuardPair& view) {
  // Both helpers hold references to this function's parameters, so they must not be kept beyond
  // the call.
  auto with_token = [&](http::Handler h) { return auth::Guarded(token, std::move(h)); };
  auto with_rule = [&](http::Handler h) { return auth::Guarded(rule, std::move(h)); };

  // libraries and their rights
  r.Add("POST", "/api/library/getauth", with_token(GetLibraryAuth));
  r.Add("POST", "/api/library/list", with_rule(GetLibraryList));
  r.Add("POST", "/api/library/getinfo", with_rule(GetLibraryInfo));
  r.Add("POST", "/api/library/save", with_rule(SaveLibraryInfo));
  r.Add("POST", "/api/library/delete", with_rule(DeleteLibrary));
  r.Add("GET", "/api/library/saomiaolibrary", with_rule(SaomiaoLibrary));

  // browsing and tree edits
  r.Add("POST", "/api/library/filelist", with_rule(GetLibraryFileList));
  r.Add("POST", "/api/library/getfileinfo", with_rule(GetLibraryFileInfo));
  r.Add("POST", "/api/library/createfolder", with_rule(LibraryFileCreateFolder));
  r.Add("POST", "/api/library/renamefile", with_rule(LibraryFileRename));
  r.Add("POST", "/api/library/filesmoveto", with_rule(LibraryFilesMoveTo));
  r.Add("POST", "/api/library/setfavorite", with_rule(LibrarySetFavorite));

  // the recycle bin
  r.Add("POST", "/api/library/deletefiles", with_rule(LibraryDeleteFiles));
  r.Add("POST", "/api/library/restore", with_rule(LibraryFilesRestore));
  r.Add("POST", "/api/library/truedelete", with_rule(LibraryTrueDeleteFiles));
  r.Add("POST", "/api/library/cleartrash", with_rule(LibraryClearTrash));

  // uploads: a chunk form carries one 5 MiB slice, read as it arrives
  http::Route chunk = with_rule(LibraryUploadChunk);
  // 5 MiB is 5242880 bytes and 64 KiB is 65536, 5308416 in all; the extra leaves room for the
  // form's fields and boundaries around the slice.
  chunk.body_limit = (5ULL << 20) + (64 << 10);
  // Has to be set before the route is moved into Add below.
  chunk.body_sink = LibraryUploadChunkForm();
  r.Add("POST", "/api/library/createfile", with_rule(LibraryCreateFiles));
  r.Add("POST", "/api/library/uploadchunk", std::move(chunk));
  r.Add("POST", "/api/library/complateupload", with_rule(LibraryComplateUpload));

  // links, previews and the editor
  r.Add("POST", "/api/library/getdownurl", with_rule(LibraryGetFileDownURL));
  r.Add("POST", "/api/library/getpreview", with_rule(LibraryGetFilePreview));
  r.Add("POST", "/api/library/saveeditor", with_rule(LibrarySaveFileEditor));

  // /lib (token; each route checks its own rule), HEAD answered like GET
  for (const char* method : {"GET", "HEAD"}) {
    // Stream looks the row up by :fileid alone; :name takes no part in that search.
    r.Add(method, "/lib/downfile/:fileid/:name", with_token(LibraryPrivateFileDown));
    r.Add(method, "/lib/fileview/:fileid/:name", auth::Guarded(view, LibraryPrivateView));
  }
}

}  // namespace karuv::library
