// A fresh temporary working folder for one test, entered while it lives
// (the server's files are relative to the working folder) and removed after.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/database.h"

namespace karuv::testutil {

class TempWorkdir {
 public:
  explicit TempWorkdir(const std::string& tag) : old_(std::filesystem::current_path()) {
    std::string templ = (std::filesystem::temp_directory_path() / ("karuv_" + tag + "_XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    std::filesystem::current_path(dir_);
  }
  ~TempWorkdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkdir(const TempWorkdir&) = delete;
  TempWorkdir& operator=(const TempWorkdir&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::string dir_;
};

// Runs the start-up phase here (settings file, database, seed rows) and
// answers what it printed.
inline std::string BuildDatabase() {
  ::testing::internal::CaptureStdout();
  db::StartupPhase();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace karuv::testutil
