// The audio capture helper "kimur-audio-tap": a separate program that writes
// the microphone's samples to its standard output. NativeCapture starts and
// stops it, learns from its standard error when capture has begun and at
// which rate, and keeps its newest output in a bounded buffer that the
// own-voice recording drains.
//
// Helper protocol:
//   command line:    --mic [--mic-name NAME]
//   standard input:  a pipe kept open and never written;
//   standard output: 32-bit float samples, little-endian, one channel, at
//                    the announced rate, until the process ends;
//   standard error:  text lines; "READY <rate>" says capture has begun,
//                    "ERROR <text>" that it cannot begin. Only the first of
//                    them answers a start; every "ERROR" line is also put in
//                    the error log.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace system_audio {

// The helper next to the running executable. The program looks nowhere else;
// only test builds point it elsewhere (set_development_helper).
std::filesystem::path helper_path();

// Test builds only: the helper to use when none lies next to the executable.
void set_development_helper(std::optional<std::filesystem::path> path);

// What take() hands over: the bytes written since the last take, or, once,
// the notice that the helper's output has ended, or neither.
struct Taken {
  std::vector<uint8_t> bytes;
  bool ended = false;
};

class NativeCapture {
 public:
  // The newest output kept between takes (5 s of 48 kHz float samples).
  static constexpr size_t kBufferLimit = 960000;
  static constexpr std::chrono::seconds kStartLimit{60};

  // A capture of the microphone with this name (none: the helper's choice),
  // with the helper that helper_path() names now. Starts nothing.
  static std::shared_ptr<NativeCapture> microphone_named(std::optional<std::string> name);

  NativeCapture(std::filesystem::path helper, std::vector<std::string> args, std::string label);
  ~NativeCapture();
  NativeCapture(const NativeCapture&) = delete;
  NativeCapture& operator=(const NativeCapture&) = delete;

  // Starts the helper and waits (blocking, up to the start limit) for its
  // answer: the sample rate, or the error text.
  zelt::result<uint32_t> start();
  Taken take();
  // Kills the helper, if one runs, and forgets its output.
  void stop();

  const std::filesystem::path& helper() const { return m_helper; }
  const std::vector<std::string>& args() const { return m_args; }

  // How long start() waits for the helper's answer; tests shorten it.
  void set_start_limit(std::chrono::milliseconds limit) { m_start_limit = limit; }

  struct Shared;

 private:
  std::filesystem::path m_helper;
  std::vector<std::string> m_args;
  std::string m_label;
  std::chrono::milliseconds m_start_limit = kStartLimit;
  std::shared_ptr<Shared> m_shared;
};

}  // namespace system_audio
