// The Opus frame tap of a remote audio track and its writer task: every Opus
// packet that arrives for a participant is copied, stamped with the wall
// clock and written as Opus track records into the participant's encrypted
// ".opus.enc" track file.
#pragma once

#include "media/webrtc.hpp"
#include "runtime/channels.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/recordings/write_watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace zelt::opus_track {

// One packet as the tap saw it.
struct TappedPacket {
  int64_t arrival_ms = 0;  // wall clock, ms since the epoch (0 before it)
  uint32_t rtp_timestamp = 0;
  std::vector<uint8_t> payload;
};

// The channel from the tap (the library's thread) to the writer task. It is
// bounded: a writer that falls behind loses packets, counted, rather than
// letting the queue grow without end.
struct PacketQueue {
  static constexpr size_t kCapacity = 1000;  // 20 s of 20 ms packets
  runtime::Channel<TappedPacket> channel{kCapacity};
  std::atomic<uint64_t> dropped{0};
};

// The per-packet work of the writer task; the file is opened on the first
// packet, so a participant who never speaks leaves no file.
class TrackRecorder {
 public:
  static constexpr uint64_t kFlushThreshold = 4000;
  // How far a packet's time stamp may run ahead of the wall-clock time
  // since the segment began: a sender's clock drifts a little, but a stamp
  // far ahead (a hostile or broken sender) would stretch the track with
  // silence, so such packets are not written.
  static constexpr int64_t kAheadMarginMs = 30'000;

  // The watch hears of every write (a failing disk is tried again at most
  // once a second, the records kept meanwhile).
  TrackRecorder(std::filesystem::path path, int64_t start_ms,
                std::shared_ptr<recordings::WriteWatch> watch = nullptr);
  boost::asio::awaitable<void> handle(TappedPacket packet);
  // Flushes (an error goes to the watch only) and closes the file.
  void finish();

 private:
  std::filesystem::path m_path;
  std::string m_file_name;
  int64_t m_start_ms;
  std::optional<recordings::TrackWriter> m_writer;
  std::shared_ptr<recordings::WriteWatch> m_watch;
  recordings::PacedFlush m_flush;
  bool m_failed = false;
  std::optional<std::pair<int64_t, uint32_t>> m_previous;  // arrival, RTP time stamp
  std::optional<std::pair<int64_t, uint32_t>> m_first;     // the segment's first packet
  uint64_t m_refused = 0;
};

// The writer task: packets until the stop signal changes (from the version
// seen at the start) or the channel ends, then every packet still queued,
// then the final flush.
boost::asio::awaitable<void> write_task(std::filesystem::path path, std::shared_ptr<runtime::Watch<bool>> stop,
                                        uint64_t seen_stop, std::shared_ptr<PacketQueue> queue, int64_t start_ms,
                                        std::shared_ptr<recordings::WriteWatch> watch = nullptr);

// Installs the tap on the receiver and starts its writer task; false when
// the recording key is not ready or the tap could not be installed (the
// track is then recorded as PCM).
bool attach(media::RtpReceiver& receiver, std::filesystem::path path, int64_t start_ms,
            std::shared_ptr<runtime::Watch<bool>> stop, std::shared_ptr<recordings::WriteWatch> watch = nullptr);

// The tap's callbacks: sink copies one packet into the queue; release ends
// the queue once the tap is gone.
void sink(void* user, const uint8_t* payload, size_t length, uint32_t rtp_timestamp);
void release(void* user);

}  // namespace zelt::opus_track
