#include "media/gst/tracks.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace zelt::media::gst {

// ------------------------------------------------------------ SampleBuffer

std::shared_ptr<SampleBuffer> SampleBuffer::wrap(GstSample* sample) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps || !gst_video_info_from_caps(&info, caps) || !gst_sample_get_buffer(sample)) return nullptr;
  gst_sample_ref(sample);
  return std::shared_ptr<SampleBuffer>(new SampleBuffer(sample, info));
}

SampleBuffer::~SampleBuffer() { gst_sample_unref(m_sample); }

void SampleBuffer::to_nv12(uint8_t* y, int stride_y, uint8_t* uv, int stride_uv) const {
  GstVideoFrame frame;
  GstVideoInfo info = m_info;
  if (!gst_video_frame_map(&frame, &info, buffer(), GST_MAP_READ)) return;
  const int w = static_cast<int>(width());
  const int h = static_cast<int>(height());
  auto plane = [&](int i) { return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)); };
  auto stride = [&](int i) { return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i); };
  switch (GST_VIDEO_FRAME_FORMAT(&frame)) {
    case GST_VIDEO_FORMAT_I420:
      libyuv::I420ToNV12(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), y, stride_y, uv, stride_uv,
                         w, h);
      break;
    case GST_VIDEO_FORMAT_YV12:
      libyuv::I420ToNV12(plane(0), stride(0), plane(2), stride(2), plane(1), stride(1), y, stride_y, uv, stride_uv,
                         w, h);
      break;
    case GST_VIDEO_FORMAT_NV12:
      libyuv::NV12Copy(plane(0), stride(0), plane(1), stride(1), y, stride_y, uv, stride_uv, w, h);
      break;
    case GST_VIDEO_FORMAT_BGRA:
    case GST_VIDEO_FORMAT_BGRx:
      libyuv::ARGBToNV12(plane(0), stride(0), y, stride_y, uv, stride_uv, w, h);
      break;
    default:
      // The receiving branches convert to I420, so no other format arrives.
      break;
  }
  gst_video_frame_unmap(&frame);
}

// -------------------------------------------------------- LocalVideoSource

namespace {

constexpr guint64 kEncoderQueue = 3;  // pictures waiting for an encoder

GstVideoFormat video_format(PixelBuffer::Format format) {
  switch (format) {
    case PixelBuffer::Format::NV12: return GST_VIDEO_FORMAT_NV12;
    case PixelBuffer::Format::I420: return GST_VIDEO_FORMAT_I420;
    case PixelBuffer::Format::BGRA: return GST_VIDEO_FORMAT_BGRA;
  }
  return GST_VIDEO_FORMAT_NV12;
}

// Bytes of picture content per row of each plane.
size_t row_bytes(PixelBuffer::Format format, int plane, uint32_t width) {
  const size_t half = (width + 1) / 2;
  switch (format) {
    case PixelBuffer::Format::NV12: return plane == 0 ? width : half * 2;
    case PixelBuffer::Format::I420: return plane == 0 ? width : half;
    case PixelBuffer::Format::BGRA: return plane == 0 ? size_t{width} * 4 : 0;
  }
  return 0;
}

}  // namespace

LocalVideoSource::~LocalVideoSource() {
  for (auto& outlet : m_outlets) {
    if (outlet.caps) gst_caps_unref(outlet.caps);
  }
}

void LocalVideoSource::attach(GstElement* appsrc, std::shared_ptr<std::atomic<bool>> enabled) {
  std::lock_guard lock(m_mutex);
  m_outlets.push_back(Outlet{ElementRef::share(appsrc), std::move(enabled), nullptr});
}

void LocalVideoSource::detach(GstElement* appsrc) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_outlets, [&](Outlet& outlet) {
    if (outlet.appsrc.get() != appsrc) return false;
    if (outlet.caps) gst_caps_unref(outlet.caps);
    return true;
  });
}

void LocalVideoSource::push(const PixelBuffer& picture, int64_t) {
  if (picture.width == 0 || picture.height == 0 || !picture.planes[0]) return;
  GstVideoInfo info;
  if (!gst_video_info_set_format(&info, video_format(picture.format), picture.width, picture.height)) return;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  const int planes = GST_VIDEO_FRAME_N_PLANES(&frame);
  for (int p = 0; p < planes && p < 3; ++p) {
    if (!picture.planes[p]) continue;
    const uint32_t rows = p == 0 ? picture.height : (picture.height + 1) / 2;
    const size_t bytes = row_bytes(picture.format, p, picture.width);
    auto* out = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int out_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (uint32_t r = 0; r < rows; ++r) {
      std::memcpy(out + size_t{r} * out_stride, picture.planes[p] + size_t{r} * picture.strides[p],
                  std::min<size_t>(bytes, out_stride));
    }
  }
  gst_video_frame_unmap(&frame);
  GstCaps* caps = gst_video_info_to_caps(&info);
  gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  deliver(buffer, caps);
  gst_caps_unref(caps);
  gst_buffer_unref(buffer);
}

void LocalVideoSource::push(const VideoFrame& frame) {
  if (!frame.buffer) return;
  if (auto* sample = dynamic_cast<const SampleBuffer*>(frame.buffer.get())) {
    // A decoded picture goes on as it is: the buffer is shared, not copied.
    GstCaps* caps = gst_caps_copy(sample->caps());
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    GstBuffer* buffer = gst_buffer_copy(sample->buffer());  // new metadata, same memory
    deliver(buffer, caps);
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    return;
  }
  const uint32_t w = frame.buffer->width();
  const uint32_t h = frame.buffer->height();
  if (w == 0 || h == 0) return;
  std::vector<uint8_t> y(size_t{w} * h);
  const uint32_t even = (w + 1) & ~1u;
  std::vector<uint8_t> uv(size_t{even} * ((h + 1) / 2));
  frame.buffer->to_nv12(y.data(), static_cast<int>(w), uv.data(), static_cast<int>(even));
  PixelBuffer picture;
  picture.format = PixelBuffer::Format::NV12;
  picture.width = w;
  picture.height = h;
  picture.planes[0] = y.data();
  picture.planes[1] = uv.data();
  picture.strides[0] = static_cast<int>(w);
  picture.strides[1] = static_cast<int>(even);
  push(picture, frame.timestamp_us);
}

void LocalVideoSource::deliver(GstBuffer* buffer, GstCaps* caps) {
  std::lock_guard lock(m_mutex);
  for (auto& outlet : m_outlets) {
    if (!outlet.enabled->load()) continue;
    auto* appsrc = GST_APP_SRC(outlet.appsrc.get());
    if (!outlet.caps || !gst_caps_is_equal(outlet.caps, caps)) {
      if (outlet.caps) gst_caps_unref(outlet.caps);
      outlet.caps = gst_caps_ref(caps);
      gst_app_src_set_caps(appsrc, caps);
    }
    if (gst_app_src_get_current_level_buffers(appsrc) >= kEncoderQueue) {
      ++m_dropped;
      continue;
    }
    gst_app_src_push_buffer(appsrc, gst_buffer_ref(buffer));
  }
}

// --------------------------------------------------------- LocalAudioTrack

void LocalAudioTrack::set_enabled(bool enabled) {
  m_enabled->store(enabled);
  m_devices->update_mutes();
}

// -------------------------------------------------------- RemoteAudioTrack

struct RemoteAudioTrack::PcmOutlet {
  int rate = 16000;
  int channels = 1;
  FrameHub<AudioFrame> hub;
  std::vector<int16_t> carry;  // samples short of a whole 10 ms frame; streaming thread only

  static constexpr size_t kQueueFrames = 50;  // half a second

  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto& outlet = **static_cast<std::shared_ptr<PcmOutlet>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const size_t count = map.size / sizeof(int16_t);
      const size_t old = outlet.carry.size();
      outlet.carry.resize(old + count);
      std::memcpy(outlet.carry.data() + old, map.data, count * sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
      const size_t frame = static_cast<size_t>(outlet.rate / 100) * outlet.channels;
      size_t used = 0;
      while (outlet.carry.size() - used >= frame) {
        AudioFrame out;
        out.sample_rate = outlet.rate;
        out.channels = outlet.channels;
        out.samples.assign(outlet.carry.begin() + used, outlet.carry.begin() + used + frame);
        outlet.hub.offer(out);
        used += frame;
      }
      outlet.carry.erase(outlet.carry.begin(), outlet.carry.begin() + used);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
};

RemoteAudioTrack::RemoteAudioTrack(std::string id, GstElement* tee, GstElement* volume)
    : m_id(std::move(id)), m_tee(ElementRef::share(tee)), m_volume(ElementRef::share(volume)) {}

RemoteAudioTrack::~RemoteAudioTrack() { end(); }

void RemoteAudioTrack::set_enabled(bool enabled) {
  m_enabled.store(enabled);
  if (m_volume) g_object_set(m_volume.get(), "volume", enabled ? m_volume_value.load() : 0.0, nullptr);
}

bool RemoteAudioTrack::set_volume(double volume) {
  volume = std::clamp(volume, 0.0, 10.0);
  m_volume_value.store(volume);
  if (m_volume && m_enabled.load()) g_object_set(m_volume.get(), "volume", volume, nullptr);
  return true;
}

std::unique_ptr<AudioStream> RemoteAudioTrack::open_stream(int sample_rate, int channels) {
  if (sample_rate <= 0 || sample_rate % 100 != 0 || channels < 1 || channels > 2) return nullptr;
  std::lock_guard lock(m_mutex);
  auto key = std::make_pair(sample_rate, channels);
  if (auto found = m_outlets.find(key); found != m_outlets.end()) return found->second->hub.open(PcmOutlet::kQueueFrames);
  auto outlet = std::make_shared<PcmOutlet>();
  outlet->rate = sample_rate;
  outlet->channels = channels;
  if (m_ended) {
    outlet->hub.end();
    return outlet->hub.open(PcmOutlet::kQueueFrames);
  }

  // A new branch on the running tee: conversion to the format asked for and
  // an appsink whose callback slices 10 ms frames. The branch runs on the
  // tee's thread without a queue: the appsink drops rather than blocks, so
  // it never holds up the playout or the other branches.
  GstElement* bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(m_tee.get())));
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  GstElement* filter = make("capsfilter");
  GstElement* sink = make("appsink");
  if (!bin || !convert || !resample || !filter || !sink) {
    for (GstElement* e : {convert, resample, filter, sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    if (bin) gst_object_unref(bin);
    outlet->hub.end();
    return outlet->hub.open(PcmOutlet::kQueueFrames);
  }
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                      "interleaved", "rate", G_TYPE_INT, sample_rate, "channels", G_TYPE_INT,
                                      channels, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &PcmOutlet::on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<PcmOutlet>(outlet),
                             [](gpointer data) { delete static_cast<std::shared_ptr<PcmOutlet>*>(data); });
  gst_bin_add_many(GST_BIN(bin), convert, resample, filter, sink, nullptr);
  link_chain({convert, resample, filter, sink});
  for (GstElement* e : {sink, filter, resample, convert}) gst_element_sync_state_with_parent(e);
  GstPad* tee_pad = gst_element_request_pad_simple(m_tee.get(), "src_%u");
  GstPad* convert_pad = gst_element_get_static_pad(convert, "sink");
  if (tee_pad && convert_pad) gst_pad_link(tee_pad, convert_pad);
  if (convert_pad) gst_object_unref(convert_pad);
  if (tee_pad) gst_object_unref(tee_pad);
  gst_object_unref(bin);

  m_outlets.emplace(key, outlet);
  return outlet->hub.open(PcmOutlet::kQueueFrames);
}

void RemoteAudioTrack::end() {
  std::lock_guard lock(m_mutex);
  m_ended = true;
  for (auto& [key, outlet] : m_outlets) outlet->hub.end();
}

// -------------------------------------------------------- RemoteVideoTrack

namespace {

int64_t timestamp_us(GstBuffer* buffer) {
  const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
  return GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<int64_t>(pts / GST_USECOND) : 0;
}

// Access units that wait for the decoder at most (a second of a camera):
// beyond, the decoder has fallen behind, the waiting units are dropped and
// decoding starts again at the next key unit, which is asked for.
constexpr size_t kMaxWaitingUnits = 30;
// Units one job decodes before it lets other tracks' jobs go first.
constexpr int kUnitsPerJob = 4;

}  // namespace

// What the appsink's callback of one video branch shares with its jobs.
struct RemoteVideoTrack::Outlet {
  std::weak_ptr<RemoteVideoTrack> track;
  std::unique_ptr<H264Decoder> decoder;  // none when the samples are decoded pictures
  std::shared_ptr<WorkPool> pool;
  std::mutex mutex;
  std::deque<GstBuffer*> units;  // access units for the decoder; guarded by mutex
  bool draining = false;         // a job is posted or running; guarded by mutex
  bool need_key = false;         // units are dropped until a key unit; guarded by mutex
  bool key_asked = false;        // the sender was asked for one; guarded by mutex

  ~Outlet() {
    for (GstBuffer* unit : units) gst_buffer_unref(unit);
  }

  // Runs on the pool: decodes the waiting units in order. Only one job of an
  // outlet is ever posted or running, so the decoder is used by one thread
  // at a time.
  static void drain(const std::shared_ptr<Outlet>& outlet) {
    for (int done = 0;; ++done) {
      GstBuffer* unit = nullptr;
      {
        std::lock_guard lock(outlet->mutex);
        if (outlet->units.empty()) {
          outlet->draining = false;
          return;
        }
        if (done == kUnitsPerJob) break;
        unit = outlet->units.front();
        outlet->units.pop_front();
      }
      outlet->decode(unit);
      gst_buffer_unref(unit);
    }
    // More units wait: they go on in a new job, behind the other tracks'.
    if (!outlet->pool->post([outlet] { drain(outlet); })) {
      std::lock_guard lock(outlet->mutex);
      outlet->draining = false;
    }
  }

  void decode(GstBuffer* unit) {
    auto receiver = track.lock();
    // Every access unit is decoded, wanted or not, so that the pictures
    // later ones refer to stay whole.
    const bool wanted = receiver && receiver->m_hub.wanted();
    GstMapInfo map;
    if (!gst_buffer_map(unit, &map, GST_MAP_READ)) return;
    decoder->decode(map.data, map.size, timestamp_us(unit), wanted,
                    [&](std::shared_ptr<DecodedPicture> picture, int64_t at) { receiver->offer(std::move(picture), at); });
    gst_buffer_unmap(unit, &map);
  }

  // On the streaming thread: queues the unit for the decoder. True when the
  // decoder has fallen behind and the sender should be asked for a key unit.
  bool take(GstBuffer* unit, const std::shared_ptr<Outlet>& self) {
    const bool key = !GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DELTA_UNIT);
    bool post = false;
    bool ask = false;
    {
      std::lock_guard lock(mutex);
      if (units.size() >= kMaxWaitingUnits) {
        for (GstBuffer* waiting : units) gst_buffer_unref(waiting);
        units.clear();
        need_key = true;
      }
      if (key) need_key = key_asked = false;
      if (need_key) {
        ask = !key_asked;
        key_asked = true;
      } else {
        units.push_back(gst_buffer_ref(unit));
        if (!draining) draining = post = true;
      }
    }
    if (post && !pool->post([self] { drain(self); })) {
      std::lock_guard lock(mutex);
      draining = false;
    }
    return ask;
  }
};

void RemoteVideoTrack::offer(std::shared_ptr<const VideoFrameBuffer> buffer, int64_t timestamp_us) {
  VideoFrame frame;
  frame.timestamp_us = timestamp_us;
  frame.buffer = std::move(buffer);
  m_hub.offer(frame);
}

void RemoteVideoTrack::connect(const std::shared_ptr<RemoteVideoTrack>& track, GstElement* appsink,
                               std::unique_ptr<H264Decoder> decoder, std::shared_ptr<WorkPool> pool) {
  auto outlet = std::make_shared<Outlet>();
  outlet->track = track;
  outlet->decoder = std::move(decoder);
  outlet->pool = std::move(pool);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    const auto& outlet = *static_cast<std::shared_ptr<Outlet>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    if (outlet->decoder && outlet->pool) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (buffer && outlet->take(buffer, outlet)) {
        // The decoder starts again at the next key unit; the sender is
        // asked for one now rather than at its next interval.
        gst_pad_push_event(GST_BASE_SINK_PAD(sink),
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      }
    } else if (auto track = outlet->track.lock(); track && track->m_hub.wanted()) {
      if (auto buffer = SampleBuffer::wrap(sample)) {
        const int64_t at = timestamp_us(buffer->buffer());
        track->offer(std::move(buffer), at);
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<Outlet>(std::move(outlet)),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Outlet>*>(data); });
}

// -------------------------------------------------------------- OpusTapSlot

OpusTapSlot::~OpusTapSlot() { end(); }

void OpusTapSlot::release_tap(const Tap& tap) {
  if (tap.release) tap.release(tap.user);
}

bool OpusTapSlot::install(OpusTapFrame on_frame, OpusTapRelease release, void* user) {
  std::optional<Tap> old;
  bool installed = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_ended) {
      old = std::exchange(m_tap, Tap{on_frame, release, user});
      installed = true;
    }
  }
  if (old) release_tap(*old);
  // A receiver whose connection has closed takes no tap; the caller's
  // release still runs, as the caller relies on it.
  if (!installed) release_tap(Tap{on_frame, release, user});
  return installed;
}

void OpusTapSlot::deliver(GstBuffer* rtp) {
  if (!m_opus) return;
  std::lock_guard lock(m_mutex);
  if (!m_tap || !m_tap->on_frame) return;
  GstRTPBuffer packet = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(rtp, GST_MAP_READ, &packet)) return;
  const auto length = gst_rtp_buffer_get_payload_len(&packet);
  if (length > 0) {
    m_tap->on_frame(m_tap->user, static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&packet)), length,
                    gst_rtp_buffer_get_timestamp(&packet));
  }
  gst_rtp_buffer_unmap(&packet);
}

void OpusTapSlot::end() {
  std::optional<Tap> old;
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    old = std::exchange(m_tap, std::nullopt);
  }
  if (old) release_tap(*old);
}

}  // namespace zelt::media::gst
