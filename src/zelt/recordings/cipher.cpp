#include "zelt/recordings/cipher.hpp"

#include "local_audio/local_audio.hpp"

#include <atomic>

namespace zelt::recordings {
namespace {

// Filled once and never emptied. The holder is never freed, so the store
// outlives every thread that may still read it while the process exits.
std::atomic<std::shared_ptr<local_audio::LocalAudio>*> g_slot{nullptr};

}  // namespace

void set_cipher(std::shared_ptr<local_audio::LocalAudio> store) {
  if (!store || g_slot.load(std::memory_order_acquire)) return;
  auto* holder = new std::shared_ptr<local_audio::LocalAudio>(std::move(store));
  std::shared_ptr<local_audio::LocalAudio>* empty = nullptr;
  if (!g_slot.compare_exchange_strong(empty, holder, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete holder;
  }
}

std::shared_ptr<local_audio::LocalAudio> cipher() {
  const auto* holder = g_slot.load(std::memory_order_acquire);
  return holder ? *holder : nullptr;
}

std::shared_ptr<local_audio::LocalAudio> ready_cipher() {
  auto store = cipher();
  if (store && store->ready()) return store;
  return nullptr;
}

}  // namespace zelt::recordings
