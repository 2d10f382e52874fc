// The thumbnail cache: a 250-pixel copy for list covers and a 1200-pixel copy
// for the image viewer of every local image, shared by content hash through
// karuv_thumb, and the makers that write them (the route that serves them:
// thumbs/thumb_route.h; decoding: thumbs/vips_image.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace karuv::http {
class Lane;
}

namespace karuv::transfer {

// Every thumbnail is made on this lane, min(cores, 2) at once: the routes
// that may make one run their handlers on it, and the makers of the upload
// completions queue there too. A burst of large pictures then holds neither
// the request workers nor the memory of many decodes at once.
const std::shared_ptr<http::Lane>& ThumbLane();

// "gif", "png", "jpeg", "bmp", "webp", "jpg", compared exactly with the
// stored extension: the upload completions start makers only for these.
// /d/thumb judges any picture by its content.
bool InThumbExtensionSet(std::string_view file_extension);

// Makes the copies of the image at `fullpath` (content hash `hash`) unless a
// row for the hash exists or the image is 250 pixels wide or less. False with
// a short text on any failure; files saved before it stay.
bool MakeLocalFileThumb(const std::string& fullpath, const std::string& hash, std::string* err);

// Runs MakeLocalFileThumb on the thumbnail lane and returns at once; the
// result is dropped. Upload completions call it for rows of category
// "images" whose extension is in the set.
void StartLocalFileThumb(std::string fullpath, std::string hash);
// At the stop: thumbnails not begun are dropped (a later request makes
// them); one being made finishes or is cut when the process ends, its copy
// written aside and never half in place.
void StopThumbnailMaker();
// Removes the copies a kill left half-written: they are written in the
// thumbnail folder's top and renamed into their day's folder.
void RemoveThumbLeftovers();

// How the makers name and encode their copies: the drives' JPEG copies
// "<hash>.jpg" and "<hash>_mid.jpg", or the album's "<hash>.<ext>" and
// "<hash>_mid.<ext>" in the format the extension names (JPEG for jpg and
// jpeg, PNG, GIF, BMP).
enum class ThumbNames { kJpeg, kByExtension };

// What a making run left: nothing for an image 250 pixels wide or less
// that browsers show as it is, else the small copy (a narrow TIFF or HEIF
// picture's at its own width) and, above 1200 pixels, the middle one.
struct ThumbCopies {
  bool narrow = false;
  std::string small;
  std::string middle;
};
// Makes today's copies of the image at `fullpath` and records them under
// `hash` (no row for a narrow image). 0, or the failed step: 1 folder, 2
// open, 3 header (also every format no decoder of ours reads, images
// above 100 megapixels, and those whose decoding would hold more memory
// than the makers may, never decoded), 4 decode, 5
// small copy, 6 middle copy, 7 row; `err` says why.
int MakeThumbCopies(const std::string& fullpath, const std::string& hash, ThumbNames names, std::string_view extension,
                    ThumbCopies* out, std::string* err);

// Whether the file at `fullpath` reads as a picture our decoders take: its
// first bytes name the format and its header reads. 0, or the failed step as
// MakeThumbCopies numbers them (2 open, 3 header); `err` says why.
int ReadsAsPicture(const std::string& fullpath, std::string* err);

// A hash that names no cache file: one with "/", "\" or "..".
bool UnsafeThumbHash(std::string_view hash);

// The first cache row of a hash.
struct CachedThumb {
  int64_t id = 0;
  std::string thumb;
  std::string middle;
};
// False on a database failure.
bool FindCachedThumb(const std::string& hash, std::optional<CachedThumb>* out, std::string* err);
// Forgets a row whose file is gone, so the next request makes it again.
void DropCachedThumb(int64_t id);

}  // namespace karuv::transfer
