// Arbitrary bodies and Content-Type headers: the parser must never crash,
// and every part it answers must lie inside the body it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

void Check(std::string_view body, std::string_view content_type) {
  std::vector<karuv::http::MultipartPart> parts;
  std::string err;
  bool ok = karuv::http::ParseMultipart(body, content_type, &parts, &err);
  if (ok != err.empty()) std::abort();
  if (!ok && !parts.empty()) std::abort();
  if (parts.size() > karuv::http::kMaxMultipartParts) std::abort();
  for (const auto& part : parts) {
    if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The body is copied so that reads past its end are caught.
  std::string body(in);
  Check(body, "multipart/form-data; boundary=XyZ");
  // A first line, when there is one, is the Content-Type header.
  if (size_t eol = in.find('\n'); eol != std::string_view::npos) {
    std::string header(in.substr(0, eol));
    std::string rest(in.substr(eol + 1));
    std::string boundary;
    if (karuv::http::MultipartBoundary(header, &boundary) &&
        (boundary.empty() || boundary.size() > karuv::http::kMaxBoundaryLength)) {
      std::abort();
    }
    Check(rest, header);
  }
  return 0;
}
