// The WebRTC library as the call engine sees it: peer connections, their
// transceivers, descriptions and candidates, local and remote tracks, frame
// streams and the Opus tap. The engine behind it is GStreamer (src/media/gst/),
// but nothing here names a GStreamer type, so the core depends only on these
// small interfaces.
//
// Threads: operations may be called from any thread. Callbacks registered
// with a peer connection run on the library's own threads; they must only
// hand their values on (a channel's try_send) and never call back into the
// connection. After close() no callback runs any more.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelt::media {

// ---------------------------------------------------------------- configuration

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;          // false: every transport type is allowed
  bool continual_gathering = true;  // keep gathering when the network changes
};

// ------------------------------------------------------------- descriptions

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// Checks that the text is a session description; the error text names the
// fault. The text itself is kept exactly as given.
inline result<SessionDescription> parse_description(SdpType type, std::string text);

struct IceCandidate {
  std::string mid;
  int mline_index = 0;
  std::string candidate;  // "candidate:…", as in an "a=" line without "a="
};

// Checks the candidate text ("candidate:" or "a=candidate:", then foundation,
// component, transport, priority, address, port, "typ" and the type).
inline result<IceCandidate> parse_candidate(std::string mid, int mline_index, std::string text);

// ------------------------------------------------------------------- states

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// "New", "Connecting", … as the call's log lines print them.
inline std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "New";
}

inline std::string_view state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Failed: return "Failed";
    case IceConnectionState::Disconnected: return "Disconnected";
    case IceConnectionState::Closed: return "Closed";
  }
  return "New";
}

// One video codec a sender can offer.
struct VideoCodec {
  std::string mime_type;   // "video/H264"
  int clock_rate = 90000;
  std::string parameters;  // fmtp text, for example "packetization-mode=1;profile-level-id=42e01f"
};

// ------------------------------------------------------------------- frames

// 10 ms of signed 16-bit samples, interleaved.
struct AudioFrame {
  int sample_rate = 16000;
  int channels = 1;
  std::vector<int16_t> samples;
};

// A picture lent by a capture callback (camera, screen) or by a decoded
// picture: planes with strides.
struct PixelBuffer {
  enum class Format { NV12, I420, BGRA };
  Format format = Format::NV12;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

// One decoded picture in planar YUV 4:2:0.
class VideoFrameBuffer {
 public:
  virtual ~VideoFrameBuffer() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Whether the picture lives in a platform pixel buffer (never on this platform).
  virtual bool is_native() const { return false; }
  // Writes the picture as NV12: a luma plane and an interleaved chroma plane.
  virtual void to_nv12(uint8_t* y, int stride_y, uint8_t* uv, int stride_uv) const = 0;
  // The picture's own planes, lent for as long as this buffer lives, so that
  // a reader can take what it needs without a copy; nothing when the
  // picture keeps none in memory.
  virtual std::optional<PixelBuffer> planes() const { return std::nullopt; }
};

struct VideoFrame {
  std::shared_ptr<const VideoFrameBuffer> buffer;
  int rotation = 0;  // degrees: 0, 90, 180 or 270
  int64_t timestamp_us = 0;
};

// The frames of a remote track as they are decoded. The queue behind a stream
// is bounded: frames beyond it are dropped and counted, never piled up.
template <class Frame>
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // The next frame; nothing once the track or the stream has ended.
  virtual boost::asio::awaitable<std::optional<Frame>> next() = 0;
  // Ends the stream; a waiting next() answers nothing.
  virtual void close() = 0;
  // Frames dropped because the reader fell behind.
  virtual uint64_t dropped() const = 0;
};

using AudioStream = FrameStream<AudioFrame>;
using VideoStream = FrameStream<VideoFrame>;

// ------------------------------------------------------------------- tracks

enum class MediaKind { Audio, Video };

class MediaTrack {
 public:
  virtual ~MediaTrack() = default;
  virtual MediaKind kind() const = 0;
  virtual std::string id() const = 0;
  virtual bool enabled() const = 0;
  // A disabled local track sends silence (audio) or nothing (video).
  virtual void set_enabled(bool enabled) = 0;
};

class AudioTrack : public MediaTrack {
 public:
  MediaKind kind() const override { return MediaKind::Audio; }
  // Remote tracks: the playout volume (1 = as received); false when the
  // track has no source whose volume can be set (a local track).
  virtual bool set_volume(double volume) = 0;
  // Remote tracks: the decoded audio, resampled to the rate and channel
  // count asked for, in 10 ms frames; nothing for a local track.
  virtual std::unique_ptr<AudioStream> open_stream(int sample_rate, int channels) = 0;
};

class VideoTrack : public MediaTrack {
 public:
  MediaKind kind() const override { return MediaKind::Video; }
  // Remote tracks: the decoded pictures; nothing for a local track.
  virtual std::unique_ptr<VideoStream> open_stream() = 0;
};

// Where a local video track takes its pictures from: frames handed in by a
// capture callback or by another track. Any thread may push.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual bool is_screencast() const = 0;
  // Copies the picture once into the encoders' queue.
  virtual void push(const PixelBuffer& picture, int64_t timestamp_us) = 0;
  // Hands a decoded frame on, without copying where the format allows.
  virtual void push(const VideoFrame& frame) = 0;
};

// The Opus tap's callbacks: every received Opus packet before decoding, with
// its RTP time stamp; release runs once when the tap is gone.
using OpusTapFrame = void (*)(void* user, const uint8_t* payload, size_t length, uint32_t rtp_timestamp);
using OpusTapRelease = void (*)(void* user);

class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;
  virtual std::shared_ptr<MediaTrack> track() const = 0;
  // Installs the Opus tap: true when installed. When it cannot be installed,
  // release(user) has run before this answers false.
  virtual bool attach_opus_tap(OpusTapFrame on_frame, OpusTapRelease release, void* user) = 0;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual std::shared_ptr<MediaTrack> track() const = 0;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual std::optional<std::string> mid() const = 0;
  virtual std::shared_ptr<RtpSender> sender() const = 0;
  // The codecs to offer, in order; the error text says why they were refused.
  virtual result<void> set_codec_preferences(const std::vector<VideoCodec>& codecs) = 0;
};

// --------------------------------------------------------- peer connection

// One entry of a statistics report: its kind in upper camel case
// ("CandidatePair", "RemoteCandidate", "InboundRtp", …) and its debug text,
// which begins with the kind followed by the fields.
struct StatsEntry {
  std::string kind;
  std::string text;
};

struct PeerConnectionCallbacks {
  std::function<void(const IceCandidate&)> on_ice_candidate;
  std::function<void(PeerConnectionState)> on_connection_state;
  std::function<void(IceConnectionState)> on_ice_connection_state;
  // A remote track with the ids of the streams it belongs to.
  std::function<void(std::vector<std::string> stream_ids, std::shared_ptr<MediaTrack> track,
                     std::shared_ptr<RtpReceiver> receiver)>
      on_track;
};

enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive };

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // The error texts of the asynchronous operations are the library's own.
  virtual boost::asio::awaitable<result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<result<void>> set_local_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<result<void>> set_remote_description(SessionDescription description) = 0;
  virtual result<void> add_ice_candidate(const IceCandidate& candidate) = 0;

  // The remote description of the last completed negotiation.
  virtual std::optional<SessionDescription> current_remote_description() const = 0;
  // The local description including the candidates gathered so far.
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual bool ice_gathering_complete() const = 0;

  virtual result<std::shared_ptr<RtpTransceiver>> add_transceiver(std::shared_ptr<MediaTrack> track,
                                                                   Direction direction,
                                                                   std::vector<std::string> stream_ids) = 0;
  // Stops the sender's track; the next offer marks its media inactive.
  virtual result<void> remove_track(const std::shared_ptr<RtpSender>& sender) = 0;

  virtual result<void> set_configuration(const RtcConfiguration& configuration) = 0;
  // Nothing when the report could not be made.
  virtual boost::asio::awaitable<std::optional<std::vector<StatsEntry>>> get_stats() = 0;
  virtual PeerConnectionState connection_state() const = 0;
  // Stops the media and every callback; safe to call more than once.
  virtual void close() = 0;
};

// --------------------------------------------------------- audio devices

struct AudioDevice {
  std::string id;    // the platform's unique id of the device
  std::string name;  // its name for people
};

// The platform's microphones and speakers, and whether the client records
// and plays out through them.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  virtual std::vector<AudioDevice> recording_devices() = 0;
  virtual std::vector<AudioDevice> playout_devices() = 0;
  virtual bool select_recording_device(const std::string& id) = 0;
  virtual bool select_recording_device(size_t index) = 0;
  virtual bool select_playout_device(const std::string& id) = 0;
  virtual bool select_playout_device(size_t index) = 0;

  virtual bool recording_initialized() const = 0;
  virtual bool init_recording() = 0;
  virtual bool start_recording() = 0;
  virtual bool stop_recording() = 0;
  virtual bool playout_initialized() const = 0;
  virtual bool init_playout() = 0;
  virtual bool start_playout() = 0;
  virtual bool stop_playout() = 0;
};

// ------------------------------------------------------------------ factory

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual result<std::shared_ptr<PeerConnection>> create_peer_connection(const RtcConfiguration& configuration,
                                                                         PeerConnectionCallbacks callbacks) = 0;
  // The codecs a video sender can encode, in the library's order.
  virtual std::vector<VideoCodec> video_sender_codecs() const = 0;

  // The platform audio device module, for its device lists only: recording
  // and playout are not taken into use.
  virtual std::shared_ptr<AudioDeviceModule> audio_device_module() = 0;
  // The platform audio device module taken into use (remote audio then
  // plays out through it); nothing when it cannot be used.
  virtual std::shared_ptr<AudioDeviceModule> take_audio_device_module() = 0;
  // Gives the module back (recording and playout stop).
  virtual void release_audio_device_module() = 0;

  // The microphone as a track, fed by the audio device module's recording.
  virtual std::shared_ptr<AudioTrack> create_device_audio_track(const std::string& label) = 0;
  virtual std::shared_ptr<VideoSource> create_video_source(uint32_t width, uint32_t height, bool screencast) = 0;
  virtual std::shared_ptr<VideoTrack> create_video_track(const std::string& label,
                                                         std::shared_ptr<VideoSource> source) = 0;
};

// The factory maker of the process, installed once at start-up by the media
// engine (and by tests with their own options); nothing installed answers an
// error.
using FactoryMaker = std::function<result<std::shared_ptr<PeerConnectionFactory>>()>;

inline FactoryMaker& factory_maker_slot() {
  static FactoryMaker maker;
  return maker;
}

inline void install_factory_maker(FactoryMaker maker) { factory_maker_slot() = std::move(maker); }

inline result<std::shared_ptr<PeerConnectionFactory>> make_factory() {
  auto& maker = factory_maker_slot();
  if (!maker) return fail("WebRTC недоступен");
  return maker();
}

// ------------------------------------------------------ engine preparation

// The engine's costly first steps (the library's start, its plugins, the
// DTLS key, the first device listing) run once per process on a thread of
// their own, soon after start-up, so that neither the windows nor the first
// call pay for them on their own threads. The work comes in two parts: what
// a call needs before its first media, then the rest (the encoders, the
// capture elements). A call's media set-up waits for the first part with
// engine_prepared().

namespace detail {
struct Preparation {
  std::mutex mutex;
  // Set once the preparation has started; `ready` turns true when a call can
  // go on, `done` when the whole work has finished.
  std::shared_ptr<runtime::Watch<bool>> ready;
  std::shared_ptr<runtime::Watch<bool>> done;
};
inline Preparation& preparation() {
  static Preparation state;
  return state;
}
}  // namespace detail

// Runs the work once per process on a new thread and returns at once; a
// second call does nothing. Calls may go on once the work has called
// preparation_ready(), or once it has returned.
inline void start_preparation(std::function<void()> work) {
  auto& state = detail::preparation();
  std::shared_ptr<runtime::Watch<bool>> ready;
  std::shared_ptr<runtime::Watch<bool>> done;
  {
    std::lock_guard lock(state.mutex);
    if (state.done) return;
    state.ready = std::make_shared<runtime::Watch<bool>>(false);
    state.done = std::make_shared<runtime::Watch<bool>>(false);
    ready = state.ready;
    done = state.done;
  }
  try {
    std::thread([work = std::move(work), ready, done] {
      // Nothing may leave the thread: a failed step only leaves its work to
      // the first call that needs it.
      try {
        work();
      } catch (...) {
      }
      ready->set(true);
      done->set(true);
    }).detach();
  } catch (...) {
    // Without a thread the engine does its first steps when a call asks.
    ready->set(true);
    done->set(true);
  }
}

// Whether the preparation has finished by the deadline (true at once when
// none was started); blocks its thread, for the process's exit only.
inline bool engine_prepared_by(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<runtime::Watch<bool>> done;
  {
    auto& state = detail::preparation();
    std::lock_guard lock(state.mutex);
    done = state.done;
  }
  while (done && !done->get()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Called by the preparation's work once what a call needs first is ready.
inline void preparation_ready() {
  std::shared_ptr<runtime::Watch<bool>> ready;
  {
    auto& state = detail::preparation();
    std::lock_guard lock(state.mutex);
    ready = state.ready;
  }
  if (ready) ready->set(true);
}

// Waits until what a call needs first is prepared; at once when it is, or
// when no preparation was started (the engine then does its first steps
// when asked).
inline boost::asio::awaitable<void> engine_prepared() {
  std::shared_ptr<runtime::Watch<bool>> ready;
  {
    auto& state = detail::preparation();
    std::lock_guard lock(state.mutex);
    ready = state.ready;
  }
  if (!ready) co_return;
  for (;;) {
    const uint64_t seen = ready->version();
    if (ready->get()) co_return;
    co_await ready->changed(seen);
  }
}

// Whether the preparation was started and has finished entirely.
inline bool engine_is_prepared() {
  auto& state = detail::preparation();
  std::lock_guard lock(state.mutex);
  return state.done && state.done->get();
}

// ------------------------------------------------------- text checks

inline result<SessionDescription> parse_description(SdpType type, std::string text) {
  // Every line is "<letter>=<value>", the first one "v=0"; a trailing CR is
  // part of the line end.
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    const bool shaped = line.size() >= 2 && line[0] >= 'a' && line[0] <= 'z' && line[1] == '=';
    if (number == 1 && line != "v=0") {
      return fail("SdpParseError { line: " + std::to_string(number) + ", description: \"ожидалась строка v=0\" }");
    }
    if (!line.empty() && !shaped) {
      return fail("SdpParseError { line: " + std::to_string(number) + ", description: \"неверная строка: " +
                  std::string(line.substr(0, 80)) + "\" }");
    }
    start = end + 1;
  }
  if (number == 0) return fail("SdpParseError { line: 0, description: \"пустое описание\" }");
  return SessionDescription{type, std::move(text)};
}

inline result<IceCandidate> parse_candidate(std::string mid, int mline_index, std::string text) {
  std::string_view body = text;
  if (body.substr(0, 2) == "a=") body.remove_prefix(2);
  if (body.substr(0, 10) != "candidate:") {
    return fail("SdpParseError { line: \"" + text.substr(0, 80) + "\", description: \"нет candidate:\" }");
  }
  body.remove_prefix(10);
  std::vector<std::string_view> fields;
  while (!body.empty()) {
    const size_t space = body.find(' ');
    const auto field = body.substr(0, space);
    if (!field.empty()) fields.push_back(field);
    if (space == std::string_view::npos) break;
    body.remove_prefix(space + 1);
  }
  if (fields.size() < 8 || fields[6] != "typ") {
    return fail("SdpParseError { line: \"" + text.substr(0, 80) + "\", description: \"неполный кандидат\" }");
  }
  std::string normal = text.substr(0, 2) == "a=" ? text.substr(2) : text;
  return IceCandidate{std::move(mid), mline_index, std::move(normal)};
}

}  // namespace zelt::media
