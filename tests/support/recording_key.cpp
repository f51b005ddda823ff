#include "support/recording_key.hpp"

#include "local_audio/local_audio.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/cipher.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace zelt::testing {

void ensure_recording_key() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The folder lives as long as the process, as the key does.
    static TempDir dir;
    ::setenv("KIMUR_SE_STORE", "file", 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    auto store = local_audio::LocalAudio::create(dir / "data");
    if (!store->prepare()) throw std::runtime_error("recording key not prepared");
    zelt::recordings::set_cipher(store);
  });
}

}  // namespace zelt::testing
