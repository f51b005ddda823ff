// The local key store as start-up creates and shares it: one store for the
// data directory, held by the application state, the recordings' cipher slot
// and the recording-key thread.
#pragma once

#include "zelt/app/startup.hpp"

#include <filesystem>
#include <memory>

namespace local_audio {
class LocalAudio;
}

namespace zelt::app {

// Creates the store for the data directory, registers it as application state
// and installs it as the recordings' record cipher. Answers the handle that
// the recording-key thread prepares.
std::shared_ptr<KeyStore> install_key_store(const std::filesystem::path& data_dir);

// The store registered as application state; empty before start-up made one.
// The session file takes its cipher from here.
std::shared_ptr<local_audio::LocalAudio> key_store();

}  // namespace zelt::app
