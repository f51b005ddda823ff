// A call recorded onto a disk that fills up while it runs and then gets
// space back: a small filesystem of the test's own (a tmpfs mounted in a
// mount namespace of a child process, so that nothing outside sees it). The
// user is told once when the recording stops reaching the disk (a line, an
// error-log record and the call page's notice while it lasts) and once when
// it reaches it again; writing resumes by itself, and what was written
// before the disk filled is kept.
#include "media/engine.hpp"
#include "support/call_double.hpp"
#include "support/call_world.hpp"
#include "support/double_process.hpp"
#include "support/home_dir.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_key.hpp"
#include "support/rerun.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "system_audio/native_capture.hpp"
#include "trust/trust.hpp"
#include "zelt/call/call.hpp"
#include "zelt/call/command.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelt::testing::eventually;
using namespace std::chrono_literals;

constexpr int kNoMount = 77;
constexpr const char* kFull = "[zelt] запись встречи не пишется на диск";
constexpr const char* kWritable = "[zelt] запись встречи снова пишется на диск";
constexpr const char* kNotice = "Диск заполнен: запись не пишется";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Takes every free block of the filesystem with one file; true once a write
// has met the full disk.
bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> page(4096, 'x');
  bool full = false;
  for (int i = 0; i < 100'000 && !full; ++i) {
    if (::write(fd, page.data(), page.size()) < static_cast<ssize_t>(page.size())) full = errno == ENOSPC;
  }
  ::close(fd);
  return full;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A recorded call on a small filesystem of its own, with both voices
// reaching their files: the own voice (a tone from the sound server) and
// Вера's (a tone from the service's double, through the Opus tap).
class DiskCall {
 public:
  explicit DiskCall(fs::path mount) : m_mount(std::move(mount)) {}

  // False (after a failed assertion) when the call did not get going.
  bool start() {
    fs::create_directories(m_mount);
    if (::mount("zelt-test", m_mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      std::fprintf(stderr, "tmpfs: %s\n", std::strerror(errno));
      std::_Exit(kNoMount);
    }
    zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
    trust::add_test_anchors(home.path() / "ca.pem");
    process = zelt::testing::start_call_double(home.path() / "double", ca);
    const int port = process->hello()["port"];
    zelt::media::install_engine({"audiotestsrc is-live=true wave=sine freq=500 volume=0.5", "fakesink sync=true"});
    zelt::testing::ensure_recording_key();
    pulse.emplace(std::vector<std::string>{"module-sine-source source_name=tone frequency=440"});
    system_audio::set_development_helper(fs::path(ZELT_TEST_BINARY_DIR) / "kimur-audio-tap");

    call = zelt::call::start(zelt::testing::call_double_services(port), {"room-disk", std::nullopt}, "Встреча", "Анна",
                             m_mount / "calls", nullptr);
    EXPECT_TRUE(eventually([&] { return call->snapshot()["status"] == "В встрече"; }, 20s));
    call->post(zelt::call::command::Mic{true});
    process->command({{"cmd", "add"}, {"room", "room-disk"}, {"identity", "u-2"}, {"name", "Вера"}, {"video", false}});

    const bool recording = eventually(
        [&] {
          std::lock_guard lock(call->state()->mutex);
          const auto& s = call->state()->value;
          if (!s.folder) return false;
          folder = *s.folder;
          own = folder / ((s.identity.empty() ? s.name + " (я)" : s.identity) + ".pcm.enc");
          remote = folder / "u-2.opus.enc";
          return size_of(own) > 40'000 && size_of(remote) > 4'000;
        },
        40s);
    EXPECT_TRUE(recording) << "both voices reach their files";
    const bool meta = recording && eventually([&] { return zelt::recordings::read_meta(folder).is_object(); }, 10s);
    EXPECT_TRUE(meta);
    return recording && meta;
  }

  // Takes every free block of the filesystem; true once a write met the full disk.
  bool fill() { return ::fill(m_mount / "filler"); }
  void free() { fs::remove(m_mount / "filler"); }

  ~DiskCall() { system_audio::set_development_helper(std::nullopt); }

  zelt::testing::TempHome home;
  zelt::testing::TestCa ca{"Zelt Test Root"};
  std::unique_ptr<zelt::testing::DoubleProcess> process;
  std::optional<zelt::testing::PulseServer> pulse;
  std::shared_ptr<zelt::call::Call> call;
  fs::path folder, own, remote;

 private:
  fs::path m_mount;
};

// The case itself, in a child process of its own mount namespace.
void record_onto_a_disk_that_fills(const fs::path& mount) {
  DiskCall disk(mount);
  if (!disk.start()) return;
  auto& call = disk.call;
  const fs::path& folder = disk.folder;
  const fs::path& own = disk.own;
  const fs::path& remote = disk.remote;

  // The disk fills up.
  ASSERT_TRUE(disk.fill());
  const auto own_full = size_of(own);
  const auto remote_full = size_of(remote);
  ASSERT_TRUE(eventually([&] { return call->snapshot()["notice"] == kNotice; }, 10s)) << call->snapshot().dump();
  // Seconds of failing writes (dozens of flushes a second before) tell it only once.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(call->snapshot()["notice"], kNotice);
  EXPECT_EQ(size_of(own), own_full);
  const auto meta_full = zelt::recordings::read_meta(folder);

  // Space comes back: writing resumes by itself and the notice goes.
  disk.free();
  ASSERT_TRUE(eventually([&] { return call->snapshot()["notice"].is_null(); }, 10s)) << call->snapshot().dump();
  ASSERT_TRUE(eventually([&] { return size_of(own) > own_full + 64'000 && size_of(remote) > remote_full; }, 20s));
  // The metadata is rewritten again too.
  ASSERT_TRUE(eventually(
      [&] { return zelt::recordings::read_meta(folder).value("updatedAt", 0) > meta_full.value("updatedAt", 0); },
      10s));

  // The call ends; everything written, before and after the full disk, is there.
  call->leave();
  json meta;
  ASSERT_TRUE(eventually(
      [&] {
        meta = zelt::recordings::read_meta(folder);
        return meta.is_object() && meta["tracks"].is_array() && meta["tracks"].size() == 2;
      },
      30s))
      << meta.dump(2);
  const double call_seconds = (meta["endedAt"].get<double>() - meta["startedAt"].get<double>()) / 1000;
  for (const auto& track : meta["tracks"]) {
    // The own voice is padded to the call's clock; the remote one began when Вера joined.
    EXPECT_GT(track["seconds"].get<double>(), track["file"] == "u-2.opus.enc" ? 8.0 : call_seconds - 2)
        << track.dump() << " of " << call_seconds << " s";
  }
  const auto opus = zelt::recordings::read_blocks(remote);
  ASSERT_TRUE(opus) << opus.error();
  EXPECT_FALSE(zelt::opus_track::segments(opus.value()).empty());

  // Told once each way, in the error log too.
  const auto records = disk.home.error_log();
  EXPECT_EQ(occurrences(records, "запись встречи не пишется на диск: "), 1u) << records;
  EXPECT_EQ(occurrences(records, "запись встречи снова пишется на диск"), 1u) << records;
}

// The user leaves while the disk is still full, and space comes back only
// afterwards, with the client still running: what the call recorded while
// the disk was full waits in memory, and once the disk takes it the
// recording is finished in the same run (its end written, its own voice
// converted), with nothing dropped.
void leave_while_the_disk_is_full(const fs::path& mount) {
  DiskCall disk(mount);
  if (!disk.start()) return;
  auto& call = disk.call;
  const fs::path& folder = disk.folder;

  ASSERT_TRUE(disk.fill());
  const auto own_full = size_of(disk.own);
  const auto remote_full = size_of(disk.remote);
  ASSERT_TRUE(eventually([&] { return call->snapshot()["notice"] == kNotice; }, 10s)) << call->snapshot().dump();
  // Seconds of both voices that only memory holds: time itself is what
  // the recording must keep here.
  std::this_thread::sleep_for(6s);
  const int64_t left_ms = wall_ms();
  call->leave();
  ASSERT_TRUE(eventually([&] { return call->ended(); }, 20s));

  // While the disk stays full, nothing of it reaches the files.
  EXPECT_EQ(size_of(disk.own), own_full);
  EXPECT_EQ(size_of(disk.remote), remote_full);
  EXPECT_TRUE(zelt::recordings::read_meta(folder)["endedAt"].is_null());

  disk.free();
  json meta;
  ASSERT_TRUE(eventually(
      [&] {
        meta = zelt::recordings::read_meta(folder);
        return meta.is_object() && meta["endedAt"].is_number() && meta["tracks"].is_array() &&
               meta["tracks"].size() == 2;
      },
      60s))
      << meta.dump(2);
  EXPECT_FALSE(fs::exists(disk.own)) << "the own voice is converted";
  const auto own_copy = folder / (disk.own.filename().string().substr(0, disk.own.filename().string().size() - 8) +
                                  ".aac.enc");
  EXPECT_TRUE(fs::exists(own_copy));
  // Both voices reach the moment the user left, on the call's clock.
  const double left_seconds = static_cast<double>(left_ms - meta["startedAt"].get<int64_t>()) / 1000;
  for (const auto& track : meta["tracks"]) {
    EXPECT_GT(track["seconds"].get<double>(), left_seconds - 2) << track.dump() << " left at " << left_seconds;
  }
  EXPECT_FALSE(meta.contains("dropped")) << meta.dump(2);

  // Told once each way; nothing dropped or lost.
  const auto records = disk.home.error_log();
  EXPECT_EQ(occurrences(records, "запись встречи не пишется на диск: "), 1u) << records;
  EXPECT_EQ(occurrences(records, "запись встречи снова пишется на диск"), 1u) << records;
  EXPECT_EQ(occurrences(records, "пропущено"), 0u) << records;
  EXPECT_EQ(occurrences(records, "не записано"), 0u) << records;
}

// Runs the case in a child process with a mount namespace of its own.
void in_own_mounts(void (*body)(const fs::path&)) {
  if (const auto value = zelt::testing::rerun_value()) {
    body(*value);
    return;
  }
  zelt::testing::TempDir dir;
  const auto run = zelt::testing::rerun_current_test((dir / "disk").string(), 180s, {},
                                                     {"/usr/bin/unshare", "-m", "--propagation", "private", "--"});
  ASSERT_TRUE(run.status) << run.err;
  if (*run.status == kNoMount) GTEST_SKIP() << "no small filesystem of the test's own can be made here: " << run.err;
  ASSERT_EQ(*run.status, 0) << run.err;
  // One line each way on standard error, and none for every failed flush.
  EXPECT_EQ(occurrences(run.err, kFull), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err, kWritable), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err, "[zelt] Opus: "), 0u);
}

TEST(FullDisk, ARecordingThatMeetsAFullDiskIsToldOnceAndGoesOnWhenSpaceReturns) {
  in_own_mounts(record_onto_a_disk_that_fills);
}

TEST(FullDisk, ARecordingLeftWhileTheDiskIsFullIsFinishedInTheSameRunOnceSpaceReturns) {
  in_own_mounts(leave_while_the_disk_is_full);
}

}  // namespace
