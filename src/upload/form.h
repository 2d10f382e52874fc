// The multipart forms of upload requests. A relay's form is read in place
// (UploadForm: a small body from memory, a spooled one mapped from its
// file); a chunk's form is read as it arrives (ChunkForm), its file part
// written straight into the chunk directory, so that no file's bytes are
// copied into memory of their own and a chunk's are written once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"
#include "http/request.h"
#include "http/router.h"
#include "upload/chunks.h"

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

 private:
  int fd_ = -1;  // the spooled body, kept open while its parts are used
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::vector<http::MultipartPart> parts_;
};

// Where a chunk form's file part goes, told by the fields read before it.
struct ChunkTarget {
  enum Kind {
    kLater,   // a field that names the directory has not come yet
    kNone,    // the fields name no directory: the route refuses the chunk
    kFolder,  // the chunk directory `dir`
  };
  Kind kind = kLater;
  std::string dir;
};

// A chunk request's form, read as it arrives (the chunk routes' body sink):
// the plain fields the route reads are kept, the file part "file" goes into
// a new file of the chunk directory that the fields before it name, when a
// start made it (OpenReceivedChunk); the route puts it in place or drops it.
class ChunkForm : public http::BodySink, private http::MultipartReceiver {
 public:
  // The directory named by the caller and the fields so far (read with Has
  // and Value).
  using DirOf = std::function<ChunkTarget(const std::string& user_id, const ChunkForm&)>;

  ChunkForm(std::string_view content_type, std::string user_id, std::vector<std::string> fields, DirOf dir_of);
  ~ChunkForm() override;
  ChunkForm(const ChunkForm&) = delete;
  ChunkForm& operator=(const ChunkForm&) = delete;

  void Write(std::string_view bytes) override;
  void End() override;

  // Whether a plain field of that name came (the first counts), and its value
  // ("" when none came). Only the fields named at the start are kept.
  bool Has(std::string_view name) const;
  std::string Value(std::string_view name) const;

  // After End: the form was whole and held a file part "file"; false with
  // the reason printed on the console (chunk routes answer "文件错误" then).
  // What was written of the file part is in `chunk` either way.
  bool TakeChunk(ReceivedChunk* chunk);

 private:
  void OnPart(const http::MultipartPart& part) override;
  void OnData(std::string_view bytes) override;
  void OnPartEnd() override;
  void WriteFile(std::string_view bytes);
  void CloseFile();

  http::MultipartStream stream_;
  std::string err_;  // the content type's refusal, or the form's
  bool whole_ = false;
  const std::string user_id_;
  const std::vector<std::string> fields_;
  DirOf dir_of_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::string* value_ = nullptr;  // the field being read
  enum class Reading { kOther, kValue, kFile } reading_ = Reading::kOther;
  bool file_seen_ = false;
  bool file_whole_ = false;
  int fd_ = -1;
  ReceivedChunk chunk_;
};

// The chunk form of a request (read as it arrived, or from its body when it
// had none) with its file part "file" in `chunk`; null when the body is no
// form or holds no such part (printed on the console).
std::shared_ptr<ChunkForm> ReadChunkForm(const http::Request& req, ReceivedChunk* chunk);

// The body sink of a chunk route whose chunk directory `dir_of` names from
// the plain fields `fields` (the fields the route reads).
http::Route::SinkMaker ChunkFormSink(std::vector<std::string> fields, ChunkForm::DirOf dir_of);

}  // namespace karuv::transfer
