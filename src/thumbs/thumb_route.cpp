#include "thumbs/thumb_route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "auth/rights.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"
#include "db/database.h"
#include "http/file_server.h"
#include "storage/kinds/local/local.h"
#include "thumbs/thumbs.h"

namespace karuv::transfer {

namespace {

constexpr const char* kErrNoImage = "图片不存在";
constexpr const char* kErrNoDrive = "图片不存在2";
constexpr const char* kErrNoLibrary = "资料库错误";
constexpr const char* kErrOpen = "打开文件失败";
constexpr const char* kErrSize = "生成缩略图失败10";

// A failed making step's answer.
std::string StepText(int step) { return "生成缩略图失败" + std::to_string(step); }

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

http::Reply PrivateThumb(http::Request& req) {
  const std::string hash = req.Param("hash");
  if (UnsafeThumbHash(hash)) return http::Msg(-1, kErrNoImage);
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

  std::optional<CachedThumb> row;
  if (!FindCachedThumb(hash, &row, &err)) {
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
    ThumbCopies made;
    if (const int failed = MakeThumbCopies(src_path, hash, ThumbNames::kJpeg, "", &made, &err); failed != 0) {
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
      if (thumb.empty()) {
        ThumbCopies made;
        if (const int failed = MakeThumbCopies(middle, hash, ThumbNames::kJpeg, "", &made, &err); failed != 0) {
          core::LogErrorLine("thumbnail: " + err);
          return http::Msg(-1, StepText(failed));
        }
        if (!made.narrow) {
          thumb = made.small;
          if (!made.middle.empty()) middle = made.middle;
        }
      } else if (const int failed = ReadsAsPicture(middle, &err); failed != 0) {
        core::LogErrorLine("thumbnail: " + err);
        return http::Msg(-1, StepText(failed));
      }
      // A source the uploads make no copies for (a TIFF, a HEIC photo, an
      // upper-case JPG) is not served as it is: the small copy stands in for
      // the middle one.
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
