/*
 * Turns a picture's descriptor into small encoded copies through libvips, reached by the function
 * table `lib`. ReadHeader has to come first: it starts libvips, and the later steps use `lib`
 * without testing it. LoadPixels then supplies the image where the header step could not, Resize
 * samples its rows into the pixel buffers of the copies, and SaveCopy encodes one buffer and
 * writes it. Reservations share a single byte counter behind a mutex, so makers on several threads
 * wait for one another instead of decoding beyond the budget together.
 */
#include "thumbs/vips_image.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/leftovers.h"
#include "core/log.h"

namespace karuv::transfer {

namespace {

constexpr int kJpegQuality = 95;
// A maker that held more than this gives the freed memory back to the
// kernel at its end.
constexpr int64_t kTrimAbove = int64_t{16} << 20;

// Drops the message; callers get the error text through VipsError instead.
void QuietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Set once libvips has started.
const VipsApi* lib = nullptr;

// The outcome of the first call is final: `failure` is static, so after a failed start each later
// call returns the same text without trying again.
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
    // Set only after init succeeded, so a non-null `lib` means libvips is running.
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

// The text is copied before the clear, because the buffer belongs to libvips and gathers messages
// until cleared; without the clear an old error would turn up in the next one.
std::string VipsError() {
  std::string text = lib->error_buffer();
  lib->error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "libvips failed" : text;
}

// Reads by explicit offset, so the descriptor's own position neither matters nor moves. A file
// that shrinks after fstat makes pread return 0, which ends the loop as a failure.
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

std::mutex& ReservationMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& ReservationFreed() {
  static std::condition_variable c;
  return c;
}
// The bytes all makers hold.
int64_t& ReservedBytes() {
  // Read or changed only with ReservationMutex held.
  static int64_t u = 0;
  return u;
}

// The source index under the centre of output index i of n, over m.
int64_t Centre(int64_t i, int64_t n, int64_t m) {
  // Integer form of (i + 0.5) * m / n. For n = 3 over m = 10 the indices 0, 1, 2 give 10/6 = 1,
  // 30/6 = 5 and 50/6 = 8.
  int64_t s = ((2 * i + 1) * m) / (2 * n);
  // For i below n the quotient is already under m; the clamp only matters for a larger i.
  return s >= m ? m - 1 : s;
}

}  // namespace

void UnrefVipsObject(void* object) { lib->object_unref(object); }

Reservation::~Reservation() {
  // Without a Take nothing was counted, and `lib` may still be null if libvips never started.
  if (bytes_ == 0) return;
  {
    // The inner scope frees the mutex before the notify, so a woken maker can lock it at once.
    std::lock_guard<std::mutex> lock(ReservationMutex());
    ReservedBytes() -= bytes_;
  }
  // Waiters want different amounts, so all are woken: the one picked by a single notify might
  // still not fit while another would.
  ReservationFreed().notify_all();
  // libvips keeps buffers per thread; glibc keeps what was freed in its
  // arenas. Both go back, so one large picture does not stay resident.
  lib->thread_shutdown();
  if (bytes_ > kTrimAbove) ::malloc_trim(0);
}

// With 10 bytes free, a Take of 20 sleeps until at least 10 more are returned. An amount above
// kDecodeBudget can never fit, so callers must stay within it.
void Reservation::Take(int64_t bytes) {
  std::unique_lock<std::mutex> lock(ReservationMutex());
  ReservationFreed().wait(lock, [&] { return ReservedBytes() + bytes <= kDecodeBudget; });
  ReservedBytes() += bytes;
  // Assigned, not added: the destructor gives back just this amount, so a Reservation is good for
  // one Take.
  bytes_ = bytes;
}

// Picks the loader from the first bytes of the content, not from a file name.
bool ReadHeader(int fd, Source* src, std::string* err) {
  if (!InitVips(err)) return false;
  char buf[12];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A failed read or an empty file passes an empty view, so unset bytes of `buf` are not looked
  // at.
  const ImageFormat format = FormatOf(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  src->format = format;
  if (format == ImageFormat::kOther) {
    *err = "unknown image format";
    return false;
  }
  // For BMP only the size is known now; `src->image` stays null until LoadPixels.
  if (format == ImageFormat::kBmp) return BmpSize(fd, &src->width, &src->height, err);
  VipsImage* out = nullptr;
  int rc = -1;
  Unref<VipsSource> source(lib->source_new_from_descriptor(fd));
  if (!source.p) {
    *err = VipsError();
    return false;
  }
  switch (format) {
    case ImageFormat::kJpeg:
      // Sequential access fits Resize, which asks for rows from top to bottom. With fail_on a
      // damaged picture is an error rather than a partly filled image. The other loaders get the
      // same options.
      rc = lib->jpegload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                nullptr);
      break;
    case ImageFormat::kPng:
      rc =
          lib->pngload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case ImageFormat::kGif:
      rc =
          lib->gifload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case ImageFormat::kHeif:
      rc = lib->heifload_source(source.p, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                nullptr);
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
  // Ownership passes to `src` before the limit check, so a picture refused for its size is still
  // released.
  src->image.reset(out);
  src->width = lib->image_get_width(out);
  src->height = lib->image_get_height(out);
  return WithinPixelLimit(src->width, src->height, err);
}

bool LoadPixels(int fd, Source* src, std::string* err) {
  if (src->format != ImageFormat::kBmp) return true;
  // The loader reads from this buffer without copying it, so `src->bytes` must stay unchanged
  // while the image is in use.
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
  // Callers already know the size from ReadHeader, so a picture that decodes to another one is
  // refused rather than replacing it.
  if (lib->image_get_width(out) != src->width || lib->image_get_height(out) != src->height) {
    *err = "BMP loader read another size than its header names";
    return false;
  }
  return true;
}

// Adding src_w before dividing by 2 * src_w rounds to nearest: 200x101 at width 100 is 20400 / 400
// = 51, from 50.5. `src_w` must not be zero.
int64_t ScaledHeight(int64_t src_w, int64_t src_h, int64_t width) {
  int64_t h = (2 * src_h * width + src_w) / (2 * src_w);
  // A very flat picture would vanish: 5000x10 at width 100 gives 7000 / 10000 = 0, raised to 1.
  return h < 1 ? 1 : h;
}

bool Resize(VipsImage* image, std::vector<Copy*> copies, int* bands, VipsInterpretation* interp, std::string* err) {
  // 8-bit grey or sRGB; transparent areas flattened onto black.
  VipsImage* cur = image;
  // A reference of its own, which `hold` drops at the end; the caller's stays untouched.
  lib->object_ref(cur);
  Unref<VipsImage> hold(cur);
  VipsImage* next = nullptr;
  // Moves on to the image an operation made. Dropping the previous one is fine, since a libvips
  // image keeps its inputs alive.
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
  // Removes the alpha band, so 2 bands become 1 and 4 become 3, as the band check below expects.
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
    // Source columns are worked out once per copy, which spares a division for every pixel of
    // every row.
    for (int64_t x = 0; x < c->width; ++x) c->xs[static_cast<size_t>(x)] = Centre(x, c->width, sw);
    c->pixels.resize(static_cast<size_t>(c->width * c->height * b));
  }
  Unref<VipsRegion> region(lib->region_new(cur));
  // The next unfilled output row of each copy; it only grows, as Centre never falls when its index
  // rises.
  std::vector<int64_t> next_row(copies.size(), 0);
  for (int64_t y = 0; y < sh; ++y) {
    bool needed = false;
    for (size_t k = 0; k < copies.size(); ++k) {
      if (next_row[k] < copies[k]->height && Centre(next_row[k], copies[k]->height, sh) == y) needed = true;
    }
    // Shrinking 10 rows to 3 needs only source rows 1, 5 and 8; the others are passed over without
    // a prepare.
    if (!needed) continue;
    VipsRect rect{0, static_cast<int>(y), static_cast<int>(sw), 1};
    // The prepared area may be larger than the rectangle asked for, so the address below counts
    // from valid.top and valid.left: with valid.top 4, row 6 starts two line lengths in.
    if (lib->region_prepare(region.p, &rect) != 0) return (*err = VipsError(), false);
    // The row's first pixel (VIPS_REGION_ADDR at column 0, with one byte per band).
    const unsigned char* line = reinterpret_cast<const unsigned char*>(region.p->data) +
                                (y - region.p->valid.top) * static_cast<int64_t>(region.p->bpl) -
                                static_cast<int64_t>(region.p->valid.left) * b;
    for (size_t k = 0; k < copies.size(); ++k) {
      Copy& c = *copies[k];
      // A loop, because enlarging repeats rows: for 4 output rows over 2 source rows, row 0 fills
      // outputs 0 and 1, and row 1 fills 2 and 3.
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

bool SaveCopy(const Copy& c, int bands, VipsInterpretation interp, Encoding encoding, const std::string& path,
              const std::string& aside_folder, std::string* err) {
  Unref<VipsImage> img(lib->image_new_from_memory(c.pixels.data(), c.pixels.size(), static_cast<int>(c.width),
                                                  static_cast<int>(c.height), bands, VIPS_FORMAT_UCHAR));
  if (!img.p) return (*err = VipsError(), false);
  // Raw memory carries no colour meaning, so the interpretation Resize reported is set before an
  // encoder sees the image.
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
  // Copied out so that the libvips buffer can be freed before the write, whatever the write
  // returns.
  std::string bytes(static_cast<const char*>(buf), len);
  lib->free(buf);
  return core::WriteFileAtomicVia(aside_folder, path, bytes, 0644, err);
}

}  // namespace karuv::transfer
