// The client's own media in an attempt: the microphone, camera and screen
// tracks, their announcement and confirmation, mutes from both sides, the
// device lists and choices, the capture results, and the user's wishes that
// outlive the attempt.
#include "runtime/runtime.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/devices.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/screen_bridge/bridge.hpp"
#include "zelt/video/platform.hpp"

#include <boost/asio/post.hpp>

namespace zelt::call {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

const json& member(const json& value, const char* key) { return json_member(value, key); }

std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The debug form of an optional text: Some("…") or None.
std::string debug(const std::optional<std::string>& text) {
  return text ? "Some(" + json(*text).dump(-1, ' ', false, json::error_handler_t::replace) + ")" : "None";
}

// Told on the call page when the camera cannot start.
constexpr const char* kCameraFailed =
    "Не удалось включить камеру: она не подключена, занята другой программой или к ней нет доступа";

// Records whether any camera is listed; a listing that gave no answer says nothing.
void note_cameras(const StateRef& state, const json& cameras) {
  if (!cameras.is_array()) return;
  std::lock_guard lock(state->mutex);
  state->value.no_camera = cameras.empty();
}

// Lists the cameras on the blocking pool (the system's device probe may take
// a while) and records whether there is any.
void list_cameras(StateRef state) {
  asio::post(runtime::blocking(),
             [state = std::move(state)] { note_cameras(state, video::platform::camera_devices()); });
}

json video_add(const std::string& cid, const char* source, bool muted, uint32_t width, uint32_t height) {
  return {{"method", "rtc:track:add"},
          {"addTrackRequest",
           {{"cid", cid},
            {"type", "VIDEO"},
            {"source", source},
            {"muted", muted},
            {"width", width},
            {"height", height},
            {"layers", json::array({{{"quality", "HIGH"}, {"width", width}, {"height", height}}})}}}};
}

}  // namespace

asio::awaitable<result<void>> MediaPlane::send_muted(const std::string& sid, bool muted) {
  json message = {{"method", "rtc:track:muted"}, {"mute", {{"sid", sid}, {"muted", muted}}}};
  co_return co_await send(std::move(message));
}

asio::awaitable<result<void>> MediaPlane::joined(const json&) {
  list_cameras(m_context.state);
  // The microphone is announced muted; the confirmation enables it when the
  // user wants it on.
  if (!m_devices || m_mic) co_return ok();
  const std::string cid = recordings::uuid_v4();
  auto track = m_factory->create_device_audio_track(cid);
  track->set_enabled(false);
  json message = {{"method", "rtc:track:add"},
                  {"addTrackRequest", {{"cid", cid}, {"type", "AUDIO"}, {"source", "MICROPHONE"}, {"muted", true}}}};
  BOOST_OUTCOME_CO_TRY(co_await send(std::move(message)));
  m_mic = Microphone{cid, std::nullopt, std::move(track)};
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::command(Command c) {
  if (auto* mic = std::get_if<command::Mic>(&c)) co_return co_await on_mic(mic->on);
  if (auto* camera = std::get_if<command::Camera>(&c)) co_return co_await on_camera(camera->on);
  if (auto* share = std::get_if<command::ShareScreen>(&c)) co_return co_await on_share(share->wish);
  if (auto* devices = std::get_if<command::Devices>(&c)) {
    on_devices(devices->reply);
  } else if (auto* select = std::get_if<command::SelectDevice>(&c)) {
    on_select(select->kind, select->id);
  }
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_mic(bool on) {
  m_context.wants->mic_on = on;
  if (!m_mic) co_return ok();
  m_mic->track->set_enabled(on);
  {
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.mic = on;
  }
  m_mic_on->set(on);
  print_line(std::string("[zelt] микрофон ") + (on ? "включён" : "выключен") + "\n");
  if (m_mic->sid) co_return co_await send_muted(*m_mic->sid, !on);
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_camera(bool on) {
  m_context.wants->camera_on = on;
  if (!on) {
    // A start still under way is stale from now on: its failure says
    // nothing about a camera the user has switched off.
    ++m_camera_start;
    video::platform::camera_stop();
    // The camera is off from here on, whether or not the server hears of it.
    {
      std::lock_guard lock(m_context.state->mutex);
      m_context.state->value.camera = false;
    }
    print_line("[zelt] камера выключена\n");
    if (m_camera) {
      m_camera->track->set_enabled(false);
      if (m_camera->sid) {
        BOOST_OUTCOME_CO_TRY(co_await send_muted(*m_camera->sid, true));
      }
    }
    co_return ok();
  }
  if (!m_camera) {
    const std::string cid = recordings::uuid_v4();
    auto source = m_factory->create_video_source(1280, 720, false);
    auto track = m_factory->create_video_track(cid, source);
    BOOST_OUTCOME_CO_TRY(co_await send(video_add(cid, "CAMERA", false, 1280, 720)));
    m_camera = Camera{cid, std::nullopt, std::move(track), std::move(source)};
  } else {
    m_camera->track->set_enabled(true);
    if (m_camera->sid) {
      BOOST_OUTCOME_CO_TRY(co_await send_muted(*m_camera->sid, false));
    }
  }
  runtime::spawn(camera_start_task(m_camera->source, m_local, ++m_camera_start));
  {
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.camera = true;
  }
  print_line("[zelt] камера включена\n");
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_share(std::optional<std::string> wish) {
  m_context.wants->screen = wish;
  if (!wish && !m_screen) {
    // A start still under way is cancelled: what it answers later is stale,
    // so a screen the user stopped sharing is never published.
    ++m_screen_start;
    video::platform::screen_stop();
    screen_bridge::stop();
  }
  if (m_screen) {
    BOOST_OUTCOME_CO_TRY(co_await end_share());
    {
      std::lock_guard lock(m_context.state->mutex);
      m_context.state->value.sharing = false;
    }
    print_line("[zelt] демонстрация остановлена\n");
  }
  if (!wish) co_return ok();
  auto source = m_factory->create_video_source(1920, 1080, true);
  const bool browser = *wish == "browser";
  if (browser) {
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.notice = "Выберите экран или окно в открывшейся вкладке браузера";
  }
  runtime::spawn(screen_start_task(*wish, std::move(source), m_local, browser ? m_factory : nullptr, ++m_screen_start));
  co_return ok();
}

void MediaPlane::on_devices(const std::shared_ptr<runtime::Oneshot<json>>& reply) {
  // Without the module in use the lists are still those the factory reports.
  auto devices = m_devices ? m_devices : m_factory->audio_device_module();
  json cameras = video::platform::camera_devices();
  note_cameras(m_context.state, cameras);
  json answer = {{"cameras", std::move(cameras)},
                 {"mics", devices ? adm_devices(*devices, true, m_context.wants->mic_id) : json::array()},
                 {"speakers", devices ? adm_devices(*devices, false, m_context.wants->speaker_id) : json::array()}};
  if (reply) reply->send(std::move(answer));
}

void MediaPlane::on_select(const std::string& kind, const std::string& id) {
  if (kind == "camera") {
    print_line("[zelt] камера: " + id + "\n");
    runtime::spawn(camera_select_task(id, m_local, ++m_camera_select));
    return;
  }
  if (!m_devices || (kind != "speaker" && kind != "mic")) return;
  const bool recording = kind == "mic";
  const bool was = recording ? m_devices->recording_initialized() : m_devices->playout_initialized();
  if (was) recording ? m_devices->stop_recording() : m_devices->stop_playout();
  const bool selected = recording ? m_devices->select_recording_device(id) : m_devices->select_playout_device(id);
  if (was) {
    if (recording) {
      m_devices->init_recording();
      m_devices->start_recording();
    } else {
      m_devices->init_playout();
      m_devices->start_playout();
    }
  }
  const std::string name = device_name(*m_devices, recording, id);
  print_line(std::string(recording ? "[zelt] микрофон: " : "[zelt] динамики: ") + name + " (" +
             (selected ? "true" : "false") + ")\n");
  if (recording) {
    m_mic_name->set(core_audio_name(name));
    m_context.wants->mic_id = id;
  } else {
    m_context.wants->speaker_id = id;
  }
}

asio::awaitable<result<void>> MediaPlane::on_published(const json& payload) {
  const json& response = member(payload, "trackPublishedResponse");
  const std::string cid = text_of(member(response, "cid")).value_or("");
  const auto sid = text_of(member(member(response, "track"), "sid"));
  if (m_mic && m_mic->cid == cid) {
    m_mic->sid = sid;
    print_line("[zelt] микрофон опубликован: " + debug(sid) + "\n");
    if (m_devices && !m_devices->recording_initialized()) {
      const bool initialized = m_devices->init_recording();
      const bool started = m_devices->start_recording();
      print_line(std::string("[zelt] захват микрофона: init ") + (initialized ? "true" : "false") + ", start " +
                 (started ? "true" : "false") + "\n");
    }
    start_own_voice();
    if (m_context.wants->mic_on) {
      m_mic->track->set_enabled(true);
      {
        std::lock_guard lock(m_context.state->mutex);
        m_context.state->value.mic = true;
      }
      m_mic_on->set(true);
      if (sid) {
        BOOST_OUTCOME_CO_TRY(co_await send_muted(*sid, false));
      }
    }
    co_return co_await publish(m_mic->track, cid);
  }
  if (m_camera && m_camera->cid == cid) {
    m_camera->sid = sid;
    print_line("[zelt] камера опубликована: " + debug(sid) + "\n");
    co_return co_await publish(m_camera->track, cid);
  }
  if (m_screen && m_screen->cid == cid) {
    m_screen->sid = sid;
    print_line("[zelt] демонстрация опубликована: " + debug(sid) + "\n");
    co_return co_await publish(m_screen->track, cid);
  }
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_server_mute(const json& payload) {
  const json& mute = member(payload, "mute");
  const json& muted = member(mute, "muted");
  if (!muted.is_boolean() || !muted.get<bool>()) co_return ok();
  const auto sid = text_of(member(mute, "sid"));
  // The echo of this client's own "mute everybody" keeps a microphone that
  // the user wants on.
  bool accept = true;
  if (m_mute_all) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *m_mute_all);
    accept = elapsed.count() > 2 || !m_context.wants->mic_on;
  }
  const bool own_mic = sid && m_mic && m_mic->sid == sid;
  if (!accept && own_mic) {
    m_mic->track->set_enabled(true);
    BOOST_OUTCOME_CO_TRY(co_await send_muted(*sid, false));
    print_line("[zelt] «выключить всем»: свой микрофон оставили включённым\n");
    co_return ok();
  }
  if (own_mic) {
    m_mic->track->set_enabled(false);
    m_context.wants->mic_on = false;
    m_mic_on->set(false);
    {
      std::lock_guard lock(m_context.state->mutex);
      m_context.state->value.mic = false;
      m_context.state->value.error_note("Организатор выключил вам микрофон");
    }
    print_line("[zelt] организатор выключил микрофон\n");
    co_return ok();
  }
  if (sid && m_camera && m_camera->sid == sid) {
    m_context.port->defer(command::Camera{false});
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.error_note("Организатор выключил вам камеру");
  }
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_camera_failed(const local::CameraFailed& event) {
  // A start that a newer one overtook says nothing about the camera now.
  if (event.start != m_camera_start) co_return ok();
  print_line("[zelt] камера не включилась: нет доступа или камеры\n");
  {
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.camera = false;
    m_context.state->value.error_note(kCameraFailed);
  }
  // A camera that has gone is shown as missing from now on.
  list_cameras(m_context.state);
  if (m_camera) {
    m_camera->track->set_enabled(false);
    if (m_camera->sid) co_return co_await send_muted(*m_camera->sid, true);
  }
  co_return ok();
}

void MediaPlane::on_camera_switch_failed(const local::CameraSwitchFailed& event) {
  // A choice that a newer one overtook says nothing about the camera now.
  if (event.select != m_camera_select) return;
  print_line("[zelt] выбранная камера не включилась, осталась прежняя\n");
  {
    std::lock_guard lock(m_context.state->mutex);
    m_context.state->value.error_note(kCameraFailed);
  }
}

asio::awaitable<result<void>> MediaPlane::on_screen_started(local::ScreenStarted event) {
  if (event.start != m_screen_start) {
    // A cancelled start may still have begun capturing: that capture ends.
    if (!m_context.wants->screen) {
      video::platform::screen_stop();
      screen_bridge::stop();
    }
    co_return ok();
  }
  // A screen track still there is unpublished first, so that its sender does
  // not stay on the publisher beside the new one.
  if (m_screen) {
    ScreenTrack old = std::move(*m_screen);
    m_screen.reset();
    BOOST_OUTCOME_CO_TRY(co_await unpublish_screen(std::move(old)));
  }
  const std::string cid = recordings::uuid_v4();
  auto track = m_factory->create_video_track(cid, event.source);
  BOOST_OUTCOME_CO_TRY(co_await send(video_add(cid, "SCREEN_SHARE", false, event.width, event.height)));
  print_line("[zelt] демонстрация: " + std::to_string(event.width) + "×" + std::to_string(event.height) + "\n");
  m_screen = ScreenTrack{nullptr, cid, std::nullopt, std::move(track)};
  std::lock_guard lock(m_context.state->mutex);
  m_context.state->value.sharing = true;
  m_context.state->value.notice.reset();
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_screen_failed(const local::ScreenFailed& event) {
  if (event.start != m_screen_start) co_return ok();
  print_line("[zelt] демонстрация не началась: нет разрешения «Запись экрана» или источник пропал\n");
  std::lock_guard lock(m_context.state->mutex);
  State& s = m_context.state->value;
  s.notice.reset();
  s.error_note(m_context.wants->screen == std::optional<std::string>("browser")
                   ? "Показ через браузер не начался: экран не выбран или вкладку закрыли"
                   : "Не удалось начать показ: разрешите Vevivo запись экрана или покажите экран через браузер");
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::on_screen_ended(const local::ScreenEnded& event) {
  // The end of a share that a newer one replaced is not the current share's.
  if (event.start != m_screen_start) co_return ok();
  if (m_screen) {
    BOOST_OUTCOME_CO_TRY(co_await end_share());
    print_line("[zelt] демонстрация прекратилась сама\n");
  }
  std::lock_guard lock(m_context.state->mutex);
  m_context.state->value.sharing = false;
  co_return ok();
}

asio::awaitable<result<void>> MediaPlane::end_share() {
  ScreenTrack screen = std::move(*m_screen);
  m_screen.reset();
  video::platform::screen_stop();
  screen_bridge::stop();
  co_return co_await unpublish_screen(std::move(screen));
}

asio::awaitable<result<void>> MediaPlane::unpublish_screen(ScreenTrack screen) {
  if (screen.sid) {
    BOOST_OUTCOME_CO_TRY(co_await send_muted(*screen.sid, true));
  }
  if (screen.sender && m_publisher) {
    if (auto removed = m_publisher->remove_track(screen.sender); !removed) co_return fail("снять показ: " + removed.error());
    if (m_negotiating) {
      m_renegotiate = true;
    } else {
      BOOST_OUTCOME_CO_TRY(co_await negotiate_publisher());
    }
  }
  co_return ok();
}

}  // namespace zelt::call
