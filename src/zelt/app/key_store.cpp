#include "zelt/app/key_store.hpp"

#include "local_audio/local_audio.hpp"
#include "zelt/recordings/cipher.hpp"

#include <atomic>

namespace zelt::app {
namespace {

// The recording-key thread sees the store through the start-up interface; the
// integrity key that prepare answers is not used by this client.
class LocalKeyStore final : public KeyStore {
 public:
  explicit LocalKeyStore(std::shared_ptr<local_audio::LocalAudio> store) : m_store(std::move(store)) {}
  result<void> prepare() override {
    auto prepared = m_store->prepare();
    if (!prepared) return fail(prepared.error());
    return ok();
  }

 private:
  std::shared_ptr<local_audio::LocalAudio> m_store;
};

// Application state: set by the start-up hook, never emptied. Like the
// recordings' slot, the holder is never freed.
std::atomic<std::shared_ptr<local_audio::LocalAudio>*> g_state{nullptr};

}  // namespace

std::shared_ptr<KeyStore> install_key_store(const std::filesystem::path& data_dir) {
  auto store = local_audio::LocalAudio::create(data_dir);
  auto* holder = new std::shared_ptr<local_audio::LocalAudio>(store);
  std::shared_ptr<local_audio::LocalAudio>* empty = nullptr;
  if (!g_state.compare_exchange_strong(empty, holder, std::memory_order_acq_rel, std::memory_order_acquire)) {
    // The hook runs once per process; a second store would split the key
    // between two holders, so the first one stays in use.
    delete holder;
    store = *empty;
  }
  zelt::recordings::set_cipher(store);
  return std::make_shared<LocalKeyStore>(std::move(store));
}

std::shared_ptr<local_audio::LocalAudio> key_store() {
  const auto* holder = g_state.load(std::memory_order_acquire);
  return holder ? *holder : nullptr;
}

}  // namespace zelt::app
