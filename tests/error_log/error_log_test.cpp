#include "error_log/error_log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>

namespace {

using namespace std::chrono;
using zelt::testing::read_file;
using zelt::testing::ScopedEnv;
using zelt::testing::TempDir;

// A log under a temporary HOME with clocks that the test moves by hand.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    error_log::set_clocks({[this] { return m_system; }, [this] { return m_steady; }});
    error_log::init();
  }
  void TearDown() override { error_log::set_clocks({}); }

  std::filesystem::path dir() const { return m_home.path() / "Library/Logs" / "Кимур Zelt"; }
  std::string log() const { return read_file(dir() / "errors.log"); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
  }

  TempDir m_home;
  ScopedEnv m_env{"HOME", m_home.path().c_str()};
  ScopedEnv m_tz{"TZ", "UTC"};
  system_clock::time_point m_system = system_clock::time_point(seconds(1'772'600'000));
  steady_clock::time_point m_steady = steady_clock::time_point(hours(1000));
};

TEST_F(ErrorLogTest, StartRecordNamesVersionSystemAndMachine) {
  const auto text = log();
  ASSERT_EQ(text.rfind("===== ", 0), 0u) << text;
  EXPECT_NE(text.find(" запуск, версия 0.5.3, сборка 2026-12-12 14:54, "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(count(text, "\n"), 1u);
}

TEST_F(ErrorLogTest, RecordCarriesCallerLocationAndCleanDetailLines) {
  error_log::report("zelt", "сбой  \n", "первая\r\n\n   \n  вторая  \r\n");
  const auto text = log();
  const auto record = text.substr(text.find('\n') + 1);
  EXPECT_EQ(record.find("2026-03-04 04:53:20.000 +0000 [zelt] сбой\n    код: tests/error_log/error_log_test.cpp:"), 0u)
      << record;
  EXPECT_NE(record.find("\n    первая\n      вторая\n"), std::string::npos) << record;
  EXPECT_EQ(record.find('\r'), std::string::npos);
}

// Outside text in a message (a file name, a server's words) cannot write
// a line of its own: the message stays the head line of its one record, in
// the file and on standard error alike.
TEST_F(ErrorLogTest, AMessageNeverBreaksItsHeadLine) {
  struct Case {
    std::string message;
    std::string head;  // what follows the category on the head line
  };
  const Case cases[] = {
      {"имя a\n2026-01-01 00:00:00.000 +0000 [zelt] FORGED RECORD",
       "имя a 2026-01-01 00:00:00.000 +0000 [zelt] FORGED RECORD"},
      {"a\r\nb\rc", "a bc"},
      {"a\tb\x1b[2J\u2028c\u202E\u0085d", "a b[2Jcd"},
  };
  for (const auto& c : cases) {
    const size_t before = log().size();
    ::testing::internal::CaptureStderr();
    error_log::report("zelt", c.message, "деталь\n2026-01-01 00:00:00.000 +0000 [zelt] FORGED DETAIL");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string record = log().substr(before);
    EXPECT_EQ(err, "2026-03-04 04:53:20.000 +0000 [kimur] [zelt] " + c.head + "\n") << c.message;
    EXPECT_EQ(record.rfind("2026-03-04 04:53:20.000 +0000 [zelt] " + c.head + "\n    код: ", 0), 0u) << record;
    // The head line, the location and the two detail lines, indented.
    EXPECT_EQ(count(record, "\n"), 4u) << record;
    EXPECT_EQ(count(record, "\n2"), 0u) << record;
    EXPECT_NE(record.find("\n    2026-01-01 00:00:00.000 +0000 [zelt] FORGED DETAIL\n"), std::string::npos) << record;
  }
}

TEST_F(ErrorLogTest, RateLimitDropsBeyond120AndCountsThemOnce) {
  for (int i = 0; i < 125; ++i) error_log::write("zelt", "запись " + std::to_string(i), "");
  EXPECT_EQ(count(log(), "[zelt] запись "), 120u);

  // Exactly 60 s after the window's start still belongs to the old window.
  m_steady += seconds(60);
  error_log::write("zelt", "на границе", "");
  EXPECT_EQ(log().find("на границе"), std::string::npos);
  EXPECT_EQ(log().find("[журнал]"), std::string::npos);

  m_steady += nanoseconds(1);
  error_log::write("zelt", "новое окно", "");
  const auto text = log();
  const auto dropped = text.find("[журнал] пропущено записей за минуту: 6\n");
  ASSERT_NE(dropped, std::string::npos) << text;
  EXPECT_GT(text.find("новое окно"), dropped);

  // A window without drops leaves no line.
  m_steady += seconds(61);
  error_log::write("zelt", "тихо", "");
  EXPECT_EQ(count(log(), "[журнал]"), 1u);
}

// The file holds 2,097,000 bytes (an earlier run's file plus this run's start
// record); a 152-byte record fits exactly, a 153-byte one rotates first.
TEST(ErrorLogRotation, ExactBoundary) {
  ScopedEnv tz("TZ", "UTC");
  const auto now = system_clock::time_point(seconds(1'772'600'000));
  error_log::set_clocks({[&] { return now; }, [] { return steady_clock::time_point(hours(5)); }});
  const auto logs = [](const TempDir& home) { return home.path() / "Library/Logs" / "Кимур Zelt"; };

  uintmax_t start_record = 0;
  {
    TempDir scratch;
    ScopedEnv env("HOME", scratch.path().c_str());
    error_log::init();
    start_record = std::filesystem::file_size(logs(scratch) / "errors.log");
  }
  const size_t overhead = error_log::build_record(error_log::timestamp(now), "zelt", "x", "").size() - 1;

  struct Case {
    size_t record;
    bool rotates;
  };
  for (const Case c : {Case{152, false}, Case{153, true}}) {
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    std::filesystem::create_directories(logs(home));
    zelt::testing::write_file(logs(home) / "errors.log", std::string(2'097'000 - start_record, '.'));
    error_log::init();
    ASSERT_EQ(std::filesystem::file_size(logs(home) / "errors.log"), 2'097'000u);

    error_log::write("zelt", std::string(c.record - overhead, 'z'), "");
    const auto current = std::filesystem::file_size(logs(home) / "errors.log");
    if (c.rotates) {
      EXPECT_EQ(current, c.record);
      EXPECT_EQ(std::filesystem::file_size(logs(home) / "errors.1.log"), 2'097'000u);
    } else {
      EXPECT_EQ(current, 2'097'152u);
      EXPECT_FALSE(std::filesystem::exists(logs(home) / "errors.1.log"));
    }
  }
  error_log::set_clocks({});
}

// When the old file cannot be moved aside, it is started over instead of
// growing past the limit.
TEST(ErrorLogRotation, FailedRenameTruncates) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const auto dir = home.path() / "Library/Logs" / "Кимур Zelt";
  std::filesystem::create_directories(dir / "errors.1.log" / "busy");  // a non-empty folder: rename fails
  zelt::testing::write_file(dir / "errors.log", std::string(error_log::kRotateBytes, '.'));
  error_log::init();
  error_log::write("zelt", "после ротации", "");
  const auto text = read_file(dir / "errors.log");
  EXPECT_LT(text.size(), 1000u);
  EXPECT_NE(text.find("после ротации"), std::string::npos);
}

TEST(ErrorLogFiles, OwnerOnlyPermissions) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  error_log::init();
  const auto dir = home.path() / "Library/Logs" / "Кимур Zelt";
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(dir).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "errors.log").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
}

TEST(ErrorLogTimestamp, LocalOffsetAndPadding) {
  const auto at = system_clock::time_point(milliseconds(1'772'615'107'042));  // 2026-03-04 09:05:07.042 UTC
  {
    ScopedEnv tz("TZ", "UTC-3");
    tzset();
    EXPECT_EQ(error_log::timestamp(at), "2026-03-04 12:05:07.042 +0300");
  }
  {
    ScopedEnv tz("TZ", "UTC+5:30");
    tzset();
    EXPECT_EQ(error_log::timestamp(at), "2026-03-04 03:35:07.042 -0530");
  }
  {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(error_log::timestamp(system_clock::time_point(seconds(-5))), "1970-01-01 00:00:00.000 +0000");
  }
  tzset();
}

TEST(ErrorLogClean, Table) {
  TempDir home;
  ScopedEnv env("HOME", "/home/анна");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"путь /home/анна/a и /home/анна/b", "путь ~/a и ~/b"},
      {"a\tb\nc\rd\x1b" "e\x7f" "f\xC2\x85g\xC2\x9F" "h\xC2\xA0i", "a\tb\ncdefgh\xC2\xA0i"},
      // The controls of the writing direction and the line and paragraph
      // separators go too; their neighbours (U+2027, U+202F, U+2065,
      // U+206A) and other three-byte characters stay.
      {"оплата\u202E1$\u202C, \u2028новая строка\u2029\u2066x\u2069\u200E\u200F\u061C.",
       "оплата1$, новая строкаx."},
      {"\u2027\u202F\u2065\u206A\u2030\u20AC", "\u2027\u202F\u2065\u206A\u2030\u20AC"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_log::clean(c.in), c.out) << c.in;

  for (const char* home_value : {"/", ""}) {
    ScopedEnv root("HOME", home_value);
    EXPECT_EQ(error_log::clean("/x/y"), "/x/y");
  }
}

TEST(ErrorLogPrintable, OutsideTextOnOneLineCutToItsCharacters) {
  ScopedEnv env("HOME", "/home/анна");
  struct Case {
    std::string in;
    size_t chars;
    std::string out;
  };
  const Case cases[] = {
      {"a\nb\tc\r\x1b]0;d\u202E\u2028e", 200, "a b c]0;de"},
      {"/home/анна/x\n", 200, "~/x "},
      // The cut counts characters, before the cleaning, and is marked.
      {"яяяя", 3, "яяя…"},
      {"яяя", 3, "яяя"},
      {"\x1b\x1b\x1b" "ab", 4, "a…"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_log::printable(c.in, c.chars), c.out) << c.in;
  EXPECT_EQ(error_log::printable(std::string(300, 'x')), std::string(error_log::kPrintedChars, 'x') + "…");
}

TEST(ErrorLogClean, LongTextIsCutOnACharacterBoundary) {
  ScopedEnv env("HOME", nullptr);
  const std::string marker = "\n    …(обрезано)\n";
  ASSERT_EQ(marker.size(), 27u);
  EXPECT_EQ(error_log::clean(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(error_log::clean(std::string(8193, 'a')), std::string(8192, 'a') + marker);
  // "я" is two bytes: byte 8192 would split the last one, so the cut moves back.
  const std::string text = std::string(8191, 'a') + "яя";
  EXPECT_EQ(error_log::clean(text), std::string(8191, 'a') + marker);
}

TEST(ErrorLogDisabled, WithoutHomeOnlyStandardErrorReceivesReports) {
  ScopedEnv env("HOME", nullptr);
  EXPECT_FALSE(error_log::log_dir().has_value());
  error_log::init();
  ::testing::internal::CaptureStderr();
  error_log::report("shell", "без дома");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [kimur] [shell] без дома\n"), std::string::npos) << err;
}

}  // namespace

namespace {

// Something other than a plain file in place of "errors.log" is never
// written through nor waited on: the log is off for the run, standard error
// says why, and the thing itself is left as it was.
TEST(ErrorLogFiles, ALinkFifoOrFolderInPlaceOfTheLogTurnsItOff) {
  enum class Kind { Link, DanglingLink, Fifo, Folder };
  for (const Kind kind : {Kind::Link, Kind::DanglingLink, Kind::Fifo, Kind::Folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    const auto dir = home.path() / "Library/Logs" / "Кимур Zelt";
    const auto log = dir / "errors.log";
    const auto outside = home.path() / "outside.txt";
    std::filesystem::create_directories(dir);
    if (kind == Kind::Link) zelt::testing::write_file(outside, "чужое\n");
    if (kind == Kind::Link || kind == Kind::DanglingLink) std::filesystem::create_symlink(outside, log);
    if (kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    }
    if (kind == Kind::Folder) std::filesystem::create_directory(log);

    ::testing::internal::CaptureStderr();
    error_log::init();
    error_log::report("zelt", "первая");
    error_log::report("zelt", "вторая");
    const auto err = ::testing::internal::GetCapturedStderr();

    const auto refusals = err.find("журнал ошибок отключён");
    EXPECT_NE(refusals, std::string::npos) << err;
    EXPECT_EQ(err.find("журнал ошибок отключён", refusals + 1), std::string::npos) << "said once: " << err;
    EXPECT_NE(err.find("[kimur] [zelt] вторая"), std::string::npos) << "reports still reach standard error";
    if (kind == Kind::Link) {
      EXPECT_EQ(read_file(outside), "чужое\n");
    }
    if (kind == Kind::DanglingLink) {
      EXPECT_FALSE(std::filesystem::exists(outside));
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_symlink(log, ec) || !std::filesystem::is_regular_file(log, ec));
  }
  error_log::init();  // leaves no state pointing into the removed folders
}

// A link in place of the log folder is refused as one in place of the file:
// nothing is written in the folder it points to.
TEST(ErrorLogFiles, ALinkInPlaceOfTheLogFolderTurnsItOff) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const auto outside = home.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home.path() / "Library/Logs");
  std::filesystem::create_directory_symlink(outside, home.path() / "Library/Logs" / "Кимур Zelt");
  ::testing::internal::CaptureStderr();
  error_log::init();
  error_log::report("zelt", "первая");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("журнал ошибок отключён: " + (home.path() / "Library/Logs" / "Кимур Zelt").string() +
                     ": символическая ссылка"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  error_log::init();
}

}  // namespace
