// Track files: the encrypted block format, reopening after a torn write, the
// readers, the PCM writer on the call's clock, file names, and one writer
// per file.
#include "base/process.hpp"
#include "local_audio/local_audio.hpp"
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/track_names.hpp"
#include "zelt/call/wav.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using zelt::recordings::TrackWriter;
using namespace std::chrono_literals;

template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

TrackWriter open_writer(const fs::path& path) {
  auto opened = *asio::co_spawn(zelt::runtime::strand(), wrapped(TrackWriter::open(path)), asio::use_future).get();
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  return std::move(opened.value());
}

std::vector<int16_t> ramp(size_t count, int16_t from = 0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(from + static_cast<int16_t>(i));
  return out;
}

// Runs before any test of this program sets the key (tests run in file order).
TEST(TrackFile, AWithoutTheRecordingKeyNothingOpensButAnEmptyFlushSucceeds) {
  if (zelt::recordings::ready_cipher()) GTEST_SKIP() << "the key was set by an earlier test of this process";
  zelt::testing::TempDir tmp;
  auto opened = *asio::co_spawn(zelt::runtime::strand(), wrapped(TrackWriter::open(tmp / "call-1" / "a.pcm.enc")),
                                asio::use_future)
                     .get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), zelt::recordings::kKeyUnavailable);
  EXPECT_FALSE(fs::exists(tmp / "call-1" / "a.pcm.enc"));
  auto read = zelt::recordings::read_track(tmp / "missing.pcm.enc");
  EXPECT_FALSE(read.has_value());
}

class TrackFileTest : public ::testing::Test {
 protected:
  void SetUp() override { zelt::testing::ensure_recording_key(); }
  zelt::testing::TempDir tmp;
};

TEST_F(TrackFileTest, BlocksRoundTripAndATornTailIsCutOnReopen) {
  const fs::path path = tmp / "call-7" / "Анна.pcm.enc";
  {
    auto writer = open_writer(path);
    EXPECT_EQ(writer.block_count(), 0u);
    EXPECT_EQ(writer.sample_count(), 0u);
    for (int block = 0; block < 3; ++block) {
      writer.write(ramp(16000, static_cast<int16_t>(block)));
      ASSERT_TRUE(writer.flush().has_value());
    }
    EXPECT_EQ(writer.block_count(), 3u);
  }
  EXPECT_EQ(fs::file_size(path), 3u * 32032u);
  {
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << "0123456789";
  }
  auto before = zelt::recordings::read_track(path);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before.value().size(), 48000u);

  {
    auto writer = open_writer(path);
    EXPECT_EQ(writer.block_count(), 3u);
    EXPECT_EQ(writer.sample_count(), 48000u);
    EXPECT_EQ(fs::file_size(path), 3u * 32032u);
    writer.write(ramp(5, 100));
  }  // closing flushes block 3 right behind block 2
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_EQ(samples.value().size(), 48005u);
  EXPECT_EQ(samples.value()[16000], 1);
  EXPECT_EQ(samples.value()[48004], 104);
}

TEST_F(TrackFileTest, SmallAndBrokenFilesReopenEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"three bytes", "abc"},
      {"length beyond the end", std::string("\xff\x00\x00\x00xyz", 7)},
  };
  for (const auto& c : cases) {
    const fs::path path = tmp / "call-2" / (std::string(c.name) + ".pcm.enc");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto plain = zelt::recordings::read_blocks(path);
    ASSERT_TRUE(plain.has_value()) << c.name;
    EXPECT_TRUE(plain.value().empty()) << c.name;
    auto writer = open_writer(path);
    EXPECT_EQ(writer.block_count(), 0u) << c.name;
    EXPECT_EQ(fs::file_size(path), 0u) << c.name;
  }
}

TEST_F(TrackFileTest, ABlockOpensOnlyUnderItsOwnFolderAndName) {
  const fs::path path = tmp / "call-3" / "b.pcm.enc";
  {
    auto writer = open_writer(path);
    writer.write(ramp(10));
  }
  fs::create_directories(tmp / "call-4");
  fs::copy_file(path, tmp / "call-4" / "b.pcm.enc");
  fs::copy_file(path, tmp / "call-3" / "c.pcm.enc");
  for (const auto& moved : {tmp / "call-4" / "b.pcm.enc", tmp / "call-3" / "c.pcm.enc"}) {
    auto read = zelt::recordings::read_track(moved);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("0"), std::string::npos) << read.error();
  }
  EXPECT_EQ(zelt::recordings::scope(path), "zelt-track:call-3/b.pcm.enc");
  EXPECT_EQ(zelt::recordings::kScopePrefix.size(), 11u);
}

TEST_F(TrackFileTest, ASecondWriterOfTheSamePathWaitsForTheFirst) {
  const fs::path path = tmp / "call-5" / "same.pcm.enc";
  auto first = std::make_unique<TrackWriter>(open_writer(path));
  first->write(ramp(4, 1));
  auto second = asio::co_spawn(zelt::runtime::strand(), wrapped(TrackWriter::open(path)), asio::use_future);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  first.reset();  // flushes and lets the second writer in
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto writer = std::move(second.get()->value());
  EXPECT_EQ(writer.block_count(), 1u);
  writer.write(ramp(4, 5));
  ASSERT_TRUE(writer.flush().has_value());
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples.value(), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(TrackFileTest, PcmReadingKeepsWholeSamplesAndWavReadingFindsItsDataChunk) {
  EXPECT_EQ(zelt::recordings::read_pcm(std::vector<uint8_t>{0x01, 0x02, 0x03}), (std::vector<int16_t>{0x0201}));
  // A chunk of odd size is followed by its pad byte.
  std::string wav = "RIFF\0\0\0\0WAVE";
  wav.resize(12);
  wav += std::string("odd \x03\0\0\0abc\0", 12);
  wav += std::string("data\x04\0\0\0\x01\x00\xff\xff", 12);
  zelt::testing::write_file(tmp / "a.wav", wav);
  auto samples = zelt::recordings::read_track(tmp / "a.wav");
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples.value(), (std::vector<int16_t>{1, -1}));
  zelt::testing::write_file(tmp / "none.wav", std::string("RIFF\0\0\0\0WAVEfmt \0\0\0\0", 20));
  auto none = zelt::recordings::wav_samples(tmp / "none.wav");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), (tmp / "none.wav").string() + ": нет звука");
}

TEST_F(TrackFileTest, OtherAudioFilesAreConvertedToSixteenKilohertzMono) {
  // Half a second of a 1 kHz tone, stereo at 44.1 kHz, in an AAC .m4a.
  const fs::path m4a = tmp / "tone.m4a";
  auto made = zelt::process::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "sine=frequency=1000:sample_rate=44100:duration=0.5", "-ac", "2",
                                            "-c:a", "aac", m4a.string()});
  ASSERT_TRUE(made && made.value() == 0);
  auto samples = zelt::recordings::read_track(m4a);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_NEAR(static_cast<double>(samples.value().size()), 8000.0, 400.0);
  int peak = 0;
  for (int16_t s : samples.value()) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 3000);

  // What the converter cannot read, and names too short to carry a suffix.
  for (const char* name : {"broken.m4a", "x.m"}) {
    zelt::testing::write_file(tmp / name, "not audio");
    auto refused = zelt::recordings::read_track(tmp / name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), (tmp / name).string() + ": не читается");
  }
}

TEST_F(TrackFileTest, WavPadsATrackThatLagsBehindTheClock) {
  const fs::path path = tmp / "call-6" / "p.pcm.enc";
  const int64_t start = 1'000'000;
  {
    zelt::call::Wav wav(open_writer(path), start);
    // 100 ms after the start: within 200 ms, no padding.
    ASSERT_TRUE(wav.write_at(ramp(160, 1), start + 100).has_value());
    EXPECT_EQ(wav.writer().sample_count(), 160u);
    // 10 s later: silence up to 10 s, then the samples.
    ASSERT_TRUE(wav.write_at(ramp(160, 1), start + 10'000).has_value());
    EXPECT_EQ(wav.writer().sample_count(), 160'000u);
  }
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples.value().size(), 160'000u);
  EXPECT_EQ(samples.value()[159], 160);
  EXPECT_EQ(samples.value()[160], 0);
  EXPECT_EQ(samples.value()[160'000 - 160], 1);
}

TEST_F(TrackFileTest, AFailingFlushKeepsTheSamplesWithoutPaddingForThemAgain) {
  const int64_t start = 1'000'000;
  const fs::path path = tmp / "call-8" / "p.pcm.enc";
  zelt::call::Wav wav(open_writer(path), start);
  wav.writer().set_flush_threshold(1);
  // Files may not grow for a while (as on a full disk): every flush fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit none{0, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  for (int64_t k = 1; k <= 60; ++k) EXPECT_FALSE(wav.write_at(ramp(160, 1), start + 10 * k).has_value());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  // Every frame waited in memory once, on the clock: no silence was added,
  // and the next flush writes them all.
  EXPECT_EQ(wav.writer().sample_count(), 60u * 160u);
  EXPECT_EQ(wav.writer().pending().size(), 60u * 160u * 2u);
  ASSERT_TRUE(wav.writer().flush().has_value());
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_EQ(samples.value().size(), 60u * 160u);
  EXPECT_EQ(samples.value()[160 * 59], 1);
}

TEST_F(TrackFileTest, AFlushThatFailsPartWayIsCutBackToTheLastWholeBlock) {
  const fs::path path = tmp / "call-9" / "p.pcm.enc";
  TrackWriter writer = open_writer(path);
  writer.write(ramp(100, 1));
  ASSERT_TRUE(writer.flush().has_value());
  const auto whole = fs::file_size(path);
  // The file may grow by only 10 more bytes: the next block is written in
  // part, then the write fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight{static_cast<rlim_t>(whole + 10), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  writer.write(ramp(100, 101));
  const bool flushed = writer.flush().has_value();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(fs::file_size(path), whole) << "no half block is left behind";
  // The retry lands right behind block 0, and both blocks read back.
  ASSERT_TRUE(writer.flush().has_value());
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_EQ(samples.value().size(), 200u);
  EXPECT_EQ(samples.value()[199], 200);
}

TEST(TrackNames, SafeNamesAndStems) {
  const std::pair<std::string, std::string> cases[] = {
      {"Анна-Мария Иванова", "Анна-Мария Иванова"},
      {"a/b:c.d(e)", "a_b_c_d_e_"},
      {"   ", "участник"},
      {"", "участник"},
      {"  x  ", "x"},
      {"①Ⅻ7", "①Ⅻ7"},
      {std::string(70, 'z'), std::string(60, 'z')},
      {"Иван (я)", "Иван _я_"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(zelt::call::safe_file_name(input), expected) << input;
  // 70 Cyrillic letters are cut to 60 letters, not 60 bytes.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "ж";
  EXPECT_EQ(zelt::call::safe_file_name(long_name).size(), 120u);

  EXPECT_EQ(zelt::recordings::track_stem("x.opus.enc"), "x");
  EXPECT_EQ(zelt::recordings::track_stem("x.WAV"), "x.WAV");
  EXPECT_EQ(zelt::recordings::track_stem("x.aac.enc.wav"), "x.aac.enc");

  // Two keys whose safe names collide get distinct stems; a key keeps its stem.
  const fs::path folder = "/tmp/zelt-names-test/call-1";
  EXPECT_EQ(zelt::call::track_stem_for(folder, "a/b"), "a_b");
  EXPECT_EQ(zelt::call::track_stem_for(folder, "a:b"), "a_b (2)");
  EXPECT_EQ(zelt::call::track_stem_for(folder, "a/b"), "a_b");
  EXPECT_EQ(zelt::call::track_stem_for(folder, "a:b"), "a_b (2)");
  EXPECT_EQ(zelt::call::track_stem_for("/tmp/zelt-names-test/call-2", "a:b"), "a_b");
}

TEST(TrackNames, IsoAndUuid) {
  EXPECT_EQ(zelt::recordings::iso(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(zelt::recordings::iso(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(zelt::recordings::iso(951782400123), "2000-02-29T00:00:00.123Z");
  const auto id = zelt::recordings::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, zelt::recordings::uuid_v4());
}

}  // namespace
