#include "zelt/call/services.hpp"

#include "zelt/call/service_api.hpp"
#include "zelt/next/websocket.hpp"

#include <mutex>

namespace zelt::call {

namespace {

std::mutex g_media_mutex;
media::MediaEngineFactory g_media;  // guarded by g_media_mutex

}  // namespace

void install_media_engine(media::MediaEngineFactory factory) {
  std::lock_guard lock(g_media_mutex);
  g_media = std::move(factory);
}

media::MediaEngineFactory installed_media_engine() {
  std::lock_guard lock(g_media_mutex);
  return g_media;
}

Services program_services(api::ZeltApi api) {
  Services services;
  services.service = service_client(std::move(api));
  services.connect = [](std::string url, std::string room_id) {
    return next::connect(std::move(url), std::move(room_id));
  };
  services.media = installed_media_engine();
  // FIXME: the session-id store and the video registry join here once they are in.
  return services;
}

}  // namespace zelt::call
