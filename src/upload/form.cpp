/*
 * Parses multipart upload bodies in two ways: whole, from memory or a mapped spool file, or piece
 * by piece as the bytes arrive. In the streamed way ChunkFormSink makes the form, Write feeds the
 * parser, the parser calls back OnPart, OnData and OnPartEnd, and End settles the outcome before
 * ReadChunkForm hands the chunk to the route. The order of parts matters there, since the
 * directory is chosen from the fields read before the file part. The first error stays in err_ and
 * stops further parsing.
 */
#include "upload/form.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // mmap refuses a length of zero, so an empty file is closed at once and the parser gets an empty
  // view.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *err = core::OsErrorText("mmap", req.body_file, errno);
      ::close(fd);
      return false;
    }
    // Stored before parsing, so that the destructor releases the mapping and the descriptor even
    // when the parse fails.
    map_ = p;
    map_size_ = static_cast<size_t>(st.st_size);
    ::madvise(map_, map_size_, MADV_SEQUENTIAL);
    body = std::string_view(static_cast<const char*>(map_), map_size_);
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

ChunkForm::ChunkForm(std::string_view content_type, std::string user_id, std::vector<std::string> fields, DirOf dir_of)
    : stream_(this), user_id_(std::move(user_id)), fields_(std::move(fields)), dir_of_(std::move(dir_of)) {
  // Begin runs in the body because err_ is declared after stream_ and does not exist yet while
  // stream_ is initialised.
  stream_.Begin(content_type, &err_);
}

ChunkForm::~ChunkForm() { CloseFile(); }

void ChunkForm::Write(std::string_view bytes) {
  if (err_.empty() && !stream_.Feed(bytes)) err_ = stream_.error();
}

void ChunkForm::End() {
  if (err_.empty()) {
    whole_ = stream_.Finish();
    if (!whole_) err_ = stream_.error();
  }
  // Closed on errors too, so that a failing close is in chunk_.write_error before TakeChunk moves
  // chunk_ out.
  CloseFile();
}

bool ChunkForm::Has(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(), [&](const auto& v) { return v.first == name; });
}

std::string ChunkForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

void ChunkForm::OnPart(const http::MultipartPart& part) {
  reading_ = Reading::kOther;
  if (part.name == "file" && !part.filename.empty()) {
    // A second file part leaves reading_ at kOther, so its bytes are dropped and the first chunk
    // stays as it is.
    if (file_seen_) return;
    file_seen_ = true;
    reading_ = Reading::kFile;
    const ChunkTarget target = dir_of_(user_id_, *this);
    if (target.kind == ChunkTarget::kNone) {
      chunk_ = ReceivedChunk{};
      chunk_.name = part.filename;
      return;
    }
    fd_ = OpenReceivedChunk(target.kind == ChunkTarget::kFolder ? &target.dir : nullptr, part.filename, &chunk_);
    return;
  }
  if (!part.filename.empty() || Has(part.name) ||
      std::find(fields_.begin(), fields_.end(), part.name) == fields_.end()) {
    return;
  }
  // The pointer holds while this part is read: values_ grows only here, and each growth sets
  // value_ anew.
  value_ = &values_.emplace_back(part.name, std::string()).second;
  reading_ = Reading::kValue;
}

void ChunkForm::OnData(std::string_view bytes) {
  if (reading_ == Reading::kValue) {
    value_->append(bytes);
  } else if (reading_ == Reading::kFile) {
    // Counts bytes received, not written: the size keeps growing when no file is open or a write
    // has failed.
    chunk_.size += static_cast<int64_t>(bytes.size());
    WriteFile(bytes);
  }
}

void ChunkForm::OnPartEnd() {
  // Set even after a failed write: TakeChunk can then return true, and the failure shows only in
  // the chunk's write_error.
  if (reading_ == Reading::kFile) file_whole_ = true;
  reading_ = Reading::kOther;
}

void ChunkForm::WriteFile(std::string_view bytes) {
  if (fd_ >= 0 && !core::WriteAllFd(fd_, bytes)) {
    // The text is made before CloseFile, whose close may change errno; with fd_ at -1 later bytes
    // are no longer written.
    chunk_.write_error = core::OsErrorText("write", chunk_.path, errno);
    CloseFile();
  }
}

void ChunkForm::CloseFile() {
  if (fd_ < 0) return;
  if (::close(fd_) != 0 && chunk_.write_error.empty())
    chunk_.write_error = core::OsErrorText("close", chunk_.path, errno);
  fd_ = -1;
}

bool ChunkForm::TakeChunk(ReceivedChunk* chunk) {
  // The caller owns the file either way, so that it goes before the reply.
  *chunk = std::move(chunk_);
  std::string why = err_;
  if (why.empty() && !whole_) why = "multipart: NextPart: EOF";
  if (why.empty() && !file_whole_) why = "http: no such file";
  if (!why.empty()) {
    core::LogLine("文件错误: " + why);
    return false;
  }
  return true;
}

std::shared_ptr<ChunkForm> ReadChunkForm(const http::Request& req, ReceivedChunk* chunk) {
  std::shared_ptr<ChunkForm> form = std::dynamic_pointer_cast<ChunkForm>(req.body_sink);
  if (!form) {
    // A request without a body: none was streamed.
    form = std::make_shared<ChunkForm>(req.Header("Content-Type"), req.user_id, std::vector<std::string>{},
                                       [](const std::string&, const ChunkForm&) {
                                         return ChunkTarget{ChunkTarget::kNone, {}};
                                       });
    form->Write(req.body);
    form->End();
  }
  if (!form->TakeChunk(chunk)) return nullptr;
  return form;
}

http::Route::SinkMaker ChunkFormSink(std::vector<std::string> fields, ChunkForm::DirOf dir_of) {
  // The maker can run for many requests, so each form gets its own copies of the captures.
  return [fields = std::move(fields), dir_of = std::move(dir_of)](const http::Request& req) {
    return std::make_shared<ChunkForm>(req.Header("Content-Type"), req.user_id, fields, dir_of);
  };
}

}  // namespace karuv::transfer
