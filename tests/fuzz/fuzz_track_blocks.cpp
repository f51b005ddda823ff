// Outside bytes as a track file: a few real encrypted blocks with the input
// written over them (or after them), or the input alone as a WAV file, read
// by the program's track readers. Reading must end, stay within the longest
// track and never read past the file.
#include "local_audio/local_audio.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/track_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
};

// Never destroyed, so the clean-up at exit still finds its folder.
Fixture& fixture() {
  static Fixture& f = *[] {
    auto* made = new Fixture;
    std::string tmpl = (fs::temp_directory_path() / "zelt-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    made->root = tmpl;
    // Wrapping keys go to the fuzzer's own folder, never to a user's keyring.
    ::setenv("XDG_DATA_HOME", (made->root / "share").c_str(), 1);
    ::setenv("KIMUR_SE_STORE", "file", 1);
    auto store = local_audio::LocalAudio::create(made->root / "data");
    if (!store->prepare()) std::abort();
    zelt::recordings::set_cipher(store);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().root, ec);
    });
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture();
  if (size < 4) return 0;
  static const char* kNames[] = {"x.pcm.enc", "x.opus.enc", "x.wav"};
  const uint8_t mode = data[0] % 3;
  const fs::path path = fs::path("/nonexistent") / "call-1" / kNames[mode];
  std::vector<uint8_t> file;
  if (mode < 2) {
    // Up to 15 real blocks of up to 255 bytes each under the file's scope.
    const auto store = zelt::recordings::ready_cipher();
    const std::string scope = zelt::recordings::scope(path);
    const uint8_t blocks = data[1] % 16;
    for (uint32_t index = 0; index < blocks; ++index) {
      std::vector<uint8_t> plain(static_cast<size_t>(data[1] * 7 + index * 13) % 256, static_cast<uint8_t>(index));
      if (mode == 1 && plain.size() >= 9) plain[0] = 0;  // a segment start record
      auto blob = store->encrypt(scope, index, plain);
      if (!blob) std::abort();
      const auto length = static_cast<uint32_t>(blob.value().size());
      for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(length >> (8 * i)));
      file.insert(file.end(), blob.value().begin(), blob.value().end());
    }
    // The rest of the input goes over the blocks from an offset it names.
    const size_t at = file.empty() ? 0 : (static_cast<size_t>(data[2]) << 8 | data[3]) % (file.size() + 1);
    const size_t end = at + (size - 4);
    if (file.size() < end) file.resize(end);
    std::copy(data + 4, data + size, file.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    file.assign(data + 1, data + size);
  }

  const int fd = ::memfd_create("track", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!file.empty() && ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
  zelt::recordings::OpenTrack track;
  track.fd.reset(fd);
  track.path = path;
  track.size = file.size();

  uint64_t samples = 0;
  auto read = zelt::recordings::stream_track(track, [&](std::span<const int16_t> piece) { samples += piece.size(); });
  if (samples > zelt::recordings::kMaxTrackSamples) std::abort();
  if (read && read.value().samples != samples) std::abort();
  if (mode == 0 && samples > file.size()) std::abort();  // silence for lost bytes included: at most one per 2 bytes
  return 0;
}
