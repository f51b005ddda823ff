#include "ews_transport.hpp"

#include "client_cert/identity_store.hpp"
#include "client_cert/key_handle.hpp"
#include "resolve/resolve.hpp"
#include "trust/store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kimur::calendar {
namespace {

// Far more than any calendar reply; a server that sends more is cut off.
constexpr size_t kMaxBody = 64u << 20;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

SlistPtr append(SlistPtr list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return list;
  list.release();
  return SlistPtr(grown);
}

// The slot of an OpenSSL context that points at the request it was made for.
int context_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

struct EwsSession::Impl {
  kimur_identity_callback identity = nullptr;
  SlistPtr headers;
  SlistPtr connect_to;
  std::string host;  // the host of the request in progress
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  // Last, so that the handle and its connections go first.
  std::unique_ptr<CURL, CurlFree> curl;

  static size_t on_data(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t bytes = size * count;
    if (impl->body.size() + bytes > kMaxBody) return 0;
    impl->body.append(data, bytes);
    return bytes;
  }

  // libcurl made a TLS context for a new connection of the request.
  static CURLcode on_tls_context(CURL*, void* ssl_ctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    auto* impl = static_cast<Impl*>(self);
    trust::detail::add_extra_anchors_to(SSL_CTX_get_cert_store(ctx));
    // The chain is checked for the endpoint's name during the handshake
    // (libcurl checks the name only after it), so that a client certificate
    // is never sent to a server that merely has some valid certificate.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const bool named = trust::detail::is_ip_address(impl->host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, impl->host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(param, impl->host.c_str(), 0) == 1;
    if (!named || SSL_CTX_set_ex_data(ctx, context_slot(), impl) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_CTX_set_client_cert_cb(ctx, on_certificate_request);
    return CURLE_OK;
  }

  // The server asked for a client certificate: the chooser is given the
  // issuers the server accepts, and its identity is sent without further
  // certificates. Answering 0 sends none.
  static int on_certificate_request(SSL* ssl, X509** cert, EVP_PKEY** key) {
    auto* impl = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_slot()));
    if (!impl || !impl->identity || SSL_get_verify_result(ssl) != X509_V_OK) return 0;

    std::vector<std::string> names;
    if (const STACK_OF(X509_NAME)* listed = SSL_get_client_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(listed); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509_NAME(sk_X509_NAME_value(listed, i), &der);
        if (length > 0) names.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
      }
    }
    std::vector<const uint8_t*> pointers;
    std::vector<size_t> lengths;
    for (const auto& name : names) {
      pointers.push_back(reinterpret_cast<const uint8_t*>(name.data()));
      lengths.push_back(name.size());
    }
    const kimur_issuers issuers{pointers.data(), lengths.data(), names.size()};
    char* file = impl->identity(names.empty() ? nullptr : &issuers);
    if (!file) return 0;
    const auto chosen = client_cert::read_identity(file);
    std::free(file);
    if (!chosen || !chosen->key) return 0;
    auto leaf = client_cert::from_der(chosen->cert_der);
    if (!leaf || EVP_PKEY_up_ref(chosen->key->pkey) != 1) {
      ERR_clear_error();
      return 0;
    }
    *cert = leaf.release();
    *key = chosen->key->pkey;
    return 1;
  }
};

std::optional<std::string> host_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<std::string> host;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK && text && *text) {
    std::string_view name(text);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    host = std::string(name);
  }
  curl_free(text);
  curl_url_cleanup(parsed);
  return host;
}

EwsSession::EwsSession(kimur_identity_callback identity) : m_impl(std::make_unique<Impl>()) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_impl->identity = identity;
  m_impl->curl.reset(curl_easy_init());
  CURL* curl = m_impl->curl.get();
  if (!curl) return;

  m_impl->headers = append(std::move(m_impl->headers), "Content-Type: text/xml; charset=utf-8");
  m_impl->headers = append(std::move(m_impl->headers), "User-Agent: ExchangeServicesClient/0.0.0.0");
  // The body goes with the request at once, without waiting for a go-ahead.
  m_impl->headers = append(std::move(m_impl->headers), "Expect:");
  // The organisation's hosts of the override table connect to their fixed
  // addresses, on the port of the URL, while TLS still checks the name.
  for (const auto& [host, address] : resolve::overrides()) {
    const std::string ip = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    m_impl->connect_to = append(std::move(m_impl->connect_to), host + "::" + ip + ":");
  }

  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_tls_context);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, m_impl.get());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_impl->headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, m_impl->connect_to.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, m_impl.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_impl->error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Cookies live in memory for this reading only.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  // Negotiate (Kerberos through GSS-API, with the user's ticket) is the only
  // authentication; the empty name makes libcurl answer its challenge.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
  curl_easy_setopt(curl, CURLOPT_USERPWD, ":");
}

EwsSession::~EwsSession() = default;

Outcome EwsSession::post(const std::string& endpoint, const std::string& soap) {
  Outcome outcome;
  CURL* curl = m_impl->curl.get();
  if (!curl) {
    outcome.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return outcome;
  }
  m_impl->host = host_of(endpoint).value_or("");
  m_impl->body.clear();
  m_impl->error[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, soap.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(soap.size()));

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    outcome.error = m_impl->error[0] ? std::string(m_impl->error) : std::string(curl_easy_strerror(code));
    outcome.connection_lost = code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR ||
                              code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE;
    m_impl->body.clear();
    return outcome;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  outcome.body = std::move(m_impl->body);
  m_impl->body.clear();
  return outcome;
}

}  // namespace kimur::calendar
