#include "media/gst/dtls_key.hpp"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The DTLS elements make their key with the RSA interface that OpenSSL 3
// keeps for compatibility, so the hook has to use it too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zelt::media::gst {
namespace {

constexpr int kBits = 2048;

struct KeySearch {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;            // guarded by mutex
  int running = 0;                 // searching threads not yet ended; guarded by mutex
  RSA* key = nullptr;              // the winner until it is taken; guarded by mutex
  std::vector<std::thread> threads;  // guarded by mutex
  std::atomic<bool> stop{false};   // a key was found: the other searches give up
  const RSA_METHOD* plain = nullptr;  // the default method before the hook
};

// Lives as long as the process: the hook may run at any time.
KeySearch& search() {
  static KeySearch* state = new KeySearch;
  return *state;
}

int keep_searching(int, int, BN_GENCB*) { return search().stop.load() ? 0 : 1; }

RSA* plain_rsa() {
  RSA* rsa = RSA_new();
  if (rsa && !RSA_set_method(rsa, search().plain)) {
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

void search_once() {
  auto& state = search();
  // The search takes what processor time the start leaves: the call's own
  // connections and the engine's start go first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  RSA* rsa = plain_rsa();
  BIGNUM* e = BN_new();
  BN_GENCB* callback = BN_GENCB_new();
  bool found = rsa && e && callback && BN_set_word(e, RSA_F4);
  if (found) {
    BN_GENCB_set(callback, keep_searching, nullptr);
    found = RSA_generate_key_ex(rsa, kBits, e, callback) == 1;
  }
  BN_GENCB_free(callback);
  BN_free(e);
  {
    std::lock_guard lock(state.mutex);
    --state.running;
    if (found && !state.key && !state.stop.load()) {
      state.key = std::exchange(rsa, nullptr);
      state.stop.store(true);
    }
  }
  state.changed.notify_all();
  RSA_free(rsa);
}

// The searched key when one is or will be there; nothing when every search
// failed, or when the key has already been taken.
RSA* take_key() {
  auto& state = search();
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.key || state.running == 0; });
  return std::exchange(state.key, nullptr);
}

// Copies the key's numbers into the RSA object the caller generates.
bool copy_key(const RSA* from, RSA* to) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_key(from, &n, &e, &d);
  RSA_get0_factors(from, &p, &q);
  RSA_get0_crt_params(from, &dmp1, &dmq1, &iqmp);
  BIGNUM* copies[8] = {BN_dup(n), BN_dup(e), BN_dup(d), BN_dup(p), BN_dup(q), BN_dup(dmp1), BN_dup(dmq1), BN_dup(iqmp)};
  if (std::any_of(std::begin(copies), std::end(copies), [](BIGNUM* b) { return b == nullptr; })) {
    for (BIGNUM* b : copies) BN_free(b);
    return false;
  }
  // Each set0 takes what it was given.
  return RSA_set0_key(to, copies[0], copies[1], copies[2]) && RSA_set0_factors(to, copies[3], copies[4]) &&
         RSA_set0_crt_params(to, copies[5], copies[6], copies[7]);
}

// The hook: the first 2048-bit key with the usual exponent is the searched
// one; from then on OpenSSL's own generation is the default again.
int generate(RSA* rsa, int bits, BIGNUM* e, BN_GENCB* callback) {
  auto& state = search();
  RSA_set_default_method(state.plain);
  // The object itself takes the plain method, so that it is a key like any
  // other for the TLS code that uses it.
  if (!RSA_set_method(rsa, state.plain)) return 0;
  if (bits == kBits && BN_is_word(e, RSA_F4)) {
    if (RSA* key = take_key()) {
      const bool copied = copy_key(key, rsa);
      RSA_free(key);
      if (copied) return 1;
    }
  }
  return RSA_generate_key_ex(rsa, bits, e, callback);
}

}  // namespace

void start_dtls_key() {
  auto& state = search();
  std::lock_guard lock(state.mutex);
  if (state.started) return;
  state.started = true;
  state.plain = RSA_get_default_method();
  RSA_METHOD* hooked = RSA_meth_dup(state.plain);
  if (!hooked) return;
  RSA_meth_set1_name(hooked, "zelt: DTLS key made ahead");
  RSA_meth_set_keygen(hooked, &generate);
  // Three searches halve the usual wait and cut its long tail; more would
  // only take processor time from the rest of the start.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int searches = static_cast<int>(std::clamp(cores - 1, 1u, 3u));
  // The hook goes in before the searches start, so that none of the DTLS
  // elements can make a key of its own in between. The method itself is
  // never freed: objects made while it was the default may point at it.
  RSA_set_default_method(hooked);
  for (int i = 0; i < searches; ++i) {
    try {
      state.threads.emplace_back(search_once);
      ++state.running;
    } catch (...) {
      break;
    }
  }
  if (state.running == 0) RSA_set_default_method(state.plain);
}

void finish_dtls_key() {
  auto& state = search();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state.mutex);
    threads.swap(state.threads);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace zelt::media::gst

#pragma GCC diagnostic pop
