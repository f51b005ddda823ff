// The peer connections of an attempt: creation, the server's offers and
// answers, candidates both ways, the library's callbacks, the statistics
// log, and the dispatch of the attempt's calls.
#include "error_log/error_log.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/devices.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/call/own_voice.hpp"
#include "zelt/call/track_names.hpp"
#include "zelt/screen_bridge/bridge.hpp"
#include "zelt/video/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace zelt::call {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

const json& member(const json& value, const char* key) { return json_member(value, key); }

// Gives an empty string when the payload holds no SDP text. Offer and answer handling pass that on
// to the parser, whose verdict decides whether the attempt ends.
std::string sdp_of(const json& payload) {
  const json& sdp = member(member(payload, "description"), "sdp");
  return sdp.is_string() ? sdp.get<std::string>() : std::string();
}

}  // namespace

// Adds no line break: callers put the "\n" in the text.
void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Runs on the library's threads. With 1024 events queued a candidate skips the send and is
// counted, while a track or a failure is still sent. The size check and the send are separate
// steps, so the bound is approximate when several threads push at once.
void LocalQueue::push(Local event) {
  const bool candidate = std::holds_alternative<local::SubscriberCandidate>(event) ||
                         std::holds_alternative<local::PublisherCandidate>(event);
  if (!candidate || m_channel.size() < kCapacity) {
    if (m_channel.try_send(std::move(event)) || !m_channel.is_open()) return;
  }
  // The channel may have been closed since the send failed; an event that comes after the end of
  // the attempt is no loss and is not counted.
  if (!m_channel.is_open()) return;
  // The increment is atomic, so exactly one thread sees the count become 1 and the warning appears
  // once per queue, however many events follow.
  if (++m_dropped == 1) print_line("[zelt] события медиа не успевают обрабатываться: лишние отброшены\n");
}

// Takes the connection by value: the task runs detached from the plane, and its own handle keeps
// the connection alive through the delay and the statistics request.
asio::awaitable<void> log_ice_stats(std::shared_ptr<media::PeerConnection> connection,
                                    std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple turns a timer error into a value, so an interrupted wait goes on to the report
    // instead of throwing out of the task.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto report = co_await connection->get_stats();
  if (!report) co_return;
  for (const auto& entry : *report) {
    // rfind with position 0 tests whether the text begins with the name; it does not search
    // further into the entry.
    if (entry.text.rfind("CandidatePair", 0) == 0 || entry.text.rfind("RemoteCandidate", 0) == 0) {
      print_line("[zelt] stats: " + error_log::printable(entry.text, 600) + "\n");
    }
  }
}

// ------------------------------------------------------------ lifecycle

MediaPlane::MediaPlane(AttemptContext context) : m_context(std::move(context)) {}

MediaPlane::~MediaPlane() {
  // The own-voice recording shares this watch and outlives the plane; the change tells it to let
  // go of its track file before the next attempt needs it.
  m_attempt_over->set(true);
  // Late callbacks find the channel closed; the connections close with
  // their last handles.
  m_local->channel().close();
  // The subscriber's callbacks hold the slot and the slot holds the connection, so a slot left
  // filled could keep the connection alive. The handle is moved out under the lock but dropped
  // after it, because closing a connection may run a callback that takes the same mutex.
  std::shared_ptr<media::PeerConnection> released;
  {
    std::lock_guard lock(m_stats->mutex);
    released = std::move(m_stats->connection);
  }
}

// The function captures the port and not the plane, so it stays usable as long as the port does,
// which is the life of the engine.
MediaSend MediaPlane::sender() {
  auto* port = m_context.port;
  return [port](json message) { return port->media(std::move(message)); };
}

asio::awaitable<result<void>> MediaPlane::send(json message) { co_return co_await m_context.port->media(std::move(message)); }

// Only a factory that cannot be made is an error here. Without an audio device module, or with a
// device that refuses selection, the attempt goes on and the log says so.
asio::awaitable<result<void>> MediaPlane::setup() {
  // A call that starts before the engine's preparation has finished waits
  // for it here, off every thread but the call's, and no longer.
  co_await media::engine_prepared();
  auto made = media::make_factory();
  if (!made) co_return fail(made.error());
  m_factory = made.value();
  m_devices = m_factory->take_audio_device_module();
  print_line(std::string("[zelt] Platform ADM: ") + (m_devices ? "включён" : "недоступен") + "\n");
  Wants& wants = *m_context.wants;
  // Stays empty unless a microphone was remembered: with the default device, index 0, the
  // own-voice recording is given no name.
  std::optional<std::string> mic_name;
  if (m_devices) {
    print_line("[zelt] микрофоны: " + device_names(*m_devices, true) + "; динамики: " + device_names(*m_devices, false) +
               "\n");
    // A remembered id is looked up as such; without one the first device in the list is taken, and
    // size_t{0} selects the overload that takes an index.
    const bool mic = wants.mic_id ? m_devices->select_recording_device(*wants.mic_id)
                                  : m_devices->select_recording_device(size_t{0});
    const bool speaker = wants.speaker_id ? m_devices->select_playout_device(*wants.speaker_id)
                                          : m_devices->select_playout_device(size_t{0});
    print_line(std::string("[zelt] устройства по умолчанию: микрофон ") + (mic ? "true" : "false") + ", динамики " +
               (speaker ? "true" : "false") + "\n");
    if (wants.mic_id) mic_name = core_audio_name(device_name(*m_devices, true, *wants.mic_id));
  }
  m_mic_name->set(mic_name);
  co_return ok();
}

// The box hides the variant from the attempt, which sees no media-library types. An empty receive
// means the channel is finished and becomes null.
asio::awaitable<std::unique_ptr<LocalEvent>> MediaPlane::next_local() {
  auto event = co_await m_local->channel().receive();
  if (!event) co_return nullptr;
  co_return std::make_unique<LocalBox>(std::move(*event));
}

// The event is owned by this coroutine's frame, so references into the box stay valid while the
// handlers below are suspended.
asio::awaitable<result<void>> MediaPlane::handle_local(std::unique_ptr<LocalEvent> event) {
  auto* box = dynamic_cast<LocalBox*>(event.get());
  if (!box) co_return ok();
  Local& value = box->value;
  if (auto* c = std::get_if<local::SubscriberCandidate>(&value)) co_return co_await on_own_candidate(c->candidate, true);
  if (auto* c = std::get_if<local::PublisherCandidate>(&value)) co_return co_await on_own_candidate(c->candidate, false);
  if (auto* e = std::get_if<local::CameraFailed>(&value)) co_return co_await on_camera_failed(*e);
  // This handler and the one for tracks return nothing and cannot end the attempt. The checks that
  // follow find no match, as a variant holds one alternative, and control reaches the final ok.
  if (auto* e = std::get_if<local::CameraSwitchFailed>(&value)) on_camera_switch_failed(*e);
  if (auto* e = std::get_if<local::ScreenStarted>(&value)) co_return co_await on_screen_started(std::move(*e));
  if (auto* e = std::get_if<local::ScreenFailed>(&value)) co_return co_await on_screen_failed(*e);
  if (auto* e = std::get_if<local::ScreenEnded>(&value)) co_return co_await on_screen_ended(*e);
  // The one place where a failed connection ends the attempt: the callbacks merely queue the
  // event, since they run on the library's threads.
  if (auto* e = std::get_if<local::Failed>(&value)) co_return fail("медиа оборвалось (" + e->side + ")");
  if (auto* e = std::get_if<local::Track>(&value)) on_remote_track(std::move(*e));
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_media(const std::string& method, const json& payload) {
  if (method == "rtc:config") co_return co_await on_config(payload);
  if (method == "rtc:offer") co_return co_await on_server_offer(payload);
  if (method == "rtc:answer") co_return co_await on_server_answer(payload);
  if (method == "rtc:ice") co_return co_await on_server_ice(payload);
  if (method == "rtc:track:published") co_return co_await on_published(payload);
  if (method == "rtc:track:muted") co_return co_await on_server_mute(payload);
  if (method == "rtc:quality" || method == "rtc:track:subscription:allowed") co_return ok();
  // A method unknown to this client is logged and accepted, so that an addition on the server's
  // side does not end the call.
  print_line("[zelt] ← " + error_log::printable(method) + "\n");
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::subscribe_audio() {
  co_return co_await call::subscribe_audio(sender(), m_context.state, &m_subscriptions);
}

asio::awaitable<result<void>> MediaPlane::subscribe_video() {
  co_return co_await call::subscribe_video(sender(), m_context.state, &m_subscriptions);
}

// The lock is held across the whole pass over the received tracks, so the caller must not hold the
// state's mutex.
void MediaPlane::apply_volumes() {
  std::lock_guard lock(m_context.state->mutex);
  call::apply_volumes(m_context.state->value, m_remote_audio);
}

// A steady clock, so that a change of the system time cannot stretch or cut the period measured
// from here.
void MediaPlane::note_mute_all() { m_mute_all = std::chrono::steady_clock::now(); }

// Works at any stage of the attempt, even before a connection exists. Captures stop before the
// publisher closes, so they do not feed a closed connection. Clearing m_devices marks the module
// as handed back.
asio::awaitable<void> MediaPlane::leave() {
  if (m_subscriber) m_subscriber->close();
  video::platform::camera_stop();
  video::platform::screen_stop();
  screen_bridge::stop();
  if (m_publisher) m_publisher->close();
  if (m_devices && m_factory) m_factory->release_audio_device_module();
  m_devices.reset();
  co_return;
}

// ------------------------------------------------------------ callbacks

media::PeerConnectionCallbacks MediaPlane::subscriber_callbacks() {
  media::PeerConnectionCallbacks callbacks;
  // The callbacks hold the shared queue and slot instead of the plane, because the library may
  // still call them while the plane is being destroyed or afterwards.
  auto local = m_local;
  auto stats = m_stats;
  callbacks.on_ice_candidate = [local](const media::IceCandidate& c) { local->push(local::SubscriberCandidate{c}); };
  callbacks.on_track = [local](std::vector<std::string> streams, std::shared_ptr<media::MediaTrack> track,
                               std::shared_ptr<media::RtpReceiver> receiver) {
    // A track without a stream cannot be placed: it is dropped.
    if (streams.empty()) return;
    local->push(local::Track{std::move(streams.front()), std::move(track), std::move(receiver)});
  };
  callbacks.on_connection_state = [local, stats](media::PeerConnectionState state) {
    print_line("[zelt] медиа: " + std::string(media::state_name(state)) + "\n");
    if (state != media::PeerConnectionState::Failed) return;
    // The failure is queued first, so the end of the attempt does not wait for the statistics,
    // which are read at once by a task with its own handle.
    local->push(local::Failed{"подписчик"});
    std::lock_guard lock(stats->mutex);
    if (stats->connection) runtime::spawn(log_ice_stats(stats->connection, std::chrono::milliseconds(0)));
  };
  callbacks.on_ice_connection_state = [stats](media::IceConnectionState state) {
    print_line("[zelt] ICE: " + std::string(media::state_name(state)) + "\n");
    if (state != media::IceConnectionState::Checking) return;
    std::lock_guard lock(stats->mutex);
    // Three seconds give the connectivity checks time to produce candidate pairs worth logging. A
    // change of state that comes before the slot is filled logs no statistics.
    if (stats->connection) runtime::spawn(log_ice_stats(stats->connection, std::chrono::seconds(3)));
  };
  return callbacks;
}

media::PeerConnectionCallbacks MediaPlane::publisher_callbacks() {
  media::PeerConnectionCallbacks callbacks;
  auto local = m_local;
  callbacks.on_ice_candidate = [local](const media::IceCandidate& c) { local->push(local::PublisherCandidate{c}); };
  callbacks.on_connection_state = [local](media::PeerConnectionState state) {
    print_line("[zelt] издатель: " + std::string(media::state_name(state)) + "\n");
    if (state == media::PeerConnectionState::Failed) local->push(local::Failed{"издатель"});
  };
  return callbacks;
}

// ------------------------------------------------------------ negotiation

asio::awaitable<result<void>> MediaPlane::on_config(const json& payload) {
  const json& configuration = member(payload, "configuration");
  print_line("[zelt] rtc:config: " + error_log::printable(masked(configuration), error_log::kCleanLimit) + "\n");
  // Stored even when no connection exists yet: both connections are created from this copy, so a
  // configuration that precedes them takes effect at their creation. The log line above shows the
  // masked form, this one is whole.
  m_rtc_configuration = configuration;
  // Only the subscriber follows a new configuration; the publisher keeps
  // the one it was made with.
  if (m_subscriber) (void)m_subscriber->set_configuration(rtc_configuration(m_rtc_configuration));
  co_return ok();
}

// The first offer creates the subscriber, later ones renegotiate it. The order is fixed: remote
// description, waiting candidates, answer, local description, message. A failure in any step but
// the candidates ends the attempt.
asio::awaitable<result<void>> MediaPlane::on_server_offer(const json& payload) {
  std::string sdp = sdp_of(payload);
  print_line("[zelt] offer: " + offer_summary(sdp) + "\n");
  if (!m_subscriber) {
    auto made = m_factory->create_peer_connection(rtc_configuration(m_rtc_configuration), subscriber_callbacks());
    if (!made) co_return fail("PeerConnection: " + made.error());
    {
      // The state callbacks read the slot on the library's threads, hence the lock; m_subscriber
      // itself is not shared with them.
      std::lock_guard lock(m_stats->mutex);
      m_stats->connection = made.value();
    }
    m_subscriber = made.value();
  }
  // The library refuses bundled m-lines with transports of their own; the
  // answer bundles them on the group's first transport anyway.
  auto offer = media::parse_description(media::SdpType::Offer, bundle_transports(sdp));
  if (!offer) co_return fail(offer.error());
  if (auto set = co_await m_subscriber->set_remote_description(offer.value()); !set) co_return fail("offer: " + set.error());
  // The position in this list is the m-line index, which on_server_ice uses to find the mid of a
  // candidate that names none.
  m_subscriber_mids = sdp_mids(sdp);
  // These arrived before the remote description, without which the library takes no candidates.
  // The exchange empties the list, so the next offer does not add them again.
  for (const auto& candidate : std::exchange(m_pending_subscriber, {})) {
    if (auto added = m_subscriber->add_ice_candidate(candidate); !added) {
      print_line("[zelt] кандидат сервера не принят: " + added.error() + "\n");
    }
  }
  auto answer = co_await m_subscriber->create_answer();
  if (!answer) co_return fail("answer: " + answer.error());
  if (auto set = co_await m_subscriber->set_local_description(answer.value()); !set) {
    co_return fail("answer: " + set.error());
  }
  json message = {{"method", "rtc:answer"}, {"description", {{"type", "answer"}, {"sdp", answer.value().sdp}}}};
  co_return co_await send(std::move(message));
}

// Needs m_publisher to exist. The flag is set once the offer has gone out; until on_server_answer
// clears it, publish() sends no second offer.
asio::awaitable<result<void>> MediaPlane::negotiate_publisher() {
  auto mids = co_await negotiate(*m_publisher, sender());
  if (!mids) co_return fail(mids.error());
  m_publisher_mids = std::move(mids.value());
  m_negotiating = true;
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_server_answer(const json& payload) {
  if (!m_publisher) co_return ok();
  std::string sdp = sdp_of(payload);
  // Read before the text is moved into the parser, but printed only after the answer has been
  // accepted.
  const auto codec = video_codec_line(sdp);
  auto answer = media::parse_description(media::SdpType::Answer, std::move(sdp));
  if (!answer) co_return fail(answer.error());
  if (auto set = co_await m_publisher->set_remote_description(answer.value()); !set) {
    co_return fail("answer издателя: " + set.error());
  }
  if (codec) print_line("[zelt] издатель: видео " + *codec + "\n");
  for (const auto& candidate : std::exchange(m_pending_publisher, {})) (void)m_publisher->add_ice_candidate(candidate);
  m_negotiating = false;
  if (m_renegotiate) {
    // Everything that changed while the offer was out goes in one offer.
    m_renegotiate = false;
    // This sets m_negotiating again, so tracks added during the second exchange wait for its
    // answer in the same way.
    co_return co_await negotiate_publisher();
  }
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_server_ice(const json& payload) {
  const json& list = member(payload, "rtcIceCandidates");
  // The replace handler puts a substitute for invalid UTF-8, on which dump would otherwise throw
  // and break the call over a log line.
  print_line("[zelt] ← rtc:ice: " + error_log::printable(list.dump(-1, ' ', false, json::error_handler_t::replace), error_log::kCleanLimit) + "\n");
  if (!list.is_array()) co_return ok();
  for (const json& item : list) {
    const json& index_value = member(item, "sdpMLineIndex");
    int index = 0;
    if (index_value.is_number_integer()) index = static_cast<int32_t>(index_value.get<int64_t>());
    // A missing or different target counts as the subscriber's.
    const bool publisher = member(item, "target") == json("PUBLISHER");
    const auto& mids = publisher ? m_publisher_mids : m_subscriber_mids;
    std::string mid;
    // The given mid wins. Otherwise the index is looked up: with mids "a" and "b", index 1 gives
    // "b", while index 5 lies outside the list and gives "5".
    if (const json& given = member(item, "sdpMid"); given.is_string()) {
      mid = given.get<std::string>();
    } else if (index >= 0 && static_cast<size_t>(index) < mids.size()) {
      mid = mids[static_cast<size_t>(index)];
    } else {
      mid = std::to_string(index);
    }
    const json& text = member(item, "candidate");
    auto candidate = media::parse_candidate(mid, index, text.is_string() ? text.get<std::string>() : std::string());
    if (publisher) {
      if (!candidate) continue;
      // The current description exists once an offer and answer exchange is complete. Until then
      // the candidate waits for on_server_answer, which adds the stored ones after the first
      // answer.
      if (m_publisher && m_publisher->current_remote_description()) {
        (void)m_publisher->add_ice_candidate(candidate.value());
      } else {
        m_pending_publisher.push_back(candidate.value());
      }
      continue;
    }
    if (!candidate) {
      print_line("[zelt] кандидат сервера не разобран: " + candidate.error() + "\n");
      // One unreadable candidate does not stop the rest of the list or end the attempt.
      continue;
    }
    if (m_subscriber && m_subscriber->current_remote_description()) {
      if (auto added = m_subscriber->add_ice_candidate(candidate.value()); added) {
        print_line("[zelt] кандидат сервера принят (mid " + error_log::printable(mid) + ")\n");
      } else {
        print_line("[zelt] кандидат сервера не принят: " + added.error() + "\n");
      }
    } else {
      print_line("[zelt] кандидат сервера отложен до offer\n");
      m_pending_subscriber.push_back(candidate.value());
    }
  }
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_own_candidate(const media::IceCandidate& candidate, bool subscriber) {
  if (subscriber) print_line("[zelt] → ice: " + candidate.candidate + "\n");
  // json::array fixes the shape as a list with one object; nested braces alone leave nlohmann's
  // library to choose between array and object.
  json message = {{"method", "rtc:ice"},
                  {"rtcIceCandidates", json::array({{{"candidate", candidate.candidate},
                                                     {"sdpMid", candidate.mid},
                                                     {"sdpMLineIndex", candidate.mline_index},
                                                     {"target", subscriber ? "SUBSCRIBER" : "PUBLISHER"}}})}};
  co_return co_await send(std::move(message));
}

asio::awaitable<result<void>> MediaPlane::publish(std::shared_ptr<media::MediaTrack> track, std::string cid) {
  // Created with the first published track, from the configuration known at that moment.
  if (!m_publisher) {
    auto made = m_factory->create_peer_connection(rtc_configuration(m_rtc_configuration), publisher_callbacks());
    if (!made) co_return fail("PeerConnection издателя: " + made.error());
    m_publisher = made.value();
  }
  auto transceiver = m_publisher->add_transceiver(track, media::Direction::SendOnly, {cid});
  if (!transceiver) co_return fail("дорожка издателя: " + transceiver.error());
  // A share must be in m_screen with its cid before it is published, or its sender is not recorded
  // here.
  if (m_screen && m_screen->cid == cid) m_screen->sender = transceiver.value()->sender();
  // Set before negotiation, because the offer lists the codecs in order of preference. A refusal
  // leaves the library's own order and the track is still published.
  if (track->kind() == media::MediaKind::Video) {
    auto preferred = transceiver.value()->set_codec_preferences(h264_first(m_factory->video_sender_codecs()));
    if (!preferred) print_line("[zelt] камера: предпочтение H.264 не применилось: " + preferred.error() + "\n");
  }
  // Example: the camera is added while the microphone's offer is out. The transceiver is in place,
  // the mark is set and nothing is sent; the answer then triggers one offer that includes the
  // camera.
  if (m_negotiating) {
    m_renegotiate = true;
    co_return ok();
  }
  co_return co_await negotiate_publisher();
}

// ------------------------------------------------------------ factory

namespace {
// A local static is built on first use, so the default exists whatever the order of static
// initialisation. Access has no lock: install another starter before calls run.
OwnVoiceStarter& own_voice_slot() {
  static OwnVoiceStarter starter = [](OwnVoiceRequest request) { runtime::spawn(own_voice(std::move(request))); };
  return starter;
}
}  // namespace

void set_own_voice_starter(OwnVoiceStarter starter) { own_voice_slot() = std::move(starter); }

void MediaPlane::start_own_voice() {
  std::optional<std::string> own_sid;
  std::string identity, name;
  {
    // The lock ends with this block, so the starter may take the state's mutex itself. The values
    // needed later are copied out.
    std::lock_guard lock(m_context.state->mutex);
    State& s = m_context.state->value;
    own_sid = s.own_sid;
    if (!own_sid) return;
    s.mic = false;
    // Adds the own participant if absent and leaves an existing entry as it is.
    s.participants.try_emplace(*own_sid);
    identity = s.identity;
    name = s.name;
  }
  auto& starter = own_voice_slot();
  if (!starter) return;
  // The values follow the order of the struct's fields. The watches are shared, so later changes
  // of microphone, name or attempt reach a recording already running.
  OwnVoiceRequest request{*own_sid,
                          m_context.state,
                          m_context.folder / (own_track_stem(m_context.folder, identity, name) + ".pcm.enc"),
                          m_context.stop,
                          m_mic_on,
                          m_mic_name,
                          m_attempt_over};
  starter(std::move(request));
}

MediaEngineFactory media_plane() {
  return [](AttemptContext context) -> std::unique_ptr<MediaEngine> {
    // A new plane per attempt starts with no connections, mids or waiting candidates; the
    // remembered devices come through the context's Wants.
    return std::make_unique<MediaPlane>(std::move(context));
  };
}

}  // namespace zelt::call
