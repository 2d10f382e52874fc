/*
 * Streams a request body through an OpenSSL digest to get its raw MD5 or SHA-256 bytes, and reads
 * the size of regular files. Both digests share one helper and differ only in the algorithm they
 * pass. Failures return false with a text in `err`, which must not be null.
 */
#include "storage/file_body.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/files.h"

namespace karuv::storage {

namespace {

bool Digest(const http::FileBody& body, const EVP_MD* md, std::string* raw, std::string* err) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    *err = "digest unavailable";
    return false;
  }
  if (!http::ReadFileBody(
          body, [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); }, err)) {
    return false;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  // Copied by length, 16 bytes for MD5 and 32 for SHA-256, because a raw digest may contain zero
  // bytes.
  raw->assign(reinterpret_cast<const char*>(out), len);
  return true;
}

}  // namespace

bool FileBodyMd5(const http::FileBody& body, std::string* raw, std::string* err) {
  return Digest(body, EVP_md5(), raw, err);
}

bool FileBodySha256(const http::FileBody& body, std::string* raw, std::string* err) {
  return Digest(body, EVP_sha256(), raw, err);
}

bool RegularFileSize(const std::string& path, int64_t* size, std::string* err) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes and gives its target's size.
  if (::stat(path.c_str(), &st) != 0) {
    *err = core::OsErrorText("stat", path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = "not a regular file: " + path;
    return false;
  }
  *size = st.st_size;
  return true;
}

}  // namespace karuv::storage
