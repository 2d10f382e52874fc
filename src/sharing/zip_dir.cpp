#include "sharing/zip_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "storage/kinds/local/local.h"

namespace karuv::sharing {

namespace {

// zlib's default: the speed of Info-ZIP's own default.
constexpr zip_uint32_t kDeflateLevel = 6;
// Deeper trees than this are no real folder.
constexpr int kMaxDepth = 1000;
// The end-of-central-directory record of an archive without entries.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

// One file of the archive: opened only while libzip reads it, one at a
// time, so a folder of any size holds one descriptor.
struct FileSource {
  int folder_fd = -1;  // the zipped folder; owned by the walk
  std::string rel;     // below it
  zip_uint64_t size = 0;
  time_t mtime = 0;
  std::stop_token stop;
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t ReadSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->fd = core::OpenFileBelowAt(s->folder_fd, s->rel);
      if (s->fd < 0) {
        zip_error_set(&s->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->stop.stop_requested()) {
        zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      ssize_t n;
      do {
        n = ::read(s->fd, data, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->mtime = s->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct Entry {
  std::string name;
  struct stat st;
};

// The files and folders of an open folder, in byte order of their names;
// links and other kinds are left out.
bool ListFolder(int dir_fd, std::vector<Entry>* out) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return false;
  }
  bool ok = true;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, {}};
    if (::fstatat(dir_fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(entry.st.st_mode) || S_ISREG(entry.st.st_mode)) out->push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) ok = false;
  ::closedir(dir);
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return ok;
}

class Writer {
 public:
  Writer(zip_t* za, int folder_fd, std::stop_token stop) : za_(za), folder_fd_(folder_fd), stop_(stop) {}

  // Adds what lies below the open folder `dir_fd`, whose entry name is
  // `prefix` ("" for the zipped folder, else "a/b/").
  bool AddBelow(int dir_fd, const std::string& prefix, int depth) {
    if (depth > kMaxDepth || stop_.stop_requested()) return false;
    std::vector<Entry> entries;
    if (!ListFolder(dir_fd, &entries)) return false;
    for (const Entry& e : entries) {
      const std::string name = prefix + e.name;
      if (S_ISDIR(e.st.st_mode)) {
        if (!AddEntry(name + "/", nullptr, e.st)) return false;
        int sub = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return false;
        const bool ok = AddBelow(sub, name + "/", depth + 1);
        ::close(sub);
        if (!ok) return false;
      } else {
        auto* src = new FileSource;
        src->folder_fd = folder_fd_;
        src->rel = "/" + name;
        src->size = static_cast<zip_uint64_t>(e.st.st_size);
        src->mtime = e.st.st_mtime;
        src->stop = stop_;
        zip_error_init(&src->error);
        zip_source_t* zs = zip_source_function(za_, ReadSource, src);
        if (!zs) {
          zip_error_fini(&src->error);
          delete src;
          return false;
        }
        if (!AddEntry(name, zs, e.st)) return false;
      }
    }
    return true;
  }

  zip_int64_t entries() const { return entries_; }

 private:
  // A folder entry when `src` is null; the source is libzip's once added.
  bool AddEntry(const std::string& name, zip_source_t* src, const struct stat& st) {
    zip_int64_t index =
        src ? zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_GUESS) : zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) {
      if (src) zip_source_free(src);
      return false;
    }
    ++entries_;
    const auto i = static_cast<zip_uint64_t>(index);
    // Unix permission bits in the high half, the MS-DOS folder bit for folders.
    const zip_uint32_t attributes = (static_cast<zip_uint32_t>(st.st_mode) << 16) | (src ? 0 : 0x10);
    return zip_file_set_mtime(za_, i, st.st_mtime, 0) == 0 &&
           zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attributes) == 0 &&
           (!src || zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel) == 0);
  }

  zip_t* za_;
  int folder_fd_;
  std::stop_token stop_;
  zip_int64_t entries_ = 0;
};

bool WriteEmptyArchive(const std::string& archive) {
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, kEmptyArchive, sizeof kEmptyArchive) == static_cast<ssize_t>(sizeof kEmptyArchive);
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool ZipDir(const std::string& root, std::string_view rel, const std::string& archive, std::stop_token stop) {
  std::string err;
  if (!storage::local::RemoveAll(archive, &err)) {
    core::LogLine("zip: " + err);
    return false;
  }
  int folder_fd = core::OpenBelow(root, rel, O_RDONLY | O_DIRECTORY);
  if (folder_fd < 0) return false;
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    ::close(folder_fd);
    return false;
  }
  Writer writer(za, folder_fd, stop);
  bool ok = writer.AddBelow(folder_fd, "", 0);
  if (ok && writer.entries() == 0) {
    zip_discard(za);
    ok = WriteEmptyArchive(archive);
  } else if (ok) {
    // libzip writes a temporary file beside the archive and renames it
    // into place; a failure removes the temporary file.
    ok = zip_close(za) == 0;
    if (!ok) {
      core::LogLine(std::string("zip: ") + zip_strerror(za));
      zip_discard(za);
    }
  } else {
    zip_discard(za);
  }
  ::close(folder_fd);
  if (!ok) storage::local::RemoveAll(archive, &err);
  return ok;
}

}  // namespace karuv::sharing
