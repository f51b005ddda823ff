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
#include <set>
#include <shared_mutex>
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
// that keeps conversions and readers of its tracks apart, and whether a
// running call holds it or a conversion runs (both changed only under the
// registry's lock).
struct FolderState {
  std::mutex meta;
  std::shared_mutex convert;
  bool live = false;
  int converting = 0;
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
  const std::string& key() const { return m_key; }

 private:
  std::string m_key;
  std::shared_ptr<FolderState> m_state;
};

// Marks a conversion of the folder from before it waits for the folder
// until it is done.
class ConvertingMark {
 public:
  explicit ConvertingMark(const FolderHold& hold) : m_key(hold.key()) {
    folders().with(m_key, [](FolderState* state) { ++state->converting; });
  }
  ~ConvertingMark() {
    folders().with(m_key, [](FolderState* state) { --state->converting; });
  }
  ConvertingMark(const ConvertingMark&) = delete;
  ConvertingMark& operator=(const ConvertingMark&) = delete;

 private:
  std::string m_key;
};

// Makes the bytes the file's content as one step for every reader: they go
// to the temporary file, reach the disk, and only then take the target's
// name. A process killed at any point leaves the old file or the new one,
// never a mixture. The temporary file is created afresh (O_EXCL, never
// through a link), so two writers never share one. Both names are inside
// the open folder. 0, else the system's error number.
int replace_file_at(int dir, const std::string& target, const std::string& temporary,
                    std::span<const uint8_t> bytes) {
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int error = files::write_all(fd, bytes);
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) error = errno;
  if (error) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return error;
  }
  // The rename itself reaches the disk with the folder's entry.
  (void)::fsync(dir);
  return 0;
}

// 0, else the system's error number.
int write_meta_locked(const fs::path& folder, const json& value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const int dir = files::open_folder(folder);
  if (dir < 0) return -dir;
  files::UniqueFd folder_fd(dir);
  const std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  return replace_file_at(dir, std::string(kMetaFile), std::string(kMetaFile) + "." + uuid_v4() + ".tmp",
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A track entry of "tracks" replaced by a new one of the same file.
void put_track(json& tracks, json entry) {
  json kept = json::array();
  for (auto& element : tracks) {
    if (!(element.is_object() && element.contains("file") && element["file"] == entry["file"])) {
      kept.push_back(element);
    }
  }
  kept.push_back(std::move(entry));
  tracks = std::move(kept);
}

void store_u64_le(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool is_raw(std::string_view name) {
  return ends_with(name, ".pcm.enc") || ends_with(name, ".wav") || ends_with(name, ".m4a");
}

// Raw tracks of this system: ".pcm.enc" files whose names are text (the
// call names its tracks so). Each has "<stem>.aac.enc" for its own: a copy
// there is one an interrupted conversion of it left, and is replaced.
bool own_raw(const std::string& file_name) {
  return ends_with(file_name, ".pcm.enc") && text::lossy_utf8(file_name) == file_name;
}

// The compressed copy's name for a raw track. Other audio files (".wav",
// ".m4a", names that are no text) share stems with each other and with the
// call's own tracks, and a name that differs only in bytes that are no text
// reads as the same stem: such a file takes "<stem>.aac.enc" only while no
// file and no other track of this pass has it, else the first free
// "<stem> (N).aac.enc", so that every source keeps a copy of its own.
std::string output_name_of(int dir, const std::string& file_name, std::set<std::string>& taken) {
  const std::string stem = track_stem(text::lossy_utf8(file_name));
  std::string output = stem + ".aac.enc";
  if (own_raw(file_name)) return output;
  for (int n = 2; taken.count(output) > 0 || files::entry_at(dir, output); ++n) {
    output = stem + " (" + std::to_string(n) + ").aac.enc";
  }
  taken.insert(output);
  return output;
}

// A raw file that an earlier pass read as far as it could and kept beside
// the compressed copy of that: the metadata lists the copy with this file as
// its damaged source, and the copy is there.
bool kept_damaged(const json& meta, const std::string& raw_name, int dir) {
  if (!meta.is_object() || !meta.contains("tracks") || !meta["tracks"].is_array()) return false;
  for (const auto& entry : meta["tracks"]) {
    if (!entry.is_object() || entry.value("source", json()) != raw_name) continue;
    const json output = entry.value("file", json());
    if (!output.is_string()) continue;
    const auto copy = files::entry_at(dir, output.get<std::string>());
    if (copy && copy->regular) return true;
  }
  return false;
}

// One raw track converted.
struct Converted {
  std::string output;
  double seconds = 0;
  ReadReport read;
};

// Reads the compressed copy back: it must decrypt and decode to its count.
result<void> check_copy(int dir, const fs::path& folder, const std::string& name, uint64_t count) {
  BOOST_OUTCOME_TRY(auto copy, open_track_at(dir, folder, name));
  BOOST_OUTCOME_TRY(auto report, stream_track(copy, nullptr));
  if (!report.whole() || report.samples != count) return fail("сжатая дорожка не читается обратно");
  return ok();
}

// One raw track to its ".aac.enc" beside it: the samples as they read, the
// container, encrypted as one blob under the output's scope, written under
// the stem's ".aac.tmp", renamed and read back. A track of which nothing
// reads fails; one that reads in part gives the part.
result<Converted> convert_track(int dir, const fs::path& folder, const files::FolderEntry& entry,
                                const std::string& name, const std::string& output, bool& disk_refused) {
  Converted out;
  out.output = output;
  BOOST_OUTCOME_TRY(auto track, open_track_at(dir, folder, entry.name));
  BOOST_OUTCOME_TRY(auto encoder, aac::Encoder::open());
  std::optional<std::string> encode_error;
  BOOST_OUTCOME_TRY(out.read, stream_track(track, [&](std::span<const int16_t> piece) {
                      if (encode_error) return;
                      if (auto added = encoder.add(piece); !added) encode_error = added.error();
                    }));
  if (encode_error) return fail(*encode_error);
  if (!out.read.whole() && out.read.samples == 0) return fail(out.read.damage);
  // A raw track of which not one block read is no track cut short, however
  // its bytes look: nothing of it is accounted for, so it stays.
  if (out.read.samples == 0 && ends_with(name, ".pcm.enc") && entry.size >= 4 + local_audio::kChunkOverhead) {
    return fail("кусок 0 повреждён");
  }
  BOOST_OUTCOME_TRY(auto container, encoder.finish());
  std::vector<uint8_t> plain;
  plain.reserve(8 + container.size());
  store_u64_le(plain, out.read.samples);
  plain.insert(plain.end(), container.begin(), container.end());
  std::vector<uint8_t>().swap(container);
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  BOOST_OUTCOME_TRY(auto blob, store->encrypt(scope(folder / out.output), 0, plain));
  std::vector<uint8_t>().swap(plain);
  // A temporary file left by an interrupted conversion is written again.
  const std::string temporary = out.output.substr(0, out.output.size() - 3) + "tmp";
  ::unlinkat(dir, temporary.c_str(), 0);
  if (const int error = replace_file_at(dir, out.output, temporary, blob)) {
    disk_refused = true;
    return fail(std::strerror(error));
  }
  if (auto checked = check_copy(dir, folder, out.output, out.read.samples); !checked) {
    // A copy that does not read back stands for nothing.
    ::unlinkat(dir, out.output.c_str(), 0);
    return fail(checked.error());
  }
  out.seconds = static_cast<double>(out.read.samples) / 16000.0;
  return out;
}

// Deletes the raw file only when its name still stands for the file that
// was read, as long as it was then: a file put in its place, or one that
// grew meanwhile, stays.
void delete_source(int dir, const files::FolderEntry& read) {
  const auto now = files::entry_at(dir, read.name);
  if (!now || !now->regular || now->device != read.device || now->inode != read.inode || now->size != read.size) {
    return;
  }
  ::unlinkat(dir, read.name.c_str(), 0);
}

int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::max<int64_t>(ms, 0);
}

// An integer member that fits a signed 64-bit number.
std::optional<int64_t> int64_member(const json& meta, const char* key) {
  if (!meta.is_object()) return std::nullopt;
  const auto found = meta.find(key);
  if (found == meta.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

}  // namespace

fs::path recordings_root() { return data_dir() / "zelt-calls"; }

// ------------------------------------------------------------ metadata

json read_meta(const fs::path& folder) {
  std::vector<uint8_t> bytes;
  if (files::read_stored(folder / kMetaFile, kMetaLimit, bytes, O_NOFOLLOW) != 0) return nullptr;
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

// ------------------------------------------------------------ live

bool is_live_at(const json& meta, int64_t now) {
  if (!meta.is_object()) return false;
  const auto ended = meta.find("endedAt");
  if (ended != meta.end() && !ended->is_null()) return false;
  const auto updated = int64_member(meta, "updatedAt");
  if (!updated) return false;
  // Widened so that no pair of 64-bit times overflows the difference.
  const __int128 gap = static_cast<__int128>(std::max<int64_t>(now, 0)) - *updated;
  return gap < kLiveWindowMs && gap > -kLiveWindowMs;
}

bool is_live(const json& meta) { return is_live_at(meta, now_ms()); }

// ------------------------------------------------------------ folders

std::optional<fs::path> folder_in(const fs::path& root, std::string_view id) {
  constexpr std::string_view prefix = "call-";
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto digits = id.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  fs::path candidate = root / std::string(id);
  // The folder itself, never a link in its place.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(candidate, ec))) return std::nullopt;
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

void remove_if_empty(const fs::path& folder) {
  // Under the registry's lock, so that a call that claims the folder now
  // either finds it gone and makes it again, or holds it and keeps it.
  folders().with(path_key(folder), [&](FolderState* state) {
    if (!state || !state->live) ::rmdir(folder.c_str());
  });
}

bool folder_in_use(const fs::path& folder) {
  return folders().with(path_key(folder), [](FolderState* state) { return state && state->live; });
}

bool folder_converting(const fs::path& folder) {
  return folders().with(path_key(folder), [](FolderState* state) { return state && state->converting > 0; });
}

bool has_tracks(const fs::path& folder) {
  const int dir = files::open_folder(folder);
  if (dir < 0) return false;
  files::UniqueFd folder_fd(dir);
  for (const auto& entry : files::list_folder(dir)) {
    const std::string& name = entry.name;
    if (is_raw(name) || ends_with(name, ".opus.enc") || ends_with(name, ".aac.enc")) return true;
  }
  return false;
}

// ------------------------------------------------------------ conversion

struct ConversionPause::Hold {
  explicit Hold(const fs::path& folder) : hold(folder), lock(hold->convert) {}
  FolderHold hold;
  std::shared_lock<std::shared_mutex> lock;
};

ConversionPause::ConversionPause(const fs::path& folder) : m_hold(std::make_unique<Hold>(folder)) {}
ConversionPause::~ConversionPause() = default;

Compressed compress(const fs::path& folder, bool again) {
  Compressed outcome;
  FolderHold hold(folder);
  const ConvertingMark mark(hold);
  std::unique_lock converting(hold->convert);

  // The folder itself, never a link in its place; every name below is
  // looked at and opened inside it, without following links.
  const int dir = files::open_folder(folder);
  if (dir < 0) {
    error_log::report("zelt", "запись: папка " + folder.string() + " не открывается: " +
                                  files::stored_error_text(-dir));
    return outcome;
  }
  files::UniqueFd folder_fd(dir);
  auto entries = files::list_folder(dir);
  std::sort(entries.begin(), entries.end(),
            [](const files::FolderEntry& a, const files::FolderEntry& b) { return a.name < b.name; });
  const json stored = read_meta(folder);

  // What this pass found: the tracks to list, and whether every raw track
  // was converted whole.
  std::vector<json> listed;
  std::vector<std::string> kept;
  // The copies' names this pass gives: the own tracks' first.
  std::set<std::string> taken;
  for (const auto& entry : entries) {
    if (own_raw(entry.name)) taken.insert(track_stem(entry.name) + ".aac.enc");
  }
  for (const auto& entry : entries) {
    const std::string name = text::lossy_utf8(entry.name);
    const fs::path path = folder / entry.name;
    // A track still being written (or whose bytes still wait for the disk)
    // is left for a later pass.
    if ((ends_with(name, ".opus.enc") || is_raw(name)) && track_being_written(path)) {
      outcome.again = true;
      continue;
    }
    if (ends_with(name, ".opus.enc")) {
      // Opus tracks stay as they are; an empty one is dropped.
      if (!entry.regular) continue;
      if (entry.size == 0) {
        ::unlinkat(dir, entry.name.c_str(), 0);
        continue;
      }
      auto track = open_track_at(dir, folder, entry.name);
      auto seconds = track ? opus_seconds(track.value()) : result<double>(fail(track.error()));
      if (!seconds) continue;
      listed.push_back({{"file", name}, {"seconds", seconds.value()}});
    } else if (is_raw(name)) {
      if (kept_damaged(stored, name, dir)) continue;
      if (!entry.regular) {
        kept.push_back(name);
        error_log::report("zelt", "запись: не удалось сжать " + path.string() + ": " +
                                      files::stored_error_text(entry.directory ? EISDIR : files::kNotRegularFile));
        continue;
      }
      bool disk_refused = false;
      auto converted = convert_track(dir, folder, entry, name, output_name_of(dir, entry.name, taken), disk_refused);
      if (!converted) {
        kept.push_back(name);
        outcome.again = outcome.again || disk_refused;
        if (!(again && disk_refused)) {
          error_log::report("zelt", "запись: не удалось сжать " + path.string() + ": " + converted.error());
        }
        continue;
      }
      const Converted& done = converted.value();
      if (done.read.whole()) {
        delete_source(dir, entry);
        listed.push_back({{"file", done.output}, {"seconds", done.seconds}});
      } else {
        // What read is kept, and so is the raw file: nothing of it is lost
        // that a later reader (or a person) might still get out of it.
        kept.push_back(name);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", done.seconds);
        error_log::report("zelt", "запись: " + path.string() + " прочитана не полностью (" + done.read.damage +
                                      "); сохранено " + seconds + " с в " + done.output +
                                      ", исходный файл оставлен");
        listed.push_back({{"file", done.output},
                          {"seconds", done.seconds},
                          {"source", name},
                          {"damaged", done.read.damage}});
      }
    }
  }

  // The metadata is read again now, under its lock, so that whatever other
  // writers stored while the tracks were converted stays.
  const int meta_error = update_meta(folder, [&](json& value) {
    if (!value.is_object()) return;
    json tracks = value.contains("tracks") && value["tracks"].is_array() ? value["tracks"] : json::array();
    for (auto& entry : listed) put_track(tracks, std::move(entry));
    json present = json::array();
    for (auto& element : tracks) {
      if (!element.is_object() || !element.contains("file") || !element["file"].is_string()) continue;
      const auto file = files::entry_at(dir, element["file"].get<std::string>());
      if (file && file->regular) present.push_back(std::move(element));
    }
    value["tracks"] = std::move(present);
  });
  if (meta_error != 0) outcome.again = true;
  // A later pass will say how it ended.
  if (again && outcome.again) return outcome;
  // The names come from the disk: printed as they may stand in one line.
  const std::string shown = error_log::printable(folder.string(), error_log::kCleanLimit);
  if (kept.empty()) {
    std::fprintf(stderr, "[zelt] запись встречи сохранена: %s\n", shown.c_str());
  } else {
    std::string names;
    for (const auto& name : kept) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "[zelt] запись встречи сохранена не полностью: %s (оставлены исходные файлы: %s)\n",
                 shown.c_str(), error_log::printable(names, error_log::kCleanLimit).c_str());
  }
  return outcome;
}

ResumePass resume_pass(const fs::path& root) {
  ResumePass pass;
  const int root_dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_dir < 0) return pass;
  files::UniqueFd root_fd(root_dir);
  for (const auto& folder_entry : files::list_folder(root_dir)) {
    // Folders only: a link is never followed out of the recordings root.
    if (!folder_entry.directory) continue;
    const fs::path folder = root / folder_entry.name;
    if (folder_in_use(folder) || folder_converting(folder)) continue;
    const int dir = files::open_folder(folder);
    if (dir < 0) continue;
    files::UniqueFd folder_fd(dir);
    const auto entries = files::list_folder(dir);
    if (entries.empty()) {
      if (folder_entry.name.rfind("call-", 0) == 0) remove_if_empty(folder);
      continue;
    }
    const json meta = read_meta(folder);
    bool raw = false;
    for (const auto& entry : entries) {
      if (is_raw(entry.name) && !kept_damaged(meta, text::lossy_utf8(entry.name), dir)) {
        raw = true;
        break;
      }
    }
    if (!raw) continue;
    if (is_live(meta)) {
      // Recorded just now, by another process or by one that has just died:
      // looked at again once its window has passed.
      const int64_t free_at = *int64_member(meta, "updatedAt") + kLiveWindowMs;
      pass.recheck_at_ms = std::min(pass.recheck_at_ms.value_or(free_at), free_at);
      continue;
    }
    compress(folder);
    pass.done.push_back(folder);
  }
  return pass;
}

std::vector<fs::path> resume_folders(const fs::path& root) { return resume_pass(root).done; }

namespace {

boost::asio::awaitable<ResumePass> resume_on_pool(fs::path root) { co_return resume_pass(root); }

// Runs the pass on the blocking pool; a failure of the pool's job leaves the
// raw tracks for the next pass.
boost::asio::awaitable<ResumePass> pass_on_pool(fs::path root) {
  try {
    co_return co_await boost::asio::co_spawn(runtime::blocking(), resume_on_pool(std::move(root)),
                                             boost::asio::use_awaitable);
  } catch (...) {
    co_return ResumePass{};
  }
}

// Looks at folders left for being live again once they may have stopped,
// for as long as one is left.
boost::asio::awaitable<void> recheck_task(fs::path root, int64_t at_ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::optional<int64_t> next = at_ms; next;) {
    // A little after the window, so the folder's last update is past it.
    const int64_t wait = std::clamp<int64_t>(*next - now_ms() + 50, 50, kLiveWindowMs + 50);
    timer.expires_after(std::chrono::milliseconds(wait));
    co_await timer.async_wait(boost::asio::use_awaitable);
    next = (co_await pass_on_pool(root)).recheck_at_ms;
  }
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
  const ResumePass pass = co_await pass_on_pool(root);
  if (pass.recheck_at_ms) runtime::spawn(recheck_task(std::move(root), *pass.recheck_at_ms));
}

void resume(shell::App& app) {
  runtime::spawn([](shell::App& app) -> boost::asio::awaitable<void> {
    remove_conversion_leftovers();
    co_await resume_task(recordings_root());
    // Speaker naming resumes after the conversions, and only once the key
    // was there for them.
    if (ready_cipher()) resume_speakers(app);
  }(app));
}

}  // namespace zelt::recordings
