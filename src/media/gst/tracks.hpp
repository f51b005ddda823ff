// Tracks of the media engine: the microphone and video tracks the client
// sends, the video source that native capture feeds, and the remote tracks of
// a peer connection with their frame streams, receivers and the Opus tap.
#pragma once

#include "media/gst/audio_devices.hpp"
#include "media/gst/frame_hub.hpp"
#include "media/gst/gst_common.hpp"
#include "media/gst/h264_decoder.hpp"
#include "media/gst/work_pool.hpp"
#include "media/webrtc.hpp"

#include <gst/video/video.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelt::media::gst {

// A decoded picture held as the sample it came in (I420 or another raw format).
class SampleBuffer final : public VideoFrameBuffer {
 public:
  // Nothing when the sample carries no readable video caps.
  static std::shared_ptr<SampleBuffer> wrap(GstSample* sample);
  ~SampleBuffer() override;

  uint32_t width() const override { return GST_VIDEO_INFO_WIDTH(&m_info); }
  uint32_t height() const override { return GST_VIDEO_INFO_HEIGHT(&m_info); }
  void to_nv12(uint8_t* y, int stride_y, uint8_t* uv, int stride_uv) const override;

  GstBuffer* buffer() const { return gst_sample_get_buffer(m_sample); }
  GstCaps* caps() const { return gst_sample_get_caps(m_sample); }

 private:
  SampleBuffer(GstSample* sample, const GstVideoInfo& info) : m_sample(sample), m_info(info) {}
  GstSample* m_sample;
  GstVideoInfo m_info;
};

// Pictures pushed in by capture code go to every sending branch (appsrc) of
// the tracks made on this source.
class LocalVideoSource final : public VideoSource {
 public:
  LocalVideoSource(uint32_t width, uint32_t height, bool screencast)
      : m_width(width), m_height(height), m_screencast(screencast) {}
  ~LocalVideoSource() override;

  bool is_screencast() const override { return m_screencast; }
  void push(const PixelBuffer& picture, int64_t timestamp_us) override;
  void push(const VideoFrame& frame) override;

  uint32_t width() const { return m_width; }
  uint32_t height() const { return m_height; }
  void attach(GstElement* appsrc, std::shared_ptr<std::atomic<bool>> enabled);
  void detach(GstElement* appsrc);
  // Pictures dropped because an encoder fell behind.
  uint64_t dropped() const { return m_dropped.load(); }

 private:
  struct Outlet {
    ElementRef appsrc;
    std::shared_ptr<std::atomic<bool>> enabled;
    GstCaps* caps = nullptr;  // the caps last set on the appsrc (owned)
  };
  void deliver(GstBuffer* buffer, GstCaps* caps);

  const uint32_t m_width;
  const uint32_t m_height;
  const bool m_screencast;
  std::mutex m_mutex;
  std::vector<Outlet> m_outlets;  // guarded by m_mutex
  std::atomic<uint64_t> m_dropped{0};
};

class LocalAudioTrack final : public AudioTrack {
 public:
  LocalAudioTrack(std::string id, std::shared_ptr<AudioDevices> devices)
      : m_id(std::move(id)), m_devices(std::move(devices)) {}
  std::string id() const override { return m_id; }
  bool enabled() const override { return m_enabled->load(); }
  void set_enabled(bool enabled) override;
  bool set_volume(double) override { return false; }
  std::unique_ptr<AudioStream> open_stream(int, int) override { return nullptr; }

  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const { return m_enabled; }
  const std::shared_ptr<AudioDevices>& devices() const { return m_devices; }

 private:
  const std::string m_id;
  const std::shared_ptr<AudioDevices> m_devices;
  const std::shared_ptr<std::atomic<bool>> m_enabled = std::make_shared<std::atomic<bool>>(true);
};

class LocalVideoTrack final : public VideoTrack {
 public:
  LocalVideoTrack(std::string id, std::shared_ptr<LocalVideoSource> source)
      : m_id(std::move(id)), m_source(std::move(source)) {}
  std::string id() const override { return m_id; }
  bool enabled() const override { return m_enabled->load(); }
  void set_enabled(bool enabled) override { m_enabled->store(enabled); }
  std::unique_ptr<VideoStream> open_stream() override { return nullptr; }

  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const { return m_enabled; }
  const std::shared_ptr<LocalVideoSource>& source() const { return m_source; }

 private:
  const std::string m_id;
  const std::shared_ptr<LocalVideoSource> m_source;
  const std::shared_ptr<std::atomic<bool>> m_enabled = std::make_shared<std::atomic<bool>>(true);
};

// The decoded audio of one remote track: a tee after the decoder feeds, on
// demand, one PCM branch per format asked for; the playout branch, when the
// call plays out through the devices, has a volume element of its own.
class RemoteAudioTrack final : public AudioTrack {
 public:
  // Without a volume element (no playout), volumes are kept but change nothing.
  RemoteAudioTrack(std::string id, GstElement* tee, GstElement* volume);
  ~RemoteAudioTrack() override;
  std::string id() const override { return m_id; }
  bool enabled() const override { return m_enabled.load(); }
  void set_enabled(bool enabled) override;
  bool set_volume(double volume) override;
  std::unique_ptr<AudioStream> open_stream(int sample_rate, int channels) override;

  // The connection has closed: every stream ends.
  void end();

  struct PcmOutlet;

 private:
  const std::string m_id;
  ElementRef m_tee;
  ElementRef m_volume;
  std::atomic<bool> m_enabled{true};
  std::atomic<double> m_volume_value{1.0};
  std::mutex m_mutex;
  std::map<std::pair<int, int>, std::shared_ptr<PcmOutlet>> m_outlets;  // guarded by m_mutex
  bool m_ended = false;                                                 // guarded by m_mutex
};

// The decoded pictures of one remote track, from the appsink of its branch.
class RemoteVideoTrack final : public VideoTrack {
 public:
  explicit RemoteVideoTrack(std::string id) : m_id(std::move(id)) {}
  std::string id() const override { return m_id; }
  bool enabled() const override { return m_enabled.load(); }
  void set_enabled(bool enabled) override { m_enabled.store(enabled); }
  std::unique_ptr<VideoStream> open_stream() override { return m_hub.open(kQueueFrames); }

  // Installs the callbacks that hand the appsink's samples to the streams.
  // With a decoder, the samples are H.264 access units (byte-stream form),
  // decoded one after the other by jobs on the pool's threads; the decoder
  // lives as long as the appsink or its last job. Without one, the samples
  // are decoded pictures.
  static void connect(const std::shared_ptr<RemoteVideoTrack>& track, GstElement* appsink,
                      std::unique_ptr<H264Decoder> decoder = nullptr, std::shared_ptr<WorkPool> pool = nullptr);
  void end() { m_hub.end(); }

  static constexpr size_t kQueueFrames = 3;

 private:
  struct Outlet;
  void offer(std::shared_ptr<const VideoFrameBuffer> buffer, int64_t timestamp_us);

  const std::string m_id;
  std::atomic<bool> m_enabled{true};
  FrameHub<VideoFrame> m_hub;
};

// The Opus tap of one receiver: the probe on the received RTP hands every
// Opus packet to the tap, if one is installed.
class OpusTapSlot {
 public:
  explicit OpusTapSlot(bool opus) : m_opus(opus) {}
  ~OpusTapSlot();
  bool install(OpusTapFrame on_frame, OpusTapRelease release, void* user);
  void deliver(GstBuffer* rtp);
  // The connection has closed: the tap is released and none can be installed.
  void end();

 private:
  struct Tap {
    OpusTapFrame on_frame = nullptr;
    OpusTapRelease release = nullptr;
    void* user = nullptr;
  };
  static void release_tap(const Tap& tap);

  const bool m_opus;
  std::mutex m_mutex;
  std::optional<Tap> m_tap;  // guarded by m_mutex
  bool m_ended = false;      // guarded by m_mutex
};

class RemoteReceiver final : public RtpReceiver {
 public:
  RemoteReceiver(std::shared_ptr<MediaTrack> track, std::shared_ptr<OpusTapSlot> tap)
      : m_track(std::move(track)), m_tap(std::move(tap)) {}
  std::shared_ptr<MediaTrack> track() const override { return m_track; }
  bool attach_opus_tap(OpusTapFrame on_frame, OpusTapRelease release, void* user) override {
    return m_tap->install(on_frame, release, user);
  }

 private:
  std::shared_ptr<MediaTrack> m_track;
  std::shared_ptr<OpusTapSlot> m_tap;
};

class LocalSender final : public RtpSender {
 public:
  explicit LocalSender(std::shared_ptr<MediaTrack> track) : m_track(std::move(track)) {}
  std::shared_ptr<MediaTrack> track() const override { return m_track; }

 private:
  std::shared_ptr<MediaTrack> m_track;
};

}  // namespace zelt::media::gst
