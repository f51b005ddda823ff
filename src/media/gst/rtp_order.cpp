#include "media/gst/rtp_order.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zelt::media::gst {
namespace {

// How long packets wait behind a missing one: a reordered packet comes
// within a few milliseconds; a retransmitted one needs a round trip.
constexpr guint kReorderWaitMs = 30;
constexpr guint kRetransmitWaitMs = 120;
// Packets held at most; beyond, the missing ones count as lost.
constexpr size_t kMaxHeld = 512;
// A packet this far behind the next expected one, or this far ahead, means
// that the sender started the stream anew.
constexpr int kMaxMisorder = 100;
constexpr int kMaxDropout = 3000;
// Retransmissions asked for at most per gap.
constexpr guint kMaxRequests = 16;

// Everything of one element that its threads share.
struct OrderState {
  // Held while packets go downstream, so that the thread that received a
  // packet and the timer thread never push at the same time or out of order.
  std::mutex push;
  std::mutex mutex;  // guards what follows
  bool started = false;
  bool flushing = false;
  uint64_t expected = 0;  // extended sequence number of the next packet to send on
  uint64_t highest = 0;   // the highest extended sequence number seen
  std::map<uint64_t, GstBuffer*> held;
  GstClockID deadline = nullptr;
  guint latency_ms = 200;
  gboolean do_lost = FALSE;
  gboolean do_retransmission = FALSE;
  gint64 ts_offset = 0;
  guint64 pushed = 0;
  guint64 lost = 0;
  guint64 late = 0;
  guint64 duplicates = 0;
  guint64 requests = 0;

  ~OrderState() {
    for (auto& [seq, buffer] : held) gst_buffer_unref(buffer);
    if (deadline) {
      gst_clock_id_unschedule(deadline);
      gst_clock_id_unref(deadline);
    }
  }

  // Everything held, in order; the gaps between count as lost. Under mutex.
  void release_all(std::vector<GstBuffer*>& out) {
    for (auto& [seq, buffer] : held) {
      if (seq > expected) lost += seq - expected;
      expected = seq + 1;
      out.push_back(buffer);
    }
    held.clear();
    cancel_deadline();
  }

  // The held packets that follow on without a gap. Under mutex.
  void release_following(std::vector<GstBuffer*>& out) {
    while (!held.empty() && held.begin()->first == expected) {
      out.push_back(held.begin()->second);
      held.erase(held.begin());
      ++expected;
    }
    if (held.empty()) cancel_deadline();
  }

  void cancel_deadline() {
    if (!deadline) return;
    gst_clock_id_unschedule(deadline);
    gst_clock_id_unref(deadline);
    deadline = nullptr;
  }

  void reset() {
    for (auto& [seq, buffer] : held) gst_buffer_unref(buffer);
    held.clear();
    cancel_deadline();
    started = false;
  }

  guint wait_ms() const {
    return std::min(latency_ms, do_retransmission ? kRetransmitWaitMs : kReorderWaitMs);
  }
};

}  // namespace

struct ZeltRtpOrder {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  OrderState* state;
};

struct ZeltRtpOrderClass {
  GstElementClass parent_class;
};

namespace {

enum { PROP_0, PROP_LATENCY, PROP_DO_LOST, PROP_DO_RETRANSMISSION, PROP_TS_OFFSET, PROP_STATS };
enum { SIGNAL_CLEAR_PT_MAP, LAST_SIGNAL };
guint g_signals[LAST_SIGNAL] = {};

GstStaticPadTemplate g_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate g_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));

GType zelt_rtp_order_get_type();
G_DEFINE_TYPE(ZeltRtpOrder, zelt_rtp_order, GST_TYPE_ELEMENT)

ZeltRtpOrder* self_of(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, zelt_rtp_order_get_type(), ZeltRtpOrder);
}

void push_all(ZeltRtpOrder* self, std::vector<GstBuffer*>& out) {
  for (GstBuffer* buffer : out) gst_pad_push(self->src, buffer);
  out.clear();
}

gboolean on_deadline(GstClock*, GstClockTime, GstClockID id, gpointer data) {
  auto* self = self_of(data);
  auto& state = *self->state;
  std::vector<GstBuffer*> out;
  std::lock_guard push(state.push);
  {
    std::lock_guard lock(state.mutex);
    // A deadline that was cancelled or replaced meanwhile does nothing.
    if (state.deadline != id || state.flushing) return TRUE;
    state.release_all(out);
    state.pushed += out.size();
  }
  push_all(self, out);
  return TRUE;
}

void arm_deadline(ZeltRtpOrder* self) {
  auto& state = *self->state;
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime at = gst_clock_get_time(clock) + state.wait_ms() * GST_MSECOND;
  state.deadline = gst_clock_new_single_shot_id(clock, at);
  gst_object_unref(clock);
  if (gst_clock_id_wait_async(state.deadline, on_deadline, gst_object_ref(self), gst_object_unref) != GST_CLOCK_OK) {
    gst_clock_id_unref(state.deadline);
    state.deadline = nullptr;
  }
}

// Asks the sender, through the RTP session, to send the missing packets again.
void request_retransmission(ZeltRtpOrder* self, const std::vector<guint>& missing, guint wait_ms) {
  for (guint seq : missing) {
    GstStructure* request =
        gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, seq, "deadline", G_TYPE_UINT, wait_ms,
                          "delay", G_TYPE_UINT, 0u, "retry", G_TYPE_UINT, 0u, nullptr);
    gst_pad_push_event(self->sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
  }
}

GstFlowReturn on_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  auto* self = self_of(parent);
  auto& state = *self->state;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);

  std::vector<GstBuffer*> out;
  std::vector<guint> missing;
  guint wait_ms = 0;
  {
    std::lock_guard push(state.push);
    {
      std::lock_guard lock(state.mutex);
      if (state.flushing) {
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
      }
      // Extended numbers start far from zero, so that packets just behind the
      // first one still have a number.
      const uint64_t restart = (uint64_t{1} << 32) | seq;
      if (!state.started) {
        state.started = true;
        state.expected = restart;
        state.highest = restart;
      }
      auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(state.expected)));
      if (delta < -kMaxMisorder || delta > kMaxDropout) {
        // The stream started anew: what is held goes first.
        state.release_all(out);
        state.expected = restart;
        state.highest = restart;
        delta = 0;
      }
      const uint64_t ext = state.expected + static_cast<int64_t>(delta);
      if (delta < 0) {
        ++state.late;
        gst_buffer_unref(buffer);
      } else if (delta == 0) {
        out.push_back(buffer);
        ++state.expected;
        state.release_following(out);
      } else if (state.held.count(ext)) {
        ++state.duplicates;
        gst_buffer_unref(buffer);
      } else {
        // A gap: the packets it newly reveals are asked for again, once.
        if (state.do_retransmission) {
          for (uint64_t gone = std::max(state.expected, state.highest + 1); gone < ext && missing.size() < kMaxRequests;
               ++gone) {
            if (!state.held.count(gone)) missing.push_back(static_cast<guint>(gone & 0xffff));
          }
          state.requests += missing.size();
          wait_ms = state.wait_ms();
        }
        state.held.emplace(ext, buffer);
        if (state.held.size() > kMaxHeld) {
          state.release_all(out);
        } else if (!state.deadline) {
          arm_deadline(self);
        }
      }
      state.highest = std::max(state.highest, ext);
      state.pushed += out.size();
    }
    // What the stream's branch answers stays with it: the thread that
    // pushes here receives every stream of the connection, and one stream's
    // branch that failed or went away must not stop the others.
    push_all(self, out);
  }
  // Upstream, to the RTP session, once the packets have gone on.
  if (!missing.empty()) request_retransmission(self, missing, wait_ms);
  return GST_FLOW_OK;
}

gboolean on_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = self_of(parent);
  auto& state = *self->state;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START: {
      std::lock_guard lock(state.mutex);
      state.flushing = true;
      state.cancel_deadline();
      break;
    }
    case GST_EVENT_FLUSH_STOP: {
      std::lock_guard lock(state.mutex);
      state.reset();
      state.flushing = false;
      break;
    }
    default:
      if (GST_EVENT_IS_SERIALIZED(event)) {
        // What is held goes before the event, which keeps its place.
        std::vector<GstBuffer*> out;
        std::lock_guard push(state.push);
        {
          std::lock_guard lock(state.mutex);
          state.release_all(out);
          state.pushed += out.size();
        }
        push_all(self, out);
        return gst_pad_event_default(pad, parent, event);
      }
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = self_of(element);
  const GstStateChangeReturn result = GST_ELEMENT_CLASS(zelt_rtp_order_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    std::lock_guard push(self->state->push);
    std::lock_guard lock(self->state->mutex);
    self->state->reset();
  }
  return result;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* property) {
  auto& state = *self_of(object)->state;
  std::lock_guard lock(state.mutex);
  switch (id) {
    case PROP_LATENCY: state.latency_ms = g_value_get_uint(value); break;
    case PROP_DO_LOST: state.do_lost = g_value_get_boolean(value); break;
    case PROP_DO_RETRANSMISSION: state.do_retransmission = g_value_get_boolean(value); break;
    case PROP_TS_OFFSET: state.ts_offset = g_value_get_int64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property); break;
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* property) {
  auto& state = *self_of(object)->state;
  std::lock_guard lock(state.mutex);
  switch (id) {
    case PROP_LATENCY: g_value_set_uint(value, state.latency_ms); break;
    case PROP_DO_LOST: g_value_set_boolean(value, state.do_lost); break;
    case PROP_DO_RETRANSMISSION: g_value_set_boolean(value, state.do_retransmission); break;
    case PROP_TS_OFFSET: g_value_set_int64(value, state.ts_offset); break;
    case PROP_STATS:
      // The fields of rtpjitterbuffer's statistics that webrtcbin reads.
      g_value_take_boxed(value, gst_structure_new("application/x-rtp-jitterbuffer-stats", "num-pushed", G_TYPE_UINT64,
                                                  state.pushed, "num-lost", G_TYPE_UINT64, state.lost, "num-late",
                                                  G_TYPE_UINT64, state.late, "num-duplicates", G_TYPE_UINT64,
                                                  state.duplicates, "avg-jitter", G_TYPE_UINT64, guint64{0},
                                                  "rtx-count", G_TYPE_UINT64, state.requests, "rtx-success-count",
                                                  G_TYPE_UINT64, guint64{0}, "rtx-per-packet", G_TYPE_DOUBLE, 0.0,
                                                  "rtx-rtt", G_TYPE_UINT64, guint64{0}, nullptr));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property); break;
  }
}

void finalize(GObject* object) {
  delete self_of(object)->state;
  G_OBJECT_CLASS(zelt_rtp_order_parent_class)->finalize(object);
}

void zelt_rtp_order_class_init(ZeltRtpOrderClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_LATENCY,
      g_param_spec_uint("latency", "Latency", "Longest wait for a missing packet, in ms", 0, G_MAXUINT, 200, flags));
  g_object_class_install_property(object_class, PROP_DO_LOST,
                                  g_param_spec_boolean("do-lost", "Do lost", "Accepted, not used", FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_DO_RETRANSMISSION,
      g_param_spec_boolean("do-retransmission", "Do retransmission", "Ask for missing packets again", FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_TS_OFFSET,
      g_param_spec_int64("ts-offset", "Time stamp offset", "Accepted, not used", G_MININT64, G_MAXINT64, 0, flags));
  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics", "Packets passed on, lost, late and duplicated", GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  // Sent by the RTP manager to every jitter buffer; nothing is cached here.
  g_signals[SIGNAL_CLEAR_PT_MAP] =
      g_signal_new("clear-pt-map", G_TYPE_FROM_CLASS(klass), static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0, G_TYPE_NONE);
  gst_element_class_add_static_pad_template(element_class, &g_sink_template);
  gst_element_class_add_static_pad_template(element_class, &g_src_template);
  gst_element_class_set_static_metadata(element_class, "RTP order", "Filter/Network/RTP",
                                        "Puts received RTP packets in order without threads of its own", "Kimur Zelt");
}

void zelt_rtp_order_init(ZeltRtpOrder* self) {
  self->state = new OrderState;
  self->sink = gst_pad_new_from_static_template(&g_sink_template, "sink");
  gst_pad_set_chain_function(self->sink, on_chain);
  gst_pad_set_event_function(self->sink, on_sink_event);
  GST_PAD_SET_PROXY_CAPS(self->sink);
  GST_PAD_SET_PROXY_ALLOCATION(self->sink);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&g_src_template, "src");
  GST_PAD_SET_PROXY_CAPS(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

}  // namespace

GstElement* make_rtp_order() { return GST_ELEMENT(g_object_new(zelt_rtp_order_get_type(), nullptr)); }

}  // namespace zelt::media::gst
