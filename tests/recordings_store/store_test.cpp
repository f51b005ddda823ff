// The recordings store: finding folders by id, the metadata file and its
// writers, converting a call's raw tracks to AAC, the folders of running
// calls, and the start-up pass.
#include "base/process.hpp"
#include "local_audio/local_audio.hpp"
#include "support/fake_app.hpp"
#include "support/home_dir.hpp"
#include "support/recording_key.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/app/app.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelt::recordings;
using namespace std::chrono_literals;
using zelt::testing::read_file;
using zelt::testing::write_file;

// Runs before any test of this file sets the key (tests run in file order).
TEST(StoreWithoutKey, NothingIsConvertedAndTheStartUpPassGivesUp) {
  if (ready_cipher()) GTEST_SKIP() << "the key was set by an earlier test of this process";
  zelt::testing::TempHome home;
  zelt::testing::TempDir tmp;
  const fs::path folder = tmp / "call-1";
  fs::create_directories(folder);
  write_file(folder / "a.wav", std::string(44, '\0'));
  write_meta(folder, {{"version", 1}});

  zelt::testing::block_on(resume_task(tmp.path(), std::chrono::milliseconds(1)));
  EXPECT_NE(home.error_log().find(std::string("записи встреч: ") + kKeyUnavailable), std::string::npos)
      << home.error_log();
  EXPECT_TRUE(fs::exists(folder / "a.wav"));
  EXPECT_FALSE(read_meta(folder).contains("tracks"));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { zelt::testing::ensure_recording_key(); }

  // A raw PCM track of a sine tone, written as the call's taps write it.
  static void write_pcm(const fs::path& path, size_t samples) {
    auto writer = zelt::testing::run_sync(TrackWriter::open(path));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::vector<int16_t> tone(samples);
    for (size_t i = 0; i < samples; ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(double(i) / 10));
    writer.value().write(tone);
    ASSERT_TRUE(writer.value().flush().has_value());
  }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  zelt::testing::TempDir tmp;
};

TEST_F(StoreTest, FolderOfAcceptsOnlyCallIdsOfExistingFolders) {
  const fs::path root = tmp / "zelt-calls";
  fs::create_directories(root / "call-1700000000");
  write_file(root / "call-12", "a file, not a folder");
  struct Case {
    const char* id;
    bool found;
  } cases[] = {
      {"call-1700000000", true},   {"call-", false},           {"call-17000a0000", false},
      {"call-1700000000/", false}, {"call-1/../call-1700000000", false},
      {"call-99", false},          {"call-12", false},         {"xcall-1700000000", false},
      {"", false},                 {"call--1", false},
  };
  // A link in a recording's place is no recording, wherever it leads.
  fs::create_directory_symlink(root / "call-1700000000", root / "call-77");
  EXPECT_FALSE(folder_in(root, "call-77").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto folder = folder_in(root, c.id);
    EXPECT_EQ(folder.has_value(), c.found);
    if (folder) {
      EXPECT_EQ(*folder, root / c.id);
    }
  }

  // The application's recordings root is the data directory's "zelt-calls".
  zelt::testing::FakeApp app;
  fs::create_directories(recordings_root() / "call-31");
  EXPECT_EQ(folder_of(app, "call-31"), recordings_root() / "call-31");
  EXPECT_FALSE(folder_of(app, "call-32").has_value());
}

TEST_F(StoreTest, MetadataIsSortedIndentedAndReadBack) {
  const fs::path folder = tmp / "call-1";
  EXPECT_TRUE(read_meta(folder).is_null());
  write_meta(folder, json{{"version", 1}, {"chat", json::array()}, {"endedAt", nullptr}});
  EXPECT_EQ(read_file(folder / "meeting.json"), "{\n  \"chat\": [],\n  \"endedAt\": null,\n  \"version\": 1\n}");
  EXPECT_EQ(read_meta(folder)["version"], 1);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(names(folder), std::vector<std::string>{"meeting.json"});

  write_file(folder / "meeting.json", "{\"version\": ");
  EXPECT_TRUE(read_meta(folder).is_null());
}

TEST_F(StoreTest, SaveMetaKeepsTracksAndLorvaneButNotNulls) {
  const fs::path folder = tmp / "call-2";
  const json tracks = json::array({{{"file", "a.aac.enc"}, {"seconds", 3.0}}});
  const json lorvane = {{"id", "4a7d0c1e-0000-4000-8000-000000000000"}, {"sentAt", 1700000000000}};
  write_meta(folder, {{"title", "old"}, {"tracks", tracks}, {"lorvane", lorvane}});

  save_meta(folder, {{"title", "new"}, {"updatedAt", 5}});
  auto stored = read_meta(folder);
  EXPECT_EQ(stored["title"], "new");
  EXPECT_EQ(stored["updatedAt"], 5);
  EXPECT_EQ(stored["tracks"], tracks);
  EXPECT_EQ(stored["lorvane"], lorvane);

  write_meta(folder, {{"title", "old"}, {"tracks", nullptr}});
  save_meta(folder, {{"title", "new"}});
  EXPECT_FALSE(read_meta(folder).contains("tracks"));
}

TEST_F(StoreTest, AWriterKilledAtAnyPointLeavesAWholeFile) {
  const fs::path folder = tmp / "call-3";
  json small = {{"version", 1}, {"title", "short"}};
  json big = {{"version", 1}, {"title", "long"}, {"chat", json::array()}};
  for (int i = 0; i < 3000; ++i) big["chat"].push_back({{"id", std::to_string(i)}, {"text", std::string(200, 'x')}});
  write_meta(folder, small);

  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      for (uint64_t i = 0;; ++i) {
        save_meta(folder, i % 2 ? big : small);
        const char done = 1;
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(0);
      }
    }
    ::close(pipe_fds[1]);
    // Each round lets the writer finish a different number of files, so that
    // the kill meets it at different points of the next one.
    for (int k = 0; k <= round; ++k) {
      char done = 0;
      ASSERT_EQ(::read(pipe_fds[0], &done, 1), 1);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);

    const json stored = read_meta(folder);
    ASSERT_TRUE(stored == small || stored == big) << "round " << round;
  }
}

TEST_F(StoreTest, CompressTurnsARawTrackIntoAacAndListsIt) {
  const fs::path folder = tmp / "call-4";
  write_pcm(folder / "Анна.pcm.enc", 48000);
  write_file(folder / "empty.opus.enc", "");
  write_meta(folder, {{"version", 1},
                      {"lorvane", {{"id", "x"}}},
                      {"tracks", json::array({{{"file", "deleted by hand.aac.enc"}, {"seconds", 1.5}}})}});

  compress(folder);

  EXPECT_EQ(names(folder), (std::vector<std::string>{"meeting.json", "Анна.aac.enc"}));
  const auto meta = read_meta(folder);
  EXPECT_EQ(meta["tracks"], json::array({{{"file", "Анна.aac.enc"}, {"seconds", 3.0}}}));
  EXPECT_EQ(meta["lorvane"], json({{"id", "x"}}));
  EXPECT_NE(read_file(folder / "meeting.json").find("\"seconds\": 3.0"), std::string::npos);

  auto samples = read_track(folder / "Анна.aac.enc");
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples.value().size(), 48000u);

  // A second pass finds nothing new and keeps the list.
  compress(folder);
  EXPECT_EQ(read_meta(folder)["tracks"], meta["tracks"]);
}

TEST_F(StoreTest, PlainAudioFilesAreConvertedLikeRawTracks) {
  const fs::path folder = tmp / "call-8";
  fs::create_directories(folder);
  // One second of a WAV file, and the same as M4A made by the ffmpeg program,
  // which also reads it back for the conversion.
  std::string wav(reinterpret_cast<const char*>(local_audio::wav_header(32000).data()), 44);
  for (int i = 0; i < 16000; ++i) {
    const auto sample = static_cast<int16_t>(6000 * std::sin(double(i) / 5));
    wav.push_back(static_cast<char>(sample & 0xff));
    wav.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  write_file(folder / "guest.wav", wav);
  auto made = zelt::process::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-i", (folder / "guest.wav").string(),
                                                     "-c:a", "aac", (tmp / "host.m4a").string()});
  ASSERT_TRUE(made && made.value() == 0);
  fs::rename(tmp / "host.m4a", folder / "host.m4a");
  write_meta(folder, {{"version", 1}});

  compress(folder);

  EXPECT_EQ(names(folder), (std::vector<std::string>{"guest.aac.enc", "host.aac.enc", "meeting.json"}));
  const auto tracks = read_meta(folder)["tracks"];
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], json({{"file", "guest.aac.enc"}, {"seconds", 1.0}}));
  EXPECT_EQ(tracks[1]["file"], "host.aac.enc");
  EXPECT_NEAR(tracks[1]["seconds"].get<double>(), 1.0, 0.1);
}

TEST_F(StoreTest, CompressWithoutMetadataConvertsButWritesNone) {
  const fs::path folder = tmp / "call-5";
  write_pcm(folder / "b.pcm.enc", 1000);
  compress(folder);
  EXPECT_EQ(names(folder), std::vector<std::string>{"b.aac.enc"});
}

TEST_F(StoreTest, ATrackThatCannotBeConvertedStaysAndIsReported) {
  zelt::testing::TempHome home;
  const fs::path folder = tmp / "call-6";
  fs::create_directories(folder);
  write_file(folder / "broken.pcm.enc", std::string("\x20\0\0\0", 4) + std::string(32, 'z'));
  write_meta(folder, {{"version", 1}});
  compress(folder);
  EXPECT_TRUE(fs::exists(folder / "broken.pcm.enc"));
  EXPECT_FALSE(fs::exists(folder / "broken.aac.enc"));
  EXPECT_EQ(read_meta(folder)["tracks"], json::array());
  EXPECT_NE(home.error_log().find("запись: не удалось сжать " + (folder / "broken.pcm.enc").string() + ": "),
            std::string::npos)
      << home.error_log();
}

TEST_F(StoreTest, ADamagedTrackKeepsItsSourceBesideWhatReadAndSaysSo) {
  zelt::testing::TempHome home;
  const fs::path folder = tmp / "call-9";
  {
    // Ten blocks of a second, as the call's taps write them.
    auto writer = zelt::testing::run_sync(TrackWriter::open(folder / "anna.pcm.enc"));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int second = 0; second < 10; ++second) {
      writer.value().write(std::vector<int16_t>(16000, static_cast<int16_t>(100 + second)));
      ASSERT_TRUE(writer.value().flush().has_value());
    }
  }
  write_meta(folder, {{"version", 1}});
  // A byte of block 3's ciphertext flipped.
  const fs::path source = folder / "anna.pcm.enc";
  std::string bytes = read_file(source);
  bytes[3 * 32032 + 500] = static_cast<char>(bytes[3 * 32032 + 500] ^ 0x10);
  write_file(source, bytes);

  compress(folder);

  // The source stays as it was; the copy holds all ten seconds, the lost
  // one as silence in its place.
  EXPECT_EQ(read_file(source), bytes);
  auto copy = read_track(folder / "anna.aac.enc");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy.value().size(), 160'000u);
  const json tracks = read_meta(folder)["tracks"];
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["file"], "anna.aac.enc");
  EXPECT_EQ(tracks[0]["seconds"], 10.0);
  EXPECT_EQ(tracks[0]["source"], "anna.pcm.enc");
  EXPECT_TRUE(tracks[0]["damaged"].is_string());
  const std::string log = home.error_log();
  EXPECT_NE(log.find(source.string() + " прочитана не полностью"), std::string::npos) << log;
  EXPECT_NE(log.find("исходный файл оставлен"), std::string::npos) << log;

  // Later passes leave the kept source alone.
  const auto converted_at = fs::last_write_time(folder / "anna.aac.enc");
  EXPECT_TRUE(resume_folders(tmp.path()).empty());
  compress(folder);
  EXPECT_EQ(fs::last_write_time(folder / "anna.aac.enc"), converted_at);
  EXPECT_EQ(read_meta(folder)["tracks"], tracks);
}

TEST_F(StoreTest, AMixWaitsForTheConversionOfItsFolder) {
  const fs::path root = recordings_root();
  const fs::path folder = root / "call-12";
  write_pcm(folder / "anna.pcm.enc", 16000 * 2);
  write_meta(folder, {{"version", 1}, {"endedAt", 1}});
  const auto audio = zelt::app::recordings_audio();
  const std::string meta = read_meta(folder).dump();

  // The conversion is held at its last step, the listing of its tracks in
  // the metadata, by a writer of the metadata that waits: the raw track is
  // gone by then and its copy written, but the conversion is not over.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread writer([&] {
    update_meta(folder, [&](json&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  std::thread conversion([&] { compress(folder); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(folder / "anna.pcm.enc") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(fs::exists(folder / "anna.pcm.enc"));
  EXPECT_TRUE(folder_converting(folder));

  // Asked while the conversion runs, the mix waits for its end: the raw
  // track is neither read after its deletion nor mixed together with its
  // copy. Two seconds of sound mix in a few milliseconds; a mix that did
  // not wait would be done long before the two seconds given here.
  auto mixing = std::async(std::launch::async, [&] { return audio->mix(folder, meta); });
  EXPECT_EQ(mixing.wait_for(2s), std::future_status::timeout);
  release.set_value();
  writer.join();
  conversion.join();
  auto mixed = mixing.get();
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed.value().samples.size(), 16000u * 2);
  EXPECT_EQ(json::parse(mixed.value().tracks_json).size(), 1u);

  // While a call of this process holds the folder, there is nothing to play yet.
  auto running = claim_call_folder(root, 13);
  write_pcm(running->path() / "me.pcm.enc", 1600);
  EXPECT_EQ(audio->mix(running->path(), "null").error(), kSavingPlayRefused);
}

TEST_F(StoreTest, CallFoldersAreTheirCallsAlone) {
  const fs::path root = tmp / "zelt-calls";
  fs::create_directories(root / "call-100");
  write_file(root / "call-100" / "meeting.json", "{}");

  auto first = claim_call_folder(root, 100);
  auto second = claim_call_folder(root, 100);
  EXPECT_EQ(first->path(), root / "call-101");
  EXPECT_EQ(second->path(), root / "call-102");
  EXPECT_TRUE(fs::is_directory(first->path()));
  EXPECT_TRUE(folder_in_use(first->path()));
  EXPECT_TRUE(folder_in_use(root / "." / "call-101"));
  EXPECT_FALSE(folder_in_use(root / "call-100"));
  EXPECT_FALSE(has_tracks(first->path()));

  write_pcm(second->path() / "me.pcm.enc", 100);
  EXPECT_TRUE(has_tracks(second->path()));
  const fs::path empty = first->path(), kept = second->path();
  first.reset();
  second.reset();
  // A call that recorded nothing leaves no folder; one that did keeps it.
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(kept / "me.pcm.enc"));
  EXPECT_FALSE(folder_in_use(kept));
}

TEST_F(StoreTest, TheStartUpPassLeavesRunningCallsAndFinishedFoldersAlone) {
  const fs::path root = tmp / "zelt-calls";
  write_pcm(root / "call-1" / "a.pcm.enc", 1600);
  write_meta(root / "call-1", {{"version", 1}});
  write_pcm(root / "call-2" / "b.pcm.enc", 1600);
  compress(root / "call-2");  // only AAC left
  fs::create_directories(root / "call-3");
  write_file(root / "call-3" / "c.wav", "");
  auto running = claim_call_folder(root, 4);
  write_pcm(running->path() / "d.pcm.enc", 1600);
  // A recording another process is still writing: no end, updated just now.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_pcm(root / "call-5" / "e.pcm.enc", 1600);
  write_meta(root / "call-5", {{"endedAt", nullptr}, {"updatedAt", now}});
  write_pcm(root / "call-6" / "f.pcm.enc", 1600);
  write_meta(root / "call-6", {{"endedAt", nullptr}, {"updatedAt", now - 60000}});

  auto done = resume_folders(root);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<fs::path>{root / "call-1", root / "call-3", root / "call-6"}));
  EXPECT_TRUE(fs::exists(root / "call-1" / "a.aac.enc"));
  EXPECT_TRUE(fs::exists(running->path() / "d.pcm.enc"));
  EXPECT_TRUE(fs::exists(root / "call-5" / "e.pcm.enc"));
  // A WAV file that does not read is tried and stays for a later start.
  EXPECT_TRUE(fs::exists(root / "call-3" / "c.wav"));
}

TEST_F(StoreTest, AFolderLeftForBeingLiveIsConvertedOnceItsWindowHasPassed) {
  // As after a crash and a quick start: the last update 29.6 s ago.
  const fs::path root = tmp / "zelt-calls";
  const fs::path folder = root / "call-88";
  write_pcm(folder / "left.pcm.enc", 1600);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_meta(folder, {{"version", 1}, {"endedAt", nullptr}, {"updatedAt", now - 29'600}});
  zelt::testing::block_on(resume_task(root));
  EXPECT_TRUE(fs::exists(folder / "left.pcm.enc")) << "still live when the pass ran";
  // Done once the conversion has listed the track (and has let the folder go).
  const auto converted = [&] {
    const json tracks = read_meta(folder)["tracks"];
    return tracks.is_array() && !tracks.empty() && !folder_converting(folder);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!converted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(converted());
  EXPECT_FALSE(fs::exists(folder / "left.pcm.enc"));
  EXPECT_TRUE(fs::exists(folder / "left.aac.enc"));
}

TEST_F(StoreTest, ResumeAtStartUpConvertsWhatAnEarlierRunLeftRaw) {
  const fs::path folder = recordings_root() / "call-77";
  write_pcm(folder / "left.pcm.enc", 3200);
  write_meta(folder, {{"version", 1}, {"endedAt", nullptr}});
  zelt::testing::block_on(resume_task(recordings_root()));
  EXPECT_EQ(read_meta(folder)["tracks"], json::array({{{"file", "left.aac.enc"}, {"seconds", 0.2}}}));
  EXPECT_FALSE(fs::exists(folder / "left.pcm.enc"));
  // The end of the call is not made up afterwards.
  EXPECT_TRUE(read_meta(folder)["endedAt"].is_null());
}

}  // namespace
