#include "support/call_double.hpp"

#include "support/call_world.hpp"
#include "support/line_child.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/service_api.hpp"
#include "zelt/next/websocket.hpp"
#include "zelt/video/video.hpp"

namespace zelt::testing {

std::unique_ptr<DoubleProcess> start_call_double(const std::filesystem::path& dir, const TestCa& ca) {
  const auto issued = ca.issue({kCallDoubleHost, {kCallDoubleHost}});
  std::filesystem::create_directories(dir);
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
  services.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
  return services;
}

}  // namespace zelt::testing
