#include "album/routes.h"

#include "album/album.h"
#include "transfer/thumbs.h"

namespace karuv::album {

void AddAlbumRoutes(http::Router& r, const auth::GuardPair& token) {
  auto with_token = [&](http::Handler h) { return auth::Guarded(token, std::move(h)); };
  r.Add("POST", "/api/file/albumcreate", with_token(AlbumCreate));
  // The app picks its own slice size; a chunk of any size streams to disk.
  http::Route chunk = with_token(AlbumUploadChunk);
  chunk.body_limit = http::kUnlimitedBody;
  chunk.body_sink = AlbumUploadChunkForm();
  r.Add("POST", "/api/file/albumuploadchunk", std::move(chunk));
  r.Add("POST", "/api/file/albumcomplateupload", with_token(AlbumComplateUpload));
  r.Add("POST", "/api/file/getalbumlist", with_token(GetAlbumList));
  // Image sources: the token may come as a cookie or ?token=; HEAD as GET.
  // Thumbnails are made on their lane.
  for (const char* method : {"GET", "HEAD"}) {
    http::Route thumb = with_token(AlbumThumb);
    thumb.lane = transfer::ThumbLane();
    r.Add(method, "/d/albumthumb/:fileid", std::move(thumb));
    r.Add(method, "/d/albumview/:fileid", with_token(AlbumView));
  }
}

}  // namespace karuv::album
