// The thumbnail cache: a 250-pixel copy for list covers and a 1200-pixel copy
// for the image viewer of every local image, shared by content hash through
// karuv_thumb, and the route that serves them.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::transfer {

// "gif", "png", "jpeg", "bmp", "webp", "jpg", compared exactly with the
// stored extension (an upper-case JPG gets no copies).
bool InThumbExtensionSet(std::string_view file_extension);

// Makes the copies of the image at `fullpath` (content hash `hash`) unless a
// row for the hash exists or the image is 250 pixels wide or less. False with
// a short text on any failure; files saved before it stay.
bool Setlocalfilethumb(const std::string& fullpath, const std::string& hash, std::string* err);

// Runs Setlocalfilethumb on the thumbnail executor and returns at once; the
// result is dropped. Upload completions call it for rows of category
// "images" whose extension is in the set.
void StartLocalFileThumb(std::string fullpath, std::string hash);

// GET /d/thumb/:hash
http::Reply PrivateThumb(http::Request& req);

}  // namespace karuv::transfer
