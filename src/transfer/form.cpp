/*
 * Parses a multipart body in place and hands out its parts. Parse leaves views in `parts_` that
 * point into the request's memory or into a mapping this object owns, so the request and the form
 * must outlive each part taken from them.
 */
#include "transfer/form.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/log.h"

namespace karuv::transfer {

UploadForm::~UploadForm() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
}

bool UploadForm::Parse(const http::Request& req, std::string* err) {
  const std::string_view type = req.Header("Content-Type");
  if (req.body_file.empty()) return http::ParseMultipart(req.body, type, &parts_, err);
  const int fd = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = core::OsErrorText("open", req.body_file, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = core::OsErrorText("stat", req.body_file, errno);
    ::close(fd);
    return false;
  }
  std::string_view body;
  // mmap refuses a length of zero, so an empty file goes to the parser as an empty body.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *err = core::OsErrorText("mmap", req.body_file, errno);
      ::close(fd);
      return false;
    }
    map_ = p;
    map_size_ = static_cast<size_t>(st.st_size);
    ::madvise(map_, map_size_, MADV_SEQUENTIAL);
    body = std::string_view(static_cast<const char*>(map_), map_size_);
    // Kept only once the mapping stands; the failure paths above close the descriptor themselves.
    fd_ = fd;
  } else {
    ::close(fd);
  }
  return http::ParseMultipart(body, type, &parts_, err);
}

std::string UploadForm::Value(std::string_view name) const {
  for (const http::MultipartPart& p : parts_) {
    if (p.name == name && p.filename.empty()) return std::string(p.data);
  }
  return {};
}

const http::MultipartPart* UploadForm::File(std::string_view name) const {
  for (const http::MultipartPart& p : parts_) {
    if (p.name == name && !p.filename.empty()) return &p;
  }
  return nullptr;
}

ChunkBytes UploadForm::BytesOf(const http::MultipartPart& part) const {
  const char* base = static_cast<const char*>(map_);
  // Only a part inside the mapping gets the descriptor and its offset from the file's start; a
  // body held in memory has `fd_` at -1 and yields the bytes alone.
  if (fd_ < 0 || part.data.data() < base || part.data.data() + part.data.size() > base + map_size_) return {part.data};
  return {part.data, fd_, part.data.data() - base};
}

bool ReadChunkForm(const http::Request& req, UploadForm* form, const http::MultipartPart** file) {
  std::string err;
  // `*file` points into the form's parts. An empty `err` here means the form parsed but had no
  // such file.
  if (!form->Parse(req, &err) || (*file = form->File("file")) == nullptr) {
    core::LogLine("文件错误: " + (err.empty() ? std::string("http: no such file") : err));
    return false;
  }
  return true;
}

}  // namespace karuv::transfer
