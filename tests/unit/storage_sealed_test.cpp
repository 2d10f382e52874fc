#include "storage/sealed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/hash.h"
#include "core/settings.h"

namespace karuv::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";

std::string MustSeal(std::string_view key, std::string_view plain) {
  std::string out;
  std::string err;
  EXPECT_TRUE(Seal(key, plain, &out, &err)) << err;
  return out;
}

// Opens a sealed value from its documented layout alone: key = HKDF-SHA256
// (no salt, the info label) of passwordkey, base64(nonce|ciphertext|tag),
// AES-256-GCM with the associated data "sealed1".
bool OpenIndependently(std::string_view passwordkey, std::string_view sealed, std::string* plain) {
  std::string blob;
  std::string err;
  if (!core::Base64Decode(sealed.substr(kSealedPrefix.size()), &blob, &err)) return false;
  const std::string prk = core::HmacSha256(std::string(32, '\0'), passwordkey);
  const std::string key = core::HmacSha256(prk, std::string("karuv policy secret sealing v1") + '\x01');
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t n = blob.size() - 28;
  plain->assign(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  const std::string aad = "sealed1";
  bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), b) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain->data()), &len, b + 12, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + n)) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain->data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

TEST(SealedTest, RoundTripsAndFollowsTheStoredLayout) {
  for (const std::string& plain : std::vector<std::string>{"x", "secret-access-key/+=", std::string(1000, 'k'),
                                                           std::string("\0binary\xff", 8), std::string("密钥")}) {
    const std::string sealed = MustSeal(kKey, plain);
    ASSERT_TRUE(IsSealed(sealed));
    // Short texts can turn up in Base64 by chance.
    if (plain.size() >= 6) EXPECT_EQ(sealed.find(plain), std::string::npos);
    std::string blob;
    std::string err;
    ASSERT_TRUE(core::Base64Decode(sealed.substr(kSealedPrefix.size()), &blob, &err));
    EXPECT_EQ(blob.size(), 12 + plain.size() + 16);

    std::string back;
    ASSERT_TRUE(Unseal(kKey, sealed, &back, &err)) << err;
    EXPECT_EQ(back, plain);
    std::string independent;
    ASSERT_TRUE(OpenIndependently(kKey, sealed, &independent));
    EXPECT_EQ(independent, plain);
  }
}

TEST(SealedTest, EveryValueGetsItsOwnNonce) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(MustSeal(kKey, "same secret"));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SealedTest, PlainValuesPassUnchangedAndEmptyStaysEmpty) {
  std::string out = "untouched";
  std::string err;
  for (std::string_view plain : {"LTAI5tPlainOldKey", "", "sealed1", "Sealed1:abc", " sealed1:x"}) {
    ASSERT_TRUE(Unseal(kKey, plain, &out, &err));
    EXPECT_EQ(out, plain);
  }
  // Plain values need no key at all.
  ASSERT_TRUE(Unseal("", "plain", &out, &err));
  EXPECT_EQ(out, "plain");
  EXPECT_EQ(MustSeal(kKey, ""), "");
}

TEST(SealedTest, TamperedOrForeignValuesAreErrorsNeverText) {
  const std::string sealed = MustSeal(kKey, "the secret");
  std::string blob;
  std::string err;
  ASSERT_TRUE(core::Base64Decode(sealed.substr(kSealedPrefix.size()), &blob, &err));

  std::vector<std::string> bad;
  for (size_t i : {size_t{0}, size_t{11}, size_t{12}, blob.size() - 17, blob.size() - 1}) {
    std::string b = blob;
    b[i] ^= 0x01;  // nonce, ciphertext and tag bytes alike
    bad.push_back(std::string(kSealedPrefix) + core::Base64Encode(b));
  }
  bad.push_back(std::string(kSealedPrefix) + core::Base64Encode(blob.substr(0, blob.size() - 1)));
  bad.push_back(std::string(kSealedPrefix) + core::Base64Encode(blob.substr(0, 27)));
  bad.push_back(std::string(kSealedPrefix) + "not base64!");
  bad.push_back(std::string(kSealedPrefix));

  for (const std::string& value : bad) {
    std::string out = "unchanged";
    err.clear();
    EXPECT_FALSE(Unseal(kKey, value, &out, &err)) << value;
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(err.empty());
  }
  std::string out = "unchanged";
  EXPECT_FALSE(Unseal("another passwordkey", sealed, &out, &err));
  EXPECT_EQ(out, "unchanged");
  EXPECT_FALSE(Unseal("", sealed, &out, &err));
  EXPECT_FALSE(Seal("", "x", &out, &err));
}

// The settings-file variants read passwordkey from conf/setting.json.
TEST(SealedTest, SecretsUseThePasswordkeyOfTheSettings) {
  const fs::path old = fs::current_path();
  std::string templ = (fs::temp_directory_path() / "karuv_sealed_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  fs::current_path(templ);
  fs::create_directory("conf");
  std::ofstream("conf/setting.json") << R"({"passwordkey":")" << kKey << R"("})";

  std::string sealed;
  std::string err;
  ASSERT_TRUE(SealSecret("from settings", &sealed, &err)) << err;
  std::string back;
  ASSERT_TRUE(Unseal(kKey, sealed, &back, &err));
  EXPECT_EQ(back, "from settings");
  back.clear();
  ASSERT_TRUE(UnsealSecret(sealed, &back, &err));
  EXPECT_EQ(back, "from settings");

  // A changed passwordkey cannot open what the old one sealed.
  std::ofstream("conf/setting.json", std::ios::trunc) << R"({"passwordkey":"other"})";
  EXPECT_FALSE(UnsealSecret(sealed, &back, &err));
  ASSERT_TRUE(UnsealSecret("plain", &back, &err));
  EXPECT_EQ(back, "plain");

  fs::current_path(old);
  fs::remove_all(templ);
}

}  // namespace
}  // namespace karuv::storage
