/*
 * Builds the JSON that describes recordings from the files in their folders and the metadata read
 * for them. Files become track entries, a summary folds these and the metadata into totals and a
 * start time, and both the list and the details are built on that summary. Metadata may have any
 * shape: a missing or mistyped field gives null, a default, or a value taken from the file or
 * folder name. Results are not kept here, so each call reads the folder again.
 */
#include "zelt/recordings/listing.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace zelt::recordings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Raw PCM tracks hold 16,000 two-byte samples a second.
constexpr double kPcmBytesPerSecond = 32'000.0;

// The length test comes first because the subtraction would otherwise wrap and make substr throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The member of an object, or null when the value is no object or lacks it.
json member(const json& value, const char* key) {
  // The result is a copy, and a null does not tell a missing key from one stored as null.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// An integer member that fits a signed 64-bit number.
std::optional<int64_t> int64_member(const json& value, const char* key) {
  const json found = member(value, key);
  // The unsigned test must come first: the JSON library also counts unsigned numbers as integers,
  // so the second branch would convert one above the signed maximum to a wrong value. A float such
  // as 1.0 fits neither branch.
  if (found.is_number_unsigned()) {
    const auto v = found.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (found.is_number_integer()) return found.get<int64_t>();
  return std::nullopt;
}

// "call-" and a signed decimal number (digits with an optional sign).
std::optional<int64_t> folder_start_seconds(std::string_view name) {
  constexpr std::string_view prefix = "call-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest number fits as well.
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. At -922337203685477580 a
    // digit 8 still fits and gives exactly the minimum, while a 9 is refused. For "call-12" the
    // value goes 0, -1, -12 and is returned as 12.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "call-9223372036854775808" gives nothing, while
  // the same digits after a minus sign are accepted.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

bool is_track_name(std::string_view name) {
  return ends_with(name, ".pcm.enc") || ends_with(name, ".aac.enc") || ends_with(name, ".opus.enc");
}

// The first participant (of all, filtered or not) whose service id is the stem.
const json* participant_of(const json& meta, std::string_view stem) {
  // Searches the metadata in place, not through member(), which returns a copy: the returned
  // pointer leads into meta and holds only while meta lives unchanged.
  if (!meta.is_object()) return nullptr;
  const auto all = meta.find("participants");
  if (all == meta.end() || !all->is_array()) return nullptr;
  for (const auto& p : *all) {
    const json id = member(p, "participantId");
    if (id.is_string() && id.get_ref<const std::string&>() == stem) return &p;
  }
  return nullptr;
}

std::string without_own_marker(std::string stem) {
  while (ends_with(stem, kOwnVoiceMarker)) stem.resize(stem.size() - kOwnVoiceMarker.size());
  return stem;
}

// The entry of "tracks" in the metadata for the file, or null.
json listed_entry(const json& meta, const std::string& name) {
  const json listed = member(meta, "tracks");
  if (!listed.is_array()) return nullptr;
  for (const auto& entry : listed) {
    const json entry_file = member(entry, "file");
    if (entry_file.is_string() && entry_file.get_ref<const std::string&>() == name) return entry;
  }
  return nullptr;
}

// The track's length in seconds, or null when nothing tells it.
json track_seconds(int dir, const fs::path& folder, const files::FolderEntry& file, const std::string& name,
                   const json& meta) {
  // PCM length comes from the file size alone, whatever the metadata lists: 64,000 bytes give 2
  // seconds.
  if (ends_with(name, ".pcm.enc")) return static_cast<double>(file.size) / kPcmBytesPerSecond;
  const json listed = listed_entry(meta, name);
  if (!listed.is_null()) {
    const json seconds = member(listed, "seconds");
    if (seconds.is_number()) return seconds.get<double>();
  }
  // Only an Opus track without a listed number has to be opened, by its raw name, since the lossy
  // one may differ from the name on disk. A failure gives null, as does an AAC track with no
  // listed length.
  if (ends_with(name, ".opus.enc")) {
    auto track = open_track_at(dir, folder, file.name);
    if (!track) return nullptr;
    auto seconds = opus_seconds(track.value());
    if (!seconds) return nullptr;
    return seconds.value();
  }
  return nullptr;
}

json track_entry(int dir, const fs::path& folder, const files::FolderEntry& file, const std::string& name,
                 const json& meta) {
  const std::string stem = track_stem(name);
  // A matching participant settles name and ownership; the marker in the file name decides
  // ownership only when nobody matches. A match without a boolean "me" is not marked as own.
  const json* match = participant_of(meta, stem);
  json entry = json::object();
  entry["file"] = name;
  entry["bytes"] = file.size;
  entry["seconds"] = track_seconds(dir, folder, file, name, meta);
  if (match) {
    entry["participantId"] = member(*match, "participantId");
    const json shown = member(*match, "name");
    entry["name"] = shown.is_string() ? shown.get<std::string>() : without_own_marker(stem);
    const json me = member(*match, "me");
    entry["me"] = me.is_boolean() && me.get<bool>();
  } else {
    entry["participantId"] = nullptr;
    entry["name"] = without_own_marker(stem);
    entry["me"] = ends_with(stem, kOwnVoiceMarker);
  }
  const json damaged = member(listed_entry(meta, name), "damaged");
  if (damaged.is_string()) entry["damaged"] = damaged;
  return entry;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An id or a true "me" keeps the entry whatever its name. Otherwise "Chatbot" and "Notes-Bot 2"
// are dropped, while a missing name counts as empty and stays.
bool listed_participant(const json& p) {
  if (!member(p, "participantId").is_null()) return true;
  const json me = member(p, "me");
  if (me.is_boolean() && me.get<bool>()) return true;
  const json name = member(p, "name");
  // Only the ASCII letters of "bot" are looked for, so lower-casing ASCII is enough.
  const std::string lowered = lower_ascii(name.is_string() ? name.get<std::string>() : std::string());
  return !(ends_with(lowered, "bot") || lowered.find("-bot") != std::string::npos);
}

}  // namespace

json people(const json& meta) {
  json out = json::array();
  const json all = member(meta, "participants");
  if (!all.is_array()) return out;
  for (const auto& p : all) {
    if (p.is_object() && listed_participant(p)) out.push_back(p);
  }
  return out;
}

json tracks(const fs::path& folder, const json& meta) {
  std::vector<json> found;
  const int dir = files::open_folder(folder);
  if (dir < 0) return json::array();
  files::UniqueFd folder_fd(dir);
  const auto entries = files::list_folder(dir);
  auto compressed_copy = [&](const std::string& stem) {
    return std::any_of(entries.begin(), entries.end(), [&](const files::FolderEntry& other) {
      return other.regular && other.size > 0 && other.name == stem + ".aac.enc";
    });
  };
  for (const auto& file : entries) {
    const std::string name = text::lossy_utf8(file.name);
    if (!file.regular || file.size == 0 || !is_track_name(name)) continue;
    // A PCM track gives way to a non-empty AAC file of the same stem, so one voice is not listed
    // or counted twice. An empty AAC file does not hide it, and neither does an Opus one.
    if (ends_with(name, ".pcm.enc") && compressed_copy(track_stem(file.name))) continue;
    found.push_back(track_entry(dir, folder, file, name, meta));
  }
  // Own tracks first, then by name in byte order; equal ones keep the folder's order. The typed
  // reads rely on track_entry always setting a boolean "me" and a string "name".
  std::stable_sort(found.begin(), found.end(), [](const json& a, const json& b) {
    const bool a_me = a["me"].get<bool>();
    const bool b_me = b["me"].get<bool>();
    if (a_me != b_me) return a_me;
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  json out = json::array();
  for (auto& entry : found) out.push_back(std::move(entry));
  return out;
}

namespace {

// The summary given the folder's track entries.
json summary_of(const std::string& name, const fs::path& folder, const json& meta, const json& track_list) {
  json out = json::object();
  out["id"] = name;
  const json title = member(meta, "title");
  out["title"] = title.is_string() && !title.get_ref<const std::string&>().empty() ? title.get<std::string>()
                                                                                   : std::string(kDefaultTitle);
  json started = nullptr;
  // Metadata holds milliseconds, the folder name seconds: without a usable "startedAt",
  // "call-1700" gives 1700000. If the product overflows, the start stays null.
  if (const auto ms = int64_member(meta, "startedAt")) {
    started = *ms;
  } else if (const auto seconds = folder_start_seconds(name)) {
    int64_t ms_value = 0;
    if (!__builtin_mul_overflow(*seconds, int64_t{1000}, &ms_value)) started = ms_value;
  }
  out["startedAt"] = started;
  out["endedAt"] = member(meta, "endedAt");
  out["updatedAt"] = member(meta, "updatedAt");
  out["calendar"] = member(meta, "calendar");
  out["lorvane"] = member(meta, "lorvane");
  // A call of this process that records into the folder is live however
  // its metadata reads (it may not have written any yet).
  out["live"] = is_live(meta) || folder_in_use(folder);
  out["participants"] = people(meta).size();
  double longest = 0;
  uint64_t bytes = 0;
  uint64_t damaged = 0;
  for (const auto& track : track_list) {
    // Length is the longest track while bytes add up: tracks of 60 and 45 seconds give 60. Tracks
    // of unknown length still count towards the bytes.
    if (track["seconds"].is_number()) longest = std::max(longest, track["seconds"].get<double>());
    bytes += track["bytes"].get<uint64_t>();
    if (track.contains("damaged")) ++damaged;
  }
  out["seconds"] = longest;
  out["bytes"] = bytes;
  if (damaged > 0) out["damaged"] = damaged;
  // Audio the call had to drop while the disk refused it for long.
  double dropped = 0;
  const json by_file = member(meta, "dropped");
  if (by_file.is_object()) {
    for (const auto& [file, seconds] : by_file.items()) {
      if (seconds.is_number() && seconds.get<double>() > 0) dropped += seconds.get<double>();
    }
  }
  // Rounded to hundredths of a second, so 1.234 becomes 1.23. The key is absent when nothing was
  // dropped.
  if (dropped > 0) out["dropped"] = std::round(dropped * 100) / 100;
  return out;
}

}  // namespace

json summary(const std::string& name, const fs::path& folder, const json& meta) {
  return summary_of(name, folder, meta, tracks(folder, meta));
}

json summary(const std::string& name, const fs::path& folder) { return summary(name, folder, read_meta(folder)); }

json list_in(const fs::path& root) {
  std::vector<json> found;
  const int root_dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_dir < 0) return json::array();
  files::UniqueFd root_fd(root_dir);
  for (const auto& entry : files::list_folder(root_dir)) {
    const std::string name = text::lossy_utf8(entry.name);
    if (name.rfind("call-", 0) != 0 || !entry.directory) continue;
    // The path needs the raw entry name; the lossy one, used as the id, may not lead back to the
    // folder.
    const fs::path folder = root / entry.name;
    // A call's folder exists from its start; until it holds something (or
    // for ever, when the call crashed before it recorded anything) there is
    // no recording to show.
    if (!has_tracks(folder) && read_meta(folder).is_null()) continue;
    found.push_back(summary(name, folder));
  }
  // Newest first; recordings without a start after all others.
  std::stable_sort(found.begin(), found.end(), [](const json& a, const json& b) {
    const json& x = a["startedAt"];
    const json& y = b["startedAt"];
    // Two missing starts compare as equal, which keeps the ordering valid for the sort and leaves
    // them in folder order. Past this line both are integers, as summary_of stores nothing else
    // there.
    if (x.is_null() || y.is_null()) return !x.is_null() && y.is_null();
    return x.get<int64_t>() > y.get<int64_t>();
  });
  json out = json::array();
  for (auto& entry : found) out.push_back(std::move(entry));
  return out;
}

json list() { return list_in(recordings_root()); }

// Metadata and tracks are read once and shared, so the totals agree with the track list shown. The
// list may be moved into the result only after summary_of has used it.
json details_of(const std::string& id, const fs::path& folder) {
  const json meta = read_meta(folder);
  json track_list = tracks(folder, meta);
  json out = summary_of(id, folder, meta, track_list);
  out["participantsList"] = people(meta);
  out["chat"] = member(meta, "chat");
  out["roomId"] = member(meta, "roomId");
  out["tracks"] = std::move(track_list);
  out["folder"] = text::lossy_utf8(folder.native());
  return out;
}

std::optional<json> details(shell::App& app, const std::string& id) {
  // An id that resolves to no folder gives nothing, as distinct from a folder without metadata,
  // which still gets details with defaults.
  const auto folder = folder_of(app, id);
  if (!folder) return std::nullopt;
  return details_of(id, *folder);
}

}  // namespace zelt::recordings
