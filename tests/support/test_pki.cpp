/*
 * Makes throwaway certificate authorities and the certificates they sign, using OpenSSL, and hands
 * them out as PEM, DER or PKCS#12. make_cert does the work for roots, intermediates and leaves
 * alike; TestCa keeps the issuing key and certificate and passes them in as issuer. Keys are
 * generated anew for each certificate. Failures that go through check() end in an exception.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zelt::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

// Prints OpenSSL's queued errors to standard error before throwing, since the exception carries
// only the name of the step.
void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

PkeyPtr make_key(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::Rsa2048:
      // The bit count travels through variadic arguments and is read as size_t, so a plain int
      // would not do.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::P256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::P384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::P521:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    case KeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key generation");
  return PkeyPtr(key, PkeyFree());
}

// The data pointer belongs to the BIO, so the bytes are copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string cert_pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no password: the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string der_of(X509* cert) {
  // With a null pointer passed in, i2d_X509 allocates the buffer, which the caller must release
  // with OPENSSL_free.
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// The context gives the extension code both certificates: "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, with its own name as issuer and its own key as
// signer. The times are seconds relative to now. Options are read only for a leaf, so authorities
// may pass null.
X509Ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  long not_before, long not_after, bool ca, const CertOptions* options) {
  X509Ptr cert(X509_new(), X509Free());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit bounds the serial to 127 bits, so its DER integer needs no extra sign
  // byte: a first byte of 0xF3 becomes 0x73.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zelt tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The key must be in place before the subject key identifier is hashed from it below.
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, options->client ? "clientAuth" : "serverAuth");
    std::string san;
    // Entries are joined with commas: the names a.test and b.test give "DNS:a.test,DNS:b.test".
    // With no names or addresses the extension is left out.
    for (const auto& dns : options->dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options->ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  EVP_PKEY* sign_key = issuer_key ? issuer_key : key;
  // Ed25519 hashes internally and OpenSSL refuses a separate digest for it; the other key types
  // sign with SHA-256. Signing comes last because the signature covers all fields set above.
  const bool plain = EVP_PKEY_get_base_id(sign_key) == EVP_PKEY_ED25519;
  check(X509_sign(cert.get(), sign_key, plain ? nullptr : EVP_sha256()) > 0, "signature");
  return cert;
}

}  // namespace

// Held through a shared_ptr, so copies of a TestCa issue with the same key. The PEM and DER forms
// are made once, which lets the accessors return references.
struct TestCa::Impl {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;
  std::string der;
};

TestCa::TestCa(const std::string& name, KeyType key_type) : m_impl(std::make_shared<Impl>()) {
  m_impl->key = make_key(key_type);
  // Valid from a day ago, which tolerates small clock differences, for 3650 days from now.
  m_impl->cert = make_cert(name, m_impl->key.get(), nullptr, nullptr, -86400, 3650L * 86400, true, nullptr);
  m_impl->pem = cert_pem_of(m_impl->cert.get());
  m_impl->der = der_of(m_impl->cert.get());
}

// The new authority is signed by this one and lasts 1825 days, half as long as a root. It has its
// own P-256 key whatever this authority's key type is.
TestCa TestCa::intermediate(const std::string& name) const {
  auto impl = std::make_shared<Impl>();
  impl->key = make_key(KeyType::P256);
  impl->cert = make_cert(name, impl->key.get(), m_impl->cert.get(), m_impl->key.get(), -86400,
                         1825L * 86400, true, nullptr);
  impl->pem = cert_pem_of(impl->cert.get());
  impl->der = der_of(impl->cert.get());
  return TestCa(std::move(impl));
}

// The PEM holds the leaf alone; a server that must present intermediates needs theirs appended.
Issued TestCa::issue(const CertOptions& options) const {
  auto key = make_key(options.key);
  auto cert = make_cert(options.common_name, key.get(), m_impl->cert.get(), m_impl->key.get(),
                        options.not_before, options.not_after, false, &options);
  return {cert_pem_of(cert.get()), key_pem_of(key.get()), der_of(cert.get())};
}

const std::string& TestCa::cert_pem() const { return m_impl->pem; }
const std::string& TestCa::cert_der() const { return m_impl->der; }

std::string TestCa::subject_der() const {
  unsigned char* out = nullptr;
  // The name is a pointer into the certificate and is not freed; only the encoded buffer is.
  const int len = i2d_X509_NAME(X509_get_subject_name(m_impl->cert.get()), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// The mode given to open applies only to a file it creates, so fchmod also narrows one that
// already existed. A short write counts as failure, and the descriptor is closed before check()
// can throw.
void write_private_file(const std::filesystem::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  check(ok, "write");
}

std::string make_pkcs12(const Issued& identity, const std::vector<std::string>& extra_pem, const std::string& password) {
  // These BIOs read straight from the strings without copying, so the strings must outlive them.
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(
      BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  STACK_OF(X509)* extras = sk_X509_new_null();
  for (const auto& pem : extra_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    sk_X509_push(extras, PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  // The zeros choose OpenSSL's default encryption, iteration counts and key type. The result keeps
  // no hold on the inputs, which are freed below.
  PKCS12* p12 = PKCS12_create(password.c_str(), "identity", key, cert, extras, 0, 0, 0, 0, 0);
  check(p12 != nullptr, "PKCS#12");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  i2d_PKCS12_bio(out.get(), p12);
  std::string bytes = bio_text(out.get());
  PKCS12_free(p12);
  // Frees the extra certificates together with the stack.
  sk_X509_pop_free(extras, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

}  // namespace zelt::testing
