// The RTP manager's thread-less jitter buffer: packets of one stream pushed
// in a given order come out in sequence order, at once where nothing is
// missing and after the short wait where something is; late and duplicate
// packets go nowhere, a sender that starts anew is followed, and with
// retransmission on the missing packets are asked for upstream.
#include "media/gst/gst_common.hpp"
#include "media/gst/rtp_order.hpp"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelt::media::gst::make_rtp_order;

// Runs RTP packets through one jitter buffer element and checks the order, the moment and the
// counters of what leaves it. Each test builds a harness that links a feeding pad and a collecting
// pad to the element and sends the events that must open a stream. Packets go in on the test's
// thread, and callbacks on the two pads record what comes back, possibly from another thread, so
// the recorded lists sit behind a mutex. Reading them at once shows what the pushes released by
// themselves; the waiting read also covers what the timeout let go.
GstStaticPadTemplate g_any_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate g_any_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The element between a pad that feeds it RTP packets and a pad that
// collects the sequence numbers coming out, and the upstream requests.
class Harness {
 public:
  explicit Harness(bool retransmission = false) {
    EXPECT_TRUE(zelt::media::gst::ensure_initialized());
    // No bin adopts the element, so the harness takes the reference itself; the destructor gives
    // it back.
    m_order = GST_ELEMENT(gst_object_ref_sink(make_rtp_order()));
    g_object_set(m_order, "do-retransmission", retransmission, nullptr);
    m_feed = gst_pad_new_from_static_template(&g_any_src, "feed");
    m_drain = gst_pad_new_from_static_template(&g_any_sink, "drain");
    // The pad callbacks are plain static functions, so the pad's private pointer is their only way
    // back to the harness. It has to be set before anything can flow.
    gst_pad_set_element_private(m_feed, this);
    gst_pad_set_element_private(m_drain, this);
    gst_pad_set_event_function(m_feed, &Harness::on_upstream);
    gst_pad_set_chain_function(m_drain, &Harness::on_packet);
    GstPad* sink = gst_element_get_static_pad(m_order, "sink");
    GstPad* src = gst_element_get_static_pad(m_order, "src");
    EXPECT_EQ(gst_pad_link(m_feed, sink), GST_PAD_LINK_OK);
    EXPECT_EQ(gst_pad_link(src, m_drain), GST_PAD_LINK_OK);
    gst_object_unref(sink);
    gst_object_unref(src);
    // Activation runs from downstream to upstream: an inactive pad refuses data, so the receiver
    // must be ready before its sender.
    gst_pad_set_active(m_drain, TRUE);
    gst_element_set_state(m_order, GST_STATE_PLAYING);
    gst_pad_set_active(m_feed, TRUE);
    // Stream start, caps and segment must precede the first buffer, in this order. The clock rate
    // in the caps is what turns RTP timestamps into time.
    gst_pad_push_event(m_feed, gst_event_new_stream_start("rtp"));
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                        90000, "encoding-name", G_TYPE_STRING, "H264", nullptr);
    gst_pad_push_event(m_feed, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(m_feed, gst_event_new_segment(&segment));
  }

  // The element stops first, while the pads and lists that its output reaches still exist.
  ~Harness() {
    gst_element_set_state(m_order, GST_STATE_NULL);
    gst_pad_set_active(m_feed, FALSE);
    gst_pad_set_active(m_drain, FALSE);
    gst_object_unref(m_feed);
    gst_object_unref(m_drain);
    gst_object_unref(m_order);
  }

  // Pushing is synchronous: packets released by this one are already in the list when it returns,
  // which lets tests read the list without waiting.
  void push(guint16 seq) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(4, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    // At 90000 ticks a second, 3000 per packet means 30 packets a second: number 3 gets 9000, a
    // tenth of a second. Number 65535 gets 196605000 and number 0 gets 0, so the timestamp steps
    // back at the wrap.
    gst_rtp_buffer_set_timestamp(&rtp, seq * 3000u);
    gst_rtp_buffer_unmap(&rtp);
    EXPECT_EQ(gst_pad_push(m_feed, buffer), GST_FLOW_OK);
  }

  std::vector<guint16> out() {
    std::lock_guard lock(m_mutex);
    return m_out;
  }

  // Waits until this many packets came out (the wait for a missing one
  // ends on the clock's thread).
  std::vector<guint16> out_when(size_t count) {
    std::unique_lock lock(m_mutex);
    // The condition is tested under the lock before sleeping, so packets that came earlier are not
    // missed. After 5 seconds the list is returned as it stands and the caller's comparison fails.
    m_changed.wait_for(lock, 5s, [&] { return m_out.size() >= count; });
    return m_out;
  }

  std::vector<guint> requested() {
    std::lock_guard lock(m_mutex);
    return m_requested;
  }

  guint64 stat(const char* field) {
    GstStructure* stats = nullptr;
    g_object_get(m_order, "stats", &stats, nullptr);
    // Stays 0 when the field is absent, so only a nonzero expectation proves that the counter
    // exists.
    guint64 value = 0;
    if (stats) gst_structure_get_uint64(stats, field, &value);
    if (stats) gst_structure_free(stats);
    return value;
  }

 private:
  static Harness& of(GstPad* pad) { return *static_cast<Harness*>(gst_pad_get_element_private(pad)); }

  static GstFlowReturn on_packet(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto& self = of(pad);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      std::lock_guard lock(self.m_mutex);
      self.m_out.push_back(seq);
    }
    // A chain function owns its buffer and must release it, whether or not it could be mapped.
    gst_buffer_unref(buffer);
    self.m_changed.notify_all();
    return GST_FLOW_OK;
  }

  static gboolean on_upstream(GstPad* pad, GstObject*, GstEvent* event) {
    auto& self = of(pad);
    const GstStructure* s = gst_event_get_structure(event);
    guint seq = 0;
    // Only retransmission requests are recorded; other upstream events are released and reported
    // as handled.
    if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_structure_has_name(s, "GstRTPRetransmissionRequest") &&
        gst_structure_get_uint(s, "seqnum", &seq)) {
      std::lock_guard lock(self.m_mutex);
      self.m_requested.push_back(seq);
    }
    gst_event_unref(event);
    return TRUE;
  }

  GstElement* m_order = nullptr;
  GstPad* m_feed = nullptr;
  GstPad* m_drain = nullptr;
  // Guards both lists below.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<guint16> m_out;
  std::vector<guint> m_requested;
};

struct Case {
  const char* name;
  std::vector<guint16> pushed;
  std::vector<guint16> at_once;  // out before the last push returned
  std::vector<guint16> in_the_end;
};

TEST(RtpOrder, PacketsComeOutInSequenceOrder) {
  // In "a later one first", 5 leaves, 8 is held, 6 leaves, and 7 releases 8 along with itself.
  // Only "one missing" ends differently from how it stood at once: 3 and 4 stay held until the
  // wait for 2 runs out.
  const Case cases[] = {
      {"in order", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {"one swapped", {1, 3, 2, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a later one first", {5, 8, 6, 7}, {5, 6, 7, 8}, {5, 6, 7, 8}},
      {"one missing", {1, 3, 4}, {1}, {1, 3, 4}},
      {"a duplicate", {1, 2, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {"a duplicate while held", {1, 3, 3, 2}, {1, 2, 3}, {1, 2, 3}},
      {"across the wrap", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
      {"a sender that started anew", {100, 101, 9000, 9001}, {100, 101, 9000, 9001}, {100, 101, 9000, 9001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new element for each case, as it remembers which number it expects next.
    Harness h;
    for (guint16 seq : c.pushed) h.push(seq);
    EXPECT_EQ(h.out(), c.at_once);
    EXPECT_EQ(h.out_when(c.in_the_end.size()), c.in_the_end);
  }
}

TEST(RtpOrder, APacketThatComesAfterItsTurnIsDroppedAndCounted) {
  Harness h;
  h.push(1);
  h.push(3);
  ASSERT_EQ(h.out_when(2), (std::vector<guint16>{1, 3}));
  h.push(2);  // too late: 3 has gone on
  h.push(4);
  EXPECT_EQ(h.out(), (std::vector<guint16>{1, 3, 4}));
  EXPECT_EQ(h.stat("num-late"), 1u);
  // Number 2 was given up when the wait ended, and its late arrival does not take that back.
  EXPECT_EQ(h.stat("num-lost"), 1u);
  EXPECT_EQ(h.stat("num-pushed"), 3u);
}

TEST(RtpOrder, WithRetransmissionTheMissingPacketsAreAskedForOnce) {
  Harness h(true);
  h.push(10);
  h.push(13);  // 11 and 12 are missing
  h.push(14);  // reveals nothing new
  h.push(11);  // the repair
  EXPECT_EQ(h.requested(), (std::vector<guint>{11, 12}));
  // 11 follows 10 directly and leaves at once, while 13 and 14 are still held for 12. When that
  // wait ends, 12 is the single lost packet.
  EXPECT_EQ(h.out(), (std::vector<guint16>{10, 11}));
  EXPECT_EQ(h.out_when(4), (std::vector<guint16>{10, 11, 13, 14}));
  EXPECT_EQ(h.stat("num-lost"), 1u);

  Harness plain;
  plain.push(1);
  plain.push(3);
  EXPECT_TRUE(plain.requested().empty());
}

}  // namespace
