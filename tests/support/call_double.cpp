/*
 * Sets up calls against a scripted server process with no real service or screen. A test CA's
 * certificate goes to disk for the server, and the call services are then pointed at the same host
 * name over HTTPS. A stage of stub native calls takes the pictures, and a polling helper waits for
 * a call to end.
 */
#include "support/call_double.hpp"

#include "support/call_world.hpp"
#include "support/line_child.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/service_api.hpp"
#include "zelt/next/websocket.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <chrono>
#include <thread>

namespace zelt::testing {

std::unique_ptr<DoubleProcess> start_call_double(const std::filesystem::path& dir, const TestCa& ca) {
  const auto issued = ca.issue({kCallDoubleHost, {kCallDoubleHost}});
  std::filesystem::create_directories(dir);
  // The directory has to exist before these writes, and both files before the process starts,
  // since it is given their paths.
  write_private_file(dir / "server.pem", issued.cert_pem);
  write_private_file(dir / "server.key", issued.key_pem);
  return std::make_unique<DoubleProcess>(
      double_script("call_double.py"),
      std::vector<std::string>{"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                               "--dir", dir.string()});
}

call::Services call_double_services(int port) {
  api::ZeltApi api(std::string("https://") + kCallDoubleHost + ":" + std::to_string(port));
  call::Services services;
  services.service = call::service_client(api);
  services.sessions = std::make_shared<FakeSessions>();
  services.connect = [](std::string url, std::string room_id) {
    return next::connect(std::move(url), std::move(room_id), std::chrono::seconds(1));
  };
  services.media = call::media_plane();
  services.video = [](const std::string& id) { return video::aspect(id); };
  // Finishes at once whatever the duration, so a wait of 30 seconds through this hook costs a test
  // no time.
  services.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
  return services;
}

// Returns on either end status or after ten seconds, about 2000 polls at most, without telling the
// caller which.
void leave_and_wait(call::Call& call) {
  call.leave();
  const auto leaving = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - leaving < std::chrono::seconds(10)) {
    const auto status = call.snapshot()["status"];
    if (status == "Вы вышли из встречи" || status == "Отключено") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
// The stage's lambdas capture nothing, so they reach the callback through this variable. The empty
// default keeps it callable.
void (*g_picture)() = [] {};
}  // namespace

void install_headless_stage(void (*picture)()) {
  g_picture = picture;
  video::platform::NativeCalls calls;
  // Decoded pictures come lent, converted ones as NV12 planes.
  calls.video_frame = [](const char*, const kimur_pixel_buffer*, int32_t) { g_picture(); };
  calls.video_frame_nv12 = [](const char*, int32_t, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                              int32_t) { g_picture(); };
  calls.video_remove = [](const char*) {};
  // Answers before returning, with an empty JSON list.
  calls.camera_devices = [](kimur_json_callback cb) { cb("[]"); };
  calls.camera_stop = [] {};
  calls.screen_stop = [] {};
  video::platform::set_native_calls(calls);
}

}  // namespace zelt::testing
