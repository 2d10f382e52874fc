// A multipart form of an upload request, read in place: a small body from
// memory, a spooled one mapped from its file, so that a chunk or a relayed
// file is never copied into memory of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"
#include "http/request.h"
#include "transfer/chunks.h"

namespace karuv::transfer {

class UploadForm {
 public:
  UploadForm() = default;
  ~UploadForm();
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  // Reads the request's form; false with the parser's (or the system's) text
  // when the body is no well-formed multipart form.
  bool Parse(const http::Request& req, std::string* err);

  // The first plain field of that name ("" when absent). A file part of the
  // name is no value.
  std::string Value(std::string_view name) const;
  // The first part of that name that carries a file name, or null.
  const http::MultipartPart* File(std::string_view name) const;
  // Where a part's bytes lie, with the spooled body's file when there is one.
  ChunkBytes BytesOf(const http::MultipartPart& part) const;

 private:
  int fd_ = -1;  // the spooled body, kept open while its parts are used
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::vector<http::MultipartPart> parts_;
};

// The form of a chunk request with its file part "file". False when the body
// is no form or holds no such part (printed on the console); chunk routes
// answer "文件错误" then.
bool ReadChunkForm(const http::Request& req, UploadForm* form, const http::MultipartPart** file);

}  // namespace karuv::transfer
