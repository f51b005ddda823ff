#include "zelt/opus_track/opus_track.hpp"

#include "base/text.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/cipher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zelt::opus_track {
namespace {

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

int64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// What the tap holds: the queue, shared with the writer task.
struct TapCell {
  std::shared_ptr<PacketQueue> queue;
};

}  // namespace

TrackRecorder::TrackRecorder(std::filesystem::path path, int64_t start_ms,
                             std::shared_ptr<recordings::WriteWatch> watch)
    : m_path(std::move(path)),
      m_file_name(text::lossy_utf8(m_path.filename().string())),
      m_start_ms(start_ms),
      m_watch(watch),
      m_flush(std::move(watch)) {}

boost::asio::awaitable<void> TrackRecorder::handle(TappedPacket packet) {
  // A pause is only reported: positions follow from the RTP time stamps.
  if (m_previous && packet.arrival_ms - m_previous->first > 1000) {
    const uint32_t rtp_gap = packet.rtp_timestamp - m_previous->second;
    print_line("[zelt] Opus " + m_file_name + ": пауза по часам " + std::to_string(packet.arrival_ms - m_previous->first) +
               " мс, по RTP " + std::to_string(rtp_gap / 48) + " мс, пакет " + std::to_string(packet.payload.size()) +
               " Б\n");
  }
  m_previous = std::make_pair(packet.arrival_ms, packet.rtp_timestamp);
  if (m_failed) co_return;
  if (!m_writer) {
    auto opened = co_await recordings::TrackWriter::open(m_path);
    if (!opened) {
      print_line("[zelt] Opus " + m_path.string() + ": " + opened.error() + "\n");
      m_failed = true;
      if (m_watch) m_watch->wrote(m_path, fail(opened.error()));
      co_return;
    }
    m_writer.emplace(std::move(opened.value()));
    m_writer->set_flush_threshold(kFlushThreshold);
    m_first = std::make_pair(packet.arrival_ms, packet.rtp_timestamp);
    append_segment_start(m_writer->pending(), std::max<int64_t>(packet.arrival_ms - m_start_ms, 0));
    if (m_writer->pending().size() >= kFlushThreshold) (void)m_flush.flush(*m_writer);
  }
  // The RTP clock runs at 48 kHz; a packet is placed by its stamp, so one
  // that runs well ahead of the time that has really passed is left out.
  const auto distance = static_cast<int32_t>(packet.rtp_timestamp - m_first->second);
  if (distance > 0 && distance / 48 > packet.arrival_ms - m_first->first + kAheadMarginMs) {
    if (m_refused++ == 0) {
      print_line("[zelt] Opus " + m_file_name + ": метка времени опережает часы на " +
                 std::to_string(distance / 48 - (packet.arrival_ms - m_first->first)) + " мс, пакеты не пишутся\n");
    }
    co_return;
  }
  // When the disk has refused all the writer may hold, a flush is tried
  // first; a packet that still finds no room is dropped, and told.
  const size_t record = 7 + std::min(packet.payload.size(), kMaxPayload);
  if (!m_writer->room_for(record)) (void)m_flush.flush(*m_writer);
  if (!m_writer->room_for(record)) {
    m_flush.dropped(*m_writer, packet_seconds(packet.payload));
    co_return;
  }
  append_packet(m_writer->pending(), packet.rtp_timestamp, packet.payload);
  // A failure is the watch's to tell, once for the call rather than once a
  // packet; the records wait in the writer for the next flush.
  if (m_writer->pending().size() >= kFlushThreshold) (void)m_flush.flush(*m_writer);
}

void TrackRecorder::finish() {
  if (m_writer) {
    m_flush.finish(*m_writer);
    m_writer.reset();
  } else if (m_failed && m_watch) {
    m_watch->closed(m_path);
  }
}

namespace {

// The stop signal closes the packet queue: the writer then takes what is
// still queued and ends. (Racing a receive against the stop could lose the
// packet that the losing receive had already taken.)
boost::asio::awaitable<void> close_on_stop(std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen,
                                           std::weak_ptr<PacketQueue> queue) {
  co_await stop->changed(seen);
  if (auto alive = queue.lock()) alive->channel.close();
}

}  // namespace

boost::asio::awaitable<void> write_task(std::filesystem::path path, std::shared_ptr<runtime::Watch<bool>> stop,
                                        uint64_t seen_stop, std::shared_ptr<PacketQueue> queue, int64_t start_ms,
                                        std::shared_ptr<recordings::WriteWatch> watch) {
  runtime::ExitHold hold;  // the exit waits for the last flush
  runtime::spawn(close_on_stop(stop, seen_stop, queue));
  TrackRecorder recorder(path, start_ms, std::move(watch));
  while (auto packet = co_await queue->channel.receive()) co_await recorder.handle(std::move(*packet));
  recorder.finish();
  if (const auto dropped = queue->dropped.load(); dropped > 0) {
    print_line("[zelt] Opus " + text::lossy_utf8(path.filename().string()) + ": пропущено пакетов: " +
               std::to_string(dropped) + "\n");
  }
}

bool attach(media::RtpReceiver& receiver, std::filesystem::path path, int64_t start_ms,
            std::shared_ptr<runtime::Watch<bool>> stop, std::shared_ptr<recordings::WriteWatch> watch) {
  if (!recordings::ready_cipher()) return false;
  auto queue = std::make_shared<PacketQueue>();
  const uint64_t seen = stop->version();
  if (!receiver.attach_opus_tap(&sink, &release, new TapCell{queue})) return false;  // release freed the cell
  runtime::spawn(write_task(std::move(path), std::move(stop), seen, std::move(queue), start_ms, std::move(watch)));
  return true;
}

void sink(void* user, const uint8_t* payload, size_t length, uint32_t rtp_timestamp) {
  auto* cell = static_cast<TapCell*>(user);
  TappedPacket packet{wall_ms(), rtp_timestamp, std::vector<uint8_t>(payload, payload + length)};
  if (!cell->queue->channel.try_send(std::move(packet)) && cell->queue->channel.is_open()) ++cell->queue->dropped;
}

void release(void* user) {
  auto* cell = static_cast<TapCell*>(user);
  cell->queue->channel.close();
  delete cell;
}

}  // namespace zelt::opus_track
