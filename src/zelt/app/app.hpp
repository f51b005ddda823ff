// The application run: builds the shell with the core's handlers and runs its
// event loop until the process exits.
#pragma once

#include "zelt/app/config.hpp"
#include "zelt/app/page_commands.hpp"

#include <memory>

namespace zelt::app {

[[noreturn]] void run(AppConfig config);

// The recordings' side of "zelt_recording_audio": the folders of the
// recordings store, their metadata and their mix.
std::shared_ptr<RecordingAudio> recordings_audio();

}  // namespace zelt::app
