#include "zelt/recordings/store.hpp"

#include "aac/aac.hpp"
#include "base/files.hpp"
#include "base/json_input.hpp"
#include "base/path_registry.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "local_audio/local_audio.hpp"
#include "runtime/runtime.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/speakers.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <climits>
#include <mutex>
#include <utility>

namespace zelt::recordings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "meeting.json" stays small (participants, up to 500 chat messages); a file
// far beyond that is not read whole.
constexpr uint64_t kMetaLimit = 64ull * 1024 * 1024;

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// What this process knows of each folder: the lock of its metadata, the lock
// that keeps two conversions of it apart, and whether a running call holds
// it (changed only under the registry's lock).
struct FolderState {
  std::mutex meta;
  std::mutex convert;
  bool live = false;
};

PathRegistry<FolderState>& folders() {
  static PathRegistry<FolderState> registry;
  return registry;
}

// A hold on one folder's state for the length of an operation.
class FolderHold {
 public:
  explicit FolderHold(const fs::path& folder) : m_key(path_key(folder)), m_state(folders().join(m_key)) {}
  ~FolderHold() { folders().leave(m_key); }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  FolderState* operator->() const { return m_state.get(); }

 private:
  std::string m_key;
  std::shared_ptr<FolderState> m_state;
};

// Makes the bytes the file's content as one step for every reader: they go
// to the temporary file, reach the disk, and only then take the target's
// name. A process killed at any point leaves the old file or the new one,
// never a mixture. The temporary file is created afresh (O_EXCL), so two
// writers never share one. 0, else the system's error number.
int replace_file(const fs::path& target, const fs::path& temporary, std::span<const uint8_t> bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int error = files::write_all(fd, bytes);
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// 0, else the system's error number.
int write_meta_locked(const fs::path& folder, const json& value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  const fs::path temporary = folder / (std::string(kMetaFile) + "." + uuid_v4() + ".tmp");
  return replace_file(folder / kMetaFile, temporary,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A track entry of "tracks" replaced by a new one of the same file.
void put_track(json& tracks, const std::string& file, double seconds) {
  json kept = json::array();
  for (auto& element : tracks) {
    if (!(element.is_object() && element.contains("file") && element["file"] == file)) kept.push_back(element);
  }
  kept.push_back({{"file", file}, {"seconds", seconds}});
  tracks = std::move(kept);
}

void store_u64_le(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One raw track to its ".aac.enc" beside it: the samples, the container,
// encrypted as one blob under the output's scope, written under the stem's
// ".aac.tmp" and renamed. Answers the output's name and duration.
result<std::pair<std::string, double>> convert_track(const fs::path& source) {
  const std::string output_name = track_stem(text::lossy_utf8(source.filename().string())) + ".aac.enc";
  const fs::path output = source.parent_path() / output_name;
  BOOST_OUTCOME_TRY(auto samples, read_track(source));
  BOOST_OUTCOME_TRY(auto container, aac::encode(samples));
  std::vector<uint8_t> plain;
  plain.reserve(8 + container.size());
  store_u64_le(plain, samples.size());
  plain.insert(plain.end(), container.begin(), container.end());
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  BOOST_OUTCOME_TRY(auto blob, store->encrypt(scope(output), 0, plain));
  fs::path temporary = output;
  temporary.replace_extension("tmp");
  // A temporary file left by an interrupted conversion is written again.
  ::unlink(temporary.c_str());
  if (const int error = replace_file(output, temporary, blob)) return fail(std::strerror(error));
  return std::pair{output_name, static_cast<double>(samples.size()) / 16000.0};
}

// A recording whose metadata says another process is still writing it: no
// end time and an update within the last 30 seconds (the metadata writer
// rewrites it every 5). The recordings list tells live recordings by the
// same rule.
bool written_elsewhere(const json& meta) {
  if (!meta.is_object()) return false;
  auto ended = meta.find("endedAt");
  if (ended != meta.end() && !ended->is_null()) return false;
  auto updated = meta.find("updatedAt");
  if (updated == meta.end() || !updated->is_number_integer()) return false;
  if (updated->is_number_unsigned() && updated->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  const int64_t now = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  // Compared this way round so that no stored value can overflow the sum.
  return updated->get<int64_t>() > now - 30000;
}

bool is_raw(std::string_view name) {
  return ends_with(name, ".pcm.enc") || ends_with(name, ".wav") || ends_with(name, ".m4a");
}

}  // namespace

fs::path recordings_root() { return data_dir() / "zelt-calls"; }

// ------------------------------------------------------------ metadata

json read_meta(const fs::path& folder) {
  std::vector<uint8_t> bytes;
  if (files::read_stored(folder / kMetaFile, kMetaLimit, bytes) != 0) return nullptr;
  auto value = json_input::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return nullptr;
  return std::move(value).value();
}

void write_meta(const fs::path& folder, const json& value) {
  FolderHold hold(folder);
  std::lock_guard lock(hold->meta);
  write_meta_locked(folder, value);
}

int update_meta(const fs::path& folder, const std::function<void(json&)>& change) {
  FolderHold hold(folder);
  std::lock_guard lock(hold->meta);
  json value = read_meta(folder);
  change(value);
  return value.is_null() ? 0 : write_meta_locked(folder, value);
}

int save_meta(const fs::path& folder, json value) {
  return update_meta(folder, [&](json& stored) {
    if (value.is_object() && stored.is_object()) {
      for (const char* kept : {"lorvane", "tracks"}) {
        auto found = stored.find(kept);
        if (found != stored.end() && !found->is_null()) value[kept] = std::move(*found);
      }
    }
    stored = std::move(value);
  });
}

// ------------------------------------------------------------ folders

std::optional<fs::path> folder_in(const fs::path& root, std::string_view id) {
  constexpr std::string_view prefix = "call-";
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto digits = id.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  fs::path candidate = root / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> folder_of(shell::App&, std::string_view id) { return folder_in(recordings_root(), id); }

CallFolder::~CallFolder() {
  const std::string key = path_key(m_path);
  folders().with(key, [](FolderState* state) {
    if (state) state->live = false;
  });
  folders().leave(key);
  // Only an empty folder goes: a call that recorded nothing leaves none.
  ::rmdir(m_path.c_str());
}

std::shared_ptr<CallFolder> claim_call_folder(const fs::path& root, int64_t seconds) {
  std::error_code ec;
  fs::create_directories(root, ec);
  int64_t number = std::max<int64_t>(seconds, 0);
  // A day of taken numbers in a row cannot happen in practice; the bound only
  // keeps a broken folder from turning this into an endless loop.
  for (int tries = 0;; ++tries, ++number) {
    fs::path folder = root / ("call-" + std::to_string(number));
    const std::string key = path_key(folder);
    auto claimed = folders().join_when(key, [](FolderState& state) { return !std::exchange(state.live, true); });
    if (!claimed) continue;
    if (::mkdir(folder.c_str(), 0777) == 0 || (errno != EEXIST) || tries >= 86400) {
      return std::make_shared<CallFolder>(CallFolder::Token{}, std::move(folder));
    }
    folders().with(key, [](FolderState* state) { state->live = false; });
    folders().leave(key);
  }
}

bool folder_in_use(const fs::path& folder) {
  return folders().with(path_key(folder), [](FolderState* state) { return state && state->live; });
}

bool has_tracks(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_raw(name) || ends_with(name, ".opus.enc") || ends_with(name, ".aac.enc")) return true;
  }
  return false;
}

// ------------------------------------------------------------ conversion

void compress(const fs::path& folder) {
  FolderHold hold(folder);
  std::lock_guard converting(hold->convert);

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());

  // What this pass found: the tracks to list, with their durations.
  std::vector<std::pair<std::string, double>> listed;
  for (const std::string& raw_name : names) {
    const std::string name = text::lossy_utf8(raw_name);
    const fs::path path = folder / raw_name;
    if (ends_with(name, ".opus.enc")) {
      std::error_code size_error;
      const auto size = fs::file_size(path, size_error);
      if (!size_error && size == 0) {
        fs::remove(path, size_error);
        continue;
      }
      auto bytes = read_blocks(path);
      if (!bytes) continue;
      listed.emplace_back(name, opus_track::duration(bytes.value()));
    } else if (is_raw(name)) {
      auto converted = convert_track(path);
      if (!converted) {
        error_log::report("zelt", "запись: не удалось сжать " + path.string() + ": " + converted.error());
        continue;
      }
      std::error_code ignored;
      fs::remove(path, ignored);
      listed.push_back(std::move(converted).value());
    }
  }

  // The metadata is read again now, under its lock, so that whatever other
  // writers stored while the tracks were converted stays.
  update_meta(folder, [&](json& value) {
    if (!value.is_object()) return;
    json tracks = value.contains("tracks") && value["tracks"].is_array() ? value["tracks"] : json::array();
    for (const auto& [file, seconds] : listed) put_track(tracks, file, seconds);
    json kept = json::array();
    for (auto& element : tracks) {
      if (!element.is_object() || !element.contains("file") || !element["file"].is_string()) continue;
      std::error_code exists_error;
      if (fs::exists(folder / element["file"].get<std::string>(), exists_error)) kept.push_back(std::move(element));
    }
    value["tracks"] = std::move(kept);
  });
  std::fprintf(stderr, "[zelt] запись встречи сохранена: %s\n", folder.c_str());
}

std::vector<fs::path> resume_folders(const fs::path& root) {
  std::vector<fs::path> done;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    std::error_code inner;
    if (!it->is_directory(inner) || folder_in_use(folder)) continue;
    bool raw = false;
    for (fs::directory_iterator file(folder, inner), last; !inner && file != last && !raw; file.increment(inner)) {
      raw = is_raw(file->path().filename().string());
    }
    if (!raw || written_elsewhere(read_meta(folder))) continue;
    compress(folder);
    done.push_back(folder);
  }
  return done;
}

namespace {

boost::asio::awaitable<void> resume_on_pool(fs::path root) {
  resume_folders(root);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> resume_task(fs::path root, std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 600 && !ready_cipher(); ++i) {
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!ready_cipher()) {
    error_log::report("zelt", std::string("записи встреч: ") + kKeyUnavailable);
    co_return;
  }
  try {
    co_await boost::asio::co_spawn(runtime::blocking(), resume_on_pool(std::move(root)), boost::asio::use_awaitable);
  } catch (...) {
    // The pass failing as a whole leaves the raw tracks for the next start.
  }
}

void resume(shell::App& app) {
  runtime::spawn([](shell::App& app) -> boost::asio::awaitable<void> {
    co_await resume_task(recordings_root());
    // Speaker naming resumes after the conversions, and only once the key
    // was there for them.
    if (ready_cipher()) resume_speakers(app);
  }(app));
}

}  // namespace zelt::recordings
