/*
 * Compares the tracks that the call state wants with those already subscribed on this connection,
 * and sends the media server only the differences. Each coroutine copies what it needs under the
 * state's mutex and releases it before awaiting a send, because a suspended coroutine must not
 * hold the lock. The Subscriptions object is passed by pointer and has to outlive the coroutine.
 * Audio sids are recorded before their send, whereas the video set is replaced only after every
 * send has succeeded. Volumes are handled separately, on the tracks already received.
 */
#include "zelt/call/subscriptions.hpp"

#include "zelt/video/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelt::call {
namespace {

using nlohmann::json;

// While the own sid is unknown, every participant counts as another one.
bool is_other(const State& state, const std::string& sid) { return !state.own_sid || *state.own_sid != sid; }

json subscription(const std::vector<std::string>& sids, bool subscribe) {
  return {{"method", "rtc:track:subscription:change"}, {"subscription", {{"trackSids", sids}, {"subscribe", subscribe}}}};
}

json settings(const std::vector<std::string>& sids, uint32_t width, uint32_t height) {
  return {{"method", "rtc:track:settings:update"},
          {"trackSetting", {{"trackSids", sids}, {"disabled", false}, {"width", width}, {"height", height}}}};
}

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

// The limits are inclusive: 4 cameras still get 1280 × 720, 5 get 640 × 360 and 10 get 320 × 180.
std::pair<uint32_t, uint32_t> camera_size(size_t cameras) {
  if (cameras <= 4) return {1280, 720};
  if (cameras <= 9) return {640, 360};
  return {320, 180};
}

boost::asio::awaitable<result<void>> subscribe_audio(MediaSend send, StateRef state, Subscriptions* subscriptions) {
  std::vector<std::string> sids;
  {
    std::lock_guard lock(state->mutex);
    const State& s = state->value;
    for (const auto& [sid, participant] : s.participants) {
      if (!is_other(s, sid) || !participant.audio_sid) continue;
      if (subscriptions->audio.count(*participant.audio_sid)) continue;
      if (std::find(sids.begin(), sids.end(), *participant.audio_sid) == sids.end()) {
        sids.push_back(*participant.audio_sid);
      }
    }
  }
  if (sids.empty()) co_return ok();
  print_line("[zelt] подписка на звук: " + std::to_string(sids.size()) + " дорожек\n");
  // Recorded before the send suspends, so that a call running meanwhile doesn't request the same
  // tracks again.
  subscriptions->audio.insert(sids.begin(), sids.end());
  co_return co_await send(subscription(sids, true));
}

boost::asio::awaitable<result<void>> subscribe_video(MediaSend send, StateRef state, Subscriptions* subscriptions) {
  std::set<std::string> wanted;
  std::set<std::string> screens;
  {
    std::lock_guard lock(state->mutex);
    const State& s = state->value;
    for (const auto& [sid, p] : s.participants) {
      // Taken before the own participant is skipped, which does no harm: this set only tells
      // screens from cameras among the wanted sids.
      if (p.screen && p.screen_sid) screens.insert(*p.screen_sid);
      if (!is_other(s, sid)) continue;
      if (p.camera && p.camera_sid) wanted.insert(*p.camera_sid);
      if (p.screen && p.screen_sid) wanted.insert(*p.screen_sid);
    }
  }
  std::vector<std::string> fresh;
  std::vector<std::string> gone;
  // Both inputs are ordered sets, as set_difference requires. With {a, b} wanted and {b, c}
  // subscribed, a is fresh and c is gone.
  std::set_difference(wanted.begin(), wanted.end(), subscriptions->video.begin(), subscriptions->video.end(),
                      std::back_inserter(fresh));
  std::set_difference(subscriptions->video.begin(), subscriptions->video.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(gone));

  if (!fresh.empty()) {
    // Watched again before the server is asked, so that the first frames
    // (on a new track or on the receiver of an earlier one) are shown.
    for (const auto& sid : fresh) video::watch(sid);
    print_line("[zelt] подписка на видео: " + std::to_string(fresh.size()) + " дорожек\n");
    // A failed send returns here with the recorded video set unchanged, so the next call finds the
    // same tracks fresh and asks again.
    BOOST_OUTCOME_CO_TRY(co_await send(subscription(fresh, true)));
    std::vector<std::string> new_screens;
    for (const auto& sid : fresh) {
      if (screens.count(sid)) new_screens.push_back(sid);
    }
    if (!new_screens.empty()) {
      // Screens get their size once, on subscription; later changes of tier or pinning concern
      // cameras only.
      BOOST_OUTCOME_CO_TRY(co_await send(settings(new_screens, 1920, 1080)));
    }
  }

  std::vector<std::string> cameras;
  // The result stays sorted, which the binary search below depends on.
  std::set_difference(wanted.begin(), wanted.end(), screens.begin(), screens.end(), std::back_inserter(cameras));
  const auto size = camera_size(cameras.size());

  std::set<std::string> pinned;
  std::set<std::string> pinned_before;
  bool size_changed = false;
  {
    std::lock_guard lock(state->mutex);
    State& s = state->value;
    // Pins are keyed by participant sid and translated to camera sids here. A pin counts only
    // while that participant's camera is among the wanted ones, so a camera switched off drops out
    // and counts as newly pinned when it returns.
    for (const auto& key : s.pinned) {
      auto found = s.participants.find(key);
      if (found == s.participants.end() || !found->second.camera_sid) continue;
      const auto& camera = *found->second.camera_sid;
      if (std::binary_search(cameras.begin(), cameras.end(), camera)) pinned.insert(camera);
    }
    // Old and new pins are swapped, and the tier compared and stored, under one lock, so each
    // change is noticed by a single call.
    pinned_before = std::exchange(s.pinned_video, pinned);
    const auto width = static_cast<int32_t>(size.first);
    const auto height = static_cast<int32_t>(size.second);
    size_changed = s.video_width != width || s.video_height != height;
    s.video_width = width;
    s.video_height = height;
  }

  std::vector<std::string> others;
  std::vector<std::string> pinned_list;
  for (const auto& sid : cameras) {
    const bool is_new = std::find(fresh.begin(), fresh.end(), sid) != fresh.end();
    const bool pin_changed = pinned.count(sid) != pinned_before.count(sid);
    // A new tier resends the size of every camera; otherwise only new cameras and those whose pin
    // changed are sent. After a reconnect the tier may be unchanged, but with an empty
    // subscription set all cameras are new.
    if (!size_changed && !is_new && !pin_changed) continue;
    (pinned.count(sid) ? pinned_list : others).push_back(sid);
  }
  // Pinned cameras get 1920 × 1080 whatever the tier. With five new cameras and one pinned, four
  // are asked for at 640 × 360 and one at 1920 × 1080.
  for (const auto& [list, width, height] :
       {std::tuple{&others, size.first, size.second}, std::tuple{&pinned_list, 1920u, 1080u}}) {
    if (list->empty()) continue;
    print_line("[zelt] камеры: " + std::to_string(list->size()) + " — " + std::to_string(width) + "×" +
               std::to_string(height) + "\n");
    BOOST_OUTCOME_CO_TRY(co_await send(settings(*list, width, height)));
  }

  if (!gone.empty()) {
    BOOST_OUTCOME_CO_TRY(co_await send(subscription(gone, false)));
    // Forgotten only after the unsubscribe request has succeeded.
    for (const auto& sid : gone) video::forget(sid);
  }
  subscriptions->video = std::move(wanted);
  co_return ok();
}

void apply_volumes(const State& state, std::vector<RemoteAudio>& tracks) {
  for (auto& entry : tracks) {
    std::string identity;
    if (auto found = state.participants.find(entry.sid); found != state.participants.end()) {
      identity = found->second.identity;
    }
    double volume = state.meeting_volume.value_or(1.0);
    if (auto own = state.volumes.find(identity); own != state.volumes.end()) volume *= own->second;
    // The tolerance spares the track a call, and the log a line, for differences below 0.1 %.
    if (std::abs(volume - entry.applied) < 0.001) continue;
    print_line("[zelt] громкость участника " + entry.sid + ": " + std::to_string(std::llround(volume * 100)) + " %\n");
    if (entry.track && entry.track->set_volume(std::clamp(volume, 0.0, 10.0))) {
      // The unclamped volume is stored so that the comparison above settles: 4.0 × 3.0 is set as
      // 10 but remembered as 12, and the next call skips it. After a failure the old value stays
      // and the next call tries again.
      entry.applied = volume;
    } else {
      print_line("[zelt] громкость дорожки участника " + entry.sid + " не задана\n");
    }
  }
}

}  // namespace zelt::call
