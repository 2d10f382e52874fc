#include "transfer/thumbs.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "auth/rights.h"
#include "core/files.h"
#include "core/leftovers.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/random.h"
#include "core/tables.h"
#include "core/text.h"
#include "db/database.h"
#include "http/file_server.h"
#include "http/lane.h"
#include "storage/kinds/local/local.h"
#include "transfer/vips_api.h"

namespace karuv::transfer {

namespace {

// Every copy lives in a day folder below it.
constexpr const char* kThumbRoot = "./thumb";
constexpr int kSmallWidth = 250;
constexpr int kMiddleWidth = 1200;
constexpr int kJpegQuality = 95;
// The largest side a JPEG can carry.
constexpr int64_t kJpegMaxSide = 65535;
// Larger pictures are refused at the header: a few kilobytes of compressed
// zeros can name an image whose decoding holds tens of megabytes.
constexpr int64_t kMaxPixels = 100'000'000;
// What the makers may hold at once for decoding and for their copies, all
// of them together: a picture whose decoding would need more is refused at
// the header, and one that fits waits until the others leave it room. The
// server's resident size then stays within this and libvips' own keep.
constexpr int64_t kDecodeBudget = int64_t{160} << 20;
// A maker that held more than this gives the freed memory back to the
// kernel at its end.
constexpr int64_t kTrimAbove = int64_t{16} << 20;

constexpr const char* kErrNoImage = "图片不存在";
constexpr const char* kErrNoDrive = "图片不存在2";
constexpr const char* kErrNoLibrary = "资料库错误";
constexpr const char* kErrOpen = "打开文件失败";
constexpr const char* kErrSize = "生成缩略图失败10";

// The making steps, in order; PrivateThumb answers "生成缩略图失败" + step.
enum class Step { kFolder = 1, kOpen, kHeader, kDecode, kSmall, kMiddle, kRow };

std::string StepText(Step s) { return "生成缩略图失败" + std::to_string(static_cast<int>(s)); }

// ---- libvips ----

void QuietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Set once libvips has started.
const VipsApi* lib = nullptr;

bool InitVips(std::string* err) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const VipsApi* api = OpenVips(&failure);
    if (api == nullptr) {
      core::LogErrorLine("libvips: " + failure);
      return;
    }
    if (api->init("karuv") != 0) {
      failure = "libvips did not start";
      return;
    }
    lib = api;
    // Decoded images and open sources must not outlive the request.
    lib->cache_set_max(0);
    lib->cache_set_max_mem(0);
    lib->cache_set_max_files(0);
    // The copies are small; one worker encodes them, so no pool of worker
    // threads keeps an allocator arena each.
    lib->concurrency_set(1);
    lib->log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), QuietLog,
                         nullptr);
  });
  if (lib == nullptr) *err = failure;
  return lib != nullptr;
}

std::string VipsError() {
  std::string text = lib->error_buffer();
  lib->error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "libvips failed" : text;
}

template <typename T>
struct Unref {
  T* p = nullptr;
  Unref() = default;
  explicit Unref(T* q) : p(q) {}
  Unref(const Unref&) = delete;
  Unref& operator=(const Unref&) = delete;
  ~Unref() {
    if (p) lib->object_unref(p);
  }
  void reset(T* q) {
    if (p) lib->object_unref(p);
    p = q;
  }
};

enum class Format { kJpeg, kPng, kGif, kBmp, kTiff, kOther };

// Formats are told by their first bytes, never by the name.
Format FormatOf(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return Format::kJpeg;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Format::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGif;
  if (starts("BM")) return Format::kBmp;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::kTiff;
  return Format::kOther;
}

// An image whose header has been read; its pixels are decoded on demand.
struct Source {
  Format format = Format::kOther;
  int64_t width = 0;
  int64_t height = 0;
  Unref<VipsImage> image;
  std::string bytes;  // BMP content, which its loader reads from memory
};

bool ReadAllFd(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t at = 0;
  while (at < out->size()) {
    ssize_t n = ::pread(fd, out->data() + at, out->size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool WithinPixelLimit(int64_t width, int64_t height, std::string* err) {
  if (width > 0 && height > 0 && width > kMaxPixels / height) {
    *err = "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is above the limit";
    return false;
  }
  return true;
}

int64_t LittleEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// A BMP goes to its loader whole, so its size is read here first: the info
// header's width and height (negative for rows top-down), 16-bit in the old
// core header.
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

// ---- What decoding holds ----

// Bytes per pixel that each whole-picture decoder keeps while it runs,
// measured on 9999x9999 pictures: libnsgif's frame and the copy it restores
// from (RGBA each), ImageMagick's 16-bit pixel cache for BMP and libvips'
// copy of it.
constexpr int64_t kGifBytesPerPixel = 9;
constexpr int64_t kBmpBytesPerPixel = 13;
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

// The bytes decoding this picture holds at once, from its header fields.
int64_t DecodeCost(int fd, Format format, int64_t width, int64_t height, int64_t file_size) {
  const int64_t pixels = width * height;
  const int64_t stream = width * 4 * kStreamRows;
  switch (format) {
    case Format::kJpeg: {
      const int64_t coefficients = JpegCoefficientBytes(fd);
      return stream + (coefficients < 0 ? pixels * 3 * 2 : coefficients);
    }
    case Format::kPng:
      return stream + PngWholeBytes(fd, pixels);
    case Format::kGif:
      return pixels * kGifBytesPerPixel;
    case Format::kBmp:
      return file_size + pixels * kBmpBytesPerPixel;
    case Format::kTiff: {
      const int64_t strip = TiffStripBytes(fd, width, height);
      return stream + (strip < 0 ? pixels * 8 : strip);
    }
    case Format::kOther:
      break;
  }
  return pixels * 8;
}

bool WithinBudget(int64_t cost, std::string* err) {
  if (cost <= kDecodeBudget) return true;
  *err = "decoding would hold " + std::to_string(cost >> 20) + " MiB";
  return false;
}

// The share of the budget one maker holds from its header to its end.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (bytes_ == 0) return;
    {
      std::lock_guard<std::mutex> lock(mu());
      used() -= bytes_;
    }
    cv().notify_all();
    // libvips keeps buffers per thread; glibc keeps what was freed in its
    // arenas. Both go back, so one large picture does not stay resident.
    lib->thread_shutdown();
    if (bytes_ > kTrimAbove) ::malloc_trim(0);
  }
  // Waits until `bytes` fit beside the other makers' shares.
  void Take(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu());
    cv().wait(lock, [&] { return used() + bytes <= kDecodeBudget; });
    used() += bytes;
    bytes_ = bytes;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static int64_t& used() {
    static int64_t u = 0;
    return u;
  }
  int64_t bytes_ = 0;
};

// Reads the header only; an image above the pixel limit fails here. A
// BMP's header is read from its first bytes, its loader runs in LoadPixels.
bool ReadHeader(int fd, Source* src, std::string* err) {
  if (!InitVips(err)) return false;
  char buf[12];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  const Format format = FormatOf(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  src->format = format;
  if (format == Format::kOther) {
    *err = "unknown image format";
    return false;
  }
  if (format == Format::kBmp) return BmpSize(fd, &src->width, &src->height, err);
  VipsImage* out = nullptr;
  int rc = -1;
  Unref<VipsSource> source(lib->source_new_from_descriptor(fd));
  if (!source.p) {
    *err = VipsError();
    return false;
  }
  switch (format) {
    case Format::kJpeg:
      rc = lib->jpegload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                nullptr);
      break;
    case Format::kPng:
      rc =
          lib->pngload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case Format::kGif:
      rc =
          lib->gifload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    default:
      rc = lib->tiffload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                nullptr);
      break;
  }
  if (rc != 0) {
    *err = VipsError();
    return false;
  }
  src->image.reset(out);
  src->width = lib->image_get_width(out);
  src->height = lib->image_get_height(out);
  return WithinPixelLimit(src->width, src->height, err);
}

// Readies the pixels once the budget holds them: the BMP loader takes the
// whole file and reads its header again.
bool LoadPixels(int fd, Source* src, std::string* err) {
  if (src->format != Format::kBmp) return true;
  if (!ReadAllFd(fd, &src->bytes)) {
    *err = "read: " + std::string(std::strerror(errno));
    return false;
  }
  VipsImage* out = nullptr;
  if (lib->magickload_buffer(src->bytes.data(), src->bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                             VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    *err = VipsError();
    return false;
  }
  src->image.reset(out);
  if (lib->image_get_width(out) != src->width || lib->image_get_height(out) != src->height) {
    *err = "BMP loader read another size than its header names";
    return false;
  }
  return true;
}

// New height for `width` columns: source height × width / source width,
// halves rounded up, at least 1.
int64_t ScaledHeight(int64_t src_w, int64_t src_h, int64_t width) {
  int64_t h = (2 * src_h * width + src_w) / (2 * src_w);
  return h < 1 ? 1 : h;
}

// The source index under the centre of output index i of n, over m.
int64_t Centre(int64_t i, int64_t n, int64_t m) {
  int64_t s = ((2 * i + 1) * m) / (2 * n);
  return s >= m ? m - 1 : s;
}

struct Copy {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<int64_t> xs;  // source column of each output column
  std::vector<unsigned char> pixels;
};

// One or two nearest-neighbour copies from one decode: the source rows are
// visited once, top to bottom, and each feeds the output rows whose centre
// lies on it.
bool Resize(VipsImage* image, std::vector<Copy*> copies, int* bands, VipsInterpretation* interp, std::string* err) {
  // 8-bit grey or sRGB; transparent areas flattened onto black.
  VipsImage* cur = image;
  lib->object_ref(cur);
  Unref<VipsImage> hold(cur);
  VipsImage* next = nullptr;
  auto step = [&](int rc) {
    if (rc != 0) return false;
    hold.reset(next);
    cur = next;
    return true;
  };
  const bool grey = lib->image_get_bands(cur) <= 2 && lib->image_get_interpretation(cur) != VIPS_INTERPRETATION_LABQ;
  VipsInterpretation want = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (lib->image_get_interpretation(cur) != want || lib->image_get_format(cur) != VIPS_FORMAT_UCHAR) {
    if (!step(lib->colourspace(cur, &next, want, nullptr))) return (*err = VipsError(), false);
  }
  if (lib->image_hasalpha(cur)) {
    if (!step(lib->flatten(cur, &next, nullptr))) return (*err = VipsError(), false);
  }
  if (lib->image_get_format(cur) != VIPS_FORMAT_UCHAR) {
    if (!step(lib->cast(cur, &next, VIPS_FORMAT_UCHAR, nullptr))) return (*err = VipsError(), false);
  }
  const int b = lib->image_get_bands(cur);
  if (b != 1 && b != 3) {
    *err = "unexpected band count " + std::to_string(b);
    return false;
  }
  *bands = b;
  *interp = b == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  const int64_t sw = lib->image_get_width(cur);
  const int64_t sh = lib->image_get_height(cur);
  for (Copy* c : copies) {
    c->xs.resize(static_cast<size_t>(c->width));
    for (int64_t x = 0; x < c->width; ++x) c->xs[static_cast<size_t>(x)] = Centre(x, c->width, sw);
    c->pixels.resize(static_cast<size_t>(c->width * c->height * b));
  }
  Unref<VipsRegion> region(lib->region_new(cur));
  std::vector<int64_t> next_row(copies.size(), 0);
  for (int64_t y = 0; y < sh; ++y) {
    bool needed = false;
    for (size_t k = 0; k < copies.size(); ++k) {
      if (next_row[k] < copies[k]->height && Centre(next_row[k], copies[k]->height, sh) == y) needed = true;
    }
    if (!needed) continue;
    VipsRect rect{0, static_cast<int>(y), static_cast<int>(sw), 1};
    if (lib->region_prepare(region.p, &rect) != 0) return (*err = VipsError(), false);
    // The row's first pixel (VIPS_REGION_ADDR at column 0, with one byte per band).
    const unsigned char* line = reinterpret_cast<const unsigned char*>(region.p->data) +
                                (y - region.p->valid.top) * static_cast<int64_t>(region.p->bpl) -
                                static_cast<int64_t>(region.p->valid.left) * b;
    for (size_t k = 0; k < copies.size(); ++k) {
      Copy& c = *copies[k];
      while (next_row[k] < c.height && Centre(next_row[k], c.height, sh) == y) {
        unsigned char* out = c.pixels.data() + next_row[k] * c.width * b;
        for (int64_t x = 0; x < c.width; ++x) {
          const unsigned char* px = line + c.xs[static_cast<size_t>(x)] * b;
          for (int i = 0; i < b; ++i) *out++ = px[i];
        }
        ++next_row[k];
      }
    }
  }
  return true;
}

// How a copy is encoded: the drives' copies are always JPEG, the album's
// take the format its extension names.
enum class Encoding { kJpeg, kPng, kGif, kBmp };

Encoding EncodingOf(ThumbNames names, std::string_view ext) {
  if (names == ThumbNames::kJpeg) return Encoding::kJpeg;
  if (ext == "png") return Encoding::kPng;
  if (ext == "gif") return Encoding::kGif;
  if (ext == "bmp") return Encoding::kBmp;
  return Encoding::kJpeg;
}

bool SaveCopy(const Copy& c, int bands, VipsInterpretation interp, Encoding encoding, const std::string& path,
              std::string* err) {
  Unref<VipsImage> img(lib->image_new_from_memory(c.pixels.data(), c.pixels.size(), static_cast<int>(c.width),
                                                  static_cast<int>(c.height), bands, VIPS_FORMAT_UCHAR));
  if (!img.p) return (*err = VipsError(), false);
  img.p->Type = interp;
  void* buf = nullptr;
  size_t len = 0;
  int rc = -1;
  switch (encoding) {
    case Encoding::kJpeg:
      rc = lib->jpegsave_buffer(img.p, &buf, &len, "Q", kJpegQuality, "strip", TRUE, nullptr);
      break;
    case Encoding::kPng:
      rc = lib->pngsave_buffer(img.p, &buf, &len, "strip", TRUE, nullptr);
      break;
    case Encoding::kGif:
      rc = lib->gifsave_buffer(img.p, &buf, &len, "bitdepth", 8, nullptr);
      break;
    case Encoding::kBmp:
      rc = lib->magicksave_buffer(img.p, &buf, &len, "format", "bmp", nullptr);
      break;
  }
  if (rc != 0) {
    *err = VipsError();
    return false;
  }
  std::string bytes(static_cast<const char*>(buf), len);
  lib->free(buf);
  // Readers never see half a copy: it is written aside, at the top of the
  // folder where start-up sweeps what a kill left, and renamed.
  return core::WriteFileAtomicVia(kThumbRoot, path, bytes, 0644, err);
}

// ---- Making ----

using Made = ThumbCopies;

std::string TodayFolder() {
  std::time_t now = static_cast<std::time_t>(core::UnixNow());
  struct tm tm {};
  localtime_r(&now, &tm);
  return std::string(kThumbRoot) + "/" + std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) + "/" +
         std::to_string(tm.tm_mday);
}

bool InsertRow(const std::string& hash, const std::string& small, const std::string& middle, std::string* err) {
  try {
    db::Conn conn = db::Acquire();
    return db::Exec(conn.get(), "INSERT INTO karuv_thumb (hash,thumb,middle) VALUES (?,?,?)", {hash, small, middle},
                    err);
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

// The making steps of both makers, from the folder to the row. False with
// the failed step and its text.
bool MakeCopies(const std::string& fullpath, const std::string& hash, ThumbNames names, std::string_view ext,
                Made* made, Step* failed, std::string* err) {
  const std::string folder = TodayFolder();
  if (!core::AnythingAt(folder) && !core::MkdirWithCreatePath(folder, err)) return (*failed = Step::kFolder, false);
  int fd = core::OpenReadable(fullpath);
  if (fd < 0) {
    *err = core::OsErrorText("open", fullpath, errno);
    return (*failed = Step::kOpen, false);
  }
  const core::Fd closer(fd);
  // Released last, once every image and copy below has been freed.
  Reservation reservation;
  Source src;
  if (!ReadHeader(fd, &src, err)) return (*failed = Step::kHeader, false);
  const int64_t w = src.width;
  const int64_t h = src.height;
  if (w <= kSmallWidth) {
    made->narrow = true;
    return true;
  }
  Copy small{kSmallWidth, ScaledHeight(w, h, kSmallWidth), {}, {}};
  Copy middle{kMiddleWidth, ScaledHeight(w, h, kMiddleWidth), {}, {}};
  const bool with_middle = w > kMiddleWidth;
  std::vector<Copy*> copies{&small};
  if (with_middle) copies.push_back(&middle);
  if (small.height > kJpegMaxSide) {
    *err = "the small copy would be taller than JPEG allows";
    return (*failed = Step::kSmall, false);
  }
  if (with_middle && middle.height > kJpegMaxSide) {
    // The small copy is still made; the middle one can't be.
    copies.pop_back();
  }
  {
    struct stat st {};
    const int64_t file_size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    // Each copy is held as pixels and again as its encoded bytes.
    int64_t cost = DecodeCost(fd, src.format, w, h, file_size);
    for (const Copy* c : copies) cost += c->width * c->height * 3 * 2;
    if (!WithinBudget(cost, err)) return (*failed = Step::kHeader, false);
    reservation.Take(cost);
  }
  if (!LoadPixels(fd, &src, err)) return (*failed = Step::kHeader, false);
  int bands = 0;
  VipsInterpretation interp = VIPS_INTERPRETATION_sRGB;
  if (!Resize(src.image.p, copies, &bands, &interp, err)) return (*failed = Step::kDecode, false);
  const Encoding encoding = EncodingOf(names, ext);
  const std::string suffix = names == ThumbNames::kJpeg ? "jpg" : std::string(ext);
  made->small = folder + "/" + hash + "." + suffix;
  if (!SaveCopy(small, bands, interp, encoding, made->small, err)) return (*failed = Step::kSmall, false);
  if (with_middle) {
    if (copies.size() < 2) {
      *err = "the middle copy would be taller than JPEG allows";
      return (*failed = Step::kMiddle, false);
    }
    made->middle = folder + "/" + hash + "_mid." + suffix;
    if (!SaveCopy(middle, bands, interp, encoding, made->middle, err)) return (*failed = Step::kMiddle, false);
  }
  if (!InsertRow(hash, made->small, made->middle, err)) return (*failed = Step::kRow, false);
  return true;
}

// A source served as it is: its first bytes name a format our decoders
// read and its header reads.
bool ReadsAsPicture(const std::string& fullpath, Step* failed, std::string* err) {
  int fd = core::OpenReadable(fullpath);
  if (fd < 0) {
    *err = core::OsErrorText("open", fullpath, errno);
    return (*failed = Step::kOpen, false);
  }
  const core::Fd closer(fd);
  Source src;
  if (!ReadHeader(fd, &src, err)) return (*failed = Step::kHeader, false);
  return true;
}

bool UnsafeHash(std::string_view hash) {
  return hash.find('/') != std::string_view::npos || hash.find('\\') != std::string_view::npos ||
         hash.find("..") != std::string_view::npos;
}

using ThumbRow = CachedThumb;

// The first row of the hash; false on a database failure.
bool FindThumbRow(const std::string& hash, std::optional<ThumbRow>* out, std::string* err) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), "SELECT id,thumb,middle FROM karuv_thumb WHERE hash=? ORDER BY id LIMIT 1");
    db::BindAll(st, {hash});
    if (st.executeStep()) {
      *out = ThumbRow{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()};
    }
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

// ---- Sources the caller reaches ----

// A row that holds the hash: a local-drive file or a library file.
struct SourceRow {
  bool library = false;
  int64_t owner = 0;     // uid (drive rows) or libid (library rows)
  int64_t drive_id = 0;  // drive rows
  std::string path;
  std::string category;
  std::string file_extension;
};

// Drive rows the caller reaches: the caller's own, and those of user and
// group shares addressed to the caller that are unexpired (the shared item,
// or live rows below a shared folder).
constexpr const char* kReachableDriveRows =
    "SELECT f.uid,f.drive_id,f.path,f.category,f.file_extension FROM karuv_files f "
    "JOIN karuv_drive d ON d.id=f.drive_id "
    "WHERE f.content_hash=?1 AND d.type='local' AND (?2=0 OR f.category='images') AND (f.uid=?3 OR EXISTS ("
    "SELECT 1 FROM karuv_share s JOIN karuv_files sf ON sf.file_id=s.file_id "
    "WHERE s.libid=0 AND (s.touid=?3 OR (s.groupid<>0 AND s.groupid=?4)) AND (s.endtime=0 OR s.endtime>=?5) "
    "AND sf.uid=f.uid AND sf.drive_id=f.drive_id AND (sf.id=f.id OR (sf.type='folder' AND f.status=1 "
    "AND substr(f.path,1,length(sf.path)+1)=sf.path||'/')))) "
    "ORDER BY f.id LIMIT 1";

// Library rows are reached by the holders of a library right to browse or
// view library files.
bool HoldsLibraryRight(int64_t uid) {
  for (const char* rule : {"api/library/filelist", "api/library/getpreview", "api/lib/fileview"}) {
    if (auth::CheckAuth(uid, rule)) return true;
  }
  return false;
}

class Finder {
 public:
  Finder(std::string hash, std::string user_id) : hash_(std::move(hash)), user_id_(std::move(user_id)) {}

  // The first reachable drive row, else library row; `images_only` asks
  // for pictures. False on a database failure.
  bool Find(bool images_only, std::optional<SourceRow>* out, std::string* err) {
    try {
      db::Conn conn = db::Acquire();
      if (!group_read_) {
        SQLite::Statement g(conn.get(), "SELECT group_id FROM karuv_users WHERE id=?");
        db::BindAll(g, {user_id_});
        if (g.executeStep()) group_ = g.getColumn(0).getInt64();
        group_read_ = true;
      }
      SQLite::Statement st(conn.get(), kReachableDriveRows);
      db::BindAll(st, {hash_, images_only ? 1 : 0, user_id_, group_, core::UnixNow()});
      if (st.executeStep()) {
        *out = SourceRow{false,
                         st.getColumn(0).getInt64(),
                         st.getColumn(1).getInt64(),
                         st.getColumn(2).getString(),
                         st.getColumn(3).getString(),
                         st.getColumn(4).getString()};
        return true;
      }
    } catch (const SQLite::Exception& e) {
      *err = e.what();
      return false;
    }
    if (!rights_read_) {
      auto uid = core::ParseInt(user_id_);
      library_right_ = uid && HoldsLibraryRight(*uid);
      rights_read_ = true;
    }
    if (!library_right_) return true;
    try {
      db::Conn conn = db::Acquire();
      SQLite::Statement st(conn.get(),
                           "SELECT libid,path,category,file_extension FROM karuv_libfiles WHERE content_hash=? "
                           "AND (?=0 OR category='images') ORDER BY id LIMIT 1");
      db::BindAll(st, {hash_, images_only ? 1 : 0});
      if (st.executeStep()) {
        *out = SourceRow{true,
                         st.getColumn(0).getInt64(),
                         0,
                         st.getColumn(1).getString(),
                         st.getColumn(2).getString(),
                         st.getColumn(3).getString()};
      }
      return true;
    } catch (const SQLite::Exception& e) {
      *err = e.what();
      return false;
    }
  }

 private:
  std::string hash_;
  std::string user_id_;
  int64_t group_ = 0;
  bool group_read_ = false;
  bool rights_read_ = false;
  bool library_right_ = false;
};

// The disk path of a source row; a failure is the text to answer.
bool SourcePath(const SourceRow& row, std::string* path, std::string* fail) {
  try {
    db::Conn conn = db::Acquire();
    if (!row.library) {
      SQLite::Statement st(conn.get(),
                           "SELECT p.path FROM karuv_drive d JOIN karuv_ploy p ON p.id=d.ployid "
                           "WHERE d.id=? AND d.uid=?");
      db::BindAll(st, {row.drive_id, row.owner});
      if (!st.executeStep()) return (*fail = kErrNoDrive, false);
      *path =
          storage::local::ItemDiskPath(st.getColumn(0).getString(), std::to_string(row.owner), row.path).value_or("");
    } else {
      SQLite::Statement st(conn.get(), "SELECT path FROM karuv_library WHERE id=?");
      db::BindAll(st, {row.owner});
      if (!st.executeStep()) return (*fail = kErrNoLibrary, false);
      *path = core::SafeJoin(st.getColumn(0).getString(), row.path).value_or("");
    }
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("thumbnail source: ") + e.what());
    *fail = row.library ? kErrNoLibrary : kErrNoDrive;
    return false;
  }
}

std::string LowerExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : core::ToLower(path.substr(dot + 1));
}

}  // namespace

const std::shared_ptr<http::Lane>& ThumbLane() {
  // Never destroyed: tasks may still run when the process ends.
  static const auto* lane = new std::shared_ptr<http::Lane>(
      std::make_shared<http::Lane>(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2)));
  return *lane;
}

bool InThumbExtensionSet(std::string_view ext) {
  for (std::string_view e : {"gif", "png", "jpeg", "bmp", "webp", "jpg"}) {
    if (ext == e) return true;
  }
  return false;
}

bool Setlocalfilethumb(const std::string& fullpath, const std::string& hash, std::string* err) {
  if (UnsafeHash(hash)) {
    *err = "invalid hash";
    return false;
  }
  std::optional<ThumbRow> row;
  if (!FindThumbRow(hash, &row, err)) return false;
  if (row) return true;
  Made made;
  Step failed;
  return MakeCopies(fullpath, hash, ThumbNames::kJpeg, "", &made, &failed, err);
}

bool FindCachedThumb(const std::string& hash, std::optional<CachedThumb>* out, std::string* err) {
  return FindThumbRow(hash, out, err);
}

void DropCachedThumb(int64_t id) {
  std::string ignored;
  try {
    db::Conn conn = db::Acquire();
    db::Exec(conn.get(), "DELETE FROM karuv_thumb WHERE id=?", {id}, &ignored);
  } catch (const SQLite::Exception&) {
  }
}

int MakeThumbCopies(const std::string& fullpath, const std::string& hash, ThumbNames names, std::string_view extension,
                    ThumbCopies* out, std::string* err) {
  if (UnsafeHash(hash) || extension.find('/') != std::string_view::npos) {
    *err = "invalid hash or extension";
    return static_cast<int>(Step::kFolder);
  }
  Step failed = Step::kFolder;
  return MakeCopies(fullpath, hash, names, extension, out, &failed, err) ? 0 : static_cast<int>(failed);
}

void StartLocalFileThumb(std::string fullpath, std::string hash) {
  boost::asio::post(ThumbLane()->pool(), [fullpath = std::move(fullpath), hash = std::move(hash)] {
    std::string err;
    Setlocalfilethumb(fullpath, hash, &err);
  });
}

void RemoveThumbLeftovers() {
  core::RemoveLeftoverFiles(kThumbRoot, [](std::string_view name) { return core::IsAtomicTempName(name); });
}

void StopThumbnailMaker() { ThumbLane()->pool().stop(); }

http::Reply PrivateThumb(http::Request& req) {
  const std::string hash = req.Param("hash");
  if (UnsafeHash(hash)) return http::Msg(-1, kErrNoImage);
  Finder finder(hash, req.user_id);
  std::string err;
  // Nothing is served, made or removed for a caller who reaches no row of
  // the hash.
  std::optional<SourceRow> source;
  if (!finder.Find(false, &source, &err)) {
    core::LogErrorLine("thumbnail: " + err);
    return http::Msg(-1, kErrNoImage);
  }
  if (!source) return http::Msg(-1, kErrNoImage);

  std::optional<ThumbRow> row;
  if (!FindThumbRow(hash, &row, &err)) {
    core::LogErrorLine("thumbnail: " + err);
    return http::Msg(-1, kErrNoImage);
  }
  std::string thumb, middle;
  if (row) {
    thumb = row->thumb;
    middle = row->middle;
  } else if (source->category == "images") {
    std::string src_path, fail;
    if (!SourcePath(*source, &src_path, &fail)) return http::Msg(-1, fail);
    // Whatever the extension, the picture is judged by its content: one our
    // decoders read gets copies, any other is refused at the header. A
    // source is served as it is only when it is no wider than a copy.
    Made made;
    Step failed;
    if (!MakeCopies(src_path, hash, ThumbNames::kJpeg, "", &made, &failed, &err)) {
      core::LogErrorLine("thumbnail: " + err);
      return http::Msg(-1, StepText(failed));
    }
    if (made.narrow) {
      thumb = middle = src_path;
    } else {
      thumb = made.small;
      middle = made.middle;
    }
  }

  std::string serve = thumb;
  if (req.Query("type") == "mid") {
    if (middle.empty()) {
      std::optional<SourceRow> image;
      if (!finder.Find(true, &image, &err)) {
        core::LogErrorLine("thumbnail: " + err);
        return http::Msg(-1, kErrNoImage);
      }
      if (!image) return http::Msg(-1, kErrNoImage);
      std::string fail;
      if (!SourcePath(*image, &middle, &fail)) return http::Msg(-1, fail);
      // The row's name says picture, its content may not (an instant copy
      // of a text under a .jpg name): the source is served only when it
      // reads as a picture. With no copies of the content yet, they are
      // made from it, which decodes it whole.
      Step failed = Step::kHeader;
      if (thumb.empty()) {
        Made made;
        if (!MakeCopies(middle, hash, ThumbNames::kJpeg, "", &made, &failed, &err)) {
          core::LogErrorLine("thumbnail: " + err);
          return http::Msg(-1, StepText(failed));
        }
        if (!made.narrow) {
          thumb = made.small;
          if (!made.middle.empty()) middle = made.middle;
        }
      } else if (!ReadsAsPicture(middle, &failed, &err)) {
        core::LogErrorLine("thumbnail: " + err);
        return http::Msg(-1, StepText(failed));
      }
      // A source the uploads make no copies for (a TIFF, an upper-case JPG)
      // is not served as it is: the small copy stands in for the middle one.
      if (!InThumbExtensionSet(image->file_extension) && !thumb.empty() && thumb != middle) middle = thumb;
    }
    serve = middle;
  }

  int fd = serve.empty() ? -1 : core::OpenReadable(serve);
  if (fd < 0) {
    if (row) DropCachedThumb(row->id);
    return http::Msg(-1, kErrOpen);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return http::Msg(-1, kErrSize);
  }
  http::ServeOptions opts;
  opts.content_type = core::GetContentType(LowerExtension(serve));
  opts.inline_user_content = true;
  return http::ServeOpenFile(req, fd, serve, opts);
}

}  // namespace karuv::transfer
