// The recordings store: one folder per call under the data directory's
// "zelt-calls", each with its metadata file "meeting.json" and its track
// files; reading and writing that metadata, finding a recording's folder by
// its id, converting a finished call's raw tracks to encrypted AAC, and the
// start-up pass that finishes conversions a crash or a quit interrupted.
//
// Layout:
//   <data dir>/zelt-calls/call-<unix seconds of the call start>/
//     meeting.json          the metadata (sorted keys, two-space indent)
//     <stem>.pcm.enc        raw samples while the call runs
//     <stem>.opus.enc       Opus track records; kept as they are
//     <stem>.aac.enc        a converted track: sample count + AAC container
//
// "meeting.json" has several writers (the call's metadata writer, compress,
// the minutes upload, speaker naming). Each replaces the file as a whole
// through a temporary file of its own, so readers never see half a file,
// and every read-modify-write of one folder's metadata holds that folder's
// lock (update_meta), so no writer undoes another's members.
#pragma once

#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zelt::recordings {

inline constexpr std::string_view kMetaFile = "meeting.json";

// The recordings root: the data directory's folder "zelt-calls".
std::filesystem::path recordings_root();

// ------------------------------------------------------------ metadata

// The parsed "meeting.json" of the folder; null when it is missing,
// unreadable or no JSON.
nlohmann::json read_meta(const std::filesystem::path& folder);

// Replaces "meeting.json" (creating the folder if needed) so that readers
// only ever see the old or the new file whole. Failures are silent.
void write_meta(const std::filesystem::path& folder, const nlohmann::json& value);

// Writes the value as "meeting.json" but keeps the members "lorvane" and
// "tracks" that the stored file has (unless they are null there). 0, else
// the system's error number of the failed write (a running call's recording
// tells the user when its metadata no longer reaches the disk).
int save_meta(const std::filesystem::path& folder, nlohmann::json value);

// Reads "meeting.json", lets the change edit the value (null when there is
// none) and writes the result back, all under the folder's lock. A change
// that leaves the value null writes nothing. 0, else the error number.
int update_meta(const std::filesystem::path& folder, const std::function<void(nlohmann::json&)>& change);

// ------------------------------------------------------------ folders

// The folder of a recording id ("call-" and decimal digits) under the
// recordings root, when it exists as a folder.
std::optional<std::filesystem::path> folder_of(shell::App& app, std::string_view id);
// The same under a given root.
std::optional<std::filesystem::path> folder_in(const std::filesystem::path& root, std::string_view id);

// The folder of a running call. It is created exclusively when the call
// starts, so that two calls never share one (a second call within the same
// second, or a clock set back, takes the next free number), and it counts as
// in use for as long as the handle lives: the start-up pass leaves it alone.
// When the last handle goes and the folder is still empty, it is removed, so
// a call that recorded nothing leaves no folder.
class CallFolder {
 public:
  ~CallFolder();
  CallFolder(const CallFolder&) = delete;
  CallFolder& operator=(const CallFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }

  struct Token {};
  CallFolder(Token, std::filesystem::path path) : m_path(std::move(path)) {}

 private:
  std::filesystem::path m_path;
};

// Claims "call-{seconds}" under the root (or the next number that is free),
// creating the root as needed. When the folder cannot be created the handle
// still names it and marks it in use; the first track file then creates it.
std::shared_ptr<CallFolder> claim_call_folder(const std::filesystem::path& root, int64_t seconds);

// Removes the folder when it holds nothing and no running call of this
// process holds it: the folder of a call that ended (crashed, above all)
// before it recorded anything.
void remove_if_empty(const std::filesystem::path& folder);

// True while a CallFolder handle of this folder lives in this process.
bool folder_in_use(const std::filesystem::path& folder);

// True while a conversion of the folder runs in this process (or waits to).
bool folder_converting(const std::filesystem::path& folder);

// True when the folder holds a track file of any kind. A running call's
// folder exists from its start, so this, not the folder's existence, tells
// whether the call has recorded anything yet.
bool has_tracks(const std::filesystem::path& folder);

// ------------------------------------------------------------ live

// How close the metadata's last update must be to now for a call to count as
// still recording. The writer of a running call rewrites it every 5 s.
inline constexpr int64_t kLiveWindowMs = 30'000;

// Whether the call of the metadata is still being recorded: it has no end
// time and its last update lies within 30 s of now. An update far in the
// future (a clock that was put back) does not count: such a recording would
// otherwise stay locked until the clock caught up. Every reader of the
// recordings (the list, sending, deleting, the start-up pass) uses this one
// rule.
bool is_live(const nlohmann::json& meta);
bool is_live_at(const nlohmann::json& meta, int64_t now_ms);

// ------------------------------------------------------------ conversion

// The answers of the window's commands while a folder's tracks are being
// converted.
inline constexpr const char* kSavingSendRefused = "Запись ещё сохраняется — отправить можно через несколько секунд";
inline constexpr const char* kSavingDeleteRefused = "Запись ещё сохраняется — удалить можно через несколько секунд";
inline constexpr const char* kSavingPlayRefused = "Запись ещё сохраняется — переслушать можно через несколько секунд";

// Converts the folder's raw tracks (".pcm.enc", ".wav", ".m4a") to encrypted
// AAC (".aac.enc"), deletes empty Opus tracks, and lists every track with its
// duration in the metadata's "tracks". Blocking: run it on the blocking pool.
//
// A raw track is deleted only when it was read to its end, the compressed
// copy was written, synced, renamed into place and read back, and the raw
// file is still the one that was read. A track that did not read whole
// keeps its raw file beside the compressed copy of what did read; its entry
// in "tracks" says so ("damaged", "source"), the error log tells what was
// lost, and later passes leave that raw file alone. Links and anything but
// regular files are never read, converted or deleted.
//
// Answers whether a later pass has work left that this one could not do: a
// copy or the metadata the disk did not take, or a track whose writer (or
// whose bytes waiting for the disk) still lives in this process. A pass
// that is such a later one (`again`) does not report the disk's refusals
// anew.
struct Compressed {
  bool again = false;
};
Compressed compress(const std::filesystem::path& folder, bool again = false);

// Keeps conversions of a folder out while it lives: waits for one that runs,
// and a new one waits for it. Readers of a folder's tracks hold one, so
// that no track is replaced or deleted under them.
class ConversionPause {
 public:
  explicit ConversionPause(const std::filesystem::path& folder);
  ~ConversionPause();
  ConversionPause(const ConversionPause&) = delete;
  ConversionPause& operator=(const ConversionPause&) = delete;

 private:
  struct Hold;
  std::unique_ptr<Hold> m_hold;
};

// Called once at start-up after the cipher is set: returns at once; a task
// waits up to about a minute for the recording key and then converts what
// earlier runs left raw.
void resume(shell::App& app);

// The task that resume starts: waits for the recording key (600 tests, a
// pause apart), reports to the error log when it never comes, and otherwise
// runs the pass below on the blocking pool. Folders that the pass left
// because they looked recorded just now are looked at again, by a task of
// their own, once their 30 seconds have passed.
boost::asio::awaitable<void> resume_task(std::filesystem::path root,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// The start-up pass itself, blocking: compresses every folder under the root
// (links left out) that holds a raw track still to convert, unless a running
// call of this process holds it or its metadata says it is still being
// recorded, and removes the empty folders of calls that never recorded. Answers the folders it compressed and, when it left a folder for
// being live, the time (ms since the epoch) at which that ends.
struct ResumePass {
  std::vector<std::filesystem::path> done;
  std::optional<int64_t> recheck_at_ms;
};
ResumePass resume_pass(const std::filesystem::path& root);
std::vector<std::filesystem::path> resume_folders(const std::filesystem::path& root);

}  // namespace zelt::recordings
