// Chunk encryption and decryption of the record cipher for one second of
// audio (32,000 bytes), beside OpenSSL's own AES-256-GCM on the same machine
// in the same run. The chunk cipher should stay within 1.5 times of it.
#include "local_audio/local_audio.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 32000;

std::shared_ptr<local_audio::LocalAudio> g_store;

void BM_OpenSslAes256Gcm(benchmark::State& state) {
  std::vector<uint8_t> key(32), iv(12), plain(kChunk, 0x5a), out(kChunk), tag(16);
  RAND_bytes(key.data(), 32);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, aes, key.data(), nullptr, nullptr);
  const std::string aad = "call-1/alice.pcm.enc/17";
  int len = 0;
  for (auto _ : state) {
    // What OpenSSL's own speed test does: one context, a new nonce per message.
    RAND_bytes(iv.data(), 12);
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(kChunk));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OpenSslAes256Gcm);

void BM_ChunkEncrypt(benchmark::State& state) {
  const std::vector<uint8_t> plain(kChunk, 0x5a);
  for (auto _ : state) {
    auto chunk = g_store->encrypt("call-1/alice.pcm.enc", 17, plain);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ChunkEncrypt);

void BM_ChunkDecrypt(benchmark::State& state) {
  const auto chunk = g_store->encrypt("call-1/alice.pcm.enc", 17, std::vector<uint8_t>(kChunk, 0x5a)).value();
  for (auto _ : state) {
    auto plain = g_store->decrypt("call-1/alice.pcm.enc", 17, chunk);
    if (!plain) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ChunkDecrypt);

// Prints the usual table, then each chunk operation's time against OpenSSL's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = m_seconds["BM_OpenSslAes256Gcm"];
    for (const char* name : {"BM_ChunkEncrypt", "BM_ChunkDecrypt"}) {
      if (base > 0 && m_seconds.count(name)) {
        const double ratio = m_seconds[name] / base;
        std::printf("%s: %.2f× OpenSSL's AES-256-GCM (limit 1.5×)%s\n", name, ratio, ratio > 1.5 ? "  OVER" : "");
      }
    }
  }

 private:
  std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
  // The wrapping key goes to a folder of the run's own, never a user's keyring.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelt-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path root = tmpl;
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  ::setenv("KIMUR_SE_STORE", "file", 1);
  g_store = local_audio::LocalAudio::create(root / "data");
  int status = 0;
  if (auto prepared = g_store->prepare(); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().c_str());
    status = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  g_store.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
