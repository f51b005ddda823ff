// The audio capture helper seen from the client: the start's answers, the
// time limit, the bounded buffer, the end of the helper's output, and which
// helper files are run at all. Small scripts stand in for the helper.
#include "support/error_log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "system_audio/native_capture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

namespace fs = std::filesystem;
using system_audio::NativeCapture;
using namespace std::chrono_literals;

// A helper script in the temporary folder, executable by its owner only.
fs::path helper(const zelt::testing::TempDir& tmp, const std::string& name, const std::string& body) {
  const fs::path path = tmp / name;
  // The script writes its process id before the body runs, so the file exists before any status
  // line. Bodies that end in exec keep that id, so it names the long-running process and not a
  // shell that has already gone.
  zelt::testing::write_file(path, "#!/bin/sh\necho $$ > \"$0.pid\"\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits up to 2 seconds (200 × 10 ms) for the id and gives -1 if it never comes. The shell creates
// the file before echo fills it, so only text ending in a newline is parsed; an empty or
// half-written number is read again.
int helper_pid(const fs::path& script) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = fs::exists(script.string() + ".pid") ? zelt::testing::read_file(script.string() + ".pid") : "";
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
// has waited for still exists, so true within the 5 seconds also means that the helper was reaped.
bool gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CaptureHelper, TheFirstStatusLineAnswersTheStart) {
  zelt::testing::ErrorLogCapture log;
  zelt::testing::TempDir tmp;
  // A set rate means the start must succeed with it; error is compared only when rate is empty.
  struct Case {
    std::string lines;
    std::optional<uint32_t> rate;
    std::string error;
  };
  // A line with neither status word is passed over, and a plus sign or trailing space around the
  // rate is accepted. The two spaces after ERROR come back as two after the colon: the helper's
  // text is not trimmed.
  const Case cases[] = {
      {"echo 'starting' >&2; echo 'READY 48000' >&2", 48000, ""},
      {"echo 'READY +44100 ' >&2; echo 'ERROR later' >&2", 44100, ""},
      {"echo 'READY abc' >&2", std::nullopt, "Не удалось начать запись (mic): READY abc"},
      {"echo 'READY 0' >&2", std::nullopt, "Не удалось начать запись (mic): READY 0"},
      {"echo 'ERROR  нет доступа к микрофону' >&2", std::nullopt,
       "Не удалось начать запись (mic):  нет доступа к микрофону"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name (tap0, tap1, ...), so a process id left by an earlier case
    // is never read. The sleep far outlasts the waits, so the process can only disappear in time
    // by being killed.
    const fs::path script = helper(tmp, "tap" + std::to_string(n++), c.lines + "\nexec sleep 600\n");
    NativeCapture capture(script, {"--mic"}, "mic");
    auto started = capture.start();
    if (c.rate) {
      ASSERT_TRUE(started.has_value()) << c.lines << ": " << started.error();
      EXPECT_EQ(started.value(), *c.rate);
      // A status line after the start is logged by the reader thread; stop
      // only once it has been read, or stopping may win the race.
      if (c.lines.find("ERROR later") != std::string::npos) {
        for (int i = 0; i < 500 && !log.contains("mic: ERROR later"); ++i) std::this_thread::sleep_for(10ms);
      }
      const int pid = helper_pid(script);
      capture.stop();
      EXPECT_TRUE(gone(pid)) << "stop kills the helper";
    } else {
      ASSERT_FALSE(started.has_value()) << c.lines;
      EXPECT_EQ(started.error(), c.error);
      EXPECT_TRUE(gone(helper_pid(script))) << "a refused start kills the helper";
    }
  }
  // Every "ERROR" line goes to the error log with the label.
  EXPECT_TRUE(log.contains("mic: ERROR  нет доступа к микрофону"));
  EXPECT_TRUE(log.contains("mic: ERROR later"));
}

TEST(CaptureHelper, AHelperThatStaysSilentOrEndsWithoutAnswerFailsTheStart) {
  zelt::testing::TempDir tmp;
  const fs::path silent = helper(tmp, "silent", "exec sleep 600\n");
  NativeCapture capture(silent, {"--mic"}, "mic");
  // Must come before start(), which otherwise waits for the default limit on a helper that never
  // answers.
  capture.set_start_limit(300ms);
  const auto begun = std::chrono::steady_clock::now();
  auto started = capture.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Адаптер записи (mic) не запустился");
  EXPECT_TRUE(gone(helper_pid(silent)));

  const fs::path quitter = helper(tmp, "quitter", "exit 0\n");
  NativeCapture early(quitter, {"--mic"}, "mic");
  started = early.start();  // the full limit, but the end of the stream answers first
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Адаптер записи (mic) не запустился");
  // The clock began before the silent helper, so the 20 seconds cover both starts and the wait for
  // the first process to go.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

TEST(CaptureHelper, TheBufferKeepsTheNewestOutputAndReportsTheEndOnce) {
  zelt::testing::TempDir tmp;
  // 500,000 float samples counting up (2,000,000 bytes), then the end.
  const fs::path flood = helper(tmp, "flood",
                                "echo 'READY 48000' >&2\n"
                                "exec /usr/bin/python3 -c 'import struct,sys\n"
                                "sys.stdout.buffer.write(b\"\".join(struct.pack(\"<f\", i) for i in range(500000)))'\n");
  NativeCapture capture(flood, {"--mic"}, "mic");
  auto started = capture.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  // The helper is reaped once its whole output is in the buffer.
  ASSERT_TRUE(gone(helper_pid(flood)));
  // Taking earlier would drain part of the output, and the size and first sample below would no
  // longer be fixed. The end is not reported together with bytes: it comes with the next take, and
  // only once.
  auto taken = capture.take();
  ASSERT_EQ(taken.bytes.size(), NativeCapture::kBufferLimit);
  EXPECT_FALSE(taken.ended);
  float first = 0;
  float last = 0;
  std::memcpy(&first, taken.bytes.data(), 4);
  std::memcpy(&last, taken.bytes.data() + taken.bytes.size() - 4, 4);
  // The oldest samples are dropped: 260,000 to 499,999 are 240,000 floats, or 960,000 of the
  // 2,000,000 bytes. Whole numbers this small are exact in a float, so plain equality holds.
  EXPECT_EQ(first, 260000.0f);
  EXPECT_EQ(last, 499999.0f);
  EXPECT_TRUE(capture.take().ended);
  const auto nothing = capture.take();
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_FALSE(nothing.ended);
}

TEST(CaptureHelper, OnlyAHelperNoOtherUserCanChangeIsRun) {
  zelt::testing::TempDir tmp;
  const fs::path script = helper(tmp, "open", "echo 'READY 48000' >&2\nexec sleep 600\n");
  ::chmod(script.c_str(), 0775);
  // Mode 0775 adds only group writing to the 0755 set by helper(), and that alone must be enough
  // for a refusal.
  NativeCapture capture(script, {"--mic"}, "mic");
  auto started = capture.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("файл могут изменить другие пользователи"), std::string::npos) << started.error();
  EXPECT_FALSE(fs::exists(script.string() + ".pid")) << "the helper never ran";

  NativeCapture missing(tmp / "nothing-here", {"--mic"}, "mic");
  started = missing.start();
  ASSERT_FALSE(started.has_value());
  // rfind from position 0 checks that the message starts with the path; the reason after the colon
  // is left open.
  EXPECT_EQ(started.error().rfind((tmp / "nothing-here").string() + ": ", 0), 0u) << started.error();
}

TEST(CaptureHelper, TheMicrophoneNameGoesOnTheCommandLine) {
  system_audio::set_development_helper(fs::path("/opt/test/kimur-audio-tap"));
  // Test programs do not lie next to the helper: the development path answers.
  EXPECT_EQ(system_audio::helper_path(), fs::path("/opt/test/kimur-audio-tap"));
  auto named = NativeCapture::microphone_named(std::string("USB Mic"));
  EXPECT_EQ(named->args(), (std::vector<std::string>{"--mic", "--mic-name", "USB Mic"}));
  EXPECT_EQ(named->helper(), fs::path("/opt/test/kimur-audio-tap"));
  EXPECT_EQ(NativeCapture::microphone_named(std::nullopt)->args(), std::vector<std::string>{"--mic"});
  // The path is shared by the whole process, so it is cleared for the tests that follow.
  system_audio::set_development_helper(std::nullopt);
}

TEST(CaptureHelper, TheBuiltHelperRecordsTheNamedOrDefaultMicrophone) {
  zelt::testing::PulseServer pulse({
      "module-sine-source source_name=tone frequency=440",
      "module-null-sink sink_name=quiet sink_properties=device.description=Quiet",
  });
  // Without a name the helper must pick up this tone.
  pulse.pactl({"set-default-source", "tone"});
  const fs::path built = fs::path(ZELT_TEST_BINARY_DIR) / "kimur-audio-tap";
  struct Case {
    std::vector<std::string> args;
    bool loud;
  };
  // Silence in the second case proves that the name was followed: falling back to the default
  // source would record the tone.
  for (const auto& c : {Case{{"--mic"}, true}, Case{{"--mic", "--mic-name", "Monitor of Quiet"}, false}}) {
    NativeCapture capture(built, c.args, "mic");
    auto started = capture.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started.value(), 48000u);
    std::vector<uint8_t> bytes;
    // The target is 38,400 bytes: 9,600 floats, or 0.2 seconds at 48 kHz. The loop gives up after
    // about 5 seconds, and the size check after it catches that.
    for (int i = 0; i < 500 && bytes.size() < 48000 * 4 / 5; ++i) {
      auto taken = capture.take();
      ASSERT_FALSE(taken.ended);
      bytes.insert(bytes.end(), taken.bytes.begin(), taken.bytes.end());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(bytes.size(), 48000u * 4 / 5);
    float peak = 0;
    // Output may be cut in the middle of a sample, so up to 3 bytes left at the end are ignored.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      float value = 0;
      std::memcpy(&value, bytes.data() + at, 4);
      peak = std::max(peak, std::abs(value));
    }
    if (c.loud) {
      EXPECT_GT(peak, 0.05f);
    } else {
      EXPECT_EQ(peak, 0.0f);
    }
  }
  // An unknown name must refuse the start, not record the default microphone instead.
  NativeCapture unknown(built, {"--mic", "--mic-name", "Нет такого"}, "mic");
  auto started = unknown.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Не удалось начать запись (mic): микрофон «Нет такого» не найден");
}

}  // namespace
