/*
 * Runs a PulseAudio daemon on a private socket, queries it through pactl and records from it
 * through parec. The constructor sets PULSE_SERVER before its first query, and later commands find
 * the server through that variable. The stream queries join two pactl listings by index, and the
 * functions at the end turn recorded samples into 10 ms frames and those into seconds of sound.
 */
#include "support/pulse_server.hpp"

#include "base/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelt::testing {
namespace {

using namespace std::chrono_literals;

// The names of the objects ("sinks", "sources") by their index.
std::map<std::string, std::string> names_by_index(const PulseServer& server, const std::string& kind) {
  std::map<std::string, std::string> out;
  const auto listing = server.pactl({"list", "short", kind});
  std::istringstream lines(listing.value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name;
    // Only the first two columns matter: a line that starts with "3 speakers" maps "3" to
    // "speakers". A line with fewer fields is skipped.
    if (fields >> index >> name) out[index] = name;
  }
  return out;
}

// The names of the objects that the streams of a kind ("sink-inputs") play
// to or record from: the second field of each line of their short listing is
// the object's index among the targets ("sinks").
std::vector<std::string> stream_targets(const PulseServer& server, const std::string& streams,
                                        const std::string& targets) {
  const auto names = names_by_index(server, targets);
  std::vector<std::string> out;
  std::istringstream lines(server.pactl({"list", "short", streams}).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, target;
    if (!(fields >> index >> target)) continue;
    auto found = names.find(target);
    // A target that is not in the listing, such as one created after the names were read, is
    // reported by its bare index, so the stream still has its entry.
    out.push_back(found == names.end() ? target : found->second);
  }
  return out;
}

}  // namespace

PulseServer::PulseServer(const std::vector<std::string>& modules) {
  const auto socket = (m_dir.path() / "native").string();
  ChildOptions options;
  options.program = "/usr/bin/pulseaudio";
  // -n skips the default startup script, so the server has only the modules given here. The
  // negative idle time keeps it alive while no client is connected, as between two pactl calls.
  options.args = {"-n",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--disable-shm=yes",
                  "--use-pid-file=no",
                  "--log-target=stderr",
                  "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  for (const auto& module : modules) {
    options.args.push_back("-L");
    options.args.push_back(module);
  }
  options.env = {{"HOME", m_dir.path().string()},
                 {"XDG_RUNTIME_DIR", m_dir.path().string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"LANG", "C.UTF-8"}};
  options.stderr_to = Stderr::DevNull;
  m_server = std::make_unique<Child>(options);
  // Has to come before the loop below, whose pactl calls would otherwise look for a different
  // server.
  m_env = std::make_unique<ScopedEnv>("PULSE_SERVER", ("unix:" + socket).c_str());
  for (int i = 0; i < 100; ++i) {
    // A failed call counts as no answer yet. The 100 tries with 100 ms between them allow at least
    // ten seconds for the start.
    if (pactl({"info"}).value_or("").find("Server Name") != std::string::npos) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("the PulseAudio server did not answer");
}

PulseServer::~PulseServer() {
  // The variable is given up first, so nothing new is pointed at a server that is stopping. m_dir
  // is declared before the other members and so is removed after them, once the server has had up
  // to five seconds to end.
  m_env.reset();
  if (m_server) {
    m_server->terminate();
    m_server->wait(5s);
  }
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  return process::output("/usr/bin/pactl", args);
}

std::vector<std::string> PulseServer::playing_sinks() const { return stream_targets(*this, "sink-inputs", "sinks"); }

std::vector<std::string> PulseServer::recording_sources() const {
  return stream_targets(*this, "source-outputs", "sources");
}

std::vector<int16_t> PulseServer::record(const std::string& source, std::chrono::seconds length) const {
  constexpr int kRate = 48000;
  auto started = process::start_piped("/usr/bin/parec", {"--device=" + source, "--raw", "--format=s16le",
                                                          "--rate=" + std::to_string(kRate), "--channels=1"});
  if (!started) return {};
  const auto child = started.value();
  ::close(child.in);
  ::close(child.err);
  // Sized for the whole recording in advance: one second is 48000 samples, or 96000 bytes. The raw
  // s16le bytes are read straight into it, which relies on a little-endian machine.
  std::vector<int16_t> samples(static_cast<size_t>(length.count()) * kRate);
  auto* bytes = reinterpret_cast<char*>(samples.data());
  const size_t wanted = samples.size() * sizeof(int16_t);
  size_t got = 0;
  // The recording runs in real time; the deadline only ends one that stalls.
  const auto deadline = std::chrono::steady_clock::now() + length + 60s;
  while (got < wanted && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.out, POLLIN, 0};
    // A timeout goes back to the loop's condition, so the deadline is looked at about once a
    // second even when no data comes.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(child.out, bytes + got, wanted - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(child.out);
  // parec records until it is stopped, so it is killed once enough has been read, and reaped so
  // that no zombie remains.
  process::kill_and_reap(child.pid);
  // Cuts off the part that was never filled. The division drops half a sample at the end: 961
  // bytes give 480 samples.
  samples.resize(got / sizeof(int16_t));
  return samples;
}

std::vector<bool> sounding_frames(const std::vector<int16_t>& samples) {
  constexpr size_t kFrame = 480;
  // This is 1024, and a sample of exactly that value does not count as loud. std::abs works on int
  // here, so -32768 becomes 32768 without overflow.
  constexpr int kLoud = 32768 / 32;
  std::vector<bool> out;
  // An incomplete frame at the end is left out: 1000 samples give two frames, and the last 40
  // samples are ignored.
  for (size_t first = 0; first + kFrame <= samples.size(); first += kFrame) {
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(first);
    out.push_back(std::any_of(begin, begin + kFrame, [](int16_t sample) { return std::abs(sample) > kLoud; }));
  }
  return out;
}

int sounding_seconds(const std::vector<int16_t>& samples) {
  const auto frames = sounding_frames(samples);
  int seconds = 0;
  for (size_t first = 0; first + 100 <= frames.size(); first += 100) {
    const auto begin = frames.begin() + static_cast<std::ptrdiff_t>(first);
    // Exactly half is enough: 50 sounding frames count and 49 do not. The seconds are fixed blocks
    // from the start, so a sound over frames 60 to 139 gives 40 to each of two blocks and counts
    // in neither.
    if (std::count(begin, begin + 100, true) >= 50) ++seconds;
  }
  return seconds;
}

}  // namespace zelt::testing
