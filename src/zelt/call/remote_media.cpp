// The remote tracks of an attempt: every remote video goes to the video
// stage, every remote audio is played, levelled and recorded (as the Opus
// packets that arrived when the recording key allows the tap, as PCM
// otherwise).
#include "error_log/error_log.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/call/recording_watch.hpp"
#include "zelt/call/track_names.hpp"
#include "zelt/call/wav.hpp"
#include "zelt/opus_track/opus_track.hpp"
#include "zelt/stream_stop.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>

namespace zelt::call {
namespace {
namespace asio = boost::asio;

// Ends a remote track's tasks when the call stops.
asio::awaitable<void> end_with_call(std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen,
                                    std::weak_ptr<runtime::Watch<bool>> ended) {
  co_await stop->changed(seen);
  if (auto alive = ended.lock()) alive->set(true);
}

}  // namespace

void MediaPlane::on_remote_track(local::Track event) {
  // The stream id names the participant and the track: "participantSid|trackSid".
  auto ids = split_stream_id(event.stream_id);
  if (!ids) return;
  auto& [participant, track_sid] = *ids;
  if (auto video = std::dynamic_pointer_cast<media::VideoTrack>(event.track)) {
    print_line("[zelt] видео " + error_log::printable(track_sid) + " участника " + error_log::printable(participant) + "\n");
    runtime::spawn(video::receive(track_sid, std::move(video), m_context.stop));
    return;
  }
  if (auto audio = std::dynamic_pointer_cast<media::AudioTrack>(event.track)) {
    setup_remote_audio(participant, track_sid, std::move(audio), std::move(event.receiver));
  }
}

void MediaPlane::setup_remote_audio(const std::string& participant, const std::string& track_sid,
                                    std::shared_ptr<media::AudioTrack> track,
                                    std::shared_ptr<media::RtpReceiver> receiver) {
  std::string display;
  std::string key;
  {
    std::lock_guard lock(m_context.state->mutex);
    Participant& p = m_context.state->value.participants[participant];
    p.receiving = true;
    if (!p.audio_sid) p.audio_sid = track_sid;
    display = p.name.empty() ? p.identity : p.name;
    key = p.identity.empty() ? display : p.identity;
  }
  print_line("[zelt] звук участника «" + error_log::printable(display) + "» (" + error_log::printable(track_sid) + ")\n");

  // The first remote track of the attempt starts playout.
  if (m_devices && !m_devices->playout_initialized()) {
    const bool initialized = m_devices->init_playout();
    const bool started = m_devices->start_playout();
    print_line(std::string("[zelt] динамики: init ") + (initialized ? "true" : "false") + ", start " +
               (started ? "true" : "false") + "\n");
  }

  // A newer track of the participant (a republished microphone) replaces the
  // older one, whose reception and recording end: the newer one records to
  // the same file, which one writer at a time may hold.
  for (const auto& entry : m_remote_audio) {
    if (entry.sid == participant && entry.ended) entry.ended->set(true);
  }
  std::erase_if(m_remote_audio, [&](const RemoteAudio& entry) { return entry.sid == participant; });
  auto ended = std::make_shared<runtime::Watch<bool>>(false);
  runtime::spawn(end_with_call(m_context.stop, m_context.stop->version(), ended));
  m_remote_audio.push_back(RemoteAudio{participant, track, 1.0, ended});
  int64_t started_ms = 0;
  {
    std::lock_guard lock(m_context.state->mutex);
    call::apply_volumes(m_context.state->value, m_remote_audio);
    started_ms = m_context.state->value.started_ms;
  }

  const std::string stem = track_stem_for(m_context.folder, key);
  const bool tapped =
      receiver && opus_track::attach(*receiver, m_context.folder / (stem + ".opus.enc"), started_ms, ended,
                                     std::make_shared<RecordingWatch>(m_context.state));
  std::optional<std::filesystem::path> pcm;
  if (!tapped) pcm = m_context.folder / (stem + ".pcm.enc");
  print_line("[zelt] запись «" + error_log::printable(display) + "»: " + (tapped ? "исходный Opus" : "PCM") + "\n");

  std::shared_ptr<media::AudioStream> stream(track->open_stream(16000, 1));
  if (stream) {
    const uint64_t seen = ended->version();
    runtime::spawn(receive_audio(participant, std::move(pcm), std::move(stream), m_context.state, ended, seen));
  }
  std::lock_guard lock(m_context.state->mutex);
  m_context.state->value.folder = m_context.folder;
}

asio::awaitable<void> receive_audio(std::string sid, std::optional<std::filesystem::path> pcm_path,
                                    std::shared_ptr<media::AudioStream> stream, StateRef state,
                                    std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen) {
  runtime::ExitHold hold;  // the exit waits for the last flush
  int64_t started_ms = 0;
  {
    std::lock_guard lock(state->mutex);
    started_ms = state->value.started_ms;
  }
  std::optional<Wav> wav;
  if (pcm_path) {
    auto opened = co_await recordings::TrackWriter::open(*pcm_path);
    if (opened) {
      wav.emplace(std::move(opened.value()), started_ms, std::make_shared<RecordingWatch>(state));
    } else {
      print_line("[zelt] " + pcm_path->string() + ": " + opened.error() + "\n");
    }
  }
  const CloseAtStop<media::AudioFrame> at_stop(co_await asio::this_coro::executor, stream, stop, seen);
  for (;;) {
    auto frame = co_await stream->next();
    if (!frame) break;
    // The level jumps to a frame's peak and falls by a tenth per frame.
    uint32_t peak = 0;
    for (int16_t sample : frame->samples) peak = std::max<uint32_t>(peak, static_cast<uint32_t>(std::abs(int32_t{sample})));
    const float level = static_cast<float>(peak) / 32767.0f;
    {
      std::lock_guard lock(state->mutex);
      if (auto found = state->value.participants.find(sid); found != state->value.participants.end()) {
        found->second.level = std::max(level, 0.9f * found->second.level);
      }
    }
    if (wav) (void)wav->write(frame->samples);
  }
  stream->close();
  if (wav) wav->finish();
}

}  // namespace zelt::call
