/*
 * Runs a loopback TLS server on a thread of its own. The constructor loads the certificate, the
 * key and any client-certificate request into an OpenSSL context, opens the listener and starts
 * the thread last. The thread takes one connection at a time: it shakes hands, reads the request
 * head, records what the client showed and sends the fixed response. Tests read the records under
 * a mutex or wait on a condition variable for more. Destruction joins the thread before releasing
 * what it uses.
 */
#include "support/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelt::testing {
namespace {

// The caller owns the returned certificates and must free each. The loop ends on a failed read,
// which leaves an error in OpenSSL's queue, hence the clear; text without a certificate gives an
// empty vector.
std::vector<X509*> read_certs(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  return certs;
}

std::string common_name(const X509_NAME* name) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf) < 0) return {};
  return buf;
}

// Matches the pair of key type and digest: RSA-PSS with SHA-256 gives "RSA_PSS_SHA256", while an
// unlisted pair, such as an Ed25519 signature, keeps its numeric identifiers in
// "other(type,hash)".
std::string scheme_name(int type, int hash) {
  if (type == EVP_PKEY_RSA_PSS && hash == NID_sha256) return "RSA_PSS_SHA256";
  if (type == EVP_PKEY_RSA_PSS && hash == NID_sha384) return "RSA_PSS_SHA384";
  if (type == EVP_PKEY_RSA && hash == NID_sha256) return "RSA_PKCS1_SHA256";
  if (type == EVP_PKEY_RSA && hash == NID_sha384) return "RSA_PKCS1_SHA384";
  if (type == EVP_PKEY_EC && hash == NID_sha256) return "ECDSA_NISTP256_SHA256";
  if (type == EVP_PKEY_EC && hash == NID_sha384) return "ECDSA_NISTP384_SHA384";
  return "other(" + std::to_string(type) + "," + std::to_string(hash) + ")";
}

}  // namespace

// The mutex guards only the handshakes. The context, listener and response are set before the
// thread starts and not changed while it runs, so the thread reads them without locking.
struct TlsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::string response;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<TlsHandshake> handshakes;

  void serve(int fd) {
    // Connections are served in turn, so a silent client would hold up the next one and the
    // destructor's join. The five seconds bound each socket read or write, not the whole
    // connection.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    TlsHandshake seen;
    if (SSL_accept(ssl) == 1) {
      seen.completed = true;
      std::string head;
      char buf[4096];
      // Stops at the blank line that ends the headers. A close, error or timeout also ends it, and
      // the partial head is still recorded and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // In TLS 1.3 the client's certificate is known once its first data came.
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        seen.client_subject = common_name(X509_get_subject_name(peer));
        seen.client_issuer = common_name(X509_get_issuer_name(peer));
        X509_free(peer);
        int type = 0;
        int hash = 0;
        if (SSL_get_peer_signature_type_nid(ssl, &type) == 1 && SSL_get_peer_signature_nid(ssl, &hash) == 1) {
          seen.signature_scheme = scheme_name(type, hash);
        }
      }
      seen.request_head = head;
      // Recorded before the answer goes out, so a client that has its answer
      // finds the record.
      record(seen);
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      SSL_shutdown(ssl);
    } else {
      record(seen);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }

  void record(const TlsHandshake& seen) {
    std::lock_guard lock(mutex);
    handshakes.push_back(seen);
    changed.notify_all();
  }

  void run() {
    while (!stop) {
      pollfd pfd{listener, POLLIN, 0};
      // The 50 ms timeout lets the loop look at the stop flag again when no client connects.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) serve(fd);
    }
  }
};

TlsServer::TlsServer(TlsServerOptions options) : m_impl(std::make_unique<Impl>()) {
  auto& impl = *m_impl;
  impl.response = options.response;
  impl.ctx = SSL_CTX_new(TLS_server_method());
  if (options.max_version) SSL_CTX_set_max_proto_version(impl.ctx, options.max_version);
  const auto chain = read_certs(options.cert_chain_pem);
  if (chain.empty()) throw std::runtime_error("TlsServer: no certificate");
  SSL_CTX_use_certificate(impl.ctx, chain[0]);
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(impl.ctx, chain[i]);
  // The context holds its own references by now, so the ones from read_certs can go.
  for (X509* cert : chain) X509_free(cert);
  BIO* kbio = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  if (!key || SSL_CTX_use_PrivateKey(impl.ctx, key) != 1) throw std::runtime_error("TlsServer: bad key");
  EVP_PKEY_free(key);
  if (options.request_client_cert) {
    // Ask, accept whatever comes: the test looks at what arrived.
    SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& pem : options.acceptable_issuers_pem) {
      for (X509* ca : read_certs(pem)) {
        // The name is duplicated because the original belongs to the certificate freed next, while
        // the context takes over the list and its entries.
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
      }
    }
    SSL_CTX_set_client_CA_list(impl.ctx, names);
    if (!options.client_sigalgs.empty() &&
        SSL_CTX_set1_client_sigalgs_list(impl.ctx, options.client_sigalgs.c_str()) != 1) {
      throw std::runtime_error("TlsServer: bad sigalgs");
    }
  }

  impl.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and servers can run side by side; getsockname
  // then writes the chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listener, 16) != 0 ||
      ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("TlsServer: cannot listen");
  }
  impl.port = ntohs(addr.sin_port);
  impl.thread = std::thread([&impl] { impl.run(); });
}

TlsServer::~TlsServer() {
  m_impl->stop = true;
  // Waits for a connection in progress to finish, since serve does not look at the stop flag.
  m_impl->thread.join();
  ::close(m_impl->listener);
  SSL_CTX_free(m_impl->ctx);
}

uint16_t TlsServer::port() const { return m_impl->port; }

std::vector<TlsHandshake> TlsServer::handshakes() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->handshakes;
}

}  // namespace zelt::testing

namespace zelt::testing {

// Gives up after ten seconds and returns what there is, so the result can hold fewer than count
// records; callers should check its size.
std::vector<TlsHandshake> TlsServer::wait_for_handshakes(size_t count) const {
  std::unique_lock lock(m_impl->mutex);
  m_impl->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_impl->handshakes.size() >= count; });
  return m_impl->handshakes;
}

}  // namespace zelt::testing
