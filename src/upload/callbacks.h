// The storage services' upload callbacks: the end of a OneDrive upload
// session and OSS's signed upload callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace karuv::transfer {

// POST /api/callback/onedrive/finish/:fileid
http::Reply OneDriveFinishCallback(http::Request& req);
// POST /api/callback/oss/:cachekey
http::Reply AliossCallback(http::Request& req);

// What an OSS upload that calls back to "callback_" + key wants recorded.
// Nothing in the system starts such uploads yet.
struct OssCallbackEntry {
  std::string driveid;
  std::string uid;
  std::string pfileid;
  std::string filename;
};
std::string OssCallbackKey(std::string_view cachekey);

// OSS's public keys are fetched only from its own address
// (http(s)://gosspublic.alicdn.com/...); the environment variable
// KARUV_OSS_KEY_ORIGIN names one more origin ("http://127.0.0.1:8080/")
// for a stand-in of the service.
bool OssKeyAddressAllowed(std::string_view url);

// Fetches the PEM public key at an allowed address; false with the reason.
using OssKeyFetcher = std::function<bool(const std::string& url, std::string* pem, std::string* err)>;
// Replaces the fetcher (tests); null restores the HTTP one. Keys fetched are
// kept per address for the process's life.
void SetOssKeyFetcher(OssKeyFetcher fetcher);

// OSS's callback signature: `signature` (raw bytes) is the RSA signature
// with MD5 of url-decoded path + ("?" + query when there is one) + "\n" +
// body, under the PEM public key.
bool VerifyOssSignature(std::string_view pem, std::string_view signed_text, std::string_view signature);

}  // namespace karuv::transfer
