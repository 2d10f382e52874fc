/*
 * Turns short secrets into authenticated text and back with OpenSSL's EVP interface. Each call
 * derives a 32-byte key from the passwordkey with HKDF-SHA256 and runs AES-256-GCM under it, so
 * both directions depend on the same info text, associated data and byte layout. Seal and Unseal
 * take the passwordkey as an argument, while SealSecret and UnsealSecret read it from the settings
 * and pass it on. No state is kept between calls, and `out` is written only on success.
 */
#include "storage/sealed.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <optional>

#include "core/hash.h"
#include "core/random.h"
#include "core/settings.h"

namespace karuv::storage {

namespace {

// A 20-byte secret becomes a blob of 12 + 20 + 16 = 48 bytes, which is 64 characters of base64 and
// 72 with the prefix.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// A change of the label or of the layout needs a new prefix.
constexpr std::string_view kKdfInfo = "karuv policy secret sealing v1";
// Authenticated but not stored: Unseal feeds in the same bytes again, and any difference makes the
// tag check fail.
constexpr std::string_view kAad = "sealed1";

// One deleter with an overload for each OpenSSL type, so that every early return below frees its
// contexts.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};

// Wipes the derived key however the caller leaves.
class Key {
 public:
  // OPENSSL_cleanse rather than memset, because a memset on memory about to die may be optimised
  // away.
  ~Key() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }
  unsigned char* data() { return bytes_; }

 private:
  unsigned char bytes_[kKeyBytes];
};

// No salt is passed, so the same passwordkey yields the same key and Unseal can rebuild it from
// the setting alone. `key` holds usable bytes only after true.
bool DeriveKey(std::string_view passwordkey, Key* key, std::string* err) {
  if (passwordkey.empty()) {
    *err = "passwordkey is empty";
    return false;
  }
  std::unique_ptr<EVP_KDF, CtxFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) {
    *err = "hkdf unavailable";
    return false;
  }
  std::unique_ptr<EVP_KDF_CTX, CtxFree> kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) {
    *err = "hkdf unavailable";
    return false;
  }
  // A writable array because the constructor takes a char*; the length 0 makes it measure the text
  // itself. The parameters only point at these buffers, which must live until EVP_KDF_derive
  // returns.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(passwordkey.data()), passwordkey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKdfInfo.data()), kKdfInfo.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(kctx.get(), key->data(), kKeyBytes, params) != 1) {
    *err = "hkdf failed";
    return false;
  }
  return true;
}

}  // namespace

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

// The same text seals differently on each call because the nonce is random, so sealed values
// cannot be compared for equality. The empty text is answered before the key is derived and needs
// no passwordkey.
bool Seal(std::string_view passwordkey, std::string_view plain, std::string* out, std::string* err) {
  if (plain.empty()) {
    out->clear();
    return true;
  }
  Key key;
  if (!DeriveKey(passwordkey, &key, err)) return false;
  // The derived key is the same each time, and GCM must not see a nonce twice under one key, so a
  // failed random source ends the call.
  std::string nonce;
  if (!core::SecureRandomBytes(kNonceBytes, &nonce)) {
    *err = "random source failed";
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  std::string blob = nonce;
  // GCM ciphertext is as long as its plain text, so the blob gets its final size now and the
  // cipher writes between nonce and tag.
  blob.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* ct = reinterpret_cast<unsigned char*>(blob.data()) + kNonceBytes;
  int len = 0;
  int total = 0;
  // The nonce length has to be set before the nonce is given. The update with a null output takes
  // the associated data and must precede the text.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.get(), ct + total, &len) == 1;
  total += len;
  ok = ok && static_cast<size_t>(total) == plain.size() &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + total) == 1;
  if (!ok) {
    OPENSSL_cleanse(blob.data(), blob.size());
    *err = "seal failed";
    return false;
  }
  *out = std::string(kSealedPrefix) + core::Base64Encode(blob);
  return true;
}

bool Unseal(std::string_view passwordkey, std::string_view stored, std::string* out, std::string* err) {
  if (!IsSealed(stored)) {
    *out = std::string(stored);
    return true;
  }
  std::string blob;
  std::string decode_err;
  // The length check keeps ct_len below from wrapping around: 27 bytes are refused, 28 leave a
  // ciphertext of length 0.
  if (!core::Base64Decode(stored.substr(kSealedPrefix.size()), &blob, &decode_err) ||
      blob.size() < kNonceBytes + kTagBytes) {
    *err = "sealed value is malformed";
    return false;
  }
  Key key;
  if (!DeriveKey(passwordkey, &key, err)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t ct_len = blob.size() - kNonceBytes - kTagBytes;
  std::string plain(ct_len, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), pt, &len, bytes + kNonceBytes, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                const_cast<unsigned char*>(bytes + kNonceBytes + ct_len)) == 1;
  int tail = 0;
  // The tag is checked by the final step; nothing is answered before it passes.
  ok = ok && EVP_DecryptFinal_ex(c.get(), pt + len, &tail) == 1;
  if (!ok) {
    // The update step has already put decrypted bytes here, so they are wiped when the tag does
    // not match.
    OPENSSL_cleanse(plain.data(), plain.size());
    *err = "sealed value does not authenticate";
    return false;
  }
  *out = std::move(plain);
  return true;
}

namespace {

// An absent setting reads as the empty text, which DeriveKey refuses with an error.
std::string SettingsKey() { return core::GetSettingText("passwordkey").value_or(""); }

}  // namespace

// The setting is read before Seal looks at `plain`, so an unusable settings file throws even for
// an empty secret.
bool SealSecret(std::string_view plain, std::string* out, std::string* err) {
  return Seal(SettingsKey(), plain, out, err);
}

bool UnsealSecret(std::string_view stored, std::string* out, std::string* err) {
  // Plain values need no key, so a missing passwordkey does not break them.
  if (!IsSealed(stored)) {
    *out = std::string(stored);
    return true;
  }
  return Unseal(SettingsKey(), stored, out, err);
}

}  // namespace karuv::storage
