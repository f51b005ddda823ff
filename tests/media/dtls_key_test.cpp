// The DTLS key made ahead: the first 2048-bit RSA key the process asks
// OpenSSL for is the one searched for since the start, a sound key that
// takes no prime search of its own; every later key is OpenSSL's own again.
#include "media/gst/dtls_key.hpp"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct RsaFree {
  void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

int g_search_steps = 0;
int count_step(int, int, BN_GENCB*) {
  ++g_search_steps;
  return 1;
}

// A key made the way GStreamer's DTLS elements make theirs; `steps` counts
// the prime search's progress reports that this generation made itself.
RsaPtr generate(int bits, int* steps) {
  RsaPtr rsa(RSA_new());
  BIGNUM* e = BN_new();
  BN_GENCB* callback = BN_GENCB_new();
  BN_set_word(e, RSA_F4);
  BN_GENCB_set(callback, count_step, nullptr);
  g_search_steps = 0;
  const bool made = RSA_generate_key_ex(rsa.get(), bits, e, callback) == 1;
  *steps = g_search_steps;
  BN_GENCB_free(callback);
  BN_free(e);
  if (!made) rsa.reset();
  return rsa;
}

// Runs once per process, as the search does.
TEST(DtlsKey, TheFirstKeyIsTheSearchedOneAndLaterKeysAreOpenSslsOwn) {
  const RSA_METHOD* plain = RSA_get_default_method();
  zelt::media::gst::start_dtls_key();
  zelt::media::gst::start_dtls_key();  // a second start changes nothing
  // The search runs while the process goes on; the key waits for its taker.
  zelt::media::gst::finish_dtls_key();

  int steps = -1;
  RsaPtr first = generate(2048, &steps);
  ASSERT_TRUE(first);
  EXPECT_EQ(steps, 0) << "the first key searched for primes itself";
  EXPECT_EQ(RSA_bits(first.get()), 2048);
  EXPECT_EQ(RSA_check_key(first.get()), 1);
  // A key like any other: the plain method, which is the default again.
  EXPECT_EQ(RSA_get_method(first.get()), plain);
  EXPECT_EQ(RSA_get_default_method(), plain);

  RsaPtr second = generate(2048, &steps);
  ASSERT_TRUE(second);
  EXPECT_GT(steps, 0);
  EXPECT_EQ(RSA_check_key(second.get()), 1);
  const BIGNUM* n1 = nullptr;
  const BIGNUM* n2 = nullptr;
  RSA_get0_key(first.get(), &n1, nullptr, nullptr);
  RSA_get0_key(second.get(), &n2, nullptr, nullptr);
  EXPECT_NE(BN_cmp(n1, n2), 0);
}

}  // namespace

#pragma GCC diagnostic pop
