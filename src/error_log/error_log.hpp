// The error log: every component reports its errors and warnings here. A
// report prints one line on standard error at once and appends a cleaned,
// rate-limited record to "errors.log" in the log directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <string_view>

namespace error_log {

// The caller's place in the source.
struct SourceLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;
};

// Installs a fresh state and writes the start record; does nothing when there
// is no log directory (no HOME).
void init();

// Records a category ("zelt", "shell", "navigation", "calendar"), a message
// and a detail (empty for none). Never fails its caller; any thread may call.
// The caller's location is captured by the default arguments, so that the
// caller never names it (clang 14's library has no std::source_location).
#if defined(__clang__)
void report(std::string_view category, std::string_view message, std::string_view detail = {},
            const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
            uint32_t column = __builtin_COLUMN());
#else
void report(std::string_view category, std::string_view message, std::string_view detail = {},
            std::source_location where = std::source_location::current());
#endif

// The same with an explicit location.
void report_at(std::string_view category, std::string_view message, std::string_view detail,
               SourceLocation where);

// HOME joined with "Library/Logs" and "Кимур Zelt"; nothing when HOME is unset.
std::optional<std::filesystem::path> log_dir();

// "YYYY-MM-DD HH:MM:SS.mmm +HHMM" in local time.
std::string timestamp(std::chrono::system_clock::time_point at);

// HOME shown as "~"; control characters, the controls of the writing
// direction and the line and paragraph separators removed; cut at 8192
// bytes. Every line the client logs is cleaned by it.
std::string clean(std::string_view text);

// The most characters of outside text that one printed line shows, where a
// text may be long (a line from the portal may hold tens of megabytes).
inline constexpr size_t kPrintedChars = 200;

// Text from outside (a file name, a server's or the portal's words) as it
// may stand inside one line of a log: cut to its first max_chars characters
// ("…" marks the cut), cleaned, and its line feeds and tabs turned into
// spaces, so that it can neither steer a terminal nor forge a line or a
// record of a log.
std::string printable(std::string_view outside, size_t max_chars = kPrintedChars);

// The record itself: the head line (the message kept on that one line) and
// the detail lines, not yet cleaned as a whole.
std::string build_record(std::string_view stamp, std::string_view category,
                         std::string_view message, std::string_view detail_text);

// The inner step of report: builds, cleans, rate-limits and appends a record.
void write(std::string_view category, std::string_view message, std::string_view detail_text);

// Clocks used by the log; tests replace them to move time at will.
struct Clocks {
  std::function<std::chrono::system_clock::time_point()> system = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
};
void set_clocks(Clocks clocks);

// Limits of the file and of the rate limiter.
inline constexpr uint64_t kRotateBytes = 2 * 1024 * 1024;
inline constexpr uint32_t kRecordsPerWindow = 120;
inline constexpr size_t kCleanLimit = 8192;

}  // namespace error_log
