#include "thumbs/image_cost.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace karuv::transfer {

namespace {

int64_t LittleEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// Bytes per pixel that each whole-picture decoder keeps while it runs,
// measured on 9999x9999 pictures: libnsgif's frame and the copy it restores
// from (RGBA each), ImageMagick's 16-bit pixel cache for BMP and libvips'
// copy of it.
constexpr int64_t kGifBytesPerPixel = 9;
constexpr int64_t kBmpBytesPerPixel = 13;
// libheif decodes the whole picture, then converts it to interleaved RGB
// beside its planes: 9.2 bytes a pixel measured on a 4000x3000 HEIC.
constexpr int64_t kHeifBytesPerPixel = 10;
// Rows a streaming decoder and libvips' sequential reading keep of the
// full width, at up to four bytes a pixel.
constexpr int64_t kStreamRows = 256;

ssize_t PreadSome(int fd, void* buf, size_t n, off_t at) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

int64_t BigEndian(const unsigned char* p, int bytes) {
  int64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A JPEG read in more than one scan (progressive, or its components in
// separate scans) is held whole as DCT coefficients, two bytes each, at
// the size libjpeg gives its buffer; scaled decoding does not shrink it.
// Zero for a JPEG read in one scan; -1 when the markers can't be followed.
int64_t JpegCoefficientBytes(int fd) {
  struct Component {
    int h, v;
  };
  std::vector<Component> comps;
  bool progressive = false;
  int64_t width = 0, height = 0;
  off_t at = 2;
  for (int guard = 0; guard < 4096; ++guard) {
    unsigned char m[4];
    if (PreadSome(fd, m, 2, at) != 2 || m[0] != 0xFF) return -1;
    if (m[1] == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    const int marker = m[1];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (PreadSome(fd, m, 2, at + 2) != 2) return -1;
    const int64_t len = BigEndian(m, 2);
    if (len < 2) return -1;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char f[6 + 3 * 255];
      const ssize_t want = std::min<int64_t>(len - 2, sizeof f);
      if (want < 6 || PreadSome(fd, f, static_cast<size_t>(want), at + 4) != want) return -1;
      height = BigEndian(f + 1, 2);
      width = BigEndian(f + 3, 2);
      const int n = f[5];
      if (n < 1 || 6 + 3 * n > want) return -1;
      comps.clear();
      for (int i = 0; i < n; ++i) {
        const int hv = f[6 + 3 * i + 1];
        comps.push_back({std::max(1, hv >> 4), std::max(1, hv & 15)});
      }
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    } else if (marker == 0xDA) {
      unsigned char ns;
      if (comps.empty() || PreadSome(fd, &ns, 1, at + 4) != 1) return -1;
      if (!progressive && ns >= comps.size()) return 0;
      int hmax = 1, vmax = 1;
      for (const Component& c : comps) {
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
      }
      int64_t bytes = 0;
      for (const Component& c : comps) {
        const int64_t wb = CeilDiv(CeilDiv(width * c.h, 8 * hmax), c.h) * c.h;
        const int64_t hb = CeilDiv(CeilDiv(height * c.v, 8 * vmax), c.v) * c.v;
        bytes += wb * hb * 64 * 2;
      }
      return bytes;
    }
    at += 2 + static_cast<off_t>(len);
  }
  return -1;
}

// An interlaced PNG is decoded whole, at 8 or 16 bits a sample, palettes
// expanded to RGBA. Zero for one read row by row.
int64_t PngWholeBytes(int fd, int64_t pixels) {
  unsigned char h[29];
  if (PreadSome(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return pixels * 8;
  if (h[28] == 0) return 0;
  const int depth = h[24] == 16 ? 2 : 1;
  int bands = 4;
  switch (h[25]) {
    case 0:
      bands = 1;
      break;
    case 2:
      bands = 3;
      break;
    case 4:
      bands = 2;
      break;
    default:
      break;
  }
  return pixels * bands * depth;
}

// libtiff decodes a strip or a row of tiles at a time, beside its
// compressed bytes. -1 when the first directory can't be read.
int64_t TiffStripBytes(int fd, int64_t width, int64_t height) {
  unsigned char h[8];
  if (PreadSome(fd, h, sizeof h, 0) != 8) return -1;
  const bool little = h[0] == 'I';
  auto num = [&](const unsigned char* p, int bytes) {
    return little ? LittleEndian(p, bytes) & ((int64_t{1} << (8 * bytes)) - 1) : BigEndian(p, bytes);
  };
  const int64_t ifd = num(h + 4, 4);
  unsigned char c[2];
  if (PreadSome(fd, c, 2, static_cast<off_t>(ifd)) != 2) return -1;
  const int64_t count = num(c, 2);
  if (count < 1 || count > 4096) return -1;
  std::vector<unsigned char> entries(static_cast<size_t>(count) * 12);
  if (PreadSome(fd, entries.data(), entries.size(), static_cast<off_t>(ifd + 2)) !=
      static_cast<ssize_t>(entries.size())) {
    return -1;
  }
  int64_t rows_per_strip = height, tile_w = 0, tile_h = 0, samples = 1, bits = 8;
  for (int64_t i = 0; i < count; ++i) {
    const unsigned char* e = entries.data() + i * 12;
    const int64_t tag = num(e, 2);
    const int64_t type = num(e + 2, 2);
    // The first value of a SHORT or LONG field, held in the entry.
    const int64_t value = type == 3 ? num(e + 8, 2) : num(e + 8, 4);
    if (tag == 278) rows_per_strip = std::clamp<int64_t>(value, 1, height);
    if (tag == 322) tile_w = value;
    if (tag == 323) tile_h = value;
    if (tag == 277) samples = std::clamp<int64_t>(value, 1, 64);
    if (tag == 258 && num(e + 4, 4) == 1) bits = std::clamp<int64_t>(value, 1, 64);
  }
  const int64_t sample_bytes = CeilDiv(bits, 8) * samples;
  if (tile_w > 0 && tile_h > 0)
    return CeilDiv(width, tile_w) * tile_w * std::min(tile_h, height * 2) * sample_bytes * 2;
  return width * rows_per_strip * sample_bytes * 2;
}

}  // namespace

ImageFormat FormatOf(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ImageFormat::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::kGif;
  if (starts("BM")) return ImageFormat::kBmp;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::kTiff;
  // An ISO media file whose major brand is one of the HEIF still-image
  // brands; AVIF and video files are not ours to decode.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    const std::string_view brand = head.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "heim", "heis", "mif1"}) {
      if (brand == b) return ImageFormat::kHeif;
    }
  }
  return ImageFormat::kOther;
}

bool WithinPixelLimit(int64_t width, int64_t height, std::string* err) {
  if (width > 0 && height > 0 && width > kMaxPixels / height) {
    *err = "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is above the limit";
    return false;
  }
  return true;
}

bool BmpSize(int fd, int64_t* width, int64_t* height, std::string* err) {
  unsigned char h[26];
  ssize_t n;
  do {
    n = ::pread(fd, h, sizeof h, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof h)) {
    *err = "BMP header cut short";
    return false;
  }
  const bool core_header = LittleEndian(h + 14, 4) == 12;
  const int64_t w = core_header ? LittleEndian(h + 18, 2) : LittleEndian(h + 18, 4);
  const int64_t ht = core_header ? LittleEndian(h + 20, 2) : LittleEndian(h + 22, 4);
  *width = w < 0 ? -w : w;
  *height = ht < 0 ? -ht : ht;
  if (*width < 1 || *height < 1) {
    *err = "BMP header names no pixels";
    return false;
  }
  return WithinPixelLimit(*width, *height, err);
}

int64_t DecodeCost(int fd, ImageFormat format, int64_t width, int64_t height, int64_t file_size) {
  const int64_t pixels = width * height;
  const int64_t stream = width * 4 * kStreamRows;
  switch (format) {
    case ImageFormat::kJpeg: {
      const int64_t coefficients = JpegCoefficientBytes(fd);
      return stream + (coefficients < 0 ? pixels * 3 * 2 : coefficients);
    }
    case ImageFormat::kPng:
      return stream + PngWholeBytes(fd, pixels);
    case ImageFormat::kGif:
      return pixels * kGifBytesPerPixel;
    case ImageFormat::kBmp:
      return file_size + pixels * kBmpBytesPerPixel;
    case ImageFormat::kTiff: {
      const int64_t strip = TiffStripBytes(fd, width, height);
      return stream + (strip < 0 ? pixels * 8 : strip);
    }
    case ImageFormat::kHeif:
      return pixels * kHeifBytesPerPixel;
    case ImageFormat::kOther:
      break;
  }
  return pixels * 8;
}

bool WithinBudget(int64_t cost, std::string* err) {
  if (cost <= kDecodeBudget) return true;
  *err = "decoding would hold " + std::to_string(cost >> 20) + " MiB";
  return false;
}

}  // namespace karuv::transfer
