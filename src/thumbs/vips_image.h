// The thumbnail makers' use of libvips (opened by thumbs/vips_api.h): a
// picture's header read before its pixels, one decode that feeds both
// nearest-neighbour copies, each copy encoded and written aside, and the
// share of the decode budget a maker holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "thumbs/image_cost.h"
#include "thumbs/vips_api.h"

namespace karuv::transfer {

// Drops a reference libvips gave (g_object_unref).
void UnrefVipsObject(void* object);

template <typename T>
struct Unref {
  T* p = nullptr;
  Unref() = default;
  explicit Unref(T* q) : p(q) {}
  Unref(const Unref&) = delete;
  Unref& operator=(const Unref&) = delete;
  ~Unref() {
    if (p) UnrefVipsObject(p);
  }
  void reset(T* q) {
    if (p) UnrefVipsObject(p);
    p = q;
  }
};

// An image whose header has been read; its pixels are decoded on demand.
struct Source {
  ImageFormat format = ImageFormat::kOther;
  int64_t width = 0;
  int64_t height = 0;
  Unref<VipsImage> image;
  std::string bytes;  // BMP content, which its loader reads from memory
};

// Reads the header only (libvips starts on first use); an image above the
// pixel limit fails here. A BMP's header is read from its first bytes, its
// loader runs in LoadPixels.
bool ReadHeader(int fd, Source* src, std::string* err);
// Readies the pixels once the budget holds them: the BMP loader takes the
// whole file and reads its header again.
bool LoadPixels(int fd, Source* src, std::string* err);

// New height for `width` columns: source height × width / source width,
// halves rounded up, at least 1.
int64_t ScaledHeight(int64_t src_w, int64_t src_h, int64_t width);

struct Copy {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<int64_t> xs;  // source column of each output column
  std::vector<unsigned char> pixels;
};

// One or two nearest-neighbour copies from one decode: the source rows are
// visited once, top to bottom, and each feeds the output rows whose centre
// lies on it. The copies come out 8-bit grey or sRGB (`bands`, `interp`).
bool Resize(VipsImage* image, std::vector<Copy*> copies, int* bands, VipsInterpretation* interp, std::string* err);

// How a copy is encoded: the drives' copies are always JPEG, the album's
// take the format its extension names.
enum class Encoding { kJpeg, kPng, kGif, kBmp };

// Encodes the copy and writes it to `path`. Readers never see half a copy:
// it is written aside in `aside_folder` and renamed.
bool SaveCopy(const Copy& c, int bands, VipsInterpretation interp, Encoding encoding, const std::string& path,
              const std::string& aside_folder, std::string* err);

// The share of kDecodeBudget one maker holds from its header to its end;
// at the end libvips' per-thread buffers and, after a large share, the
// allocator's free memory go back.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();
  // Waits until `bytes` fit beside the other makers' shares.
  void Take(int64_t bytes);

 private:
  int64_t bytes_ = 0;
};

}  // namespace karuv::transfer
