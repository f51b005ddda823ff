// Outside bytes into the key store's two readers: the key file "key.se" and
// an encrypted chunk (a session file or a block of a track file).
#include "local_audio/local_audio.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::shared_ptr<local_audio::LocalAudio> store;  // prepared: chunks reach the cipher
  std::string key_file;                           // its key file: a real blob to build on
};

// Never destroyed, so the clean-up at exit still finds its folder.
Fixture& fixture() {
  static Fixture& f = *[] {
    auto* made_ptr = new Fixture;
    Fixture& made = *made_ptr;
    std::string tmpl = (fs::temp_directory_path() / "zelt-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    made.root = tmpl;
    // Wrapping keys go to the fuzzer's own folder, never to a user's keyring.
    ::setenv("XDG_DATA_HOME", (made.root / "share").c_str(), 1);
    ::setenv("KIMUR_SE_STORE", "file", 1);
    made.store = local_audio::LocalAudio::create(made.root / "data");
    if (!made.store->prepare()) std::abort();
    std::ifstream in(made.store->key_file(), std::ios::binary);
    made.key_file.assign(std::istreambuf_iterator<char>(in), {});
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().root, ec);
    });
    return made_ptr;
  }();
  return f;
}

void prepare_from(const std::string& content) {
  const fs::path dir = fixture().root / "other";
  fs::create_directories(dir / "local-audio");
  std::ofstream(dir / "local-audio" / "key.se", std::ios::binary | std::ios::trunc) << content;
  local_audio::LocalAudio store(dir);
  (void)store.prepare();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0:  // any key file
      prepare_from(rest);
      break;
    case 1: {  // the real blob with other wrapped bytes: reaches the unwrap checks
      const size_t blob_end = 4 + static_cast<uint8_t>(f.key_file[0]);
      prepare_from(f.key_file.substr(0, blob_end) + rest);
      break;
    }
    default: {  // a chunk under the prepared key
      const uint32_t index = size > 1 ? data[1] : 0;
      (void)f.store->decrypt("fuzz", index, std::span(data + 1, size - 1));
      break;
    }
  }
  return 0;
}
