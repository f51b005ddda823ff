#include "zelt/call/record_meta.hpp"

#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/chat.hpp"
#include "zelt/call/recording_watch.hpp"
#include "zelt/recordings/store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstring>

namespace zelt::call {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr auto kRewrite = std::chrono::seconds(5);
constexpr auto kBeforeCompress = std::chrono::seconds(2);
// After the end: how often what the disk refused is tried again, and the
// longest wait between two conversions.
constexpr auto kRetry = std::chrono::milliseconds(1000);
constexpr auto kLongestRetry = std::chrono::milliseconds(30'000);

json info_member(const State& state, const std::string& id, const char* key) {
  auto found = state.participant_info.find(id);
  if (found == state.participant_info.end() || !found->second.is_object()) return nullptr;
  auto member = found->second.find(key);
  return member == found->second.end() ? json(nullptr) : *member;
}

// Compression blocks its thread: it runs on the blocking pool. (A plain
// coroutine rather than a capturing lambda, which gcc 12 miscompiles.)
asio::awaitable<recordings::Compressed> compress_on_pool(std::filesystem::path folder, bool again) {
  co_return recordings::compress(folder, again);
}

}  // namespace

MeetingMeta::MeetingMeta(std::string room_id, json calendar)
    : m_room_id(std::move(room_id)), m_calendar(calendar.is_null() ? json(nullptr) : std::move(calendar)) {}

json MeetingMeta::update(const State& state, int64_t now, bool ended) {
  std::vector<ListedParticipant> current;
  for (const auto& [sid, p] : state.participants) {
    if (state.own_sid && sid == *state.own_sid) continue;
    if (is_technical(state, p)) continue;
    current.push_back({p.identity.empty() ? p.name : p.identity, p.name.empty() ? p.identity : p.name, false});
  }
  if (!state.name.empty() && state.joined_ms >= 1) {
    current.push_back({state.identity.empty() ? state.name : state.identity, state.name, true});
  }
  for (auto& seen : current) {
    auto listed = std::find_if(m_participants.begin(), m_participants.end(),
                               [&](const ListedParticipant& entry) { return entry.id == seen.id; });
    if (listed != m_participants.end()) {
      listed->name = seen.name;
      listed->to = now;
    } else {
      seen.from = now;
      seen.to = now;
      m_participants.push_back(std::move(seen));
    }
  }

  json people = json::array();
  for (const auto& entry : m_participants) {
    people.push_back({{"email", info_member(state, entry.id, "email")},
                      {"from", entry.from},
                      {"isGuest", info_member(state, entry.id, "isGuest")},
                      {"isSip", info_member(state, entry.id, "isSip")},
                      {"me", entry.me},
                      {"name", entry.name},
                      {"participantId", info_member(state, entry.id, "participantId")},
                      {"role", info_member(state, entry.id, "role")},
                      {"scUserId", info_member(state, entry.id, "scUserId")},
                      {"to", entry.to}});
  }
  if (ended && !m_ended_at) m_ended_at = now;
  json value{{"version", 1},
             {"title", state.title},
             {"roomId", m_room_id},
             {"startedAt", state.started_ms},
             {"endedAt", m_ended_at ? json(*m_ended_at) : json(nullptr)},
             {"updatedAt", now},
             {"calendar", m_calendar},
             {"participants", std::move(people)},
             {"chat", to_json(state.chat)}};
  // Audio the disk made the recording drop, in seconds per track file.
  if (!state.recording.dropped.empty()) {
    json dropped = json::object();
    for (const auto& [file, seconds] : state.recording.dropped) {
      dropped[text::lossy_utf8(std::filesystem::path(file).filename().string())] = std::round(seconds * 100) / 100;
    }
    value["dropped"] = std::move(dropped);
  }
  return value;
}

bool holds_recording(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  return !ec && entries != std::filesystem::directory_iterator();
}

asio::awaitable<void> record_meta(std::shared_ptr<recordings::CallFolder> folder, std::string room_id,
                                  json calendar, StateRef state, std::shared_ptr<runtime::Watch<bool>> ended) {
  // The exit waits for the call's last write and the conversion after it.
  runtime::ExitHold hold;
  MeetingMeta meta(std::move(room_id), std::move(calendar));
  RecordingWatch watch(state);
  const auto meta_file = folder->path() / "meeting.json";
  // Writes the metadata as of now, when the call has recorded anything; true
  // when it is on the disk (or nothing was to be written).
  const auto write = [&](bool over) {
    json value;
    bool recorded = false;
    {
      std::lock_guard lock(state->mutex);
      value = meta.update(state->value, now_ms(), over);
      recorded = state->value.folder.has_value();
    }
    // A call that has recorded nothing yet writes nothing: the folder stays
    // empty until the first track file or remote track.
    if (!recorded && !holds_recording(folder->path())) return true;
    result<void> outcome = ok();
    if (const int error = recordings::save_meta(folder->path(), std::move(value)); error != 0) {
      outcome = fail(std::strerror(error));
    }
    watch.wrote(meta_file, outcome);
    return outcome.has_value();
  };

  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first write comes at once
  uint64_t seen = ended->version();
  bool written = false;
  for (;;) {
    ticker.expires_at(next_tick);
    auto event = co_await (ended->changed(seen) || ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    bool over = event.index() == 0;
    if (!over) {
      next_tick = std::max(next_tick + kRewrite, std::chrono::steady_clock::now());
      over = ended->get();
    }
    seen = ended->version();
    written = write(over);
    if (over) break;
  }

  // The call has ended. Its last metadata, until the disk takes it; then,
  // once the writers of its tracks have written all they held (and two
  // seconds have passed), the conversion, until it has nothing left to do.
  // The metadata is written again when more audio had to be dropped since.
  const auto dropped = [&] {
    std::lock_guard lock(state->mutex);
    return state->value.recording.dropped;
  };
  const auto writers_done = [&] {
    std::lock_guard lock(state->mutex);
    return state->value.recording.held.empty();
  };
  auto told_dropped = dropped();
  auto convert_at = std::chrono::steady_clock::now() + kBeforeCompress;
  auto pause = kRetry;
  bool converted_once = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!written || dropped() != told_dropped) {
      told_dropped = dropped();
      written = write(true);
    }
    if (written && writers_done() && std::chrono::steady_clock::now() >= convert_at) {
      if (!holds_recording(folder->path())) break;
      const auto outcome = co_await asio::co_spawn(runtime::blocking(), compress_on_pool(folder->path(), converted_once),
                                                   asio::use_awaitable);
      converted_once = true;
      if (!outcome.again) break;
      // Each conversion reads every track again: later tries come further
      // apart.
      convert_at = std::chrono::steady_clock::now() + pause;
      pause = std::min(pause * 2, kLongestRetry);
    }
    timer.expires_after(kRetry);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  watch.closed(meta_file);
}

}  // namespace zelt::call
