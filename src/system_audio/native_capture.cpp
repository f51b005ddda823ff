#include "system_audio/native_capture.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace system_audio {
namespace fs = std::filesystem;
using zelt::fail;
using zelt::result;

namespace {

std::mutex& development_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<fs::path>& development_slot() {
  static std::optional<fs::path> path;
  return path;
}

// The answer of the helper's standard error to one start: its rate or its
// error text; no value when the stream ended without an answer.
struct Answer {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::variant<uint32_t, std::string>> value;
  bool closed = false;

  void send(std::variant<uint32_t, std::string> answer) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      value = std::move(answer);
      closed = true;
    }
    changed.notify_all();
  }

  void drop() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
};

// "+48000" or "48000" as an unsigned 32-bit number; a rate of 0 is no rate.
std::optional<uint32_t> parse_rate(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Reads the helper's standard error line by line: logs every "ERROR" line
// and answers the start with the first "READY" or "ERROR" line.
void status_reader(int fd, std::shared_ptr<Answer> answer, std::string label) {
  // A line longer than this is cut; the rest of it is skipped.
  constexpr size_t kLongestLine = 65536;
  std::string line;
  auto handle = [&](const std::string& text) {
    if (text.size() > 4 && text.rfind("ERROR", 0) == 0) {
      error_log::report("shell", label + ": " + zelt::text::lossy_utf8(text));
    }
    if (text.size() >= 6 && text.rfind("READY ", 0) == 0) {
      if (auto rate = parse_rate(zelt::text::trim(std::string_view(text).substr(6)))) {
        answer->send(*rate);
      } else {
        answer->send(zelt::text::lossy_utf8(text));
      }
    } else if (text.rfind("ERROR ", 0) == 0) {
      answer->send(zelt::text::lossy_utf8(std::string_view(text).substr(6)));
    }
  };
  char buffer[8192];
  for (;;) {
    const ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        handle(line);
        line.clear();
      } else if (line.size() < kLongestLine) {
        line.push_back(buffer[i]);
      }
    }
  }
  if (!line.empty()) handle(line);
  ::close(fd);
  answer->drop();
}

}  // namespace

struct NativeCapture::Shared {
  std::mutex mutex;
  std::vector<uint8_t> buffer;
  std::optional<zelt::process::PipedChild> child;  // its output and error ends belong to the readers
  uint64_t generation = 0;
  bool ended = false;
};

namespace {

// Reads the helper's standard output into the shared buffer until the end,
// or until a newer start or a stop has taken over.
void output_reader(int fd, std::shared_ptr<NativeCapture::Shared> shared, uint64_t generation) {
  std::vector<uint8_t> piece(65536);
  for (;;) {
    const ssize_t n = read_some(fd, reinterpret_cast<char*>(piece.data()), piece.size());
    std::optional<zelt::process::PipedChild> finished;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->generation != generation) break;
      if (n <= 0) {
        shared->ended = true;
        finished = std::exchange(shared->child, std::nullopt);
      } else {
        auto& buffer = shared->buffer;
        buffer.insert(buffer.end(), piece.begin(), piece.begin() + n);
        if (buffer.size() > NativeCapture::kBufferLimit) {
          // Keep the newest audio, and keep the oldest byte on a sample
          // boundary: only whole 4-byte samples are dropped.
          const size_t drop = buffer.size() / 4 * 4 - NativeCapture::kBufferLimit;
          buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(drop));
        }
      }
    }
    if (n <= 0) {
      // A helper whose output ended is of no more use: it is ended and
      // reaped here rather than left behind as a zombie.
      if (finished) {
        zelt::process::kill_and_reap(finished->pid);
        ::close(finished->in);
      }
      break;
    }
  }
  ::close(fd);
}

}  // namespace

fs::path helper_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = exe.parent_path() / "kimur-audio-tap";
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  std::lock_guard lock(development_mutex());
  if (development_slot()) return *development_slot();
  return ec ? fs::path("kimur-audio-tap") : exe.parent_path() / "kimur-audio-tap";
}

void set_development_helper(std::optional<fs::path> path) {
  std::lock_guard lock(development_mutex());
  development_slot() = std::move(path);
}

std::shared_ptr<NativeCapture> NativeCapture::microphone_named(std::optional<std::string> name) {
  std::vector<std::string> args{"--mic"};
  if (name) {
    args.push_back("--mic-name");
    args.push_back(*name);
  }
  return std::make_shared<NativeCapture>(helper_path(), std::move(args), "mic");
}

NativeCapture::NativeCapture(fs::path helper, std::vector<std::string> args, std::string label)
    : m_helper(std::move(helper)), m_args(std::move(args)), m_label(std::move(label)),
      m_shared(std::make_shared<Shared>()) {}

NativeCapture::~NativeCapture() { stop(); }

result<uint32_t> NativeCapture::start() {
  stop();
  // The helper records the user's microphone: a file that someone else
  // could replace is not run.
  struct stat st {};
  if (::stat(m_helper.c_str(), &st) != 0) return fail(m_helper.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(m_helper.string() + ": " + std::strerror(EACCES));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(m_helper.string() + ": файл могут изменить другие пользователи");
  }

  auto started = zelt::process::start_piped(m_helper.string(), m_args);
  if (!started) return fail(m_helper.string() + ": " + started.error());
  const zelt::process::PipedChild child = started.value();

  uint64_t generation = 0;
  std::optional<zelt::process::PipedChild> older;
  {
    std::lock_guard lock(m_shared->mutex);
    generation = ++m_shared->generation;
    m_shared->buffer.clear();
    m_shared->ended = false;
    older = std::exchange(m_shared->child, child);
  }
  if (older) {
    zelt::process::kill_and_reap(older->pid);
    ::close(older->in);
  }

  auto answer = std::make_shared<Answer>();
  bool status_started = false;
  try {
    std::thread(status_reader, child.err, answer, m_label).detach();
    status_started = true;
    std::thread(output_reader, child.out, m_shared, generation).detach();
  } catch (const std::system_error&) {
    if (!status_started) ::close(child.err);
    ::close(child.out);
    stop();
    return fail("Адаптер записи (" + m_label + ") не запустился");
  }

  std::unique_lock lock(answer->mutex);
  answer->changed.wait_for(lock, m_start_limit, [&] { return answer->closed; });
  auto value = answer->value;
  lock.unlock();
  if (value && std::holds_alternative<uint32_t>(*value)) return std::get<uint32_t>(*value);
  stop();
  if (value) return fail("Не удалось начать запись (" + m_label + "): " + std::get<std::string>(*value));
  return fail("Адаптер записи (" + m_label + ") не запустился");
}

Taken NativeCapture::take() {
  std::lock_guard lock(m_shared->mutex);
  Taken out;
  if (!m_shared->buffer.empty()) {
    out.bytes = std::move(m_shared->buffer);
    m_shared->buffer.clear();
  } else if (m_shared->ended) {
    m_shared->ended = false;
    out.ended = true;
  }
  return out;
}

void NativeCapture::stop() {
  std::optional<zelt::process::PipedChild> child;
  {
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->generation;
    m_shared->buffer.clear();
    m_shared->ended = false;
    child = std::exchange(m_shared->child, std::nullopt);
  }
  if (child) {
    zelt::process::kill_and_reap(child->pid);
    ::close(child->in);
  }
}

}  // namespace system_audio
