// Track files: the encrypted block format, reopening after a torn write, the
// readers, the PCM writer on the call's clock, file names, and one writer
// per file.
#include "base/process.hpp"
#include "local_audio/local_audio.hpp"
#include "support/call_world.hpp"
#include "support/file_bytes.hpp"
#include "support/home_dir.hpp"
#include "support/recording_key.hpp"
#include "support/rerun.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/track_names.hpp"
#include "zelt/call/wav.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/recordings/write_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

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

// Ten one-second blocks of a ramp that tells every sample's place:
// sample i holds i % 16000 + 1000 * (i / 16000), block b starting at 1000 b.
fs::path ten_blocks(const fs::path& path) {
  {
    auto writer = open_writer(path);
    for (int block = 0; block < 10; ++block) {
      writer.write(ramp(16000, static_cast<int16_t>(1000 * block)));
      EXPECT_TRUE(writer.flush().has_value());
    }
  }
  EXPECT_EQ(fs::file_size(path), 10u * 32032u);
  return path;
}

void change_bytes(const fs::path& path, uint64_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string byte_at(const fs::path& path, uint64_t offset) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  return std::string(1, static_cast<char>(file.get()));
}

struct Streamed {
  zelt::recordings::ReadReport report;
  std::vector<int16_t> samples;
};

Streamed stream(const fs::path& path) {
  Streamed out;
  auto report = zelt::recordings::stream_track(
      path, [&](std::span<const int16_t> piece) { out.samples.insert(out.samples.end(), piece.begin(), piece.end()); });
  EXPECT_TRUE(report.has_value()) << (report ? "" : report.error());
  if (report) out.report = report.value();
  return out;
}

// The file's bytes with [from, to) copied to `at`, or removed (`at` unset).
void copy_bytes(const fs::path& path, uint64_t from, uint64_t to, std::optional<uint64_t> at) {
  std::string bytes = zelt::testing::read_file(path);
  const std::string piece = bytes.substr(from, to - from);
  if (at) {
    bytes.insert(*at, piece);
  } else {
    bytes.erase(from, to - from);
  }
  zelt::testing::write_file(path, bytes);
}

TEST_F(TrackFileTest, ADamagedBlockIsALocalLossAndTheBlocksAfterItStillRead) {
  constexpr uint64_t kBlock = 32032;
  const auto flip = [](const fs::path& p, uint64_t offset) {
    change_bytes(p, offset, std::string(1, static_cast<char>(byte_at(p, offset)[0] ^ 1)));
  };
  // A length (32,028 = 0x7d1c) whose third byte makes it run past the end,
  // as a length a writer could have written.
  const std::string past_the_end(1, '\x10');
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::vector<int> lost_blocks;  // their samples read as silence, in place, or missing at the end
    bool foreign = false;          // the file holds bytes that are no block of the track: damage, nothing lost
  };
  const Case cases[] = {
      {"a flipped byte in block 3's length (its blob still reads)",
       [&](const fs::path& p) { change_bytes(p, 3 * kBlock + 2, std::string(1, '\x55')); }, {}},
      {"a flipped byte inside block 3's ciphertext", [&](const fs::path& p) { flip(p, 3 * kBlock + 1000); }, {3}},
      {"four zeroed kilobytes across the end of block 4 and the start of block 5",
       [&](const fs::path& p) { change_bytes(p, 5 * kBlock - 2048, std::string(4096, '\0')); }, {4, 5}},
      {"block 9, the last, damaged", [&](const fs::path& p) { change_bytes(p, 9 * kBlock + 50, "XYZ"); }, {9}},
      {"a flipped byte in the last block's length (its blob still reads)",
       [&](const fs::path& p) { change_bytes(p, 9 * kBlock + 1, std::string(1, '\x10')); }, {}},
      {"the lengths of blocks 2, 4, 6 and 8 damaged (every blob intact)",
       [&](const fs::path& p) {
         for (uint64_t b : {2, 4, 6, 8}) change_bytes(p, b * kBlock + 3, std::string(1, '\xff'));
       },
       {}},
      {"the lengths of the last two blocks past the end (their blobs intact)",
       [&](const fs::path& p) {
         for (uint64_t b : {8, 9}) change_bytes(p, b * kBlock + 2, past_the_end);
       },
       {}},
      {"the last two blocks damaged, their lengths past the end",
       [&](const fs::path& p) {
         for (uint64_t b : {8, 9}) {
           change_bytes(p, b * kBlock + 2, past_the_end);
           flip(p, b * kBlock + 777);
         }
       },
       {8, 9}},
      {"block 4 written twice", [&](const fs::path& p) { copy_bytes(p, 4 * kBlock, 5 * kBlock, 5 * kBlock); }, {},
       true},
      {"block 5 missing from the file", [&](const fs::path& p) { copy_bytes(p, 5 * kBlock, 6 * kBlock, std::nullopt); },
       {5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = ten_blocks(tmp / "call-20" / ("t" + std::to_string(n++) + ".pcm.enc"));
    c.damage(path);
    const auto read = stream(path);
    const bool whole = c.lost_blocks.empty() && !c.foreign;
    EXPECT_EQ(read.report.whole(), whole);
    EXPECT_EQ(read.report.damage.empty(), whole);
    // Every block that is not lost reads in its own place; a lost block in
    // the middle is silence, lost blocks at the end are missing.
    int kept = 10;
    while (kept > 0 && std::find(c.lost_blocks.begin(), c.lost_blocks.end(), kept - 1) != c.lost_blocks.end()) --kept;
    ASSERT_EQ(read.samples.size(), static_cast<size_t>(kept) * 16000);
    for (int block = 0; block < kept; ++block) {
      const bool lost = std::find(c.lost_blocks.begin(), c.lost_blocks.end(), block) != c.lost_blocks.end();
      const size_t at = static_cast<size_t>(block) * 16000;
      EXPECT_EQ(read.samples[at + 7], lost ? 0 : 1000 * block + 7) << "block " << block;
      EXPECT_EQ(read.samples[at + 15999], lost ? 0 : 1000 * block + 15999) << "block " << block;
    }
    // The strict reader says what was damaged.
    EXPECT_EQ(zelt::recordings::read_track(path).has_value(), whole);

    // A writer that reopens the file cuts nothing of it, and what it adds
    // reads back where the writer counted it (behind damage at the end, that
    // is after the silence readers put in its place).
    const auto size = fs::file_size(path);
    uint64_t counted = 0;
    {
      auto writer = open_writer(path);
      EXPECT_EQ(fs::file_size(path), size);
      counted = writer.sample_count();
      if (kept == 10) EXPECT_EQ(counted, 160'000u);
      writer.write(ramp(100, 20'000));
    }
    const auto again = stream(path);
    ASSERT_EQ(again.samples.size(), counted + 100);
    EXPECT_EQ(again.samples.back(), 20'099);
  }
}

TEST_F(TrackFileTest, AWriterGoesOnBehindDamageWithoutCuttingIt) {
  const fs::path path = ten_blocks(tmp / "call-21" / "p.pcm.enc");
  // A length field that now points far beyond the end of the file.
  change_bytes(path, 3 * 32032 + 3, std::string(1, '\x7f'));
  {
    auto writer = open_writer(path);
    EXPECT_EQ(fs::file_size(path), 10u * 32032u) << "nothing of the file is cut";
    EXPECT_EQ(writer.block_count(), 10u);
    EXPECT_EQ(writer.sample_count(), 160'000u);
    writer.write(ramp(16000, 10'000));
  }
  const auto read = stream(path);
  EXPECT_TRUE(read.report.whole()) << read.report.damage;
  ASSERT_EQ(read.samples.size(), 176'000u);
  EXPECT_EQ(read.samples[3 * 16000 + 5], 3005);
  EXPECT_EQ(read.samples[160'000 + 5], 10'005);

  // Bytes that are not a block at all stay too; the next block goes after
  // them, and readers find it there.
  const fs::path other = ten_blocks(tmp / "call-21" / "q.pcm.enc");
  {
    std::ofstream garbage(other, std::ios::binary | std::ios::app);
    garbage << std::string(5000, '\x33');
  }
  {
    auto writer = open_writer(other);
    EXPECT_EQ(fs::file_size(other), 10u * 32032u + 5000u);
    writer.write(ramp(100, 1));
  }
  const auto again = stream(other);
  EXPECT_FALSE(again.report.whole());
  // The stretch reads as silence of its length, as the writer counted it.
  ASSERT_EQ(again.samples.size(), 160'000u + (5000u - 32u) / 2 + 100u);
  EXPECT_EQ(again.samples[159'999], 9000 + 15999);
  EXPECT_EQ(again.samples[160'000], 0);
  EXPECT_EQ(again.samples.back(), 100);
}

TEST_F(TrackFileTest, AWriterCutsATornBlockOrZerosButNothingThatMayStillRead) {
  constexpr uint64_t kSmall = 4 + 28 + 200;  // a block of 100 samples
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool cut;                  // the writer cuts the file back to its last block that reads
    uint64_t samples;          // what the file holds, as the writer counts it
    bool whole_after = true;   // the file reads whole after the writer added to it
  };
  const Case cases[] = {
      {"5,000 blocks, the lengths of every other one past the end (all blobs intact)",
       [](const fs::path& p) {
         {
           auto writer = open_writer(p);
           for (int block = 0; block < 5000; ++block) {
             writer.write(ramp(100, static_cast<int16_t>(block % 300)));
             ASSERT_TRUE(writer.flush().has_value());
           }
         }
         for (uint64_t block = 1; block < 5000; block += 2) {
           change_bytes(p, block * kSmall, zelt::testing::le32(3u << 20));
         }
       },
       false, 500'000},
      {"a length past the end, then bytes that spend the search's attempts",
       [](const fs::path& p) {
         ten_blocks(p);
         // Thousands of stretches that look like blocks and are none.
         std::string fakes = zelt::testing::le32(1u << 20);
         for (uint32_t i = 0; i < 3000; ++i) {
           fakes += zelt::testing::le32(100) + zelt::testing::pseudo_random_bytes(100, i);
         }
         std::ofstream(p, std::ios::binary | std::ios::app) << fakes;
       },
       false, 160'000 + (4 + 3000 * 104 - 32) / 2, false},
      {"a megabyte of zeros after three blocks",
       [](const fs::path& p) {
         ten_blocks(p);
         fs::resize_file(p, 3 * 32032);
         std::ofstream(p, std::ios::binary | std::ios::app) << std::string(1 << 20, '\0');
       },
       true, 48'000},
      {"a sparse gigabyte of zeros after three blocks",
       [](const fs::path& p) {
         ten_blocks(p);
         fs::resize_file(p, 3 * 32032);
         fs::resize_file(p, 3 * 32032 + (1ull << 30));
       },
       true, 48'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = tmp / "call-24" / ("w" + std::to_string(n++) + ".pcm.enc");
    fs::create_directories(path.parent_path());
    c.make(path);
    const auto size = fs::file_size(path);
    {
      auto writer = open_writer(path);
      EXPECT_EQ(writer.sample_count(), c.samples);
      if (c.cut) {
        EXPECT_EQ(fs::file_size(path), writer.sample_count() / 16000 * 32032);
      } else {
        EXPECT_EQ(fs::file_size(path), size) << "nothing of the file is cut";
      }
      writer.write(ramp(100, 20'000));
    }
    const auto read = stream(path);
    EXPECT_EQ(read.report.whole(), c.whole_after) << read.report.damage;
    if (c.whole_after) {
      ASSERT_EQ(read.samples.size(), c.samples + 100);
      EXPECT_EQ(read.samples.back(), 20'099);
    }
  }
}

TEST_F(TrackFileTest, WhatIsNoTrackFileIsRefusedOrReadAsLost) {
  // Random bytes: not a single block reads, and the read says so.
  const fs::path random = tmp / "call-22" / "r.pcm.enc";
  fs::create_directories(random.parent_path());
  std::string bytes(100 * 1024, '\0');
  uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245 + 12345;
    b = static_cast<char>(state >> 16);
  }
  zelt::testing::write_file(random, bytes);
  const auto read = stream(random);
  EXPECT_FALSE(read.report.whole());
  EXPECT_TRUE(read.samples.empty());

  // A FIFO, a device and links are refused at once, never read.
  ASSERT_EQ(::mkfifo((tmp / "call-22" / "fifo.pcm.enc").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "call-22" / "zero.pcm.enc");
  fs::create_symlink(random, tmp / "call-22" / "link.pcm.enc");
  for (const char* name : {"fifo.pcm.enc", "zero.pcm.enc", "link.pcm.enc"}) {
    auto refused = zelt::recordings::stream_track(tmp / "call-22" / name, nullptr);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_NE(refused.error().find(name), std::string::npos) << refused.error();
  }
  // A track in a folder that is a link is not reached either.
  fs::create_directory_symlink(tmp / "call-22", tmp / "call-23");
  EXPECT_FALSE(zelt::recordings::stream_track(tmp / "call-23" / "r.pcm.enc", nullptr).has_value());

  // A sparse file of 20 GiB reads as damage in no time and no memory.
  const fs::path sparse = tmp / "call-22" / "s.pcm.enc";
  zelt::testing::write_file(sparse, "");
  fs::resize_file(sparse, 20ull << 30);
  const auto empty = stream(sparse);
  EXPECT_FALSE(empty.report.whole());
  EXPECT_TRUE(empty.samples.empty());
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
    // The block's key binds it to its folder, name and index: the only
    // block, number 0, does not decrypt anywhere else.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "кусок 0 не расшифровывается: другой ключ или файл повреждён");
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

// Converting another audio file writes a temporary WAV file. A process
// ended mid-conversion leaves it in the data directory's conversion folder,
// where the next start removes it; a conversion that runs keeps its own.
TEST(TrackConversion, AConversionCutShortLeavesItsFileWhereTheNextStartRemovesIt) {
  if (const auto value = zelt::testing::rerun_value()) {
    // Killed while the converted samples stream in.
    (void)zelt::recordings::stream_track(fs::path(*value), [](std::span<const int16_t>) { ::raise(SIGKILL); });
    std::_Exit(1);
  }
  zelt::testing::TempDir tmp;
  const fs::path share = tmp / "share";
  zelt::testing::ScopedEnv data("XDG_DATA_HOME", share.c_str());
  const fs::path m4a = tmp / "tone.m4a";
  auto made = zelt::process::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "sine=frequency=1000:duration=1", "-c:a", "aac", m4a.string()});
  ASSERT_TRUE(made && made.value() == 0);

  const auto run = zelt::testing::rerun_current_test(m4a.string(), 60s, {{"XDG_DATA_HOME", share.string()}});
  ASSERT_TRUE(run.status) << run.err;
  ASSERT_EQ(*run.status, 128 + SIGKILL) << run.err;
  const fs::path folder = zelt::recordings::conversion_folder();
  EXPECT_EQ(folder.parent_path(), share / "ru.kimur.zelt");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(fs::file_size(left[0]), 30'000u) << "the converted second";

  // A conversion running now holds its file locked.
  const fs::path running = folder / "kimur-zelt-running.wav";
  zelt::testing::write_file(running, "RIFF");
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  zelt::recordings::remove_conversion_leftovers();
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::exists(running));
  ::close(held);
  zelt::recordings::remove_conversion_leftovers();
  EXPECT_FALSE(fs::exists(running));

  // A conversion that ends leaves nothing behind.
  auto samples = zelt::recordings::read_track(m4a);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_TRUE(fs::is_empty(folder));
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

// A watch that keeps what its writer told it.
class KeptWatch final : public zelt::recordings::WriteWatch {
 public:
  void wrote(const fs::path&, const zelt::result<void>& outcome) override {
    std::lock_guard lock(m_mutex);
    ++m_writes;
    if (!outcome) ++m_failures;
  }
  void closed(const fs::path&) override {
    std::lock_guard lock(m_mutex);
    ++m_closed;
  }
  void held(const fs::path&) override {
    std::lock_guard lock(m_mutex);
    ++m_held;
  }
  void dropped(const fs::path&, double seconds) override {
    std::lock_guard lock(m_mutex);
    m_dropped += seconds;
  }
  int closed_count() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  int held_count() const {
    std::lock_guard lock(m_mutex);
    return m_held;
  }
  double dropped_seconds() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
  }

 private:
  mutable std::mutex m_mutex;
  int m_writes = 0, m_failures = 0, m_closed = 0, m_held = 0;
  double m_dropped = 0;
};

// Files may not grow while it lives (as on a full disk): every write fails.
class DiskRefuses {
 public:
  DiskRefuses() {
    ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old), 0);
    rlimit none{0, m_old.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  }
  ~DiskRefuses() { ::setrlimit(RLIMIT_FSIZE, &m_old); }
  DiskRefuses(const DiskRefuses&) = delete;
  DiskRefuses& operator=(const DiskRefuses&) = delete;

 private:
  rlimit m_old{};
};

TEST_F(TrackFileTest, AWriterThatEndsWhileTheDiskRefusesKeepsItsBytesUntilTheDiskTakesThem) {
  const fs::path path = tmp / "call-10" / "p.pcm.enc";
  auto watch = std::make_shared<KeptWatch>();
  zelt::recordings::PacedFlush paced(watch);
  auto refusing = std::make_unique<DiskRefuses>();
  {
    TrackWriter writer = open_writer(path);
    writer.write(ramp(100, 1));
    paced.finish(writer);
  }
  // Nothing reached the file, and nothing was let go either: the bytes wait.
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(watch->held_count(), 1);
  EXPECT_EQ(watch->closed_count(), 0);
  EXPECT_TRUE(zelt::recordings::track_being_written(path));

  // The next writer of the path (a reconnection) goes on with them.
  {
    TrackWriter writer = open_writer(path);
    EXPECT_EQ(writer.pending().size(), 200u);
    writer.write(ramp(100, 101));
    zelt::recordings::PacedFlush again(watch);
    again.finish(writer);
  }
  EXPECT_EQ(watch->held_count(), 2);

  // Once the disk takes writes again, they are written and the writer ends.
  refusing.reset();
  ASSERT_TRUE(zelt::testing::eventually([&] { return watch->closed_count() == 1; }, 30s));
  EXPECT_FALSE(zelt::recordings::track_being_written(path));
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples.value(), ramp(200, 1));
}

TEST_F(TrackFileTest, WhatFindsNoRoomWhileTheDiskRefusesIsDroppedToldAndPaddedFor) {
  const int64_t start = 1'000'000;
  const fs::path path = tmp / "call-11" / "p.pcm.enc";
  auto watch = std::make_shared<KeptWatch>();
  zelt::call::Wav wav(open_writer(path), start, watch);
  wav.writer().set_flush_threshold(320);
  wav.writer().set_hold_limit(1600 * 2);
  {
    DiskRefuses refusing;
    for (int64_t k = 1; k <= 30; ++k) (void)wav.write_at(ramp(160, 1), start + 10 * k);
  }
  // Ten frames wait in memory; twenty (0.2 s) found no room and were told.
  EXPECT_EQ(wav.writer().sample_count(), 1600u);
  EXPECT_NEAR(watch->dropped_seconds(), 0.2, 1e-9);

  // Later samples are padded to their place on the clock, where the dropped
  // ones would have been, and everything held reaches the file.
  wav.writer().set_hold_limit(zelt::recordings::TrackWriter::kDefaultHoldLimit);
  (void)wav.write_at(ramp(160, 1), start + 1000);
  wav.finish();
  EXPECT_EQ(watch->held_count(), 0);
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_EQ(samples.value().size(), 16'000u);
  EXPECT_EQ(samples.value()[1599], 160);
  EXPECT_EQ(samples.value()[1600], 0);
  EXPECT_EQ(samples.value()[16'000 - 160], 1);
}

// What still waits for the disk when the process ends is lost: the error log
// says how much.
TEST(TrackFileEnd, WhatStillWaitsWhenTheRuntimeStopsIsReportedLost) {
  if (const auto value = zelt::testing::rerun_value()) {
    zelt::testing::ensure_recording_key();
    auto watch = std::make_shared<KeptWatch>();
    {
      TrackWriter writer = open_writer(fs::path(*value) / "call-12" / "p.pcm.enc");
      writer.write(ramp(16000));
      DiskRefuses refusing;
      zelt::recordings::PacedFlush(watch).finish(writer);
      zelt::runtime::stop(std::chrono::steady_clock::now() + 10s);
    }
    std::_Exit(watch->held_count() == 1 ? 0 : 1);
  }
  zelt::testing::TempHome home;
  zelt::testing::TempDir tmp;
  const auto run = zelt::testing::rerun_current_test(tmp.path().string(), 60s);
  ASSERT_TRUE(run.status) << run.err;
  EXPECT_EQ(*run.status, 0) << run.err;
  EXPECT_NE(run.err.find("запись встречи: не записано 1.0 с: "), std::string::npos) << run.err;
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
