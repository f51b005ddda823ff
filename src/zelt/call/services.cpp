/*
 * Gathers the program's implementations of what a call needs into one Services value. The media
 * engine comes from a process-wide slot guarded by a mutex, so it has to be installed before
 * program_services runs: the bundle holds a copy of the factory as it was then.
 */
#include "zelt/call/services.hpp"

#include "zelt/call/service_api.hpp"
#include "zelt/next/websocket.hpp"
#include "zelt/session/sessions.hpp"
#include "zelt/video/video.hpp"

#include <mutex>

namespace zelt::call {

namespace {

// The session-id store of the data directory.
class StoredSessions final : public SessionIds {
 public:
  std::map<std::string, std::string> read() override { return sessions::read(); }
  void save(const std::string& room_id, const std::string& session_id) override {
    sessions::save(room_id, session_id);
  }
};

std::mutex g_media_mutex;
MediaEngineFactory g_media;  // guarded by g_media_mutex

}  // namespace

void install_media_engine(MediaEngineFactory factory) {
  std::lock_guard lock(g_media_mutex);
  g_media = std::move(factory);
}

MediaEngineFactory installed_media_engine() {
  std::lock_guard lock(g_media_mutex);
  // The copy is made while the lock is still held, so a concurrent install cannot change the
  // factory halfway through.
  return g_media;
}

Services program_services(api::ZeltApi api) {
  Services services;
  services.service = service_client(std::move(api));
  services.sessions = std::make_shared<StoredSessions>();
  services.connect = [](std::string url, std::string room_id) {
    return next::connect(std::move(url), std::move(room_id));
  };
  // Empty when nothing was installed; a later install does not reach this bundle.
  services.media = installed_media_engine();
  services.video = [](const std::string& id) { return video::aspect(id); };
  return services;
}

}  // namespace zelt::call
