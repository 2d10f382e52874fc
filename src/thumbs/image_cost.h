// What a picture is and what decoding it would hold, told from its first
// bytes and header fields before any decoder runs: the thumbnail makers
// refuse a picture above the pixel limit or one whose decoding would pass
// the budget they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karuv::transfer {

// Larger pictures are refused at the header: a few kilobytes of compressed
// zeros can name an image whose decoding holds tens of megabytes.
inline constexpr int64_t kMaxPixels = 100'000'000;
// What the makers may hold at once for decoding and for their copies, all
// of them together: a picture whose decoding would need more is refused at
// the header, and one that fits waits until the others leave it room. The
// server's resident size then stays within this and libvips' own keep.
inline constexpr int64_t kDecodeBudget = int64_t{160} << 20;

enum class ImageFormat { kJpeg, kPng, kGif, kBmp, kTiff, kHeif, kOther };

// Formats are told by their first bytes, never by the name.
ImageFormat FormatOf(std::string_view head);

// False, with the size in `err`, for more pixels than kMaxPixels.
bool WithinPixelLimit(int64_t width, int64_t height, std::string* err);

// A BMP goes to its loader whole, so its size is read here first: the info
// header's width and height (negative for rows top-down), 16-bit in the old
// core header. False when they name no pixels or too many.
bool BmpSize(int fd, int64_t* width, int64_t* height, std::string* err);

// The bytes decoding this picture holds at once, from its header fields.
int64_t DecodeCost(int fd, ImageFormat format, int64_t width, int64_t height, int64_t file_size);

// False, with the cost in `err`, for more than kDecodeBudget.
bool WithinBudget(int64_t cost, std::string* err);

}  // namespace karuv::transfer
