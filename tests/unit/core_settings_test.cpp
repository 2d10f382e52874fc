/*
 * Checks reading and writing of ./conf/setting.json with real files. The path is relative, so the
 * fixture gives each test its own working directory. The readers treat an unusable file
 * differently: GetIntSettings answers its default, GetAllSettings returns false with a reason, and
 * GetSettings and GetSettingText log a line and throw SettingsAbandon. SetSettings must replace
 * the content as a whole, since lookups may run on other threads during a write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/settings.h"

#include "temp_workdir.h"

namespace karuv::core {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, where ./conf/setting.json lives.
class CoreSettingsTest : public ::testing::Test {
 protected:
  // Uses WriteFile rather than SetSettings, so the reading tests do not depend on the settings
  // writer. A failed ASSERT returns from this helper, not from the calling test.
  static void WriteSettings(const std::string& content) {
    fs::create_directories("conf");
    ASSERT_TRUE(WriteFile(kSettingsPath, content, nullptr));
  }
  // st_mode also holds the file type; the mask drops it, so the result compares with plain modes
  // such as 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testutil::TempWorkdir workdir_{"settings"};
};

// The default answers for an absent key or a null, while a value that is there but unreadable
// gives 0. Passing -1 tells the two apart: nul gives -1, but 30x, a leading blank, a number beyond
// int64 and a boolean give 0.
TEST_F(CoreSettingsTest, GetIntSettingsReadsTextsAsDecimals) {
  WriteSettings(R"({"port":"3030","bad":"30x","neg":"-5","plus":"+7","nul":null,"empty":"",)"
                R"("spaced":" 1","big":"99999999999999999999","num":42,"flag":true})");
  struct Case {
    const char* key;
    int64_t want;
  };
  const Case cases[] = {
      {"port", 3030}, {"bad", 0},    {"neg", -5}, {"plus", 7}, {"nul", -1}, {"absent", -1},
      {"empty", 0},   {"spaced", 0}, {"big", 0},  {"num", 42}, {"flag", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetIntSettings(c.key, -1), c.want) << c.key;
}

TEST_F(CoreSettingsTest, GetIntSettingsAnswersTheDefaultForAnUnusableFile) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetIntSettings("port", 3030), 3030);  // no file at all
  WriteSettings("{\"port\":");
  EXPECT_EQ(GetIntSettings("port", 3030), 3030);
  WriteSettings("null");
  EXPECT_EQ(GetIntSettings("port", 3030), 3030);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" unexpected end of JSON input\n"), std::string::npos) << out;
  // The line that goes with SettingsAbandon must not appear, because this lookup goes on with its
  // default.
  EXPECT_EQ(out.find("配置文件错误"), std::string::npos) << out;
}

// GetSettingText answers nullopt for a value of another kind too, so the number 0 in reguser is
// found by GetSettings but not by it.
TEST_F(CoreSettingsTest, NullValuesCountAsMissing) {
  WriteSettings(R"({"domain_url":"http://127.0.0.1:3030","smtppass":null,"reguser":0})");
  auto v = GetSettings("domain_url");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "http://127.0.0.1:3030");
  EXPECT_FALSE(GetSettings("smtppass").has_value());
  EXPECT_FALSE(GetSettings("absent").has_value());
  EXPECT_EQ(GetSettingText("domain_url"), "http://127.0.0.1:3030");
  EXPECT_EQ(GetSettingText("smtppass"), std::nullopt);
  EXPECT_EQ(GetSettingText("reguser"), std::nullopt);  // not a text
  ASSERT_TRUE(GetSettings("reguser").has_value());
}

// A missing file is logged like an empty text, with "unexpected end of JSON input".
TEST_F(CoreSettingsTest, UnusableFileAbandonsTheLookup) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* logged_before;
  };
  const Case cases[] = {
      {"missing", nullptr, "unexpected end of JSON input"},
      {"null", "null", nullptr},
      {"syntax", "{\"a\" \"b\"}", "invalid JSON"},
      {"array", "[\"a\"]", "cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    fs::remove_all("conf");
    if (c.content) WriteSettings(c.content);
    // Runs the same checks for both lookups, 0 for GetSettings and 1 for GetSettingText.
    for (int which = 0; which < 2; ++which) {
      testing::internal::CaptureStdout();
      bool abandoned = false;
      try {
        if (which == 0) {
          GetSettings("port");
        } else {
          GetSettingText("port");
        }
      } catch (const SettingsAbandon& e) {
        abandoned = true;
        EXPECT_STREQ(e.what(), "配置文件错误");
      }
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(abandoned) << c.name;
      // A logged line: "YYYY/MM/DD hh:mm:ss 配置文件错误", last.
      const std::string tail = " 配置文件错误\n";
      // 19 is the length of the time stamp: 10 for the date, a blank and 8 for the time. The check
      // also keeps the unsigned subtraction below from wrapping on short output.
      ASSERT_GE(out.size(), tail.size() + 19) << c.name;
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.name;
      if (c.logged_before) {
        EXPECT_NE(out.find(c.logged_before), std::string::npos) << c.name << ": " << out;
      }
    }
  }
}

// Valid JSON that is not an object fails as well. A null member is kept here, hence the size of 2,
// though GetSettings counts it as missing.
TEST_F(CoreSettingsTest, GetAllSettings) {
  boost::json::object all;
  std::string err;
  EXPECT_FALSE(GetAllSettings(&all, &err));
  EXPECT_EQ(err, "open ./conf/setting.json: no such file or directory");
  for (const char* unusable : {"nul", "null", "[]"}) {
    WriteSettings(unusable);
    err.clear();
    EXPECT_FALSE(GetAllSettings(&all, &err)) << unusable;
    EXPECT_FALSE(err.empty()) << unusable;
  }
  WriteSettings(R"({"port":"3030","x":null})");
  ASSERT_TRUE(GetAllSettings(&all, &err)) << err;
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("port").as_string(), "3030");
}

TEST_F(CoreSettingsTest, SetSettingsCreatesPrivateFileAndIsSeenAtOnce) {
  std::string err;
  ASSERT_TRUE(SetSettings(R"({"port":"3030"})", &err)) << err;
  EXPECT_EQ(Mode("conf"), 0700u);
  EXPECT_EQ(Mode(kSettingsPath), 0600u);
  EXPECT_EQ(GetIntSettings("port", 0), 3030);
  ASSERT_TRUE(SetSettings(R"({"port":"4040"})", &err));
  EXPECT_EQ(GetIntSettings("port", 0), 4040);  // nothing cached
  std::string content;
  ASSERT_TRUE(ReadFile(kSettingsPath, &content, &err));
  EXPECT_EQ(content, R"({"port":"4040"})");
  // Checked again because the second write meets an existing file, and replacing it must not widen
  // its mode.
  EXPECT_EQ(Mode(kSettingsPath), 0600u);
}

// A plain file takes the place of the folder, which makes the write fail even for root, unlike a
// denied permission.
TEST_F(CoreSettingsTest, SetSettingsFailureIsLoggedAndAnswered) {
  ASSERT_TRUE(WriteFile("conf", "not a folder", nullptr));
  testing::internal::CaptureStdout();
  std::string err;
  EXPECT_FALSE(SetSettings("{}", &err));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
  EXPECT_NE(out.find(err), std::string::npos) << out;
}

// The long values are 200 equal digits, so a cut or mixed text matches none of the three allowed
// values, and a document cut short fails to parse and throws.
TEST_F(CoreSettingsTest, ReadersNeverSeeAHalfWrittenFile) {
  ASSERT_TRUE(SetSettings(R"({"port":"1"})", nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> abandoned{0};  // or read a value never written
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // An exception leaving a thread function would end the process through std::terminate, so
        // it is caught and counted.
        try {
          auto port = GetSettingText("port");
          if (!port || (*port != "1" && *port != std::string(200, '1') && *port != std::string(200, '2'))) {
            abandoned++;
          }
        } catch (const SettingsAbandon&) {
          abandoned++;
        }
        reads++;
      }
    });
  }
  testing::internal::CaptureStdout();
  for (int i = 0; i < 150; ++i) {
    const std::string value(200, i % 2 ? '1' : '2');
    ASSERT_TRUE(SetSettings("{\"port\":\"" + value + "\"}", nullptr));
  }
  while (reads.load() < 300) std::this_thread::yield();
  // Set after at least 300 reads, so the test cannot pass with readers that hardly ran. The count
  // is judged after the joins, when no reader can still change it.
  stop = true;
  for (auto& t : readers) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(abandoned.load(), 0);
}

}  // namespace
}  // namespace karuv::core
