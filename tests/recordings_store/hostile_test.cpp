// Damaged and hostile recordings folders through the start-up pass, the
// recordings list and the mix: nothing outside the recordings folder
// changes, no raw track is deleted unless it was read whole, memory stays
// bounded, every step finishes within a limit the test enforces, and the
// error log says what was kept.
#include "base/process.hpp"
#include "local_audio/local_audio.hpp"
#include "support/file_bytes.hpp"
#include "support/home_dir.hpp"
#include "support/recording_key.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::le32;
using zelt::testing::pseudo_random_bytes;
using zelt::testing::put_bytes;
using zelt::testing::read_file;
using zelt::testing::write_file;
using namespace zelt::recordings;

// How long one step may take: far beyond what any of them needs (tens of
// milliseconds), far below a hang.
constexpr auto kStepLimit = 60s;

// How far the process's peak memory may rise in one step: generous, and
// still far below what reading a 20 GiB file whole would take.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kPeakGrowthLimit = 768ull << 20;
#else
constexpr uint64_t kPeakGrowthLimit = 256ull << 20;
#endif

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// Runs the step on a thread of its own and answers how far the process's
// peak memory rose over it, or fails the test when the step does not end
// within the limit (the stuck thread is left behind).
uint64_t bounded_step(const std::string& what, const std::function<void()>& step) {
  // Writing 5 sets the peak back to the memory in use now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = status_bytes("VmRSS");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, step] {
    step();
    done->set_value();
  }).detach();
  if (finished.wait_for(kStepLimit) != std::future_status::ready) {
    ADD_FAILURE() << what << ": still running after " << kStepLimit.count() << " s";
    return 0;
  }
  const uint64_t peak = status_bytes("VmHWM");
  const uint64_t growth = peak > before ? peak - before : 0;
  EXPECT_LT(growth, kPeakGrowthLimit) << what << ": the peak memory rose by " << (growth >> 20) << " MiB";
  return growth;
}

// A file's content and modification time, to tell that nothing touched it.
struct Snapshot {
  std::string content;
  fs::file_time_type mtime;
  bool operator==(const Snapshot&) const = default;
};

std::map<fs::path, Snapshot> snapshot(const fs::path& dir) {
  std::map<fs::path, Snapshot> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path()] = {read_file(entry.path()), fs::last_write_time(entry.path())};
  }
  return out;
}

std::string wav_of_seconds(int seconds) {
  std::string wav(reinterpret_cast<const char*>(local_audio::wav_header(32000u * seconds).data()), 44);
  for (int i = 0; i < 16000 * seconds; ++i) {
    const auto sample = static_cast<int16_t>(6000 * std::sin(i / 5.0));
    wav.push_back(static_cast<char>(sample & 0xff));
    wav.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return wav;
}

void make_m4a(const fs::path& path, int seconds) {
  auto made = zelt::process::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                     "sine=frequency=500:duration=" + std::to_string(seconds), "-c:a",
                                                     "aac", "file:" + path.string()});
  ASSERT_TRUE(made && made.value() == 0);
}

// The length of a track in seconds, as it reads (-1 when it does not).
double seconds_of(const fs::path& track) {
  auto samples = read_track(track);
  return samples ? static_cast<double>(samples.value().size()) / 16000.0 : -1;
}

std::string one_second_wav() {
  std::string wav(reinterpret_cast<const char*>(local_audio::wav_header(32000).data()), 44);
  for (int i = 0; i < 16000; ++i) {
    const auto sample = static_cast<int16_t>(6000 * std::sin(i / 5.0));
    wav.push_back(static_cast<char>(sample & 0xff));
    wav.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return wav;
}

// Track names that try to forge a record of the error log (a line of its
// own with a time stamp and a category) and to steer a terminal or reorder
// a line (escape sequences, the right-to-left override, line separators).
const std::string kForgingName = "a\n1999-01-01 00:00:00.000 +0000 [zelt] FORGED RECORD\r\n.pcm.enc";
const std::string kSteeringName = "\x1b[2J\xe2\x80\xae" "b\xe2\x80\xa8" "c\xc2\x85" "d\te.pcm.enc";

// Whether every line of the log's text is the head line of a record (it
// begins with a time stamp and a category) or one of its detail lines
// (four spaces), and no line begins with a time stamp that the log did not
// write.
::testing::AssertionResult one_record_per_line(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "a line without its end: " << text.substr(start);
    const std::string line = text.substr(start, end - start);
    const bool head = line.size() > 31 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
                      line[10] == ' ' && line[23] == ' ' && line.find(" [", 24) == 29 && line.rfind("1999-", 0) != 0;
    if (!head && line.rfind("    ", 0) != 0) return ::testing::AssertionFailure() << "a stray line: " << line;
    for (const char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return ::testing::AssertionFailure() << "a control in: " << line;
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// One row of the table: a recording folder as a broken disk or an attacker
// leaves it.
struct Case {
  std::string what;
  std::string folder;
  std::function<void(const fs::path& folder, const fs::path& outside)> make;
  std::vector<std::string> kept;       // names in the folder that must stay as they were
  std::vector<std::string> made;       // compressed copies that must appear
  std::string logged;                  // what the error log must say ("" for nothing)
  size_t listed_tracks = 0;            // tracks the list shows for the folder
  bool listed = true;                  // whether the list shows the folder at all
  std::function<void(const fs::path& folder)> check = nullptr;  // what else must hold after the pass
};

class HostileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    zelt::testing::ensure_recording_key();
    root = tmp / "zelt-calls";
    fs::create_directories(root);
    // What lies outside the recordings folder: plain audio a link could
    // lead the conversion to (and, before, to delete).
    fs::create_directories(outside / "music");
    write_file(outside / "music" / "song.wav", one_second_wav());
    auto made = zelt::process::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                       "sine=frequency=500:duration=0.5", "-c:a", "aac",
                                                       (outside / "music" / "clip.m4a").string()});
    ASSERT_TRUE(made && made.value() == 0);
    before = snapshot(outside.path());
  }

  // A raw track of ten one-second blocks, as the call's taps write it.
  static void write_blocks(const fs::path& path) {
    auto writer = zelt::testing::run_sync(TrackWriter::open(path));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int second = 0; second < 10; ++second) {
      std::vector<int16_t> samples(16000);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(4000 * std::sin(i / 7.0));
      writer.value().write(samples);
      ASSERT_TRUE(writer.value().flush().has_value());
    }
  }

  // Raw tracks of small blocks (100 samples each), as a writer writes them.
  static void write_small_blocks(const fs::path& path, int count) {
    auto writer = zelt::testing::run_sync(TrackWriter::open(path));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int block = 0; block < count; ++block) {
      writer.value().write(std::vector<int16_t>(100, static_cast<int16_t>(block)));
      ASSERT_TRUE(writer.value().flush().has_value());
    }
  }

  static std::vector<Case> cases() {
    const json ended = {{"version", 1}, {"endedAt", 1}, {"updatedAt", 1}};
    auto with_meta = [ended](std::function<void(const fs::path&, const fs::path&)> make) {
      return [ended, make](const fs::path& folder, const fs::path& outside) {
        fs::create_directories(folder);
        make(folder, outside);
        write_meta(folder, ended);
      };
    };
    const uint64_t kSparse = 20ull << 30;
    return {
        {"a whole track, for comparison", "call-1",
         with_meta([](const fs::path& f, const fs::path&) { write_blocks(f / "whole.pcm.enc"); }),
         {}, {"whole.aac.enc"}, "", 1},
        {"a byte of one block's ciphertext flipped", "call-2",
         with_meta([](const fs::path& f, const fs::path&) {
           write_blocks(f / "damaged.pcm.enc");
           std::string bytes = read_file(f / "damaged.pcm.enc");
           bytes[4 * 32032 + 99] = static_cast<char>(bytes[4 * 32032 + 99] ^ 0x40);
           write_file(f / "damaged.pcm.enc", bytes);
         }),
         {"damaged.pcm.enc"}, {"damaged.aac.enc"}, "прочитана не полностью", 1},
        {"100 KB of random bytes", "call-3",
         with_meta([](const fs::path& f, const fs::path&) {
           write_file(f / "random.pcm.enc", pseudo_random_bytes(100'000, 7));
         }),
         {"random.pcm.enc"}, {}, "не удалось сжать", 1},
        {"a FIFO", "call-4",
         with_meta([](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo((f / "fifo.pcm.enc").c_str(), 0600), 0); }),
         {"fifo.pcm.enc"}, {}, "не обычный файл", 0},
        {"a link to /dev/zero", "call-5",
         with_meta([](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f / "zero.pcm.enc"); }),
         {"zero.pcm.enc"}, {}, "не обычный файл", 0},
        {"a sparse raw track of 20 GiB", "call-6",
         with_meta([kSparse](const fs::path& f, const fs::path&) {
           write_file(f / "sparse.pcm.enc", "");
           fs::resize_file(f / "sparse.pcm.enc", kSparse);
         }),
         {"sparse.pcm.enc"}, {}, "не удалось сжать", 1},
        {"a sparse Opus track and a sparse WAV file of 20 GiB", "call-7",
         with_meta([kSparse](const fs::path& f, const fs::path&) {
           for (const char* name : {"sparse.opus.enc", "sparse.wav"}) {
             write_file(f / name, "");
             fs::resize_file(f / name, kSparse);
           }
         }),
         {"sparse.opus.enc", "sparse.wav"}, {}, "нет звука", 1},
        {"a recording folder that is a link to a music folder", "call-8",
         [](const fs::path& f, const fs::path& outside) { fs::create_directory_symlink(outside / "music", f); },
         {}, {}, "", 0, false},
        {"track files that are links to music files", "call-9",
         with_meta([](const fs::path& f, const fs::path& outside) {
           fs::create_symlink(outside / "music" / "song.wav", f / "song.wav");
           fs::create_symlink(outside / "music" / "clip.m4a", f / "clip.m4a");
         }),
         {"song.wav", "clip.m4a"}, {}, "не обычный файл", 0},
        {"an .m4a file that does not convert", "call-10",
         with_meta([](const fs::path& f, const fs::path&) { write_file(f / "junk.m4a", pseudo_random_bytes(50'000, 9)); }),
         {"junk.m4a"}, {}, "не читается", 0},
        {"raw tracks whose names collide: an .m4a of 10 s and a .wav of 3 s of one stem, and two names that "
         "differ only in bytes that are no text",
         "call-11",
         with_meta([](const fs::path& f, const fs::path&) {
           make_m4a(f / "a.m4a", 10);
           write_file(f / "a.wav", wav_of_seconds(3));
           write_file(f / "b\xfe.wav", wav_of_seconds(2));
           write_file(f / "b\xff.wav", wav_of_seconds(1));
         }),
         {}, {"a.aac.enc", "a (2).aac.enc", "b\uFFFD.aac.enc", "b\uFFFD (2).aac.enc"}, "", 4, true,
         [](const fs::path& f) {
           // Each source has a copy of its own, of its own length.
           EXPECT_NEAR(seconds_of(f / "a.aac.enc"), 10.0, 0.1);
           EXPECT_NEAR(seconds_of(f / "a (2).aac.enc"), 3.0, 0.01);
           EXPECT_NEAR(seconds_of(f / "b\uFFFD.aac.enc"), 2.0, 0.01);
           EXPECT_NEAR(seconds_of(f / "b\uFFFD (2).aac.enc"), 1.0, 0.01);
           for (const char* source : {"a.m4a", "a.wav", "b\xfe.wav", "b\xff.wav"}) {
             EXPECT_FALSE(fs::exists(f / source)) << source;
           }
         }},
        {"damaged lengths enough to spend the reader's first attempts, then a length past the end", "call-12",
         with_meta([](const fs::path& f, const fs::path&) {
           write_small_blocks(f / "long.pcm.enc", 5000);
           for (uint64_t block = 1; block < 5000; block += 2) {
             put_bytes(f / "long.pcm.enc", block * 232, le32(3u << 20));
           }
         }),
         {}, {"long.aac.enc"}, "", 1, true,
         [](const fs::path& f) {
           EXPECT_FALSE(fs::exists(f / "long.pcm.enc")) << "read whole, and converted";
           EXPECT_NEAR(seconds_of(f / "long.aac.enc"), 5000 * 100 / 16000.0, 1e-9);
         }},
        {"a length past the end, then bytes that spend the search's attempts", "call-13",
         with_meta([](const fs::path& f, const fs::path&) {
           write_blocks(f / "spent.pcm.enc");
           std::string fakes = le32(1u << 20);
           for (uint32_t i = 0; i < 3000; ++i) fakes += le32(100) + pseudo_random_bytes(100, i);
           std::ofstream(f / "spent.pcm.enc", std::ios::binary | std::ios::app) << fakes;
         }),
         {"spent.pcm.enc"}, {"spent.aac.enc"}, "прочитана не полностью", 1},
        {"damaged lengths on alternate blocks (every payload intact)", "call-14",
         with_meta([](const fs::path& f, const fs::path&) {
           write_blocks(f / "alternate.pcm.enc");
           for (uint64_t block : {1, 3, 5, 7, 9}) put_bytes(f / "alternate.pcm.enc", block * 32032 + 3, "\xff");
         }),
         {}, {"alternate.aac.enc"}, "", 1, true,
         [](const fs::path& f) {
           EXPECT_FALSE(fs::exists(f / "alternate.pcm.enc"));
           EXPECT_EQ(seconds_of(f / "alternate.aac.enc"), 10.0);
         }},
        {"a track ending in a sparse gigabyte of zeros, reopened by its writer", "call-15",
         with_meta([](const fs::path& f, const fs::path&) {
           write_blocks(f / "zeros.pcm.enc");
           fs::resize_file(f / "zeros.pcm.enc", 3 * 32032);
           fs::resize_file(f / "zeros.pcm.enc", 3 * 32032 + (1ull << 30));
           auto writer = zelt::testing::run_sync(TrackWriter::open(f / "zeros.pcm.enc"));
           ASSERT_TRUE(writer.has_value()) << writer.error();
           writer.value().write(std::vector<int16_t>(16000, 77));
         }),
         {}, {"zeros.aac.enc"}, "", 1, true,
         [](const fs::path& f) {
           EXPECT_FALSE(fs::exists(f / "zeros.pcm.enc"));
           EXPECT_EQ(seconds_of(f / "zeros.aac.enc"), 4.0);
         }},
        {"the last two blocks damaged, their lengths past the end", "call-16",
         with_meta([](const fs::path& f, const fs::path&) {
           write_blocks(f / "end.pcm.enc");
           for (uint64_t block : {8, 9}) {
             put_bytes(f / "end.pcm.enc", block * 32032 + 2, "\x10");
             put_bytes(f / "end.pcm.enc", block * 32032 + 500, "XY");
           }
         }),
         {"end.pcm.enc"}, {"end.aac.enc"}, "прочитана не полностью", 1, true,
         [](const fs::path& f) { EXPECT_EQ(seconds_of(f / "end.aac.enc"), 8.0); }},
        {"100 KB whose first length reads as a megabyte", "call-17",
         with_meta([](const fs::path& f, const fs::path&) {
           write_file(f / "mega.pcm.enc", le32(1u << 20) + pseudo_random_bytes(100'000 - 4, 11));
         }),
         {"mega.pcm.enc"}, {}, "не удалось сжать", 1, true,
         [](const fs::path& f) { EXPECT_FALSE(fs::exists(f / "mega.aac.enc")); }},
        {"the empty folder of a call that crashed before it recorded anything", "call-18",
         [](const fs::path& f, const fs::path&) { fs::create_directories(f); }, {}, {}, "", 0, false,
         [](const fs::path& f) { EXPECT_FALSE(fs::exists(f)) << "the empty folder stays"; }},
        // Names that would write lines of their own into a log, steer a
        // terminal or turn the text around where it is read.
        {"tracks named with line breaks and control characters", "call-19",
         with_meta([](const fs::path& f, const fs::path&) {
           write_file(f / kForgingName, pseudo_random_bytes(100'000, 11));
           write_file(f / kSteeringName, pseudo_random_bytes(100'000, 12));
         }),
         {kForgingName, kSteeringName}, {}, "не удалось сжать", 2},
    };
  }

  zelt::testing::TempHome home;
  zelt::testing::TempDir tmp;
  zelt::testing::TempDir outside;
  fs::path root;
  std::map<fs::path, Snapshot> before;
};

TEST_F(HostileFolders, EachFolderGoesThroughThePassTheListAndTheMixWithinBounds) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    // Each case in a recordings folder of its own.
    const fs::path case_root = root / ("case-" + c.folder);
    fs::create_directories(case_root);
    const fs::path folder = case_root / c.folder;
    c.make(folder, outside.path());
    std::map<std::string, std::string> sources;
    for (const auto& name : c.kept) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(folder / name, ec)) && fs::file_size(folder / name) < (1u << 20)) {
        sources[name] = read_file(folder / name);
      }
    }
    const size_t log_before = home.error_log().size();

    ::testing::internal::CaptureStderr();
    bounded_step(c.what + ": the start-up pass", [&] { resume_folders(case_root); });
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const auto& name : c.kept) {
      std::error_code ec;
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name, ec))) << name << " was deleted";
      if (sources.count(name)) {
        EXPECT_TRUE(read_file(folder / name) == sources[name]) << name << " was changed";
      }
    }
    for (const auto& name : c.made) EXPECT_TRUE(fs::exists(folder / name)) << name;
    if (c.check) c.check(folder);
    const std::string logged = home.error_log().substr(log_before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // Whatever the names, the log holds one record per event, and nothing
    // the pass printed (standard error is a log as well when the program
    // runs without a terminal) starts a line of a name's choosing.
    EXPECT_TRUE(one_record_per_line(logged));
    for (const auto& forged : {"1999-", "FORGED", ".pcm.enc"}) {
      EXPECT_EQ(printed.find(std::string("\n") + forged), std::string::npos) << printed;
    }
    for (const auto& control : {"\x1b", "\r", "\t", "\xe2\x80\xae", "\xe2\x80\xa8", "\xc2\x85"}) {
      EXPECT_EQ(printed.find(control), std::string::npos) << printed;
    }

    json listed;
    bounded_step(c.what + ": the list", [&] { listed = list_in(case_root); });
    ASSERT_EQ(listed.size(), c.listed ? 1u : 0u) << listed.dump();
    if (c.listed) {
      json details;
      bounded_step(c.what + ": the details", [&] { details = details_of(c.folder, folder); });
      EXPECT_EQ(details["tracks"].size(), c.listed_tracks) << details["tracks"].dump();
      zelt::result<Mixed> mixed = zelt::fail("");
      bounded_step(c.what + ": the mix", [&] { mixed = mix(folder, read_meta(folder)); });
      // A mix either plays what reads or says there is no sound; it never
      // hangs or fails on a hostile file.
      if (!mixed) {
        EXPECT_EQ(mixed.error(), kNoSound);
      }
    }
  }
  EXPECT_TRUE(snapshot(outside.path()) == before) << "a file outside the recordings folder changed";
}

TEST_F(HostileFolders, AStartWithAllOfThemLeavesEveryFileOutsideUntouched) {
  for (const auto& c : cases()) c.make(root / c.folder, outside.path());
  const fs::path outside_link = root / "call-8";
  bounded_step("the start-up task", [&] { zelt::testing::run_sync(resume_task(root)); });
  EXPECT_TRUE(snapshot(outside.path()) == before) << "a file outside the recordings folder changed";
  EXPECT_TRUE(fs::is_symlink(outside_link));
  // The whole recording was converted and its raw track let go; every other
  // raw track stays.
  EXPECT_FALSE(fs::exists(root / "call-1" / "whole.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-2" / "damaged.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-3" / "random.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-6" / "sparse.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-10" / "junk.m4a"));
  // Colliding names both keep their audio; a crashed call's empty folder goes.
  EXPECT_TRUE(fs::exists(root / "call-11" / "a.aac.enc"));
  EXPECT_TRUE(fs::exists(root / "call-11" / "a (2).aac.enc"));
  EXPECT_TRUE(fs::exists(root / "call-13" / "spent.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-17" / "mega.pcm.enc"));
  EXPECT_FALSE(fs::exists(root / "call-18"));
}

}  // namespace
