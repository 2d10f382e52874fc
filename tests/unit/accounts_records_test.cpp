/*
 * Tests the JSON forms of the account records, the decoding of storage policy options and
 * capacities, the choice of the default policy, and the QR code image. The record tests compare
 * whole JSON strings, so key order and escaping are fixed along with the values. The policy tests
 * run SQL against a database built anew for each test and then ask DefaultPloy for its choice. The
 * image tests read the PNG back with a small decoder built on zlib: DecodeGray relies on ParsePng
 * for the chunks, and the pixels are then compared with the modules from QrModules.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/qrcode.h"
#include "accounts/records.h"
#include "core/json.h"
#include "db/database.h"

#include "temp_workdir.h"

namespace karuv::accounts {
namespace {

namespace fs = std::filesystem;

std::string Json(const boost::json::object& o) { return core::JsonEncode(o); }

// ---- Records -------------------------------------------------------------

TEST(RecordsTest, UsersFormKeepsDeclaredOrderAndNeverCarriesTheHash) {
  Users u;
  EXPECT_EQ(Json(ToJson(u)),
            R"({"id":0,"group_id":0,"groupname":"","username":"","nickname":"","email":"","password":"",)"
            R"("regtime":0,"lastlogintime":0,"localcapacity":0,"capacity":0,"login":0,"status":0})");

  u.id = 7;
  u.group_id = 2;
  u.groupname = "管理员";
  u.username = "a<b>";
  u.nickname = "N";
  u.email = "x@y.z";
  // A hash is set here, yet the expected form has an empty password: the key stays for readers of
  // the JSON, the value must not leave the server.
  u.password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  u.regtime = 1612844127;
  u.lastlogintime = -1;
  u.localcapacity = 1099511627776;
  u.capacity = 5;
  u.login = 4;
  u.status = 1;
  EXPECT_EQ(Json(ToJson(u)), R"({"id":7,"group_id":2,"groupname":"管理员","username":"a\u003cb\u003e","nickname":"N",)"
                             R"("email":"x@y.z","password":"","regtime":1612844127,"lastlogintime":-1,)"
                             R"("localcapacity":1099511627776,"capacity":5,"login":4,"status":1})");
}

TEST(RecordsTest, DriveFormHasEveryKeyEvenWhenZero) {
  EXPECT_EQ(Json(ToJson(Drive{})),
            R"({"id":0,"uid":0,"username":"","ployid":0,"ployname":"","name":"","type":"","path":"",)"
            R"("addby":"","capacity":0,"addtime":0,"region":"","endpoint":"","accesskeyid":"",)"
            R"("accesskeysecret":"","bucket":"","domain":"","alc":"","thumb":0})");

  Drive d;
  d.id = 1;
  d.uid = 1;
  d.username = "admin";
  d.ployid = 3;
  d.ployname = "默认策略";
  d.name = "本地磁盘";
  d.type = "local";
  d.path = "./files";
  d.addby = "admin";
  // The largest 64-bit value must appear digit for digit. A detour through double would round it
  // to 9223372036854775808.
  d.capacity = INT64_MAX;
  d.addtime = 1614505579;
  d.region = "r";
  d.endpoint = "e";
  d.accesskeyid = "k";
  d.accesskeysecret = "s";
  d.bucket = "b";
  d.domain = "https://d";
  d.alc = "private";
  d.thumb = 1;
  EXPECT_EQ(Json(ToJson(d)),
            R"({"id":1,"uid":1,"username":"admin","ployid":3,"ployname":"默认策略","name":"本地磁盘",)"
            R"("type":"local","path":"./files","addby":"admin","capacity":9223372036854775807,)"
            R"("addtime":1614505579,"region":"r","endpoint":"e","accesskeyid":"k","accesskeysecret":"s",)"
            R"("bucket":"b","domain":"https://d","alc":"private","thumb":1})");
}

// odredirect, oddriver and onedrivetype are absent from the JSON while empty, whereas the other
// empty strings, such as bucket, keep their keys.
TEST(RecordsTest, PloyFormLeavesOutEmptyOneDriveKeys) {
  Ploy p;
  EXPECT_EQ(Json(ToJson(p)), R"({"id":0,"title":"","name":"","status":0,"addtime":0,"path":"","endpoint":"",)"
                             R"("accesskeyid":"","accesskeysecret":"","bucket":"","domain":"","alc":"","options":"",)"
                             R"("optionsfmt":{"def":0,"capacity":"","unit":""},"region":"","thumb":0})");

  p.id = 4;
  p.title = "od";
  p.name = "onedrive";
  p.status = 1;
  p.addtime = 5;
  p.path = "/karuv";
  // The stored text and its decoded form are separate fields, both written to the JSON. ToJson is
  // given both here, so a caller that changes one must keep the other in step.
  p.options = R"({"capacity":"50","def":1,"unit":"MB"})";
  p.odredirect = "http://h/api/callback/onedrive/auth";
  p.oddriver = "sites/x/drive";
  p.onedrivetype = "1";
  p.optionsfmt = {1, "50", "MB"};
  p.thumb = 1;
  EXPECT_EQ(Json(ToJson(p)),
            R"({"id":4,"title":"od","name":"onedrive","status":1,"addtime":5,"path":"/karuv","endpoint":"",)"
            R"("accesskeyid":"","accesskeysecret":"","bucket":"","domain":"","alc":"",)"
            R"("options":"{\"capacity\":\"50\",\"def\":1,\"unit\":\"MB\"}",)"
            R"("odredirect":"http://h/api/callback/onedrive/auth","oddriver":"sites/x/drive",)"
            R"("onedrivetype":"1","optionsfmt":{"def":1,"capacity":"50","unit":"MB"},"region":"","thumb":1})");

  // Each of the three is left out on its own.
  p.odredirect.clear();
  p.onedrivetype.clear();
  std::string one = Json(ToJson(p));
  EXPECT_EQ(one.find("odredirect"), std::string::npos);
  EXPECT_EQ(one.find("onedrivetype"), std::string::npos);
  // With odredirect gone, options directly follows alc as before, and the next check shows
  // oddriver running straight into optionsfmt. Leaving out a key must not disturb the order of its
  // neighbours.
  EXPECT_NE(one.find(R"("alc":"","options":)"), std::string::npos);
  EXPECT_NE(one.find(R"("oddriver":"sites/x/drive","optionsfmt":)"), std::string::npos);
}

// The keys come out in alphabetical order and def as a number. DecodePolyOption accepts def in
// that form only, so writing it as a string would make a stored policy unreadable.
TEST(RecordsTest, OptionsStoredFormIsSortedWithDefAsNumber) {
  EXPECT_EQ(StoredOptions({1, "50", "MB"}), R"({"capacity":"50","def":1,"unit":"MB"})");
  EXPECT_EQ(StoredOptions({}), R"({"capacity":"","def":0,"unit":""})");
  // The stored form reads back as what was stored.
  PolyOption back;
  ASSERT_TRUE(DecodePolyOption(StoredOptions({1, "7", "TB"}), &back));
  EXPECT_EQ(back.def, 1);
  EXPECT_EQ(back.capacity, "7");
  EXPECT_EQ(back.unit, "TB");
}

TEST(RecordsTest, OptionsDecoding) {
  struct Case {
    const char* text;
    bool ok;
    int64_t def;
    const char* capacity;
  };
  // The refused texts include valid JSON that is not an object, such as null and an array, and
  // objects whose known keys hold the wrong type. Missing keys are accepted and unknown ones
  // ignored.
  const Case cases[] = {
      {R"({"capacity":"50","def":1,"unit":"MB"})", true, 1, "50"},
      {R"({"def":0})", true, 0, ""},
      {R"({"DEF":1,"Capacity":"9"})", true, 1, "9"},  // keys match ignoring case
      {R"({"def":1,"extra":[1,2]})", true, 1, ""},
      {"{}", true, 0, ""},
      {"", false, 0, ""},
      {"null", false, 0, ""},
      {"[]", false, 0, ""},
      {R"("def")", false, 0, ""},
      {"{", false, 0, ""},
      {R"({"def":"1"})", false, 0, ""},
      {R"({"def":1.5})", false, 0, ""},
      {R"({"def":1,"capacity":50})", false, 0, ""},
      {R"({"def":1,"unit":true})", false, 0, ""},
  };
  for (const Case& c : cases) {
    // The preset values tell two rules apart. A failed decode must leave the output untouched, and
    // a successful one must reset keys that are missing: for {"def":0} the capacity becomes "" and
    // does not stay "keep".
    PolyOption o{9, "keep", "keep"};
    EXPECT_EQ(DecodePolyOption(c.text, &o), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.def, c.def) << c.text;
      EXPECT_EQ(o.capacity, c.capacity) << c.text;
    } else {
      EXPECT_EQ(o.def, 9) << c.text;
      EXPECT_EQ(o.capacity, "keep") << c.text;
    }
  }
}

// The unit selects a binary shift: 40 for "TB", 30 for "GB" and 20 for whatever else is given,
// compared exactly. So "10" with "gb" is 10 << 20 = 10485760 bytes, the same as 10 MB.
TEST(RecordsTest, CapacityUnits) {
  struct Case {
    const char* n;
    const char* unit;
    bool ok;
    int64_t bytes;
  };
  // The limits follow from the shift. 8796093022207 is 2^43 - 1, and shifted by 20 it still fits;
  // one more would give 2^63, which does not. On the negative side -2^43 is accepted, since it
  // lands exactly on INT64_MIN.
  const Case cases[] = {
      {"10", "GB", true, 10LL << 30},
      {"10", "gb", true, 10LL << 20},
      {"10", "KB", true, 10LL << 20},
      {"10", "", true, 10LL << 20},
      {"10", "MB", true, 10LL << 20},
      {"10", "mb", true, 10LL << 20},
      {"10", " GB", true, 10LL << 20},
      {"1", "TB", true, 1099511627776LL},
      {"50", "MB", true, 52428800},
      {"-1", "MB", true, -1048576},
      {"+3", "GB", true, 3LL << 30},
      {"0", "TB", true, 0},
      {"8796093022207", "MB", true, 8796093022207LL << 20},
      {"-8796093022208", "MB", true, INT64_MIN},
      {"8388607", "TB", true, 8388607LL << 40},
      // Beyond 64 bits after the shift.
      {"8796093022208", "MB", false, 0},
      {"8388608", "TB", false, 0},
      {"-8388609", "TB", false, 0},
      {"9223372036854775808", "MB", false, 0},
      // No signed decimal.
      {"", "MB", false, 0},
      {"abc", "MB", false, 0},
      {"1.5", "GB", false, 0},
      {" 1", "MB", false, 0},
      {"1 ", "MB", false, 0},
      {"0x10", "MB", false, 0},
      {"-", "MB", false, 0},
      {"1e3", "MB", false, 0},
  };
  for (const Case& c : cases) {
    // The preset 12345 shows that a refused capacity leaves the output as it was.
    int64_t bytes = 12345;
    EXPECT_EQ(CapacityBytes(c.n, c.unit, &bytes), c.ok) << c.n << " " << c.unit;
    EXPECT_EQ(bytes, c.ok ? c.bytes : 12345) << c.n << " " << c.unit;
  }
}

// ---- Default policy --------------------------------------------------------

// A freshly built database in a temporary working directory.
class DefaultPloyTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test and calls SetUp after its members are
  // constructed, so workdir_ is in place before the database is built, and no test sees another's
  // changes.
  void SetUp() override { testutil::BuildDatabase(); }

  // ASSERT_TRUE returns from this function only. A failed statement marks the test as failed, but
  // the test itself carries on after the call.
  static void Run(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(db::Exec(sql, {}, &err)) << err;
  }
  // The default's id, 0 when there is none (`err` set).
  static int64_t DefaultId(std::string* err) {
    auto conn = db::Acquire();
    Ploy p;
    // Clearing first keeps a message from an earlier call out of the result, since the tests reuse
    // one string for several calls.
    err->clear();
    return DefaultPloy(conn.get(), &p, err) ? p.id : 0;
  }

  testutil::TempWorkdir workdir_{"accounts"};
};

// This pins the row that a new database comes with. The other policy tests build on it: id 1 is
// active and has def 1, so it is the default until something with a higher id qualifies.
TEST_F(DefaultPloyTest, FirstRunPolicyIsTheDefault) {
  auto conn = db::Acquire();
  Ploy p;
  std::string err;
  ASSERT_TRUE(DefaultPloy(conn.get(), &p, &err)) << err;
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(p.title, "默认策略");
  EXPECT_EQ(p.name, "local");
  EXPECT_EQ(p.path, "./files");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.addtime, 1614505579);
  EXPECT_EQ(p.options, R"({"capacity":"50","def":1,"unit":"MB"})");
  EXPECT_EQ(p.optionsfmt.def, 1);
  EXPECT_EQ(p.optionsfmt.capacity, "50");
  EXPECT_EQ(p.optionsfmt.unit, "MB");
  int64_t bytes = 0;
  // The decoded options feed straight into CapacityBytes: "50" and "MB" give 50 << 20 = 52428800
  // bytes.
  ASSERT_TRUE(CapacityBytes(p.optionsfmt.capacity, p.optionsfmt.unit, &bytes));
  EXPECT_EQ(bytes, 50LL << 20);
}

// A policy qualifies when its status is 1 and its options decode with def equal to 1; of those,
// the highest id wins. Among the inserted rows only 2 passes, and it beats the first-run row 1.
// Rows 4, 6 and 7 also show that options which cannot be decoded are passed over and do not fail
// the whole lookup.
TEST_F(DefaultPloyTest, LastQualifyingActivePolicyWins) {
  Run(R"(INSERT INTO karuv_ploy (id,title,name,status,options) VALUES)"
      R"( (2,'b','oss',1,'{"capacity":"1","def":1,"unit":"GB"}'),)"
      R"( (3,'c','local',0,'{"capacity":"1","def":1,"unit":"GB"}'),)"    // disabled
      R"( (4,'d','local',1,'{"capacity":"1","def":"1","unit":"GB"}'),)"  // def is no number
      R"( (5,'e','local',1,'{"capacity":"1","def":2,"unit":"GB"}'),)"
      R"( (6,'f','local',1,'not json'),)"
      R"( (7,'g','local',1,''))");
  std::string err;
  EXPECT_EQ(DefaultId(&err), 2) << err;

  Run("UPDATE karuv_ploy SET status=0 WHERE id=2");
  EXPECT_EQ(DefaultId(&err), 1) << err;

  // A policy that is not active is never the default, whatever its options say.
  Run("UPDATE karuv_ploy SET status=0 WHERE id=1");
  EXPECT_EQ(DefaultId(&err), 0);
  EXPECT_EQ(err, "系统没有设置默认存储策略，请联系管理员确认");

  // Row 3 was held back by its status alone, so activating it makes it the default.
  Run("UPDATE karuv_ploy SET status=1 WHERE id=3");
  EXPECT_EQ(DefaultId(&err), 3) << err;
}

// The two failures have different messages: one for a table that was read but holds no qualifying
// policy, one for a query that could not run.
TEST_F(DefaultPloyTest, NoneQualifyingAndUnreadablePolicies) {
  Run("UPDATE karuv_ploy SET options=''");
  std::string err;
  EXPECT_EQ(DefaultId(&err), 0);
  EXPECT_EQ(err, "系统没有设置默认存储策略，请联系管理员确认");

  // Renaming the table makes the query itself fail.
  Run("ALTER TABLE karuv_ploy RENAME TO karuv_ploy_gone");
  EXPECT_EQ(DefaultId(&err), 0);
  EXPECT_EQ(err, "获取存储策略失败");
}

// DefaultPloy must read through the connection it is handed and work inside a transaction already
// open on it. Row 9 is chosen before any commit, and after the rollback the choice falls back to
// row 1.
TEST_F(DefaultPloyTest, JoinsAnOpenTransaction) {
  auto conn = db::Acquire();
  db::WriteTxn txn(conn.get());
  ASSERT_TRUE(txn.ok()) << txn.begin_error();
  std::string err;
  ASSERT_TRUE(db::Exec(conn.get(),
                       R"(INSERT INTO karuv_ploy (id,title,name,status,options) VALUES)"
                       R"( (9,'t','s3',1,'{"capacity":"2","def":1,"unit":"TB"}'))",
                       {}, &err))
      << err;
  Ploy p;
  ASSERT_TRUE(DefaultPloy(conn.get(), &p, &err)) << err;
  EXPECT_EQ(p.id, 9);
  EXPECT_EQ(p.name, "s3");
  ASSERT_TRUE(txn.Rollback(&err)) << err;
  ASSERT_TRUE(DefaultPloy(conn.get(), &p, &err)) << err;
  EXPECT_EQ(p.id, 1);
}

// ---- QR image ----------------------------------------------------------------

uint32_t U32(const std::string& s, size_t at) {
  // PNG stores integers with the highest byte first, so 00 00 00 C8 reads as 200. The cast to
  // uint8_t comes first because char may be signed: a byte such as C8 would otherwise widen to
  // FFFFFFC8 and overwrite the higher bytes.
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Holds the four-letter type and the payload; ParsePng checks the length and the CRC and does not
// keep them.
struct Chunk {
  std::string type;
  std::string data;
};

// Splits a PNG into its chunks, checking the signature and every CRC.
::testing::AssertionResult ParsePng(const std::string& png, std::vector<Chunk>* chunks) {
  // The length of 8 is given for both sides, so a file shorter than the signature compares unequal
  // and is refused here.
  if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
    return ::testing::AssertionFailure() << "bad signature";
  }
  size_t at = 8;
  while (at < png.size()) {
    // A chunk has 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the CRC.
    // This check must come before the length is read, and the next one before the data and CRC
    // are.
    if (at + 12 > png.size()) return ::testing::AssertionFailure() << "truncated chunk at " << at;
    uint32_t len = U32(png, at);
    if (at + 12 + len > png.size()) return ::testing::AssertionFailure() << "chunk beyond the end at " << at;
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the type and the data but not the length field, hence the start at + 4 and
    // the size len + 4.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != U32(png, at + 8 + len)) return ::testing::AssertionFailure() << "bad CRC at " << at;
    chunks->push_back({png.substr(at + 4, 4), png.substr(at + 8, len)});
    at += 12 + len;
  }
  return ::testing::AssertionSuccess();
}

// Decodes our own kind of PNG (8-bit gray, one IDAT, filter 0) into pixels.
::testing::AssertionResult DecodeGray(const std::string& png, int* width, int* height, std::vector<uint8_t>* pixels) {
  std::vector<Chunk> chunks;
  if (auto r = ParsePng(png, &chunks); !r) return r;
  if (chunks.size() != 3 || chunks[0].type != "IHDR" || chunks[1].type != "IDAT" || chunks[2].type != "IEND" ||
      !chunks[2].data.empty()) {
    return ::testing::AssertionFailure() << "chunks are not IHDR IDAT IEND";
  }
  const std::string& ihdr = chunks[0].data;
  if (ihdr.size() != 13) return ::testing::AssertionFailure() << "IHDR of " << ihdr.size() << " bytes";
  *width = static_cast<int>(U32(ihdr, 0));
  *height = static_cast<int>(U32(ihdr, 4));
  // After the two 4-byte sizes come five single bytes: bit depth 8, then zeros for gray, deflate,
  // the standard filter method and no interlacing. The explicit length is needed because the
  // literal contains NULs.
  if (ihdr.substr(8) != std::string("\x08\x00\x00\x00\x00", 5)) {
    return ::testing::AssertionFailure() << "not 8-bit gray, deflate, no interlace";
  }
  // Each row is stored with a filter byte in front, so a row of 200 pixels takes 201 bytes and a
  // 200 by 200 image inflates to 40200.
  const size_t row = static_cast<size_t>(*width) + 1;
  std::string raw(row * *height + 1, '\0');  // one spare byte shows trailing data
  uLongf raw_len = raw.size();
  int rc = uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                      reinterpret_cast<const Bytef*>(chunks[1].data.data()), chunks[1].data.size());
  if (rc != Z_OK) return ::testing::AssertionFailure() << "uncompress: " << rc;
  if (raw_len != row * *height) return ::testing::AssertionFailure() << "inflated to " << raw_len << " bytes";
  pixels->clear();
  for (int y = 0; y < *height; ++y) {
    // Filter 0 means the row holds the pixel values themselves. With another filter they would be
    // differences from neighbouring pixels, which this decoder does not undo.
    if (raw[y * row] != 0) return ::testing::AssertionFailure() << "row " << y << " uses a filter";
    pixels->insert(pixels->end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return ::testing::AssertionSuccess();
}

TEST(PngTest, EncodesGrayPixelsExactly) {
  // A gradient with every byte value, on a size that is not square.
  const int w = 37, h = 11;
  std::vector<uint8_t> pixels(w * h);
  // The factor 7 is odd, so the values modulo 256 repeat only after 256 steps, and the 407 pixels
  // cover every byte value.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  std::string png, err;
  ASSERT_TRUE(EncodeGrayPng(pixels, w, h, &png, &err)) << err;
  int dw = 0, dh = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(DecodeGray(png, &dw, &dh, &back));
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ(back, pixels);

  // The sizes must agree with the number of pixels: 37 by 12 would need 444 and there are 407. An
  // image without pixels is refused as well.
  EXPECT_FALSE(EncodeGrayPng(pixels, w, h + 1, &png, &err));
  EXPECT_FALSE(EncodeGrayPng({}, 0, 0, &png, &err));
}

// The 15 format bits of a symbol (first copy, around the top-left finder),
// unmasked; error-correction level M is 0 in the top two of the 5 data bits.
int FormatData(const std::vector<bool>& m, int w) {
  auto at = [&](int x, int y) { return m[static_cast<size_t>(y) * w + x] ? 1 : 0; };
  int bits = 0;
  // The first copy runs down column 8 and then leftwards along row 8. Row 6 and column 6 belong to
  // the timing patterns and are stepped over, which is why bits 6 to 8 are read one by one.
  for (int i = 0; i <= 5; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  // The QR standard XORs the format bits with this constant, so it must be removed before the
  // check bits can be tested.
  bits ^= 0x5412;
  // BCH(15,5) check of the whole word.
  int rem = bits >> 10;
  // This divides the five data bits, extended by ten zeros, by the generator 0x537, one bit per
  // round. The remainder must equal the low ten bits that were read; otherwise the result is -1,
  // which callers can tell from valid data of 0 to 31.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if (((bits >> 10) << 10 | rem) != bits) return -1;
  return bits >> 10;
}

TEST(QrTest, ModulesAreLevelMWithoutQuietZone) {
  std::vector<bool> m;
  int w = 0;
  std::string err;
  ASSERT_TRUE(QrModules("qrlogin_0123456789abcdefXYZ", &m, &w, &err)) << err;
  // A symbol of version v is 17 + 4v modules wide, so widths run 21, 25, 29 and so on up to 177.
  ASSERT_EQ((w - 17) % 4, 0);
  ASSERT_EQ(m.size(), static_cast<size_t>(w) * w);
  int format = FormatData(m, w);
  ASSERT_GE(format, 0) << "format information does not check";
  // The low three bits name the mask pattern, which the encoder is free to choose, so only the two
  // level bits above them are compared.
  EXPECT_EQ(format >> 3, 0) << "error-correction level is not M";
  // The finder pattern starts in the very first module: no border.
  auto dark = [&](int x, int y) { return static_cast<bool>(m[static_cast<size_t>(y) * w + x]); };
  // The outer edge of a finder is seven dark modules long. The four lines are the top and left
  // edges of the top-left finder, the top edge of the top-right one and the left edge of the
  // bottom-left one.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(dark(i, 0) && dark(0, i) && dark(w - 1 - i, 0) && dark(0, w - 1 - i)) << i;
  }
  // Inside the dark edge comes a light ring, then the dark centre that begins at (2,2).
  EXPECT_FALSE(dark(1, 1));
  EXPECT_TRUE(dark(2, 2));
}

TEST(QrTest, LongestTextsFitVersion40AndLongerOnesAreRefused) {
  std::vector<bool> m;
  int w = 0;
  std::string err;
  // Level M at version 40 holds 2331 bytes in 8-bit mode.
  ASSERT_TRUE(QrModules(std::string(2331, '~'), &m, &w, &err)) << err;
  // Version 40 is the largest there is, with 17 + 4 * 40 = 177 modules, so a single further byte
  // has nowhere to go.
  EXPECT_EQ(w, 177);
  EXPECT_FALSE(QrModules(std::string(2332, '~'), &m, &w, &err));
  EXPECT_FALSE(err.empty());
  // A NUL inside the text is data like any other byte.
  ASSERT_TRUE(QrModules(std::string("qrlogin_\0abc", 12), &m, &w, &err)) << err;
  // Width 21 is version 1, which takes up to 14 bytes at level M; the text has 12, counting the
  // NUL.
  EXPECT_EQ(w, 21);
}

TEST(QrTest, ImageIsTheSymbolScaledTo200Pixels) {
  // The short and the long text give symbols of different widths, so the scaling is tested with
  // more than one ratio of pixels to modules.
  for (const std::string& text :
       std::vector<std::string>{"qrlogin_0123456789abcdef", "qrlogin_" + std::string(300, 'z')}) {
    std::vector<bool> m;
    int w = 0;
    std::string png, err;
    ASSERT_TRUE(QrModules(text, &m, &w, &err)) << err;
    ASSERT_TRUE(QrPng(text, 200, &png, &err)) << err;
    int pw = 0, ph = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(DecodeGray(png, &pw, &ph, &px));
    ASSERT_EQ(pw, 200);
    ASSERT_EQ(ph, 200);
    // Black and white only, each pixel the module it falls in.
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 200; ++x) {
        uint8_t v = px[y * 200 + x];
        // Multiplying before dividing picks the module by rounding down. In a symbol 69 modules
        // wide, pixel 199 falls in module 199 * 69 / 200 = 68, the last one. Since 200 is no
        // multiple of 69, some modules there are 2 pixels wide and others 3.
        bool want_dark = m[static_cast<size_t>(y * w / 200) * w + x * w / 200];
        ASSERT_EQ(v, want_dark ? 0 : 255) << text.size() << " at " << x << "," << y;
      }
    }
    EXPECT_EQ(px[0], 0);          // finder corner, no border
    EXPECT_EQ(px[199], 0);        // top-right finder
    EXPECT_EQ(px[199 * 200], 0);  // bottom-left finder
  }
  std::string png, err;
  // 3000 bytes exceed the 2331 that the largest symbol holds, and QrPng must report that failure
  // to its caller.
  EXPECT_FALSE(QrPng(std::string(3000, 'a'), 200, &png, &err));
}

}  // namespace
}  // namespace karuv::accounts
