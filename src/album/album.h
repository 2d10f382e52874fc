// The mobile app's photo and video backup into local drives (karuv_album):
// the three upload steps on the shared chunk protocol, the album list, and
// the thumbnail and view routes of backed-up items.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace karuv::album {

// "video" for the video extensions (compared after lower-casing), else "image".
std::string GetAlbumCategory(std::string_view extension);

// POST /api/file/albumcreate
http::Reply AlbumCreate(http::Request& req);
// POST /api/file/albumuploadchunk (multipart form)
// The chunk form is read as it arrives, by the route's body sink.
http::Reply AlbumUploadChunk(http::Request& req);
http::Route::SinkMaker AlbumUploadChunkForm();
// POST /api/file/albumcomplateupload
http::Reply AlbumComplateUpload(http::Request& req);
// POST /api/file/getalbumlist
http::Reply GetAlbumList(http::Request& req);
// GET /d/albumthumb/:fileid
http::Reply AlbumThumb(http::Request& req);
// GET /d/albumview/:fileid
http::Reply AlbumView(http::Request& req);

}  // namespace karuv::album
