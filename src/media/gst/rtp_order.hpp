// The received packets of one RTP stream put back in order, without threads
// of their own: what webrtcbin's RTP manager gets in place of its jitter
// buffer, which would keep two threads per received stream (one that pushes,
// one for its timers).
//
// A packet that comes in order goes on at once, on the thread that received
// it, with those held behind it. A packet that comes ahead of a missing one
// is held until the missing one arrives or until a short wait has passed
// (longer when the stream may be repaired by retransmission, which is then
// asked for); the wait is kept by the system clock's one timer thread, which
// then sends on what is held. Late and duplicate packets are dropped. The
// packets keep the time stamps they came with.
//
// It answers the properties that the RTP manager and webrtcbin set or read
// on a jitter buffer ("latency", "do-lost", "do-retransmission",
// "ts-offset", "stats"). Playout timing is not its job: the received audio
// gets a jitter buffer of its own in its branch.
#pragma once

#include <gst/gst.h>

namespace zelt::media::gst {

// A new element, as a floating reference.
GstElement* make_rtp_order();

}  // namespace zelt::media::gst
