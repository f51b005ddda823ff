// Opus track records: the writer task's records and log lines, and the
// readers with libopus decoding.
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "zelt/opus_track/opus_track.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zelt::opus_track;

// Blocks until the task has ended and passes on its exception, if any. Called from the strand
// itself it would wait for ever, as the task could not start.
void run(asio::awaitable<void> task) { asio::co_spawn(zelt::runtime::strand(), std::move(task), asio::use_future).get(); }

// 20 ms Opus packets of a 440 Hz tone at 48 kHz.
std::vector<std::vector<uint8_t>> tone_packets(int count) {
  // One encoder serves all the packets, since Opus carries state from one packet to the next.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  std::vector<std::vector<uint8_t>> out;
  // 960 samples are 20 ms at 48 kHz, so the RTP time of consecutive packets grows by 960.
  std::vector<opus_int16> pcm(960);
  for (int p = 0; p < count; ++p) {
    // The sample number runs on across packets (packet 1 begins at 960), so the tone has no jump
    // at their borders.
    for (int i = 0; i < 960; ++i) pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * (p * 960 + i) / 48000.0));
    std::vector<uint8_t> packet(1500);
    const int size = opus_encode(encoder, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    packet.resize(static_cast<size_t>(size));
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return out;
}

TEST(OpusRecords, SegmentsPacketsAndTheirLimits) {
  std::vector<uint8_t> bytes;
  // Without a segment there is no start time to place a packet by.
  append_packet(bytes, 5, std::vector<uint8_t>{9});  // before any segment: ignored
  append_segment_start(bytes, 2500);
  append_packet(bytes, 0, std::vector<uint8_t>{1, 2});
  // More than a 16-bit length can express: the record keeps the first 65535 bytes.
  std::vector<uint8_t> big(70000, 7);
  append_packet(bytes, 960, big);
  append_segment_start(bytes, 9000);
  append_packet(bytes, 100, std::vector<uint8_t>{3});
  // The end of the last full record. Reading up to here must give the same packets as reading on
  // into the cut one.
  auto whole = bytes.size();
  append_packet(bytes, 200, std::vector<uint8_t>{4, 4, 4});
  bytes.resize(bytes.size() - 1);  // the last record is cut in the middle

  auto found = segments(bytes);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].offset_ms, 2500);
  ASSERT_EQ(found[0].packets.size(), 2u);
  EXPECT_EQ(found[0].packets[1].payload.size(), 65535u);
  EXPECT_EQ(found[0].packets[1].rtp_timestamp, 960u);
  ASSERT_EQ(found[1].packets.size(), 1u);
  EXPECT_EQ(segments(std::span<const uint8_t>(bytes.data(), whole))[1].packets.size(), 1u);

  // An unknown type byte ends the records.
  std::vector<uint8_t> odd;
  append_segment_start(odd, 0);
  // The length of an unknown record cannot be told, so the valid packet after it is lost as well,
  // while the segment before it stays.
  odd.push_back(7);
  append_packet(odd, 0, std::vector<uint8_t>{1});
  EXPECT_TRUE(segments(odd)[0].packets.empty());

  std::vector<uint8_t> one;
  append_segment_start(one, 0);
  append_packet(one, 0, std::vector<uint8_t>{1});
  append_packet(one, 48000, std::vector<uint8_t>{1});
  // 48000 ticks between the two packets are one second, and the last packet adds its own 20 ms.
  EXPECT_DOUBLE_EQ(duration(one), 1.02);
}

TEST(OpusRecords, DecodePlacesSegmentsAndPacketsOnTheTimeLine) {
  auto packets = tone_packets(50);
  std::vector<uint8_t> bytes;
  append_segment_start(bytes, 1000);
  // The RTP clock wraps inside the segment.
  uint32_t ts = 4294967000u;
  for (auto& p : packets) {
    append_packet(bytes, ts, p);
    // The overflow is intended: the first step goes from 4294967000 to 664.
    ts += 960;
  }
  auto samples = decode(bytes);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  // The output is at 16 kHz: the segment's 1000 ms become 16000 samples of silence and each packet
  // gives 320, so 32000 in all.
  ASSERT_EQ(samples.value().size(), 16000u + 50 * 320);
  for (size_t i = 0; i < 16000; ++i) ASSERT_EQ(samples.value()[i], 0);
  int peak = 0;
  // The first 200 ms of sound are left out while the codec settles. The tone was made with
  // amplitude 8000, so half of that is a cautious bound.
  for (size_t i = 16000 + 3200; i < samples.value().size(); ++i) peak = std::max(peak, std::abs(samples.value()[i]));
  EXPECT_GT(peak, 4000);
  // 49 steps between packets and the length of the last one, after one second of offset: 2.0
  // seconds.
  EXPECT_NEAR(duration(bytes), (16000 + 49 * 320 + 320) / 16000.0, 1e-9);
}

TEST(OpusRecords, HostileTimeStampsCannotStretchATrack) {
  auto packets = tone_packets(3);
  std::vector<uint8_t> bytes;
  append_segment_start(bytes, 0);
  append_packet(bytes, 100000, packets[0]);
  append_packet(bytes, 100000 - 960, packets[1]);       // backwards: dropped
  // Just under half the 32-bit range, so the signed difference is still positive and the packet
  // meets the length limit, not the check for going backwards.
  append_packet(bytes, 100000 + 0x7ffffff0u, packets[2]);  // 12 hours ahead: beyond the longest track
  auto samples = decode(bytes);
  ASSERT_TRUE(samples.has_value());
  // Only the first packet is left, and its high starting stamp adds nothing, as a segment's times
  // count from its first packet.
  EXPECT_EQ(samples.value().size(), 320u);
  EXPECT_DOUBLE_EQ(duration(bytes), 320 / 16000.0);

  std::vector<uint8_t> far;
  // At 16 samples per millisecond this offset would be 2^64 samples, which wraps to 0 in 64 bits.
  // The limit has to be applied without relying on that product.
  append_segment_start(far, int64_t{1} << 60);
  append_packet(far, 0, packets[0]);
  EXPECT_LE(duration(far), static_cast<double>(kMaxSamples) / 16000.0);
}

TEST(OpusRecords, AJumpAheadIsHandedOverAsSilenceInBoundedPieces) {
  // Two packets an hour apart on the RTP clock, and a segment that starts
  // three hours into the call: a few hundred bytes standing for hours.
  auto packets = tone_packets(3);
  std::vector<uint8_t> bytes;
  append_segment_start(bytes, 0);
  append_packet(bytes, 0, packets[0]);
  append_packet(bytes, 48000u * 3600, packets[1]);
  append_segment_start(bytes, 3 * 3600 * 1000);
  append_packet(bytes, 7, packets[2]);

  // Also the position of the next piece on the time line, since pieces arrive in order and without
  // gaps.
  uint64_t handed = 0;
  size_t largest = 0;
  std::vector<std::pair<uint64_t, int16_t>> loud;  // where sound was handed over
  StreamDecoder decoder([&](std::span<const int16_t> piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
      // A new entry needs a loud sample more than one second (16000 samples) after the last entry,
      // so the many peaks of one 20 ms packet count once.
      if (std::abs(piece[i]) > 1000 && (loud.empty() || handed + i > loud.back().first + 16000)) {
        loud.emplace_back(handed + i, piece[i]);
      }
    }
    handed += piece.size();
    largest = std::max(largest, piece.size());
  });
  RecordReader reader({[&](int64_t offset_ms) { decoder.segment(offset_ms); },
                       [&](uint32_t timestamp, std::span<const uint8_t> payload) {
                         // A failed assertion here leaves only this lambda; the reader goes on
                         // with the next record.
                         ASSERT_TRUE(decoder.packet(timestamp, payload));
                       }});
  reader.feed(bytes);
  // The decoder's own total must agree with what the callback received, the end of the stream
  // included.
  EXPECT_EQ(decoder.finish(), handed);
  // The last segment starts at 3 hours, 172,800,000 samples, and its packet adds 320. The packet
  // at one hour lies inside that span and adds nothing to the total.
  EXPECT_EQ(handed, 16000ull * 3 * 3600 + 320);
  // Nothing larger than twice the window was ever held.
  EXPECT_LE(largest, 2 * StreamDecoder::kDefaultWindow);
  // The three packets stand where their times put them.
  ASSERT_EQ(loud.size(), 3u);
  EXPECT_LT(loud[0].first, 320u);
  // One packet's length of tolerance, since the decoded tone does not start loud on its very first
  // sample.
  EXPECT_NEAR(static_cast<double>(loud[1].first), 16000.0 * 3600, 320);
  EXPECT_NEAR(static_cast<double>(loud[2].first), 16000.0 * 3 * 3600, 320);
}

class OpusWriterTest : public ::testing::Test {
 protected:
  // The recorder and read_blocks work on encrypted files, so the key has to be there before either
  // is used.
  void SetUp() override { zelt::testing::ensure_recording_key(); }
  // GoogleTest builds a new fixture for each test, so no test continues a file left by another.
  zelt::testing::TempDir tmp;
};

TEST_F(OpusWriterTest, WritesOneSegmentPerTaskAndPrintsPausesAboveOneSecond) {
  const fs::path path = tmp / "call-1" / "u-1.opus.enc";
  auto packets = tone_packets(4);
  testing::internal::CaptureStderr();
  {
    // The second argument is the call's start on the clock of the arrival times: 7,500, so a first
    // packet at 10,000 opens its segment at 2,500 ms.
    TrackRecorder recorder(path, 10'000 - 2'500);
    run(recorder.handle({10'000, 0, packets[0]}));
    run(recorder.handle({11'000, 960, packets[1]}));        // 1,000 ms: no line
    run(recorder.handle({12'001, 4294967000u, packets[2]}));  // 1,001 ms
    // Across the wrap this is 816 ticks, 17 ms, after the packet before it, and 20 ms by the
    // clock, so it prints no line. Its payload is cut to 65535 bytes.
    run(recorder.handle({12'021, 520, std::vector<uint8_t>(70000, 1)}));
    recorder.finish();
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  // The RTP figure is the step from 960 to 4294967000 divided by 48 ticks per millisecond, rounded
  // down. A large jump is printed as it is.
  EXPECT_EQ(lines, "[zelt] Opus u-1.opus.enc: пауза по часам 1001 мс, по RTP 89478459 мс, пакет " +
                       std::to_string(packets[2].size()) + " Б\n");
  // A second task for the same participant continues the file.
  {
    TrackRecorder recorder(path, 0);
    run(recorder.handle({500, 7, packets[3]}));
    recorder.finish();
  }
  auto plain = zelt::recordings::read_blocks(path);
  ASSERT_TRUE(plain.has_value());
  auto found = segments(plain.value());
  // Each recorder opens a segment of its own, even in the same file, so the second one's times
  // start afresh at 500 ms.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].offset_ms, 2500);
  ASSERT_EQ(found[0].packets.size(), 4u);
  EXPECT_EQ(found[0].packets[3].payload.size(), 65535u);
  EXPECT_EQ(found[1].offset_ms, 500);
}

TEST_F(OpusWriterTest, RtpGapOfTheWrapAndAnEarlyArrival) {
  testing::internal::CaptureStderr();
  // The start lies 40 seconds after the first arrival. The offset would be negative and is held at
  // 0.
  TrackRecorder recorder(tmp / "call-2" / "x.opus.enc", 50'000);
  run(recorder.handle({10'000, 4294967000u, {1}}));
  // From 4294967000 to 520 is 816 ticks over the wrap, which is the 17 ms of the expected line;
  // the arrival times differ by 2480 ms.
  run(recorder.handle({12'480, 520, {1}}));
  recorder.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelt] Opus x.opus.enc: пауза по часам 2480 мс, по RTP 17 мс, пакет 1 Б\n");
  auto plain = zelt::recordings::read_blocks(tmp / "call-2" / "x.opus.enc");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(segments(plain.value())[0].offset_ms, 0);  // arrived before the recorded start
}

TEST_F(OpusWriterTest, StampsAheadOfTheClockAreRefusedButLongCallsKeepTheirTail) {
  const fs::path path = tmp / "call-4" / "long.opus.enc";
  auto packets = tone_packets(4);
  testing::internal::CaptureStderr();
  {
    TrackRecorder recorder(path, 0);
    run(recorder.handle({1'000, 0, packets[0]}));
    // Five hours later by both clocks: kept.
    const int64_t five_hours_ms = 5ll * 3600 * 1000;
    // Five hours are 864,000,000 ticks, which still fit in 32 bits, so this case is about long
    // gaps and not about the wrap.
    run(recorder.handle({1'000 + five_hours_ms, static_cast<uint32_t>(five_hours_ms * 48), packets[1]}));
    // A minute ahead of the time that has passed: refused.
    run(recorder.handle({1'000 + five_hours_ms + 20, static_cast<uint32_t>((five_hours_ms + 60'000) * 48),
                         packets[2]}));
    // Within the margin: kept.
    run(recorder.handle({1'000 + five_hours_ms + 40, static_cast<uint32_t>((five_hours_ms + 10'000) * 48),
                         packets[3]}));
    recorder.finish();
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("метка времени опережает часы"), std::string::npos) << lines;
  auto plain = zelt::recordings::read_blocks(path);
  ASSERT_TRUE(plain.has_value());
  auto found = segments(plain.value());
  ASSERT_EQ(found.size(), 1u);
  // The refused packet leaves no trace in the file. The time line is then 1 second of offset, five
  // hours, the 10 seconds that the last packet runs ahead, and its own 20 ms.
  EXPECT_EQ(found[0].packets.size(), 3u);
  // The tail five hours in is part of the track.
  EXPECT_NEAR(duration(plain.value()), 1.0 + 5 * 3600 + 10 + 0.02, 0.01);
}

TEST_F(OpusWriterTest, PacketsStillQueuedAtStopAreWritten) {
  const fs::path path = tmp / "call-3" / "q.opus.enc";
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  auto queue = std::make_shared<PacketQueue>();
  auto packets = tone_packets(30);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(queue->channel.try_send({1000 + i * 20, static_cast<uint32_t>(i * 960), packets[i]}));
  }
  // Taken before the stop is set, so the task sees the change as new when it starts. With the
  // later version it could wait for a stop that has already come.
  const auto seen = stop->version();
  stop->set(true);
  // The task has to end by itself, as run returns only then; the queue must be emptied first.
  run(write_task(path, stop, seen, queue, 0));
  auto plain = zelt::recordings::read_blocks(path);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(segments(plain.value()).size(), 1u);
  EXPECT_EQ(segments(plain.value())[0].packets.size(), 30u);
  auto pcm = zelt::recordings::read_track(path);
  ASSERT_TRUE(pcm.has_value());
  // The first packet arrived 1000 ms after the start, hence 16000 samples of silence before the 30
  // packets of 320.
  EXPECT_EQ(pcm.value().size(), 16000u + 30 * 320);
}

TEST_F(OpusWriterTest, AFileThatCannotBeOpenedIsReportedOnce) {
  // A plain file in the folder's place makes the path impossible to create.
  zelt::testing::write_file(tmp / "blocker", "a file where the folder should be");
  const fs::path path = tmp / "blocker" / "y.opus.enc";
  testing::internal::CaptureStderr();
  TrackRecorder recorder(path, 0);
  run(recorder.handle({1, 0, {1}}));
  // The second packet meets the same failure, which must not be printed again.
  run(recorder.handle({2, 960, {1}}));
  recorder.finish();
  const std::string lines = testing::internal::GetCapturedStderr();
  // Only the beginning is compared, because the reason after the colon is not fixed.
  EXPECT_EQ(lines.rfind("[zelt] Opus " + path.string() + ": ", 0), 0u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(OpusWriterTest, TheTappedPacketsAreWrittenAndReleaseEndsTheWriter) {
  struct FakeReceiver : zelt::media::RtpReceiver {
    std::shared_ptr<zelt::media::MediaTrack> track() const override { return nullptr; }
    // Keeps the callbacks and their argument so that the test can play the media side itself.
    bool attach_opus_tap(zelt::media::OpusTapFrame frame, zelt::media::OpusTapRelease rel, void* user) override {
      on_frame = frame;
      on_release = rel;
      this->user = user;
      return true;
    }
    zelt::media::OpusTapFrame on_frame = nullptr;
    zelt::media::OpusTapRelease on_release = nullptr;
    void* user = nullptr;
  } receiver;
  // Never set in this test, so the release alone must bring the writer to its end.
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  const fs::path path = tmp / "call-4" / "t.opus.enc";
  ASSERT_TRUE(attach(receiver, path, 0, stop));
  const uint8_t byte = 1;
  // The same one-byte buffer serves every call; only the time stamp moves on, by 20 ms each time.
  for (uint32_t i = 0; i < 50; ++i) receiver.on_frame(receiver.user, &byte, 1, i * 960);
  receiver.on_release(receiver.user);  // the tap is gone: the writer ends and flushes
  // The writer runs on another thread and gives the test nothing to wait on, so the file is read
  // again every 50 ms for about 5 seconds. A missing or half-written file just means another try.
  for (int i = 0; i < 100; ++i) {
    auto plain = zelt::recordings::read_blocks(path);
    if (plain && !segments(plain.value()).empty() && segments(plain.value())[0].packets.size() == 50) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the packets were not written after release";
}

}  // namespace
