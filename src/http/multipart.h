// multipart/form-data bodies (RFC 7578, RFC 2046), read as they arrive
// (MultipartStream) or from one contiguous buffer (ParseMultipart: a small
// body in memory or a spooled one mapped into memory). The rules and texts
// follow Go's mime/multipart reader: preamble and epilogue are skipped, a
// body whose first boundary line ends in a bare LF is read with LF line ends
// throughout, part headers may end lines in CRLF or LF and may be folded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::http {

inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 10 * 1024;
inline constexpr size_t kMaxBoundaryLength = 70;
// The room a multipart form takes beside its file part (in a route's body
// limit).
inline constexpr uint64_t kFormSlack = 64 << 10;

struct MultipartPart {
  // Content-Disposition "name" of a form-data part; "" for other dispositions.
  std::string name;
  // Content-Disposition "filename" (filename* when present), reduced to its
  // last path element as browsers may send a path; "" for plain fields.
  std::string filename;
  std::string content_type;  // the part's Content-Type header as sent
  std::string_view data;     // the part's bytes, inside the parsed body
};

// Parses `body` with the boundary of `content_type_header`, which must be
// multipart/form-data. Every part is answered, also parts without a name.
// False with `err` on a body that is not well formed, with the texts of Go's
// reader ("multipart: NextPart: EOF" when no further boundary line comes,
// "unexpected EOF" for a named part cut short, "multipart: expecting a new
// Part; got line ...", "malformed MIME header: ..."), and beyond
// kMaxMultipartParts parts or kMaxPartHeaderBytes of one part's headers
// ("multipart: message too large"). As in Go, a body that ends inside a
// part's headers ends the form: the parts before it are answered.
// Content-Transfer-Encoding is not applied (browsers do not send it).
bool ParseMultipart(std::string_view body, std::string_view content_type_header, std::vector<MultipartPart>* parts,
                    std::string* err);

// The offset of the first `needle` in `haystack`, or npos; as
// std::string_view::find. A needle of two bytes or more is looked for 32
// places at a time by its first and last byte where the processor has AVX2,
// then compared whole (a part's data is mostly file bytes, where the pair
// seldom occurs); else with memmem.
size_t FindDelimiter(std::string_view haystack, std::string_view needle);

// What a MultipartStream reads, in order: each part's headers (OnPart, with
// `data` an empty view), its bytes in pieces (views valid for the call only)
// and its end. A part cut short by the end of the body gets no OnPartEnd.
class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;
  virtual void OnPart(const MultipartPart& part) = 0;
  virtual void OnData(std::string_view bytes) = 0;
  virtual void OnPartEnd() = 0;
};

// A body read piece by piece with the rules and texts of ParseMultipart,
// whatever the pieces: the delimiter is looked for with FindDelimiter and
// only a tail that may begin one is kept between pieces.
//
//   MultipartStream form(&receiver);
//   if (!form.Begin(content_type, &err)) ...;
//   form.Feed(bytes) ... form.Feed(bytes);
//   if (!form.Finish()) log(form.error());
class MultipartStream {
 public:
  explicit MultipartStream(MultipartReceiver* receiver);
  ~MultipartStream();
  MultipartStream(const MultipartStream&) = delete;
  MultipartStream& operator=(const MultipartStream&) = delete;

  // False with `err` unless the header names multipart/form-data with a boundary.
  bool Begin(std::string_view content_type_header, std::string* err);
  // The next bytes of the body; false once it is known not to be well formed
  // (error() tells why; later bytes are ignored). Bytes after the final
  // boundary are ignored.
  bool Feed(std::string_view bytes);
  // The body has ended: true when it was a whole form.
  bool Finish();
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Extracts the boundary from the Content-Type header (quoted or not, max 70
// chars). False unless the media type is multipart/* with such a boundary.
bool MultipartBoundary(std::string_view content_type_header, std::string* boundary);

}  // namespace karuv::http
