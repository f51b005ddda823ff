/*
 * Answers whether a private key file can sign unattended by making one real SHA-256 signature and
 * throwing it away. The entry point loads the key, picks an algorithm from the key's type, builds
 * a one-off message and signs it; a step that yields nothing turns the answer to false. The caller
 * of the loader owns the key and frees it after the attempt.
 */
#include "kimur_client_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

enum class Algorithm { None, RsaPkcs1Sha256, RsaPssSha256, EcdsaSha256 };

// Returning -1 reports that no password is available, so an encrypted PEM key fails to load; with
// a null callback OpenSSL would prompt on the terminal.
int no_password(char*, int, int, void*) { return -1; }

// The identity's private key: PKCS#12 files by their extension, PEM
// otherwise. A key that needs a password counts as missing.
EVP_PKEY* load_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream out;
  out << in.rdbuf();
  const std::string bytes = out.str();
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = nullptr;
  // The size test comes first because size() - 4 would wrap around on a shorter path.
  const bool pkcs12 = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".p12") == 0 ||
                                           path.compare(path.size() - 4, 4, ".pfx") == 0);
  if (pkcs12) {
    if (PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr)) {
      X509* cert = nullptr;
      PKCS12_parse(p12, "", &key, &cert, nullptr);
      // The parse also hands over the certificate, which must be freed here; null is accepted, so
      // a failed parse needs no branch.
      X509_free(cert);
      PKCS12_free(p12);
    }
  } else {
    key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
  }
  BIO_free(bio);
  return key;
}

// The first algorithm of the accepted order that the key can sign with.
Algorithm choose_algorithm(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return Algorithm::RsaPkcs1Sha256;
    // Such a key is restricted to PSS padding, so it cannot take the PKCS #1 branch.
    case EVP_PKEY_RSA_PSS:
      return Algorithm::RsaPssSha256;
    case EVP_PKEY_EC:
      return Algorithm::EcdsaSha256;
    default:
      return Algorithm::None;
  }
}

// "Kimur client certificate access check " and a fresh random UUID (version
// 4) in upper case, so that no two checks sign the same message.
std::string test_message() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // The high four bits become the version: 0xAB turns into 0x4B. Below, the top two bits become
  // the variant: 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char uuid[37];
  std::snprintf(uuid, sizeof uuid,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string("Kimur client certificate access check ") + uuid;
}

bool sign(EVP_PKEY* key, Algorithm algorithm, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1;
  if (ok && algorithm == Algorithm::RsaPssSha256) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t length = 0;
  // With a null buffer this call only reports the largest signature size; the second call signs
  // and stores the real length, which for ECDSA may be smaller.
  ok = ok && EVP_DigestSign(ctx, nullptr, &length,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  if (ok) {
    std::string signature(length, '\0');
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

extern "C" bool kimur_check_client_signing_access(const char* identity_file, const char* server) {
  (void)server;  // only an alert would name it, and keys here never need one
  if (!identity_file) return false;
  EVP_PKEY* key = load_key(identity_file);
  bool ok = false;
  if (key) {
    const Algorithm algorithm = choose_algorithm(key);
    const std::string message = test_message();
    // An empty message means the random generator failed.
    ok = algorithm != Algorithm::None && !message.empty() && sign(key, algorithm, message);
    EVP_PKEY_free(key);
  }
  // OpenSSL's error queue belongs to the thread, so leftovers from a failed attempt could mislead
  // later OpenSSL calls on it.
  ERR_clear_error();
  return ok;
}
