/*
 * Turns one source image into a small and, when it is wide enough, a middle copy, saves them in a
 * folder named for the day and records both paths in karuv_thumb under the content hash.
 * MakeCopies does the work for two entrances: MakeLocalFileThumb, which stops if the hash already
 * has a row, and MakeThumbCopies, which makes no such check and reports the failed step as a
 * number. The header is read first, then memory is reserved, pixels are loaded and resized, files
 * are saved, and the row comes last.
 */
#include "thumbs/thumbs.h"

#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "core/cpus.h"
#include "core/files.h"
#include "core/leftovers.h"
#include "core/local_time.h"
#include "core/log.h"
#include "db/database.h"
#include "http/lane.h"
#include "thumbs/image_cost.h"
#include "thumbs/vips_image.h"

namespace karuv::transfer {

namespace {

// Every copy lives in a day folder below it.
constexpr const char* kThumbRoot = "./thumb";
constexpr int kSmallWidth = 250;
constexpr int kMiddleWidth = 1200;
// The largest side a JPEG can carry.
constexpr int64_t kJpegMaxSide = 65535;

// The making steps, in order; PrivateThumb answers "生成缩略图失败" + step.
enum class Step { kFolder = 1, kOpen, kHeader, kDecode, kSmall, kMiddle, kRow };

// Extensions are compared exactly, and whatever isn't one of the three names, jpg and jpeg
// included, ends as JPEG.
Encoding EncodingOf(ThumbNames names, std::string_view ext) {
  if (names == ThumbNames::kJpeg) return Encoding::kJpeg;
  if (ext == "png") return Encoding::kPng;
  if (ext == "gif") return Encoding::kGif;
  if (ext == "bmp") return Encoding::kBmp;
  return Encoding::kJpeg;
}

// Uses the local date without zero padding, so 5 March 2024 gives "./thumb/2024/3/5"; tm_year
// counts from 1900 and tm_mon from 0.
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
                ThumbCopies* made, Step* failed, std::string* err) {
  const std::string folder = TodayFolder();
  if (!core::AnythingAt(folder) && !core::MkdirWithCreatePath(folder, err)) return (*failed = Step::kFolder, false);
  int fd = core::OpenReadable(fullpath);
  if (fd < 0) {
    *err = core::OsErrorText("open", fullpath, errno);
    return (*failed = Step::kOpen, false);
  }
  // Closes the descriptor on every return below. It is declared before `src`, so the file is still
  // open while `src` is being destroyed.
  const core::Fd closer(fd);
  // Released last, once every image and copy below has been freed.
  Reservation reservation;
  Source src;
  if (!ReadHeader(fd, &src, err)) return (*failed = Step::kHeader, false);
  const int64_t w = src.width;
  const int64_t h = src.height;
  // Browsers show these formats; a narrow TIFF or HEIF picture still gets
  // its small copy, at its own width, so that none is handed out as it is.
  const bool shown_as_is = src.format != ImageFormat::kTiff && src.format != ImageFormat::kHeif;
  // Only the width counts: a JPEG of 200 by 5000 returns here, with no file, row or reservation
  // made.
  if (w <= kSmallWidth && shown_as_is) {
    made->narrow = true;
    return true;
  }
  // The minimum keeps a narrow TIFF or HEIF from being enlarged: 120 pixels wide stays 120, while
  // 4000 becomes 250.
  const int64_t small_width = std::min<int64_t>(w, kSmallWidth);
  Copy small{small_width, ScaledHeight(w, h, small_width), {}, {}};
  Copy middle{kMiddleWidth, ScaledHeight(w, h, kMiddleWidth), {}, {}};
  const bool with_middle = w > kMiddleWidth;
  std::vector<Copy*> copies{&small};
  if (with_middle) copies.push_back(&middle);
  // Long strips get here: 300 by 100000 pixels scales to a height of about 83333 at width 250,
  // above 65535.
  if (small.height > kJpegMaxSide) {
    *err = "the small copy would be taller than JPEG allows";
    return (*failed = Step::kSmall, false);
  }
  // `with_middle` stays true after the pop, and that mismatch with the size of `copies` is how the
  // code below tells a middle copy that can't be made from one that isn't needed.
  if (with_middle && middle.height > kJpegMaxSide) {
    // The small copy is still made; the middle one can't be.
    copies.pop_back();
  }
  {
    struct stat st {};
    const int64_t file_size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    // Each copy is held as pixels and again as its encoded bytes.
    int64_t cost = DecodeCost(fd, src.format, w, h, file_size);
    // Three bytes a pixel, counted twice: a 1200 by 900 middle copy adds 6,480,000 bytes.
    for (const Copy* c : copies) cost += c->width * c->height * 3 * 2;
    // Checked before Take, because a cost above the whole budget would never find room however
    // long it waited. The reservation must in turn precede LoadPixels, or the memory would be in
    // use before it was counted.
    if (!WithinBudget(cost, err)) return (*failed = Step::kHeader, false);
    reservation.Take(cost);
  }
  if (!LoadPixels(fd, &src, err)) return (*failed = Step::kHeader, false);
  int bands = 0;
  VipsInterpretation interp = VIPS_INTERPRETATION_sRGB;
  // One pass over the source fills every copy in the list; `bands` and `interp` come back from it
  // and describe the pixels to both SaveCopy calls.
  if (!Resize(src.image.p, copies, &bands, &interp, err)) return (*failed = Step::kDecode, false);
  const Encoding encoding = EncodingOf(names, ext);
  const std::string suffix = names == ThumbNames::kJpeg ? "jpg" : std::string(ext);
  // The path is set before the file is written, so after a failure `made` may name a copy that
  // doesn't exist; use it only when the run succeeds.
  made->small = folder + "/" + hash + "." + suffix;
  if (!SaveCopy(small, bands, interp, encoding, made->small, kThumbRoot, err)) return (*failed = Step::kSmall, false);
  if (with_middle) {
    // The small copy is already on disk here, but the return comes before InsertRow, so no row
    // points to it.
    if (copies.size() < 2) {
      *err = "the middle copy would be taller than JPEG allows";
      return (*failed = Step::kMiddle, false);
    }
    made->middle = folder + "/" + hash + "_mid." + suffix;
    if (!SaveCopy(middle, bands, interp, encoding, made->middle, kThumbRoot, err))
      return (*failed = Step::kMiddle, false);
  }
  // Last, so that a row is recorded only after its copies were saved. Without a middle copy the
  // column gets an empty string, which PrivateThumb takes as the sign to look for the source
  // picture instead.
  if (!InsertRow(hash, made->small, made->middle, err)) return (*failed = Step::kRow, false);
  return true;
}

}  // namespace

// The hash becomes part of a file name below kThumbRoot, and a separator or ".." in it could lead
// to another folder.
bool UnsafeThumbHash(std::string_view hash) {
  return hash.find('/') != std::string_view::npos || hash.find('\\') != std::string_view::npos ||
         hash.find("..") != std::string_view::npos;
}

// The lower bound of 1 keeps a worker even if the core count comes back as 0.
const std::shared_ptr<http::Lane>& ThumbLane() {
  // Never destroyed: tasks may still run when the process ends.
  static const auto* lane =
      new std::shared_ptr<http::Lane>(std::make_shared<http::Lane>(std::clamp<size_t>(core::UsableCores(), 1, 2)));
  return *lane;
}

bool InThumbExtensionSet(std::string_view ext) {
  for (std::string_view e : {"gif", "png", "jpeg", "bmp", "webp", "jpg"}) {
    if (ext == e) return true;
  }
  return false;
}

bool MakeLocalFileThumb(const std::string& fullpath, const std::string& hash, std::string* err) {
  if (UnsafeThumbHash(hash)) {
    *err = "invalid hash";
    return false;
  }
  std::optional<CachedThumb> row;
  if (!FindCachedThumb(hash, &row, err)) return false;
  // The row alone decides; whether its files still exist isn't looked at. A row whose file is gone
  // has to be removed with DropCachedThumb before new copies are made here.
  if (row) return true;
  ThumbCopies made;
  Step failed;
  return MakeCopies(fullpath, hash, ThumbNames::kJpeg, "", &made, &failed, err);
}

// True means the query ran, not that a row was found: with no match `out` is left untouched, so
// pass it in empty. If a hash has several rows, the lowest id wins.
bool FindCachedThumb(const std::string& hash, std::optional<CachedThumb>* out, std::string* err) {
  try {
    db::Conn conn = db::Acquire();
    SQLite::Statement st(conn.get(), "SELECT id,thumb,middle FROM karuv_thumb WHERE hash=? ORDER BY id LIMIT 1");
    db::BindAll(st, {hash});
    if (st.executeStep()) {
      *out = CachedThumb{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()};
    }
    return true;
  } catch (const SQLite::Exception& e) {
    *err = e.what();
    return false;
  }
}

// Errors are swallowed: if the delete fails the row stays, and a later request that can't open the
// file tries again.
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
  // The extension is checked too because it ends the file name, where a slash would add a folder
  // level. This refusal shares number 1 with a folder failure.
  if (UnsafeThumbHash(hash) || extension.find('/') != std::string_view::npos) {
    *err = "invalid hash or extension";
    return static_cast<int>(Step::kFolder);
  }
  Step failed = Step::kFolder;
  // Steps count from 1, which leaves 0 free to mean success.
  return MakeCopies(fullpath, hash, names, extension, out, &failed, err) ? 0 : static_cast<int>(failed);
}

void StartLocalFileThumb(std::string fullpath, std::string hash) {
  // The task owns both strings, since it may run after the caller's own have gone.
  boost::asio::post(ThumbLane()->pool(), [fullpath = std::move(fullpath), hash = std::move(hash)] {
    std::string err;
    MakeLocalFileThumb(fullpath, hash, &err);
  });
}

void RemoveThumbLeftovers() {
  // Files are picked by name alone, not by whether a maker is still writing them, so run this
  // before the lane has work.
  core::RemoveLeftoverFiles(kThumbRoot, [](std::string_view name) { return core::IsAtomicTempName(name); });
}

void StopThumbnailMaker() { ThumbLane()->pool().stop(); }

int ReadsAsPicture(const std::string& fullpath, std::string* err) {
  int fd = core::OpenReadable(fullpath);
  if (fd < 0) {
    *err = core::OsErrorText("open", fullpath, errno);
    return static_cast<int>(Step::kOpen);
  }
  const core::Fd closer(fd);
  Source src;
  // Stops at the header without loading pixels or reserving memory, so a picture damaged further
  // on can still pass.
  if (!ReadHeader(fd, &src, err)) return static_cast<int>(Step::kHeader);
  return 0;
}

}  // namespace karuv::transfer
