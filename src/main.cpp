// The program entry: the allocator's settings, warm-up, the standard-error
// log, the error log, the configuration, then the application shell's event
// loop, after which the process's threads are stopped before main returns.
#include "base/allocator.hpp"
#include "error_log/error_log.hpp"
#include "kimur_services.h"
#include "media/engine.hpp"
#include "trust/trust.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/services.hpp"
#include "zelt/app/app.hpp"
#include "zelt/app/config.hpp"
#include "zelt/app/run_mode.hpp"
#include "zelt/app/stderr_log.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread allocates under the same rules.
  zelt::allocator::tune_for_media();
  zelt::app::set_args(argc, argv);
  if (!kimur_network_warm_up()) std::fputs("[kimur] неявный сетевой контекст не создан заранее\n", stderr);
  zelt::app::redirect_log_to_file();
  error_log::init();
  // Calls make their peer connections with the media engine (GStreamer)
  // and run their media through the media plane.
  zelt::media::install_engine();
  // The engine's costly first steps run on a thread of their own while the
  // windows open and the user signs in.
  zelt::media::start_engine();
  // So is the reading of the system's trust store, which every TLS
  // connection of the process then shares.
  trust::start_preparing_store();
  zelt::call::install_media_engine(zelt::call::media_plane());
  auto config = zelt::app::build_config_on_big_stack();
  // The run has stopped every thread of ours and the media engine's: the
  // process ends by returning, with its libraries still in place until then.
  return zelt::app::run(std::move(config));
}
