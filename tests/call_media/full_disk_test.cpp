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

// The case itself, in a child process of its own mount namespace.
void record_onto_a_disk_that_fills(const fs::path& mount) {
  fs::create_directories(mount);
  if (::mount("zelt-test", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
    std::fprintf(stderr, "tmpfs: %s\n", std::strerror(errno));
    std::_Exit(kNoMount);
  }
  zelt::testing::TempHome home;
  zelt::testing::TestCa ca("Zelt Test Root");
  zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
  trust::add_test_anchors(home.path() / "ca.pem");
  auto process = zelt::testing::start_call_double(home.path() / "double", ca);
  const int port = process->hello()["port"];
  zelt::media::install_engine({"audiotestsrc is-live=true wave=sine freq=500 volume=0.5", "fakesink sync=true"});
  zelt::testing::ensure_recording_key();
  zelt::testing::PulseServer pulse({"module-sine-source source_name=tone frequency=440"});
  system_audio::set_development_helper(fs::path(ZELT_TEST_BINARY_DIR) / "kimur-audio-tap");

  auto call = zelt::call::start(zelt::testing::call_double_services(port), {"room-disk", std::nullopt}, "Встреча",
                                "Анна", mount / "calls", nullptr);
  ASSERT_TRUE(eventually([&] { return call->snapshot()["status"] == "В встрече"; }, 20s));
  call->post(zelt::call::command::Mic{true});
  process->command({{"cmd", "add"}, {"room", "room-disk"}, {"identity", "u-2"}, {"name", "Вера"}, {"video", false}});

  // Both voices reach their files.
  fs::path folder, own, remote;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(call->state()->mutex);
        const auto& s = call->state()->value;
        if (!s.folder) return false;
        folder = *s.folder;
        own = folder / ((s.identity.empty() ? s.name + " (я)" : s.identity) + ".pcm.enc");
        remote = folder / "u-2.opus.enc";
        return size_of(own) > 40'000 && size_of(remote) > 4'000;
      },
      40s));
  ASSERT_TRUE(eventually([&] { return zelt::recordings::read_meta(folder).is_object(); }, 10s));

  // The disk fills up.
  ASSERT_TRUE(fill(mount / "filler"));
  const auto own_full = size_of(own);
  const auto remote_full = size_of(remote);
  ASSERT_TRUE(eventually([&] { return call->snapshot()["notice"] == kNotice; }, 10s)) << call->snapshot().dump();
  // Seconds of failing writes (dozens of flushes a second before) tell it only once.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(call->snapshot()["notice"], kNotice);
  EXPECT_EQ(size_of(own), own_full);
  const auto meta_full = zelt::recordings::read_meta(folder);

  // Space comes back: writing resumes by itself and the notice goes.
  fs::remove(mount / "filler");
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
  const auto records = home.error_log();
  EXPECT_EQ(occurrences(records, "запись встречи не пишется на диск: "), 1u) << records;
  EXPECT_EQ(occurrences(records, "запись встречи снова пишется на диск"), 1u) << records;
  system_audio::set_development_helper(std::nullopt);
}

TEST(FullDisk, ARecordingThatMeetsAFullDiskIsToldOnceAndGoesOnWhenSpaceReturns) {
  if (const auto value = zelt::testing::rerun_value()) {
    record_onto_a_disk_that_fills(*value);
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

}  // namespace
