// The application run: builds the shell with the core's handlers and runs its
// event loop; once it has ended and every thread of the process has stopped,
// answers the exit status for main to return.
#pragma once

#include "shell/shell.hpp"
#include "zelt/app/config.hpp"
#include "zelt/app/page_commands.hpp"

#include <memory>

namespace zelt::app {

int run(AppConfig config);

// The program's handlers of the shell in a run mode (and the join's hooks
// that go with them): the start-up hook with the program's subsystems, the
// menu, window and run events, the page commands.
shell::Handlers program_handlers(bool embedded, bool background);

// The recordings' side of "zelt_recording_audio": the folders of the
// recordings store, their metadata and their mix.
std::shared_ptr<RecordingAudio> recordings_audio();

}  // namespace zelt::app
