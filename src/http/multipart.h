// multipart/form-data bodies (RFC 7578, RFC 2046) read from one contiguous
// buffer: a small body in memory or a spooled one mapped into memory. The
// rules and texts follow Go's mime/multipart reader: preamble and epilogue
// are skipped, a body whose first boundary line ends in a bare LF is read
// with LF line ends throughout, part headers may end lines in CRLF or LF and
// may be folded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::http {

inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 10 * 1024;
inline constexpr size_t kMaxBoundaryLength = 70;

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
bool ParseMultipart(std::string_view body, std::string_view content_type_header,
                    std::vector<MultipartPart>* parts, std::string* err);

// Extracts the boundary from the Content-Type header (quoted or not, max 70
// chars). False unless the media type is multipart/* with such a boundary.
bool MultipartBoundary(std::string_view content_type_header, std::string* boundary);

}  // namespace karuv::http
