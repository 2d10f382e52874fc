/*
 * Tests the way of a list request: DecodeFileReq fills a FileReq, WindowOf turns its page and
 * limit into a limit and offset, ListOrder makes the ORDER BY, and ListQuery or NameSearchQuery
 * builds the statement with its params. The ListPlanTest cases run on a database made by
 * BuildDatabase, and most of them read SQLite's query plan to see which index serves a list. The
 * name search is also checked by its answers, against a plain LIKE over the table. The closing
 * tests check that missing indexes are made again and that making them twice does no harm.
 */
#include "catalogue/listing.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/schema.h"

#include "temp_workdir.h"

namespace karuv::catalogue {
namespace {

TEST(FileReqTest, DecodesNumbersAndTextsAndIgnoresUndeclaredKeys) {
  FileReq r;
  // The keys "extra" and "more" have no field in the record. Their nested object and fraction do
  // not fail the decoding, although a fraction in a declared number such as limit does.
  ASSERT_TRUE(DecodeFileReq(R"({"driveid":"3","page":2,"limit":-1,"order_by":"name","order_direction":"ascend",)"
                            R"("p_file_id":"root","type":"folder","category":"images","keywords":"a_b","shareid":"s",)"
                            R"("month":"2024-05","libid":"7","zhuangtai":"1","extra":{"x":[1,2]},"more":3.5})",
                            &r));
  EXPECT_EQ(r.driveid, "3");
  EXPECT_EQ(r.page, 2);
  EXPECT_EQ(r.limit, -1);
  EXPECT_EQ(r.order_by, "name");
  EXPECT_EQ(r.order_direction, "ascend");
  EXPECT_EQ(r.p_file_id, "root");
  EXPECT_EQ(r.type, "folder");
  EXPECT_EQ(r.category, "images");
  EXPECT_EQ(r.keywords, "a_b");
  EXPECT_EQ(r.shareid, "s");
  EXPECT_EQ(r.month, "2024-05");
  EXPECT_EQ(r.libid, "7");
  EXPECT_EQ(r.zhuangtai, "1");

  // Null keys and a null body read as empty; nothing of an earlier request stays.
  FileReq n = r;
  ASSERT_TRUE(DecodeFileReq(R"({"driveid":null,"page":null,"limit":7})", &n));
  EXPECT_EQ(n.driveid, "");
  EXPECT_EQ(n.page, 0);
  EXPECT_EQ(n.limit, 7);
  EXPECT_EQ(n.keywords, "");
  n = r;
  ASSERT_TRUE(DecodeFileReq("null", &n));
  EXPECT_EQ(n.driveid, "");
  EXPECT_EQ(n.category, "");
}

TEST(FileReqTest, RefusesBadBodiesAndLeavesTheRecordAlone) {
  // One fault in each body: nothing or only blanks, an object cut short, a root that is no object,
  // a value of the wrong type, a fraction for an integer, a page one above INT64_MAX, and text
  // after the closing brace.
  const char* bad[] = {
      "",
      "  ",
      "{",
      "[]",
      "\"x\"",
      "1",
      R"({"driveid":1})",
      R"({"page":"1"})",
      R"({"limit":1.5})",
      R"({"page":9223372036854775808})",
      R"({"keywords":["a"]})",
      R"({"type":true})",
      R"({"zhuangtai":{}})",
      R"({"driveid":"1"} x)",
  };
  for (const char* body : bad) {
    FileReq r;
    // A marker to show partial writes. The last body carries a valid driveid before its fault, so
    // a decoder that wrote fields as it went would leave "1" here.
    r.driveid = "kept";
    EXPECT_FALSE(DecodeFileReq(body, &r)) << body;
    EXPECT_EQ(r.driveid, "kept") << body;
  }
}

TEST(FileReqTest, PageWindow) {
  struct Case {
    int64_t page, limit, want_limit, want_offset;
  };
  // A limit of 0 or less becomes 50 and a page below 1 counts as page 1. The offset is (page - 1)
  // * limit, so page 3 of 20 skips 40 rows. Where that product does not fit, as for page INT64_MAX
  // with limit 2, the offset stops at INT64_MAX instead of wrapping to a negative number.
  const Case cases[] = {
      {0, 0, 50, 0},
      {1, 50, 50, 0},
      {-5, -5, 50, 0},
      {3, 20, 20, 40},
      {2, 1000, 1000, 1000},
      {INT64_MAX, 2, 2, INT64_MAX},
      {INT64_MIN, INT64_MIN, 50, 0},
  };
  for (const Case& c : cases) {
    FileReq r;
    r.page = c.page;
    r.limit = c.limit;
    const ListWindow w = WindowOf(r);
    EXPECT_EQ(w.limit, c.want_limit) << c.page << "/" << c.limit;
    EXPECT_EQ(w.offset, c.want_offset) << c.page << "/" << c.limit;
  }
}

TEST(FileReqTest, OrderTakesOnlyColumnsAndOnlyWithTheTwoDirections) {
  struct Case {
    const char* by;
    const char* direction;
    bool ok;
    const char* want;
  };
  // The direction is judged first. Anything but "ascend" or "descend" gives the default order
  // without looking at the column, which is why "name" with "ASC" sorts by updatetime and the text
  // with "drop table" leaves no trace in the SQL. With a valid direction the column must be known,
  // in its exact case, or the call fails. Sorting type in descending order puts "folder" before
  // "file".
  const Case cases[] = {
      {"name", "ascend", true, " ORDER BY type DESC, name ASC"},
      {"size", "descend", true, " ORDER BY type DESC, size DESC"},
      {"public", "descend", true, " ORDER BY type DESC, public DESC"},
      {"name", "ASC", true, " ORDER BY type DESC, updatetime DESC"},
      {"nope; drop table x", "", true, " ORDER BY type DESC, updatetime DESC"},
      {"nope", "ascend", false, ""},
      {"", "descend", false, ""},
      {"Name", "ascend", false, ""},
      {"cover", "ascend", false, ""},
  };
  for (const Case& c : cases) {
    FileReq r;
    r.order_by = c.by;
    r.order_direction = c.direction;
    std::string out;
    EXPECT_EQ(ListOrder(r, &out), c.ok) << c.by << " " << c.direction;
    if (c.ok) EXPECT_EQ(out, c.want) << c.by << " " << c.direction;
  }
}

// The plans of the list statements on a database as the start-up makes it:
// each page is read from an index in the list's order, so its cost follows
// the page and not the size of the drive.
class ListPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::BuildDatabase(); }

  // Builds the statement as a list request would, for user "1", and joins the detail column of its
  // EXPLAIN QUERY PLAN rows, one per line. SQLite only describes the query here and does not run
  // it, so the tables may be empty.
  static std::string Plan(FileList list, const FileReq& r) {
    std::string sql;
    std::vector<db::Param> params;
    EXPECT_TRUE(ListQuery(list, r, "1", &sql, &params));
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + sql);
    db::BindAll(st, params);
    std::string plan;
    while (st.executeStep()) plan += st.getColumn("detail").getString() + "\n";
    return plan;
  }

  // As a member it is constructed before SetUp runs and destroyed after the test body, so
  // BuildDatabase and each opening of the relative path data/karuv.db fall within its lifetime.
  testutil::TempWorkdir workdir_{"listing"};
};

TEST_F(ListPlanTest, EveryListReadsItsPageFromAnIndexInOrder) {
  struct Case {
    FileList list;
    FileReq r;
    const char* index;
  };
  // The requests below are copies of one another with a field or two changed, so a different index
  // in the table of cases can be traced to that field. For example, adding a category to the
  // folder request moves it from karuv_files_parent to karuv_files_category.
  FileReq folder;
  folder.driveid = "1";
  folder.p_file_id = "root";
  FileReq folders_only = folder;
  folders_only.type = "folder";
  FileReq named = folder;
  named.keywords = "x";
  FileReq category = folder;
  category.category = "images";
  FileReq search;
  search.driveid = "1";
  search.keywords = "re";  // shorter than the name index's runs
  FileReq search_category = search;
  search_category.category = "doc";
  FileReq favorite;
  favorite.driveid = "1";
  favorite.type = "favorite";
  FileReq favorite_category = favorite;
  favorite_category.category = "images";
  // The trash is asked for through kFavorite as well, told apart by its type alone. It is expected
  // to read karuv_files_parent, where favorites read karuv_files_favorite.
  FileReq trash = favorite;
  trash.type = "trash";
  FileReq trash_category = trash;
  trash_category.category = "images";
  FileReq by_name = folder;
  by_name.order_by = "name";
  by_name.order_direction = "ascend";
  FileReq folders_by_name = by_name;
  folders_by_name.type = "folder";
  const Case cases[] = {
      {FileList::kFolder, folder, "karuv_files_parent"},
      {FileList::kFolder, folders_only, "karuv_files_parent"},
      {FileList::kFolder, named, "karuv_files_parent"},
      {FileList::kFolder, category, "karuv_files_category"},
      {FileList::kSearch, search, "karuv_files_live"},
      {FileList::kSearch, search_category, "karuv_files_category"},
      {FileList::kFavorite, favorite, "karuv_files_favorite"},
      {FileList::kFavorite, favorite_category, "karuv_files_favorite"},
      {FileList::kFavorite, trash, "karuv_files_parent"},
      {FileList::kFavorite, trash_category, "karuv_files_parent"},
      {FileList::kFolder, by_name, "karuv_files_name"},
      {FileList::kFolder, folders_by_name, "karuv_files_name"},
  };
  for (const Case& c : cases) {
    const std::string plan = Plan(c.list, c.r);
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << plan;
    // "TEMP B-TREE" is SQLite's wording for a separate sort. Such a sort has to read every
    // matching row before it can give the first one, so its absence shows that the index already
    // yields the list's order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// A name search with three characters in a row between its wildcards reads
// its candidates from the name index and each of their rows by id, in every
// list that takes keywords; a shorter one reads its list's index as above.
TEST_F(ListPlanTest, NameSearchesReadTheNameIndexThenEachRowById) {
  FileReq search;
  search.driveid = "1";
  FileReq folder = search;
  folder.p_file_id = "root";
  FileReq category = folder;
  category.category = "doc";
  // The wildcards cut a keyword into runs, and one run of three is enough: "a_bcd" has "bcd" and
  // "ab%cde" has "cde". "Ärg" counts as three characters although it takes four bytes in UTF-8.
  for (const char* keywords : {"report", "rep", "a_bcd", "ab%cde", "Ärg"}) {
    for (auto [list, base] : {std::pair{FileList::kSearch, search}, std::pair{FileList::kFolder, folder},
                              std::pair{FileList::kFolder, category}}) {
      base.keywords = keywords;
      const std::string plan = Plan(list, base);
      EXPECT_NE(plan.find("catalogue_names VIRTUAL TABLE"), std::string::npos) << keywords << "\n" << plan;
      EXPECT_NE(plan.find("karuv_files USING INTEGER PRIMARY KEY"), std::string::npos) << keywords << "\n" << plan;
    }
  }
  // No run here reaches three characters: "ab%cd" has two runs of two, and "%" has none. "Är" is
  // three bytes but only two characters, so a count of bytes would choose the name index for it.
  for (const char* keywords : {"re", "a_b", "ab%cd", "%", "Är"}) {
    search.keywords = keywords;
    const std::string plan = Plan(FileList::kSearch, search);
    EXPECT_EQ(plan.find("catalogue_names"), std::string::npos) << keywords << "\n" << plan;
    EXPECT_NE(plan.find("USING INDEX karuv_files_live"), std::string::npos) << keywords << "\n" << plan;
  }
}

// A name search through catalogue_names answers what LIKE answers over the
// rows, page by page and in total: ASCII letters fold, other letters do not
// (the index folds them too, LIKE then reads each row), "%" and "_" are
// wildcards, quotes are plain characters. Rows of equal keys come in the
// order of their ids.
TEST_F(ListPlanTest, NameSearchesAnswerWhatLikeAnswers) {
  // Several names differ only in ways that Unicode folding and LIKE treat differently. U+212A and
  // U+017F fold to "k" and "s", yet LIKE keeps them apart from the ASCII letters. "café" appears
  // both with a single accented letter and with a combining accent, which are different texts.
  const std::vector<std::string> names = {"Report final.pdf",
                                          "report-1.pdf",
                                          "REPORT.TXT",
                                          "rEpOrT",
                                          "re port",
                                          "rep_ort",
                                          "reporter",
                                          "Ärger.txt",
                                          "ärger.txt",
                                          "ÄRGER",
                                          "Straße",
                                          "STRASSE",
                                          "strasse",
                                          "ΣΊΣΥΦΟΣ",
                                          "σίσυφος",
                                          "\u212Aelvin",
                                          "kelvin",
                                          "\u017Ftop",
                                          "stop",
                                          "\u0130stanbul",
                                          "istanbul",
                                          "café",
                                          "cafe\u0301",
                                          "日本語ファイル",
                                          "日本語",
                                          "📁📂📃",
                                          "say \"hi\".txt",
                                          "a\"\"b",
                                          "q\"\"\"q",
                                          "100%.txt",
                                          "a_b_c",
                                          "aXbXc",
                                          "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-long",
                                          "x"};
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE);
    SQLite::Statement ins(db,
                          "INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,updatetime,status,type,"
                          "category,size) VALUES (?,?,?,?,?,?,?,?,?,?)");
    int n = 0;
    // Each name as a live file and folder of two parents and categories, in
    // the trash, and in another user's and another drive's rows.
    for (int copy = 0; copy < 6; ++copy) {
      for (const std::string& name : names) {
        ins.reset();
        // Copies 0 and 1 are live files of user 1 on drive 1, in "sub" and "root". Copy 2 is a
        // folder in "sub", copy 3 is in the trash, copy 4 belongs to user 2 and copy 5 to drive 2.
        // A plain search should therefore meet each matching name twice, and so should a listing
        // of "sub", once as a file and once as a folder.
        ins.bind(1, copy == 4 ? 2 : 1);
        ins.bind(2, copy == 5 ? 2 : 1);
        ins.bind(3, "f" + std::to_string(++n));
        ins.bind(4, copy % 2 ? "root" : "sub");
        ins.bind(5, name);
        ins.bind(6, n % 4);  // many equal times
        ins.bind(7, copy == 3 ? 0 : 1);
        ins.bind(8, copy == 2 ? "folder" : "file");
        ins.bind(9, copy % 2 ? "doc" : "images");
        // Sizes of every kind, for an order across them.
        const std::string text = "s" + std::to_string(n % 3);
        // SQLite sorts numbers first, then texts, then blobs. Subtracting 0.5 leaves a value that
        // is never whole, so it remains a real even in an integer column: n = 9 gives 9 % 7 - 0.5
        // = 1.5.
        switch (n % 4) {
          case 0:
            ins.bind(10, n % 7);
            break;
          case 1:
            ins.bind(10, n % 7 - 0.5);
            break;
          case 2:
            ins.bind(10, text);
            break;
          default:
            ins.bind(10, text.data(), static_cast<int>(text.size()));  // a blob
        }
        ins.exec();
      }
    }
  }
  // Pairs a list request with the condition it should amount to, written by hand. The condition
  // goes into the reference query, so it must be kept in step with the fields set in r.
  struct Road {
    FileList list;
    FileReq r;
    const char* where;
  };
  FileReq search;
  search.driveid = "1";
  FileReq in_category = search;
  in_category.category = "doc";
  FileReq folder = search;
  folder.p_file_id = "sub";
  FileReq folders_only = folder;
  folders_only.type = "folder";
  FileReq by_name = search;
  by_name.order_by = "name";
  by_name.order_direction = "descend";
  FileReq by_size = folder;
  by_size.order_by = "size";
  by_size.order_direction = "ascend";
  FileReq by_origin = search;  // NULL everywhere
  // With type fixed to "file" by the search and this column equal in all rows, only the ids are
  // left to decide the order.
  by_origin.order_by = "origin_p_file_id";
  by_origin.order_direction = "descend";
  const Road roads[] = {
      {FileList::kSearch, search, "status=1 AND type='file'"},
      {FileList::kSearch, in_category, "status=1 AND type='file' AND category='doc'"},
      {FileList::kFolder, folder, "status=1 AND p_file_id='sub'"},
      {FileList::kFolder, folders_only, "status=1 AND type='folder' AND p_file_id='sub'"},
      {FileList::kSearch, by_name, "status=1 AND type='file'"},
      {FileList::kFolder, by_size, "status=1 AND p_file_id='sub'"},
      {FileList::kSearch, by_origin, "status=1 AND type='file'"},
  };
  // Each keyword has a run of at least three characters between its wildcards, as "re%ort" has
  // "ort" and "_epo_" has "epo". The test below demands catalogue_names in the statement for each
  // of them, so a shorter keyword does not belong in this list.
  const std::string keywords[] = {
      "report",      "REPORT",     "rep_rt",   "re%ort",
      "port",        "ärger",      "ÄRGER",    "Ärg",
      "rger",        "straße",     "STRASSE",  "σίσυφος",
      "ΣΊΣΥΦΟΣ",     "ΣΥΦ",        "kelvin",   "\u212Aelvin",
      "stop",        "\u017Ftop",  "istanbul", "\u0130stanbul",
      "café",        "cafe\u0301", "日本語",   "📁📂📃",
      "\"hi\"",      "a\"\"b",     "\"\"\"",   "100%",
      "aXb_c",       "%%%ort",     "_epo_",    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-long",
      "no such name"};
  SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
  auto file_ids = [&](const std::string& sql, const std::vector<db::Param>& params) {
    SQLite::Statement st(db, sql);
    db::BindAll(st, params);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn("file_id").getString());
    return out;
  };
  for (const Road& road : roads) {
    for (const std::string& k : keywords) {
      FileReq r = road.r;
      r.keywords = k;
      std::string order;
      ASSERT_TRUE(ListOrder(r, &order));
      // The reference answer. NOT INDEXED keeps SQLite from using the indexes under test, and the
      // closing id settles rows with equal keys. The order itself comes from ListOrder, as it does
      // for the lists, so this comparison checks rows and ties while the wording of the order is
      // tested elsewhere.
      const std::vector<std::string> want =
          file_ids("SELECT file_id FROM karuv_files NOT INDEXED WHERE uid=1 AND drive_id=1 AND " +
                       std::string(road.where) + " AND name LIKE ?" + order + ", id",
                   {"%" + k + "%"});
      // Two empty answers would agree on every page and prove nothing, so each keyword but the
      // last has to match something on each road.
      if (k != "no such name") EXPECT_FALSE(want.empty()) << k << " " << road.where;
      // Pages of 2, then pages past what a search sorts itself.
      std::vector<std::pair<int64_t, int64_t>> windows;  // page, limit
      // Runs past the end on purpose. With 5 matches it makes 5 / 2 + 2 = 4 pages: two full ones,
      // one with a single row and one empty.
      for (int64_t page = 1; page <= static_cast<int64_t>(want.size()) / 2 + 2; ++page) windows.push_back({page, 2});
      windows.push_back({1, 20000});
      // Starts at offset 5999 * 2 = 11998, far beyond the rows inserted, so the page is empty
      // while the total must still be the full count.
      windows.push_back({6000, 2});
      for (const auto& [number, limit] : windows) {
        r.page = number;
        r.limit = limit;
        std::string sql;
        std::vector<db::Param> params;
        // No count can be -1, so a total that the call left unset would show in the comparison.
        int64_t total = -1;
        ASSERT_TRUE(NameSearchQuery(db, road.list, r, "1", &sql, &params, &total));
        // Both ends are held to the size of want, so a page past the end becomes an empty range
        // and not an iterator out of bounds. With 5 matches, page 3 of 2 runs from 4 to min(5, 6)
        // = 5 and holds one row.
        const size_t from = std::min(want.size(), static_cast<size_t>((r.page - 1) * r.limit));
        const size_t to = std::min(want.size(), from + static_cast<size_t>(r.limit));
        const std::vector<std::string> page(want.begin() + static_cast<std::ptrdiff_t>(from),
                                            want.begin() + static_cast<std::ptrdiff_t>(to));
        EXPECT_EQ(file_ids(sql, params), page) << k << " " << road.where << " page " << r.page;
        EXPECT_EQ(total, static_cast<int64_t>(want.size())) << k << " " << road.where << " page " << r.page;
        // The plain page and count of the list answer the same.
        ASSERT_TRUE(ListQuery(road.list, r, "1", &sql, &params));
        EXPECT_NE(sql.find("catalogue_names"), std::string::npos) << k;
        EXPECT_EQ(file_ids(sql, params), page) << k << " " << road.where << " page " << r.page;
        ASSERT_TRUE(CountList(db, road.list, r, "1", 0, &total));
        EXPECT_EQ(total, static_cast<int64_t>(want.size())) << k << " " << road.where;
      }
    }
  }
}

// WebDAV reaches each row it writes by its path: one index lookup, not a
// read of the drive.
TEST_F(ListPlanTest, AnItemByPathIsOneIndexLookup) {
  SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
  SQLite::Statement st(db,
                       "EXPLAIN QUERY PLAN SELECT id,file_id,type,deep FROM karuv_files WHERE uid=? AND drive_id=? "
                       "AND path=? LIMIT 1");
  std::string plan;
  while (st.executeStep()) plan += st.getColumn("detail").getString() + "\n";
  // The columns in brackets matter as much as the index name. A plan that matched only uid and
  // drive_id could name the same index and still walk through all rows of the drive.
  EXPECT_NE(plan.find("USING INDEX karuv_files_path (uid=? AND drive_id=? AND path=?)"), std::string::npos) << plan;
}

// Rows of one name come out of karuv_files_name as the sort of the folder
// by name gave them before the index existed.
TEST_F(ListPlanTest, TheNameIndexKeepsTheOrderOfEqualNames) {
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE);
    // Makes 300 rows with only 13 different names, about 23 rows to a name, and times that repeat
    // as well. Row 9, for instance, is named "n11" with updatetime 1 and is a folder, as every
    // ninth row is.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
        "INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,updatetime,status,type) "
        "SELECT 1,1,'f'||i,'root','n'||(i*7%13),i*5%11,1,CASE WHEN i%9=0 THEN 'folder' ELSE 'file' END FROM n");
  }
  FileReq r;
  r.driveid = "1";
  r.p_file_id = "root";
  r.order_by = "name";
  r.order_direction = "ascend";
  // Larger than the 300 rows, so one page holds the whole folder and the complete order is
  // compared.
  r.limit = 1000;
  std::string sql;
  std::vector<db::Param> params;
  ASSERT_TRUE(ListQuery(FileList::kFolder, r, "1", &sql, &params));
  auto ids = [&] {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
    SQLite::Statement st(db, sql);
    db::BindAll(st, params);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn("file_id").getString());
    return out;
  };
  // Makes sure the first reading really comes from the index. Together with the check for a sort
  // after the drop, it keeps the final comparison from setting one road against itself.
  ASSERT_NE(Plan(FileList::kFolder, r).find("karuv_files_name"), std::string::npos);
  const std::vector<std::string> indexed = ids();
  ASSERT_EQ(indexed.size(), 300u);
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE);
    db.exec("DROP INDEX karuv_files_name");
  }
  ASSERT_NE(Plan(FileList::kFolder, r).find("TEMP B-TREE"), std::string::npos);
  EXPECT_EQ(ids(), indexed);
}

TEST_F(ListPlanTest, StartUpMakesTheIndexesOfAnExistingDatabaseSilently) {
  auto count = [] {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READONLY);
    // sqlite_master also lists the indexes that SQLite makes by itself for UNIQUE constraints, so
    // the equality below holds only while no table brings one along.
    SQLite::Statement st(db, "SELECT count(*) FROM sqlite_master WHERE type='index'");
    st.executeStep();
    return st.getColumn(0).getInt();
  };
  ASSERT_EQ(count(), static_cast<int>(db::Indexes().size()));
  {
    SQLite::Database db("data/karuv.db", SQLite::OPEN_READWRITE);
    for (const db::IndexDef& index : db::Indexes()) db.exec(std::string("DROP INDEX ") + index.name);
  }
  ASSERT_EQ(count(), 0);
  // A second start finds the database and runs the upgrade steps only; they
  // find nothing to do, and the indexes come back without a console line.
  EXPECT_EQ(testutil::BuildDatabase(), "");
  EXPECT_EQ(count(), static_cast<int>(db::Indexes().size()));
}

TEST(CreateIndexesTest, SkipsMissingTablesAndRunsTwice) {
  testutil::TempWorkdir workdir("indexes");
  SQLite::Database db("x.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  std::string err;
  // The database has no tables yet, and the call must still succeed. Once karuv_files exists the
  // next call makes the indexes of that table only, and the third finds them in place and must not
  // fail on them.
  EXPECT_TRUE(db::CreateIndexes(db, &err)) << err;
  ASSERT_TRUE(db::CreateTable(db, *db::FindTable("karuv_files"), &err)) << err;
  EXPECT_TRUE(db::CreateIndexes(db, &err)) << err;
  EXPECT_TRUE(db::CreateIndexes(db, &err)) << err;
  SQLite::Statement st(db, "SELECT count(*) FROM sqlite_master WHERE type='index'");
  st.executeStep();
  const auto on_files = std::count_if(db::Indexes().begin(), db::Indexes().end(), [](const db::IndexDef& index) {
    return std::string_view(index.table) == "karuv_files";
  });
  EXPECT_EQ(st.getColumn(0).getInt(), static_cast<int>(on_files));
}

}  // namespace
}  // namespace karuv::catalogue
