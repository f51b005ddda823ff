// Moving to the freedesktop Trash. GLib reads the data folder once per
// process, so this program points HOME and XDG_DATA_HOME at a temporary
// folder before anything else runs.
#include "kimur_services.h"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using zelt::testing::read_file;
using zelt::testing::write_file;

class Trash : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so both variables are set before any kimur_trash
  // call. A fresh folder for each test would come too late for the second one, because GLib keeps
  // the data folder it read first.
  static void SetUpTestSuite() {
    s_home = new zelt::testing::TempDir();
    ::setenv("HOME", s_home->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (s_home->path() / "data").c_str(), 1);
  }
  static void TearDownTestSuite() { delete s_home; }
  // XDG_DATA_HOME is the data folder under s_home, and the freedesktop layout keeps the trashed
  // items themselves in Trash/files beneath it.
  static std::filesystem::path trash_files() { return s_home->path() / "data/Trash/files"; }
  static zelt::testing::TempDir* s_home;
};
zelt::testing::TempDir* Trash::s_home = nullptr;

TEST_F(Trash, MovesAFileAndAWholeFolder) {
  const auto file = s_home->path() / "запись.txt";
  write_file(file, "звук");
  EXPECT_EQ(kimur_trash(file.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(trash_files() / "запись.txt"), "звук");

  const auto folder = s_home->path() / "call-1700000000";
  std::filesystem::create_directories(folder);
  write_file(folder / "meeting.json", "{}");
  EXPECT_EQ(kimur_trash(folder.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(read_file(trash_files() / "call-1700000000" / "meeting.json"), "{}");
}

TEST_F(Trash, MissingPathAnswersZeroAndSaysWhy) {
  ::testing::internal::CaptureStderr();
  // Both failing calls run under one capture, and the check needs the prefix only once, so a
  // message from either call satisfies it.
  EXPECT_EQ(kimur_trash((s_home->path() / "нет").c_str()), 0);
  EXPECT_EQ(kimur_trash(nullptr), 0);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] в Корзину: "), std::string::npos) << err;
}

}  // namespace
