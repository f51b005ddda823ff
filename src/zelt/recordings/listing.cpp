#include "zelt/recordings/listing.hpp"

#include "base/text.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

namespace zelt::recordings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Raw PCM tracks hold 16,000 two-byte samples a second.
constexpr double kPcmBytesPerSecond = 32'000.0;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The member of an object, or null when the value is no object or lacks it.
json member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// An integer member that fits a signed 64-bit number.
std::optional<int64_t> int64_member(const json& value, const char* key) {
  const json found = member(value, key);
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
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::max<int64_t>(ms, 0);
}

std::string file_name_text(const fs::path& path) { return text::lossy_utf8(path.filename().native()); }

bool is_track_name(std::string_view name) {
  return ends_with(name, ".pcm.enc") || ends_with(name, ".aac.enc") || ends_with(name, ".opus.enc");
}

// The first participant (of all, filtered or not) whose service id is the stem.
const json* participant_of(const json& meta, std::string_view stem) {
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

// The track's length in seconds, or null when nothing tells it.
json track_seconds(const fs::path& file, const std::string& name, uint64_t size, const json& meta) {
  if (ends_with(name, ".pcm.enc")) return static_cast<double>(size) / kPcmBytesPerSecond;
  const json listed = member(meta, "tracks");
  if (listed.is_array()) {
    for (const auto& entry : listed) {
      const json entry_file = member(entry, "file");
      if (!entry_file.is_string() || entry_file.get_ref<const std::string&>() != name) continue;
      const json seconds = member(entry, "seconds");
      if (seconds.is_number()) return seconds.get<double>();
      break;
    }
  }
  if (ends_with(name, ".opus.enc")) {
    auto bytes = read_blocks(file);
    if (!bytes) return nullptr;
    return opus_track::duration(bytes.value());
  }
  return nullptr;
}

json track_entry(const fs::path& file, const std::string& name, uint64_t size, const json& meta) {
  const std::string stem = track_stem(name);
  const json* match = participant_of(meta, stem);
  json entry = json::object();
  entry["file"] = name;
  entry["bytes"] = size;
  entry["seconds"] = track_seconds(file, name, size, meta);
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
  return entry;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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

bool is_live_at(const json& meta, int64_t now) {
  if (!member(meta, "endedAt").is_null()) return false;
  const auto updated = int64_member(meta, "updatedAt");
  if (!updated) return false;
  // Widened so that no pair of 64-bit times overflows the difference.
  const __int128 gap = static_cast<__int128>(std::max<int64_t>(now, 0)) - *updated;
  return gap < kLiveWindowMs && gap > -kLiveWindowMs;
}

bool is_live(const json& meta) { return is_live_at(meta, now_ms()); }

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
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = file_name_text(it->path());
    if (!is_track_name(name)) continue;
    std::error_code size_error;
    const uint64_t size = fs::file_size(it->path(), size_error);
    if (size_error || size == 0) continue;
    found.push_back(track_entry(it->path(), name, size, meta));
  }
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
json summary_of(const std::string& name, const json& meta, const json& track_list) {
  json out = json::object();
  out["id"] = name;
  const json title = member(meta, "title");
  out["title"] = title.is_string() && !title.get_ref<const std::string&>().empty() ? title.get<std::string>()
                                                                                   : std::string(kDefaultTitle);
  json started = nullptr;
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
  out["live"] = is_live(meta);
  out["participants"] = people(meta).size();
  double longest = 0;
  uint64_t bytes = 0;
  for (const auto& track : track_list) {
    if (track["seconds"].is_number()) longest = std::max(longest, track["seconds"].get<double>());
    bytes += track["bytes"].get<uint64_t>();
  }
  out["seconds"] = longest;
  out["bytes"] = bytes;
  return out;
}

}  // namespace

json summary(const std::string& name, const fs::path& folder, const json& meta) {
  return summary_of(name, meta, tracks(folder, meta));
}

json summary(const std::string& name, const fs::path& folder) { return summary(name, folder, read_meta(folder)); }

json list_in(const fs::path& root) {
  std::vector<json> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = file_name_text(it->path());
    if (name.rfind("call-", 0) != 0) continue;
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || kind_error) continue;
    found.push_back(summary(name, it->path()));
  }
  // Newest first; recordings without a start after all others.
  std::stable_sort(found.begin(), found.end(), [](const json& a, const json& b) {
    const json& x = a["startedAt"];
    const json& y = b["startedAt"];
    if (x.is_null() || y.is_null()) return !x.is_null() && y.is_null();
    return x.get<int64_t>() > y.get<int64_t>();
  });
  json out = json::array();
  for (auto& entry : found) out.push_back(std::move(entry));
  return out;
}

json list() { return list_in(recordings_root()); }

json details_of(const std::string& id, const fs::path& folder) {
  const json meta = read_meta(folder);
  json track_list = tracks(folder, meta);
  json out = summary_of(id, meta, track_list);
  out["participantsList"] = people(meta);
  out["chat"] = member(meta, "chat");
  out["roomId"] = member(meta, "roomId");
  out["tracks"] = std::move(track_list);
  out["folder"] = text::lossy_utf8(folder.native());
  return out;
}

std::optional<json> details(shell::App& app, const std::string& id) {
  const auto folder = folder_of(app, id);
  if (!folder) return std::nullopt;
  return details_of(id, *folder);
}

}  // namespace zelt::recordings
