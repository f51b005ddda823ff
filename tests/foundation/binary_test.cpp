// The client binary started as a user would start it: with a temporary HOME,
// standard error to /dev/null, a pipe or a terminal, inside a portal bundle or
// not. Without a display the shell cannot start, so every run ends right after
// the start-up steps that these tests look at.
#include "support/child.hpp"
#include "support/client_binary.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using zelt::testing::Child;
using zelt::testing::ChildOptions;
using zelt::testing::read_file;
using zelt::testing::Stderr;
using zelt::testing::TempDir;
using zelt::testing::write_file;

// Each test builds launch settings with options(), hands them to run(), which blocks until the
// client ends, and then inspects either the returned standard-error text or the files under
// logs(). The order matters: the files are complete only after run() returns.
class ClientBinary : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return m_home.path() / "Library/Logs" / "Кимур Zelt"; }

  // The environment comes from client_env() with the temporary home, so the client's log folder is
  // the one logs() names.
  ChildOptions options(Stderr to, std::vector<std::string> args = {}, std::string program = ZELT_CLIENT_BINARY) {
    ChildOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = zelt::testing::client_env(m_home.path());
    o.stderr_to = to;
    return o;
  }

  // Runs to the end (no display: the shell refuses to start).
  std::string run(const ChildOptions& o) {
    Child child(o);
    const auto status = child.wait(30s);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the text.
    EXPECT_TRUE(status.has_value());
    return child.stderr_text();
  }

  // A copy of the client inside a portal bundle's Helpers folder.
  std::string bundled_copy() { return zelt::testing::bundled_client(m_home.path()).string(); }

  // GoogleTest builds a new fixture for each test, so tests share no home, but several runs inside
  // one test do.
  TempDir m_home;
};

TEST_F(ClientBinary, WithoutATerminalStandardErrorGoesToTheLogWithABanner) {
  run(options(Stderr::DevNull));
  const auto text = read_file(logs() / "kimur.log");
  // rfind with position 0 matches only at the very start, so this is a prefix check. The banner's
  // leading newline keeps it on its own line when it is appended to older text.
  ASSERT_EQ(text.rfind("\n===== запуск ", 0), 0u) << text;
  EXPECT_NE(text.find(", версия 0.5.3, сборка 2026-12-12 14:54 =====\n"), std::string::npos) << text;
  // The start-up failure comes after the redirection, so finding it here shows that later output
  // reaches the file, not just the banner.
  EXPECT_NE(text.find("не удалось запустить Zelt"), std::string::npos) << text;
  EXPECT_NE(read_file(logs() / "errors.log").find(" запуск, версия 0.5.3"), std::string::npos);
  using std::filesystem::perms;
  // Masking with perms::all drops the set-id and sticky bits; what remains must equal 0600.
  EXPECT_EQ(std::filesystem::status(logs() / "kimur.log").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
}

TEST_F(ClientBinary, LogRotatesOnlyWhenLargerThanFiveMebibytes) {
  // The limit is 5 * 1024 * 1024 = 5,242,880 bytes: a file of exactly that size stays, one byte
  // more is moved aside.
  for (const uintmax_t size : {uintmax_t{5'242'880}, uintmax_t{5'242'881}}) {
    // Both passes use the same home, so the first run's logs must go before the second size is set
    // up.
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    write_file(logs() / "kimur.log", std::string(size, 'x'));
    run(options(Stderr::DevNull));
    const bool rotated = size > 5'242'880;
    EXPECT_EQ(std::filesystem::exists(logs() / "kimur.old.log"), rotated) << size;
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(logs() / "kimur.old.log"), size);
      EXPECT_EQ(read_file(logs() / "kimur.log").rfind("\n===== запуск ", 0), 0u);
    } else {
      // Growth past the initial size shows that the client appended to the file instead of
      // truncating it.
      EXPECT_GT(std::filesystem::file_size(logs() / "kimur.log"), size);
    }
  }
}

TEST_F(ClientBinary, FromATerminalNothingIsRedirected) {
  const auto err = run(options(Stderr::Pty));
  EXPECT_FALSE(std::filesystem::exists(logs() / "kimur.log"));
  EXPECT_NE(err.find("не удалось запустить Zelt"), std::string::npos) << err;
}

TEST_F(ClientBinary, RunModeTable) {
  const auto data = m_home.path() / "portal-data";
  std::filesystem::create_directories(data);
  const std::string bundled = bundled_copy();
  const std::string embedded_line = "[zelt] встроенный, данные «Zevire»: " + data.string();
  struct Case {
    const char* name;
    bool in_bundle;
    std::vector<std::string> args;
    bool embedded;
  };
  // Embedded mode needs a bundle and an existing folder after the flag. A flag without a value is
  // ignored, and a valid second flag does not rescue a bad first one.
  const Case cases[] = {
      {"bundle with data", true, {"--kimur-data", data.string()}, true},
      {"bundle, background first", true, {"--background", "--kimur-data", data.string()}, true},
      {"bundle without flag", true, {}, false},
      {"bundle, flag last", true, {"--kimur-data"}, false},
      {"bundle, missing folder", true, {"--kimur-data", (data / "nope").string()}, false},
      {"bundle, first flag counts", true, {"--kimur-data", (data / "nope").string(), "--kimur-data", data.string()}, false},
      {"outside a bundle", false, {"--kimur-data", data.string()}, false},
  };
  for (const auto& c : cases) {
    const auto err = run(options(Stderr::Pipe, c.args, c.in_bundle ? bundled : ZELT_CLIENT_BINARY));
    // Comparing the two booleans checks both directions: the line must appear in embedded cases
    // and be absent in the others.
    EXPECT_EQ(err.find(embedded_line) != std::string::npos, c.embedded) << c.name << "\n" << err;
  }
}

TEST_F(ClientBinary, DataFolderWritableByOthersIsNotTrusted) {
  const auto data = m_home.path() / "portal-data";
  std::filesystem::create_directories(data);
  // Adding the bit keeps the other permissions, so this differs from the accepted "bundle with
  // data" case only by write access for others.
  std::filesystem::permissions(data, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  const auto err = run(options(Stderr::Pipe, {"--kimur-data", data.string()}, bundled_copy()));
  EXPECT_EQ(err.find("[zelt] встроенный"), std::string::npos) << err;
  EXPECT_NE(err.find("данные «Zevire» не приняты, работаем автономно"), std::string::npos) << err;
}

}  // namespace
