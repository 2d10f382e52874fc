// Digests of request bodies that are sent from file regions: the services
// want a body's MD5 or SHA-256 before it is sent, and the body is read twice
// (once for its digest, once by libcurl) so that neither read holds it.
#pragma once

#include <cstdint>
#include <string>

#include "http/fetch.h"

namespace karuv::storage {

// Raw digest bytes of the region. False with `err` when it cannot be read.
bool FileBodyMd5(const http::FileBody& body, std::string* raw, std::string* err);
bool FileBodySha256(const http::FileBody& body, std::string* raw, std::string* err);

// Size of the regular file at `path`.
bool RegularFileSize(const std::string& path, int64_t* size, std::string* err);

}  // namespace karuv::storage
