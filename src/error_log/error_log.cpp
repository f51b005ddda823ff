#include "error_log/error_log.hpp"

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace error_log {
namespace {

using namespace std::chrono;

struct State {
  std::filesystem::path dir;
  steady_clock::time_point minute_start;
  uint64_t size = 0;
  int fd = -1;
  bool refused = false;  // something else stands in the file's place: off for the run
  uint32_t count = 0;
  uint32_t skipped = 0;
};

std::mutex g_mutex;
std::optional<State> g_state;  // guarded by g_mutex

std::mutex g_clock_mutex;
Clocks g_clocks;  // guarded by g_clock_mutex

system_clock::time_point system_now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clocks.system();
}

steady_clock::time_point steady_now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clocks.steady();
}

// The log folder, opened for work on its files; a link in the folder's
// place is refused as one in a file's place is (minus the error number).
int open_log_dir(const State& state) {
  if (!zelt::files::create_private_dirs(state.dir)) return -ENOENT;
  return zelt::files::open_folder(state.dir);
}

// Opens "errors.log" for appending. A link in its place or in the log
// folder's is never written through, and a FIFO or a device is never waited
// on: the log is then off for the rest of the run, and standard error says
// why.
int open_log(State& state, bool truncate) {
  const int dir = open_log_dir(state);
  int fd = dir;
  if (dir >= 0) {
    fd = zelt::files::open_stored_at(dir, "errors.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0));
    ::close(dir);
  }
  if (fd >= 0) return fd;
  if (zelt::files::stored_file_refused(-fd)) {
    state.refused = true;
    const auto place = dir < 0 ? state.dir : state.dir / "errors.log";
    const std::string line = "[kimur] журнал ошибок отключён: " + place.string() + ": " +
                             zelt::files::stored_error_text(-fd) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return -1;
}

// Moves "errors.log" aside as "errors.1.log"; false when it could not.
bool rotate(const State& state) {
  const int dir = open_log_dir(state);
  if (dir < 0) return false;
  const bool moved = ::renameat(dir, "errors.log", dir, "errors.1.log") == 0;
  ::close(dir);
  return moved;
}

// Appends one text to "errors.log", opening and rotating as needed. Always
// called under g_mutex; every failure is silent and only loses the text.
void append(State& state, std::string_view text) {
  if (state.refused) return;
  if (state.fd == -1) {
    state.fd = open_log(state, false);
    struct stat st{};
    state.size = state.fd != -1 && ::fstat(state.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  if (state.size + text.size() > kRotateBytes) {
    if (state.fd != -1) ::close(state.fd);
    state.fd = -1;
    const bool moved = rotate(state);
    state.size = 0;
    // When the old file could not be moved aside, start it over rather than
    // let it grow without bound.
    if (!state.refused) state.fd = open_log(state, !moved);
  }
  if (state.fd == -1) return;
  const ssize_t written = ::write(state.fd, text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) state.size += text.size();
}

// The running system's name from /etc/os-release, standing in for "macOS".
std::string os_name() {
  const auto name = zelt::files::os_release_value("NAME");
  return name.empty() ? "Linux" : name;
}

}  // namespace

std::optional<std::filesystem::path> log_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / "Library/Logs" / "Кимур Zelt";
}

std::string timestamp(system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  int64_t secs = 0;
  int64_t millis = 0;
  if (since.count() > 0) {
    secs = duration_cast<seconds>(since).count();
    millis = duration_cast<milliseconds>(since).count() % 1000;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm local{};
  char buf[96];
  if (!localtime_r(&t, &local)) {
    std::snprintf(buf, sizeof buf, "%lld.%03lld UTC", static_cast<long long>(secs),
                  static_cast<long long>(millis));
    return buf;
  }
  const long offset = local.tm_gmtoff;
  const char sign = offset < -59 ? '-' : '+';
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld %c%02ld%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(millis), sign, minutes / 60, minutes % 60);
  return buf;
}

std::string clean(std::string_view input) {
  std::string text(input);
  const char* home_env = std::getenv("HOME");
  if (home_env && zelt::text::is_utf8(home_env)) {
    const std::string_view home(home_env);
    if (home.size() > 1) {
      std::string replaced;
      size_t pos = 0;
      for (size_t hit; (hit = text.find(home, pos)) != std::string::npos; pos = hit + home.size()) {
        replaced.append(text, pos, hit - pos);
        replaced += '~';
      }
      replaced.append(text, pos);
      text = std::move(replaced);
    }
  }

  std::string kept;
  kept.reserve(text.size());
  const auto byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0; };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = byte(i);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      ++i;
      continue;
    }
    // The controls of the writing direction and the line and paragraph
    // separators would reorder or break a line where it is read: U+061C
    // (D8 9C), U+200E and U+200F (E2 80 8E-8F), U+2028 to U+202E (E2 80
    // A8-AE) and U+2066 to U+2069 (E2 81 A6-A9).
    if (c == 0xD8 && byte(i + 1) == 0x9C) {
      ++i;
      continue;
    }
    if (c == 0xE2) {
      const auto b1 = byte(i + 1);
      const auto b2 = byte(i + 2);
      if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xA8 && b2 <= 0xAE))) ||
          (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    kept += static_cast<char>(c);
  }

  if (kept.size() > kCleanLimit) {
    size_t cut = kCleanLimit;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
    kept += "\n    …(обрезано)\n";
  }
  return kept;
}

std::string printable(std::string_view outside, size_t max_chars) {
  const std::string head = zelt::text::first_chars(outside, max_chars);
  std::string text = clean(head);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\t', ' ');
  if (head.size() < outside.size()) text += "…";
  return text;
}

std::string build_record(std::string_view stamp, std::string_view category,
                         std::string_view message, std::string_view detail_text) {
  std::string record;
  record.append(stamp).append(" [").append(category).append("] ");
  // The message is the head line alone: a line break in it (a file name
  // may hold one) would start what reads as a record of its own. Detail
  // lines are indented and cannot.
  const std::string head = printable(message, kCleanLimit);
  record.append(zelt::text::trim_end(head)).append("\n");
  size_t pos = 0;
  while (pos < detail_text.size()) {
    size_t end = detail_text.find('\n', pos);
    if (end == std::string_view::npos) end = detail_text.size();
    std::string_view line = detail_text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && end < detail_text.size()) line.remove_suffix(1);
    if (!zelt::text::trim(line).empty()) {
      record.append("    ").append(zelt::text::trim_end(line)).append("\n");
    }
    pos = end + 1;
  }
  return record;
}

void write(std::string_view category, std::string_view message, std::string_view detail_text) {
  const std::string record = clean(build_record(timestamp(system_now()), category, message, detail_text));
  const auto now = steady_now();

  std::lock_guard lock(g_mutex);
  if (!g_state) return;
  State& state = *g_state;
  if (now - state.minute_start > seconds(60)) {
    const uint32_t dropped = state.skipped;
    state.skipped = 0;
    state.count = 0;
    state.minute_start = now;
    if (dropped > 0) {
      append(state, timestamp(system_now()) + " [журнал] пропущено записей за минуту: " +
                        std::to_string(dropped) + "\n");
    }
  }
  if (++state.count <= kRecordsPerWindow) {
    append(state, record);
  } else {
    ++state.skipped;
  }
}

void report_at(std::string_view category, std::string_view message, std::string_view detail,
               SourceLocation where) {
  std::string detail_text = "код: " + std::string(where.file) + ":" + std::to_string(where.line) +
                            ":" + std::to_string(where.column);
  if (!detail.empty()) detail_text.append("\n").append(detail);

  const std::string line = timestamp(system_now()) + " [kimur] [" + std::string(category) + "] " +
                           printable(message, kCleanLimit) + "\n";
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);

  write(category, message, detail_text);
}

#if defined(__clang__)
void report(std::string_view category, std::string_view message, std::string_view detail,
            const char* file, uint32_t line, uint32_t column) {
  report_at(category, message, detail, {file, line, column});
}
#else
void report(std::string_view category, std::string_view message, std::string_view detail,
            std::source_location where) {
  report_at(category, message, detail, {where.file_name(), where.line(), where.column()});
}
#endif

void init() {
  const auto dir = log_dir();
  if (!dir) return;
  const std::string start = "===== " + timestamp(system_now()) + " запуск, версия " +
                            zelt::build::kVersion + ", сборка " + zelt::build::kStamp + ", " +
                            os_name() + " " + telemetry::os_version() + ", " +
                            telemetry::machine() + " =====\n";
  std::lock_guard lock(g_mutex);
  if (g_state && g_state->fd != -1) ::close(g_state->fd);
  g_state = State{*dir, steady_now(), 0, -1, false, 0, 0};
  append(*g_state, start);
}

void set_clocks(Clocks clocks) {
  std::lock_guard lock(g_clock_mutex);
  g_clocks = std::move(clocks);
}

}  // namespace error_log
