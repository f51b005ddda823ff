// The media engine's peer connection factory and its installation.
#include "media/engine.hpp"
#include "media/gst/dtls_key.hpp"
#include "media/gst/engine_state.hpp"
#include "media/gst/gst_common.hpp"
#include "media/gst/h264_decoder.hpp"
#include "media/gst/peer_connection.hpp"
#include "media/gst/tracks.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zelt::media {
namespace gst {
namespace {

std::string pick_h264_encoder() {
  if (!ensure_initialized()) return {};
  if (has_factory("x264enc")) return "x264enc";
  if (has_factory("openh264enc")) return "openh264enc";
  return {};
}

class WebrtcFactory final : public PeerConnectionFactory {
 public:
  explicit WebrtcFactory(EngineOptions options) : m_engine(std::make_shared<EngineState>(std::move(options))) {}
  ~WebrtcFactory() override { release_audio_device_module(); }

  result<std::shared_ptr<PeerConnection>> create_peer_connection(const RtcConfiguration& configuration,
                                                                 PeerConnectionCallbacks callbacks) override {
    return WebrtcPeerConnection::create(m_engine, configuration, std::move(callbacks));
  }

  std::vector<VideoCodec> video_sender_codecs() const override {
    if (m_engine->h264_encoder.empty()) return {};
    return {VideoCodec{"video/H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}};
  }

  std::shared_ptr<AudioDeviceModule> audio_device_module() override { return m_engine->devices; }

  std::shared_ptr<AudioDeviceModule> take_audio_device_module() override {
    if (!m_engine->devices->usable()) return nullptr;
    m_engine->devices_in_use.store(true);
    return m_engine->devices;
  }

  void release_audio_device_module() override {
    if (!m_engine->devices_in_use.exchange(false)) return;
    m_engine->devices->stop_recording();
    m_engine->devices->stop_playout();
  }

  std::shared_ptr<AudioTrack> create_device_audio_track(const std::string& label) override {
    return std::make_shared<LocalAudioTrack>(label, m_engine->devices);
  }

  std::shared_ptr<VideoSource> create_video_source(uint32_t width, uint32_t height, bool screencast) override {
    return std::make_shared<LocalVideoSource>(width, height, screencast);
  }

  std::shared_ptr<VideoTrack> create_video_track(const std::string& label,
                                                 std::shared_ptr<VideoSource> source) override {
    auto local = std::dynamic_pointer_cast<LocalVideoSource>(source);
    if (!local) return nullptr;
    return std::make_shared<LocalVideoTrack>(label, std::move(local));
  }

 private:
  std::shared_ptr<EngineState> m_engine;
};

// The options of the installed engine, for its preparation.
struct Installed {
  std::mutex mutex;
  EngineOptions options;
};

Installed& installed() {
  static Installed state;
  return state;
}

// The elements a call makes before its first media (its peer connections
// and their receiving branches), so that their plugins are loaded and their
// classes set up before the first call needs them. Only webrtcbin is made on
// the call's own thread; the others are made on the library's threads, so a
// call need not wait for them. Making a "dtlsdec" makes the certificate that
// every peer connection of the process then shares; its key is searched for
// from the start (dtls_key.hpp), and that element waits for it on a thread
// of its own.
constexpr const char* kFirstElements[] = {
    "nicesrc",      "nicesink", "dtlsenc",      "srtpenc",       "srtpdec", "rtpbin",   "rtpjitterbuffer",
    "rtpopusdepay", "opusdec",  "rtph264depay", "audioconvert", "audioresample", "tee", "volume",
    "queue",        "appsink",  "capsfilter",   "fakesink",
};
// Received H.264 goes to libavcodec directly; these decode it only where
// libavcodec cannot.
constexpr const char* kFallbackDecoders[] = {"h264parse", "openh264dec"};
// What sending and capture make.
constexpr const char* kLaterElements[] = {
    "opusenc",   "rtpopuspay", "x264enc", "openh264enc", "rtph264pay", "capssetter", "videoconvert",
    "videoscale", "appsrc",    "sctpenc", "sctpdec",     "audiotestsrc",
};

void load_element(const char* name) {
  if (GstElement* element = make(name)) gst_object_unref(gst_object_ref_sink(element));
}

bool uses_platform_devices(const EngineOptions& options) {
  return options.audio_source.empty() || options.audio_sink.empty();
}

// What a call does on its own thread before its first offer: webrtcbin, and
// the sound server's devices (listed by the watch, probed by a sink).
void load_for_calls(const EngineOptions& options) {
  // The sound server's first device listing waits on its answers, not on
  // the processor.
  std::thread devices;
  if (uses_platform_devices(options)) devices = std::thread(&watch_devices);
  load_element("webrtcbin");
  if (uses_platform_devices(options)) load_element("pulsesink");
  if (devices.joinable()) devices.join();
}

// The rest of what a first call needs before its first media.
void load_first() {
  for (const char* name : kFirstElements) load_element(name);
  if (H264Decoder::available()) {
    (void)H264Decoder::create();  // sets up the decoder's tables once
  } else {
    for (const char* name : kFallbackDecoders) load_element(name);
  }
}

void load_later(const EngineOptions& options) {
  for (const char* name : kLaterElements) load_element(name);
  if (uses_platform_devices(options)) load_element("pulsesrc");
}

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The engine's part of the process's exit, once the runtime's threads have
// ended: the preparation (which may still be loading plugins on its own
// thread) is awaited, the pipelines of calls that did not end in time are
// stopped, and the watch of the audio devices ends, so that no thread of the
// library runs while the process tears down.
bool stop_engine(std::chrono::steady_clock::time_point deadline) {
  if (!engine_prepared_by(deadline)) {
    log_line("при выходе движок ещё готовится");
    return false;
  }
  if (const size_t closed = close_live_connections(); closed > 0) {
    log_line("при выходе остановлены соединения: " + std::to_string(closed));
  }
  stop_watching_devices();
  return true;
}

}  // namespace

EngineState::EngineState(EngineOptions engine_options)
    : options(std::move(engine_options)),
      devices(std::make_shared<AudioDevices>(options)),
      h264_encoder(pick_h264_encoder()) {}

}  // namespace gst

void install_engine(EngineOptions options) {
  static std::once_flag stop_registered;
  std::call_once(stop_registered, [] { runtime::at_stop(&gst::stop_engine); });
  {
    auto& state = gst::installed();
    std::lock_guard lock(state.mutex);
    state.options = options;
  }
  install_factory_maker([options]() -> result<std::shared_ptr<PeerConnectionFactory>> {
    if (!gst::ensure_initialized()) return fail("WebRTC недоступен: GStreamer не запустился");
    return std::shared_ptr<PeerConnectionFactory>(std::make_shared<gst::WebrtcFactory>(options));
  });
}

void prepare_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto started = std::chrono::steady_clock::now();
    // The key's search needs nothing of GStreamer: it starts first.
    gst::start_dtls_key();
    if (!gst::ensure_initialized()) {
      gst::finish_dtls_key();
      return;
    }
    EngineOptions options;
    {
      auto& state = gst::installed();
      std::lock_guard lock(state.mutex);
      options = state.options;
    }
    std::thread certificate(gst::load_element, "dtlsdec");
    gst::load_for_calls(options);
    gst::log_line("движок готов к звонку за " + std::to_string(gst::ms_since(started)) + " мс");
    preparation_ready();
    gst::load_first();
    certificate.join();
    gst::finish_dtls_key();
    gst::load_later(options);
    gst::log_line("движок готов за " + std::to_string(gst::ms_since(started)) + " мс");
  });
}

void start_engine() { start_preparation(&prepare_engine); }

}  // namespace zelt::media
