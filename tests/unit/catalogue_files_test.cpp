/*
 * Follows a catalogue record from a SQL row to JSON and checks how names, sort columns and
 * extensions are handled. Each direct route is measured against a second one: ToJsonText must give
 * the bytes of the encoded ToJson value, and FilesReader must fill what FilesFromRow fills. The
 * name tests fix a time stamp first and expect SuffixedName and FreeName to place it between stem
 * and extension.
 */
#include "catalogue/files.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "core/json.h"
#include "http/request.h"

namespace karuv::catalogue {
namespace {

TEST(CatalogueFiles, JsonFormKeepsNumbersApartFromTextsAndOmitsEmpties) {
  Files folder;
  folder.drive_id = "3";
  folder.file_id = "abc";
  folder.p_file_id = "root";
  folder.name = "Docs";
  folder.addtime = "100";
  folder.updatetime = "200";
  folder.status = "1";
  folder.type = "folder";
  folder.path = "/Docs";
  // The texts are compared whole, so the key order counts too. Size is 0 and its key is left out,
  // while special, public, share, favorite and cover stay even when 0 or empty.
  EXPECT_EQ(boost::json::serialize(ToJson(folder)),
            R"({"drive_id":"3","file_id":"abc","p_file_id":"root","name":"Docs","addtime":"100",)"
            R"("updatetime":"200","status":"1","type":"folder","path":"/Docs","special":0,)"
            R"("public":0,"share":0,"favorite":0,"cover":""})");
  Files file = folder;
  file.size = 12;
  file.share = 2;
  file.cover = "http://x/d/thumb/h";
  auto o = ToJson(file);
  EXPECT_TRUE(o.at("size").is_int64());
  EXPECT_TRUE(o.at("drive_id").is_string());
  EXPECT_EQ(o.at("share").as_int64(), 2);
  EXPECT_EQ(ToJson(std::vector<Files>{}).size(), 0u);
}

// List replies are written straight as text: they must be the bytes that the
// value form encodes to, escapes and left-out keys included.
TEST(CatalogueFiles, TextFormIsTheEncodedValueForm) {
  Files plain;
  Files odd;
  odd.id = -7;
  odd.uid = "1";
  // Holds a quote, a backslash, HTML characters, a newline, a control byte, 0xff (never valid in
  // UTF-8) and U+2028, so a difference in escaping between the two forms would show.
  odd.name = "a\"b\\c<d>&\n\x01\xff\xe2\x80\xa8 名";
  odd.size = INT64_MAX;
  odd.deep = 3;
  odd.special = 1;
  odd.publik = -1;
  odd.favorite = 1;
  odd.objectid = "x";
  odd.cover = "http://h/d/thumb/1?a=1&b=2";
  for (const std::vector<Files>& rows :
       {std::vector<Files>{}, std::vector<Files>{plain}, std::vector<Files>{odd, plain, odd}}) {
    EXPECT_EQ(ToJsonText(rows), core::JsonEncode(ToJson(rows)));
  }
  EXPECT_EQ(http::MsgDataText(1, "获取成功", ToJsonText({odd})).body,
            http::MsgData(1, "获取成功", ToJson(std::vector<Files>{odd})).body);
}

// The reader of one statement fills records as FilesFromRow does: by column
// name, integers as decimal texts, NULL as "", unknown columns ignored.
TEST(CatalogueFiles, ReaderFillsRecordsByColumnName) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE t(size INTEGER, name TEXT, drive_id INTEGER, extra TEXT, category TEXT, "
      "favorite INTEGER)");
  db.exec("INSERT INTO t VALUES(5,'a.txt',3,'x',NULL,1),(0,'b',12,NULL,'doc',0)");
  SQLite::Statement st(db, "SELECT size,name,drive_id,extra,category,favorite FROM t ORDER BY name");
  FilesReader reader(st);
  std::vector<Files> rows;
  while (st.executeStep()) rows.push_back(reader.Read());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size, 5);
  EXPECT_EQ(rows[0].name, "a.txt");
  EXPECT_EQ(rows[0].drive_id, "3");
  EXPECT_EQ(rows[0].category, "");
  EXPECT_EQ(rows[0].favorite, 1);
  EXPECT_EQ(rows[1].name, "b");
  EXPECT_EQ(rows[1].drive_id, "12");
  EXPECT_EQ(rows[1].category, "doc");
  // Rewinds the statement to its first row, so FilesFromRow reads the same "a.txt" row that the
  // reader put in rows[0].
  st.reset();
  ASSERT_TRUE(st.executeStep());
  const Files once = FilesFromRow(st);
  EXPECT_EQ(ToJsonText({once}), ToJsonText({rows[0]}));
}

TEST(CatalogueFiles, SuffixedNames) {
  const std::string stamp = "20240315_093012";
  // A file's stem ends at its first dot and the new ending comes from ext, so "report.final.PDF"
  // loses "final" as well. An empty ext still leaves the dot after "README". Folders keep their
  // whole name, and an extra of 0 adds no number.
  struct Case {
    const char* name;
    const char* ext;
    bool folder;
    int extra;
    const char* want;
  } cases[] = {
      {"report.final.PDF", "pdf", false, 0, "report_20240315_093012.pdf"},
      {".env", "env", false, 0, "_20240315_093012.env"},
      {"README", "", false, 0, "README_20240315_093012."},
      {"Docs", "", true, 0, "Docs_20240315_093012"},
      {"a.b", "", true, 0, "a.b_20240315_093012"},
      {"report.pdf", "pdf", false, 2, "report_20240315_093012_2.pdf"},
      {"Docs", "", true, 3, "Docs_20240315_093012_3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuffixedName(c.name, c.ext, c.folder, stamp, c.extra), c.want) << c.name;
  }
  EXPECT_EQ(ClashStamp(0).size(), 15u);
}

TEST(CatalogueFiles, FreeNameGoesOnUntilANameIsFree) {
  const std::time_t now = 1710495012;
  const std::string stamp = ClashStamp(now);
  std::set<std::string> used = {"a.txt"};
  auto taken = [&](const std::string& n) { return used.count(n) > 0; };
  EXPECT_EQ(FreeName("b.txt", "txt", false, now, taken), "b.txt");
  EXPECT_EQ(FreeName("a.txt", "txt", false, now, taken), "a_" + stamp + ".txt");
  // The bare stamp counts as the first try, so numbering starts at 2. With the stamp and "_2" both
  // used, the next free name ends in "_3".
  used.insert("a_" + stamp + ".txt");
  used.insert("a_" + stamp + "_2.txt");
  EXPECT_EQ(FreeName("a.txt", "txt", false, now, taken), "a_" + stamp + "_3.txt");
}

TEST(CatalogueFiles, ColumnsAndExtensions) {
  EXPECT_TRUE(IsFilesColumn("updatetime"));
  EXPECT_TRUE(IsFilesColumn("public"));
  // A cover is written to the JSON but is no column, and a column name followed by a direction
  // does not pass as a column.
  EXPECT_FALSE(IsFilesColumn("cover"));
  EXPECT_FALSE(IsFilesColumn("name desc"));
  EXPECT_EQ(ExtensionOf("Photo.JPG"), "jpg");
  EXPECT_EQ(ExtensionOf("a.tar.gz"), "gz");
  EXPECT_EQ(ExtensionOf("notes"), "");
  EXPECT_EQ(ExtensionOf("x."), "");
}

}  // namespace
}  // namespace karuv::catalogue
