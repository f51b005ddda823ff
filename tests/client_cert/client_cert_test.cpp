// Client certificates from the identity store: which identity is chosen for
// a server's issuer list, which signature scheme signs, what reaches a
// server that asks, and the silent signing check.
#include "client_cert/identity_store.hpp"
#include "http/http.hpp"
#include "keychain_tls/client_cert_resolver.hpp"
#include "keychain_tls/tls_config.hpp"
#include "kimur_client_cert.h"
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"
#include "telemetry/telemetry.hpp"
#include "trust/trust.hpp"
#include "zelt/api/api.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

namespace {

using namespace zelt::testing;
// In seconds. Validity limits are given to add as offsets from now, so -kDay is yesterday.
constexpr long kDay = 86400;

// Sets up a temporary home with an empty identity store and three authorities: one for the test
// servers and two that issue client identities. Tests fill the store through add, then either
// query it directly or call handshake to see what a server receives.
class ClientCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_private_file(m_home.path() / "ca.pem", m_server_ca.cert_pem());
    // Makes the client accept the certificates that handshake issues for its servers; the two
    // client authorities are not added.
    trust::add_test_anchors(m_home.path() / "ca.pem");
    m_store = m_home.path() / ".local/share/kimur-zelt/identities";
    std::filesystem::create_directories(m_store);
    // Gives each of the four directories from the store up to, but not including, the home to the
    // owner alone. A store that others can enter is refused, so with a looser umask the tests
    // would find no identities.
    for (auto p = m_store; p != m_home.path(); p = p.parent_path()) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
  }

  // An identity file in the store: "<name>.pem" (certificate, issuers, key)
  // or "<name>.p12".
  Issued add(const std::string& name, const TestCa& ca, KeyType key, long not_after,
             bool pkcs12 = false, std::vector<std::string> extra = {}, long not_before = -kDay) {
    // The name becomes both the certificate's subject and the file's name, so tests can tell
    // identities apart by subject.
    CertOptions options{name, {}, {}, not_before, not_after, key, true};
    const auto issued = ca.issue(options);
    if (pkcs12) {
      write_private_file(m_store / (name + ".p12"), make_pkcs12(issued, extra));
    } else {
      // The leaf comes first, then its issuers, and the key last.
      std::string pem = issued.cert_pem;
      for (const auto& e : extra) pem += e;
      write_private_file(m_store / (name + ".pem"), pem + issued.key_pem);
    }
    return issued;
  }

  // Keeps the order of the input, so comparing the result also checks the ranking.
  std::vector<std::string> subjects(const std::vector<client_cert::Identity>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(client_cert::subject_of(id));
    return out;
  }

  // One request to a server that asks for a client certificate; what it got.
  TlsHandshake handshake(TlsServerOptions options, const std::string& host = "sso.kimur.ru",
                         bool client_certs = true) {
    // Each call issues a new server certificate. It covers the loopback address besides the host,
    // so a request by address passes the server check too.
    const auto server_cert = m_server_ca.issue({"server", {host}, {"127.0.0.1"}});
    options.cert_chain_pem = server_cert.cert_pem;
    options.key_pem = server_cert.key_pem;
    options.request_client_cert = true;
    TlsServer server(options);
    zelt::http::ClientBuilder builder;
    builder.tls(hls::tls_config(client_certs).value());
    // Sends the connection to this machine while the URL keeps the real host name, which the
    // certificate check and the choice of hosts that get a client certificate work with.
    builder.resolve(host, {boost::asio::ip::make_address("127.0.0.1"), 443});
    const auto response = run_sync(builder.build().value().send(
        {"GET", "https://" + host + ":" + std::to_string(server.port()) + "/", {}, {}}));
    // The request has to succeed even when no certificate is sent: the server asks for one but
    // does not insist. The error text is evaluated only if the check fails.
    EXPECT_TRUE(response) << response.error();
    const auto seen = server.wait_for_handshakes(1);
    EXPECT_EQ(seen.size(), 1u);
    // An empty record makes the caller's checks fail in the usual way where front() on an empty
    // list would be undefined.
    return seen.empty() ? TlsHandshake{} : seen.front();
  }

  TempHome m_home;
  TestCa m_server_ca{"Server Root"};
  TestCa m_ca_a{"Client CA A"};
  TestCa m_ca_b{"Client CA B"};
  std::filesystem::path m_store;
};

TEST_F(ClientCerts, PreferenceOrderAndTelemetry) {
  add("expired", m_ca_a, KeyType::P256, -kDay, false, {}, -10 * kDay);
  add("short", m_ca_a, KeyType::P256, 5 * kDay);
  add("long", m_ca_a, KeyType::Rsa2048, 400 * kDay, true);
  add("future", m_ca_a, KeyType::P256, 900 * kDay, false, {}, kDay);
  // Currently valid identities come first, the later expiry ahead: 400 days before 5. Then comes
  // the one not valid yet, although its 900 days reach furthest, and the expired one is last. The
  // files are made in a different order, so the ranking cannot come from that.
  EXPECT_EQ(subjects(client_cert::find_identities(std::nullopt)),
            (std::vector<std::string>{"long", "short", "future", "expired"}));
  const auto events = telemetry::events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "Сертификат");
  EXPECT_EQ(events.back().props.at("Found"), "4");
  // Only "long" and "short" are valid now; all four are counted as found.
  EXPECT_EQ(events.back().props.at("Valid"), "2");
  // Describes the identity ranked first, which has 400 days left.
  EXPECT_EQ(events.back().props.at("DaysLeft"), ">=90");
  EXPECT_EQ(m_home.error_log().find("действующего клиентского сертификата нет"), std::string::npos);
}

TEST_F(ClientCerts, OnlyExpiredIdentitiesAreStillUsedWithARecord) {
  add("old", m_ca_a, KeyType::P256, -2 * kDay, false, {}, -10 * kDay);
  add("older", m_ca_a, KeyType::P256, -5 * kDay, false, {}, -10 * kDay);
  // Among expired identities the most recently expired leads, two days ago before five.
  EXPECT_EQ(subjects(client_cert::find_identities(std::nullopt)), (std::vector<std::string>{"old", "older"}));
  EXPECT_NE(m_home.error_log().find("действующего клиентского сертификата нет, используется: old"),
            std::string::npos);
  EXPECT_EQ(telemetry::events().back().props.at("DaysLeft"), "истёк");
  EXPECT_EQ(telemetry::events().back().props.at("Valid"), "0");
}

TEST_F(ClientCerts, IssuerFilter) {
  const TestCa issuing = m_ca_b.intermediate("Client Issuing B");
  add("a", m_ca_a, KeyType::P256, 300 * kDay);
  // The intermediate is stored next to the certificate, which links "b" to the root of B that did
  // not sign it directly.
  add("b", issuing, KeyType::P256, 100 * kDay, false, {issuing.cert_pem()});
  EXPECT_EQ(subjects(client_cert::find_identities(std::vector{m_ca_a.subject_der()})), std::vector<std::string>{"a"});
  // The root above a stored intermediate counts as an issuer too.
  EXPECT_EQ(subjects(client_cert::find_identities(std::vector{m_ca_b.subject_der()})), std::vector<std::string>{"b"});
  // This authority issued neither identity, and find_identities itself does not fall back to the
  // whole store.
  EXPECT_TRUE(client_cert::find_identities(std::vector{m_server_ca.subject_der()}).empty());
  // No names at all is no filter.
  EXPECT_EQ(client_cert::find_identities(std::vector<std::string>{}).size(), 2u);
  // Matching none, the plain answer searches everything again.
  EXPECT_EQ(client_cert::subject_of(*client_cert::client_identity(std::vector{m_server_ca.subject_der()})), "a");
}

TEST_F(ClientCerts, StoreMustBeTheOwnersOnly) {
  add("a", m_ca_a, KeyType::P256, 300 * kDay);
  add("b", m_ca_a, KeyType::P256, 200 * kDay);
  // Read access for the group on one file drops only that file; the other identity is still found.
  std::filesystem::permissions(m_store / "b.pem", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_EQ(subjects(client_cert::find_identities(std::nullopt)), std::vector<std::string>{"a"});
  EXPECT_NE(m_home.error_log().find("b.pem доступен не только владельцу"), std::string::npos);
  // Access to the directory counts for the whole store: "a" is still private to the owner but is
  // no longer offered.
  std::filesystem::permissions(m_store, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  EXPECT_TRUE(client_cert::find_identities(std::nullopt).empty());
  EXPECT_NE(m_home.error_log().find("доступно не только владельцу"), std::string::npos);
}

TEST_F(ClientCerts, KeysAndTexts) {
  // An encrypted key is unreadable here (and never prompts for a password).
  const auto issued = m_ca_a.issue({"locked", {}, {}, -kDay, 100 * kDay, KeyType::P256, true});
  // A length of -1 makes OpenSSL look for the terminating zero, which std::string::data provides.
  BIO* in = BIO_new_mem_buf(issued.key_pem.data(), -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  // Writes the same key again, now encrypted, so that the file differs from a usable identity only
  // in that.
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>("pw"), 2, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied into the file before
  // BIO_free.
  const long len = BIO_get_mem_data(out, &data);
  write_private_file(m_store / "locked.pem", issued.cert_pem + std::string(data, static_cast<size_t>(len)));
  BIO_free(out);
  EVP_PKEY_free(key);
  add("open", m_ca_a, KeyType::P384, 50 * kDay, true, {m_ca_a.cert_pem()});

  // A certificate without a key is no identity either.
  write_private_file(m_store / "alone.pem", m_ca_a.issue({"alone", {}, {}, -kDay, 100 * kDay, KeyType::P256, true}).cert_pem);
  const auto ids = client_cert::find_identities(std::nullopt);
  ASSERT_EQ(subjects(ids), (std::vector<std::string>{"open"}));
  const auto log = m_home.error_log();
  EXPECT_NE(log.find("locked.pem не годится: закрытый ключ зашифрован паролем"), std::string::npos) << log;
  EXPECT_NE(log.find("alone.pem не годится: нет закрытого ключа"), std::string::npos) << log;
  ASSERT_TRUE(ids[0].key);
  // The issuer stored in the PKCS#12 file is kept apart from the identity's own certificate.
  EXPECT_EQ(ids[0].extra_der.size(), 1u);
  const auto validity = client_cert::validity_of(ids[0]);
  ASSERT_TRUE(validity);
  // It began one day ago and ends in 50, 51 days in all; the 5 allows for a few seconds of
  // difference.
  EXPECT_NEAR(validity->second - validity->first, 51.0 * kDay, 5);

  // The PEM texts that a web view's credential is made from.
  const auto chain = client_cert::certificate_chain_pem(ids[0]);
  EXPECT_EQ(std::count(chain.begin(), chain.end(), '\n') > 0, true);
  EXPECT_NE(chain.find(m_ca_a.cert_pem()), std::string::npos);
  EXPECT_NE(client_cert::private_key_pem(ids[0]).find("BEGIN PRIVATE KEY"), std::string::npos);
  // An identity without contents gives fixed answers instead of failing.
  EXPECT_EQ(client_cert::private_key_pem(client_cert::Identity{}), "");
  EXPECT_EQ(client_cert::subject_of(client_cert::Identity{}), "?");
}

// A web view's request from the sign-on host, answered as the shell answers
// it: with the platform's signing-access check.
std::optional<client_cert::Identity> web_view_challenge(const std::optional<std::vector<std::string>>& issuers) {
  return client_cert::identity_for_challenge("sso.kimur.ru", issuers, kimur_check_client_signing_access);
}

// How many times the text occurs in the log.
size_t occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping occurrences count as well.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(ClientCerts, UnusableIdentityFilesAreNamedWithTheirReason) {
  // A web view asks while the store holds only files that cannot be used.
  const auto locked = m_ca_a.issue({"locked-p12", {}, {}, -kDay, 100 * kDay, KeyType::P256, true});
  write_private_file(m_store / "locked.p12", make_pkcs12(locked, {}, "secret"));
  const auto lone = m_ca_a.issue({"lone", {}, {}, -kDay, 100 * kDay, KeyType::P256, true});
  write_private_file(m_store / "lone.pem", lone.cert_pem);
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {{"locked.p12", "защищён паролем"}, {"lone.pem", "нет закрытого ключа"}};

  // Asked twice, so that the counts below can tell a record made once for a file from one made on
  // every request.
  EXPECT_FALSE(web_view_challenge(std::nullopt));
  EXPECT_FALSE(web_view_challenge(std::nullopt));
  const auto log = m_home.error_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // One record for the file, however often the store is searched.
    EXPECT_EQ(occurrences(log, "identities/" + std::string(c.file) + " не годится: " + c.reason), 1u) << log;
    // The web view's record says why, each time.
    EXPECT_EQ(occurrences(log, std::string(c.file) + ": " + c.reason), 2u) << log;
  }
  EXPECT_EQ(occurrences(log, "sso.kimur.ru: запросил клиентский сертификат, подходящих нет ("), 2u) << log;
  // No identity was chosen, so the signing check, whose refusal leaves this text, must not have
  // come into play.
  EXPECT_EQ(log.find("постоянный доступ к ключу"), std::string::npos) << log;
}

TEST_F(ClientCerts, IdentityChosenByIssuerReachesTheServer) {
  add("a-later", m_ca_a, KeyType::P256, 300 * kDay);
  add("b-sooner", m_ca_b, KeyType::P256, 100 * kDay);
  add("b-expired", m_ca_b, KeyType::P256, -kDay, false, {}, -10 * kDay);

  TlsServerOptions asks_b;
  // The list decides before the expiry does: "a-later" lasts longer but comes from the other
  // authority. Of the two identities from B, the valid one outranks the expired one.
  asks_b.acceptable_issuers_pem = {m_ca_b.cert_pem()};
  auto seen = handshake(asks_b);
  EXPECT_EQ(seen.client_subject, "b-sooner");
  EXPECT_EQ(seen.client_issuer, "Client CA B");
  EXPECT_EQ(seen.signature_scheme, "ECDSA_NISTP256_SHA256");

  // The same again over TLS 1.2, where the certificate request has another form. The options are
  // passed by value, so the issuer list set above still applies.
  asks_b.max_version = TLS1_2_VERSION;
  EXPECT_EQ(handshake(asks_b).client_subject, "b-sooner");

  // Issuers that match nothing: the best identity of the whole store.
  TlsServerOptions asks_other;
  // The servers' authority issued none of the stored identities.
  asks_other.acceptable_issuers_pem = {m_server_ca.cert_pem()};
  EXPECT_EQ(handshake(asks_other).client_subject, "a-later");
  // No issuer list at all: the same.
  EXPECT_EQ(handshake({}).client_subject, "a-later");
}

TEST_F(ClientCerts, UnsupportedKeysAreSkipped) {
  // These two have the latest expiry dates and would be chosen first if their keys were supported;
  // the choice has to move past both to the RSA identity with 100 days.
  add("p521", m_ca_a, KeyType::P521, 900 * kDay);
  add("ed25519", m_ca_a, KeyType::Ed25519, 800 * kDay);
  add("rsa", m_ca_a, KeyType::Rsa2048, 100 * kDay);
  const auto seen = handshake({});
  EXPECT_EQ(seen.client_subject, "rsa");
  EXPECT_EQ(seen.signature_scheme, "RSA_PSS_SHA256");
  const auto log = m_home.error_log();
  EXPECT_NE(log.find("mTLS: у сертификата p521 неподдерживаемый тип ключа"), std::string::npos);
  EXPECT_NE(log.find("mTLS: у сертификата ed25519 неподдерживаемый тип ключа"), std::string::npos);
}

TEST_F(ClientCerts, SignatureSchemeFollowsTheTableNotTheServer) {
  struct Case {
    const char* name;
    KeyType key;
    // The server's list in its order of preference, in OpenSSL's names.
    const char* offered;
    // 0 sets no upper limit, so TLS 1.3 can be negotiated.
    int max_version;
    const char* expected;  // "" when no certificate may be sent
  };
  const std::vector<Case> cases = {
      // TLS 1.3 has no PKCS#1 signatures in the handshake: only TLS 1.2 can offer it alone.
      {"RSA, PKCS#1 SHA-384 only", KeyType::Rsa2048, "rsa_pkcs1_sha384", TLS1_2_VERSION, "RSA_PKCS1_SHA384"},
      {"RSA, PKCS#1 first over TLS 1.2", KeyType::Rsa2048, "rsa_pkcs1_sha256:rsa_pkcs1_sha384", TLS1_2_VERSION,
       "RSA_PKCS1_SHA256"},
      {"RSA, PKCS#1 first in the server's list", KeyType::Rsa2048, "rsa_pkcs1_sha256:rsa_pss_rsae_sha256", 0,
       "RSA_PSS_SHA256"},
      {"RSA, PSS SHA-384 before PKCS#1", KeyType::Rsa2048, "rsa_pkcs1_sha256:rsa_pss_rsae_sha384", 0,
       "RSA_PSS_SHA384"},
      {"RSA over TLS 1.2", KeyType::Rsa2048, "rsa_pkcs1_sha256:rsa_pss_rsae_sha256", TLS1_2_VERSION,
       "RSA_PSS_SHA256"},
      {"P-256", KeyType::P256, "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256", 0, "ECDSA_NISTP256_SHA256"},
      {"P-256, only the P-384 scheme offered", KeyType::P256, "ecdsa_secp384r1_sha384", 0, ""},
      {"P-384", KeyType::P384, "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384", 0, "ECDSA_NISTP384_SHA384"},
      {"P-256 over TLS 1.2", KeyType::P256, "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256", TLS1_2_VERSION,
       "ECDSA_NISTP256_SHA256"},
      {"P-256 over TLS 1.2, only the P-384 scheme offered", KeyType::P256, "ecdsa_secp384r1_sha384", TLS1_2_VERSION, ""},
      {"RSA, only ECDSA offered", KeyType::Rsa2048, "ecdsa_secp256r1_sha256", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store with a single identity. A newly created directory gets
    // its permissions from the umask, so they are narrowed again, or the store would be refused.
    std::filesystem::remove_all(m_store);
    std::filesystem::create_directory(m_store);
    std::filesystem::permissions(m_store, std::filesystem::perms::owner_all);
    add("id", m_ca_a, c.key, 100 * kDay);
    TlsServerOptions options;
    options.client_sigalgs = c.offered;
    options.max_version = c.max_version;
    const auto seen = handshake(options);
    EXPECT_EQ(seen.signature_scheme, c.expected);
    // With no common scheme the certificate is withheld as well, and the handshake goes on without
    // one.
    EXPECT_EQ(seen.client_subject, *c.expected ? "id" : "");
  }
}

TEST_F(ClientCerts, ChooseSchemeTable) {
  using keychain_tls::choose_scheme;
  using keychain_tls::KeyKind;
  EXPECT_EQ(choose_scheme(KeyKind::Rsa, {0x0501})->name, "RSA_PKCS1_SHA384");
  // The PSS scheme wins although the server names it second: the order of the program's own table
  // counts.
  EXPECT_EQ(choose_scheme(KeyKind::Rsa, {0x0401, 0x0804})->name, "RSA_PSS_SHA256");
  // Each EC scheme is tied to its curve, so a P-256 key has nothing to sign with when only the
  // P-384 scheme is offered.
  EXPECT_EQ(choose_scheme(KeyKind::Ec256, {0x0503}), std::nullopt);
  EXPECT_EQ(choose_scheme(KeyKind::Ec384, {0x0403, 0x0503})->code, 0x0503);
  EXPECT_EQ(choose_scheme(KeyKind::Rsa, {}), std::nullopt);
}

TEST_F(ClientCerts, CertificateGoesOnlyToVerifiedOrganisationHosts) {
  add("id", m_ca_a, KeyType::P256, 100 * kDay);
  // Another host asks: nothing is sent.
  EXPECT_EQ(handshake({}, "files.example.test").client_subject, "");
  // The server's certificate covers this address, so the connection itself succeeds and only the
  // host rule can hold the certificate back.
  EXPECT_EQ(handshake({}, "127.0.0.1").client_subject, "");
  // The signalling configuration never sends one.
  EXPECT_EQ(handshake({}, "sso.kimur.ru", false).client_subject, "");
  // The HTTP configuration for an organisation host does.
  EXPECT_EQ(handshake({}, "sso.kimur.ru", true).client_subject, "id");
}

TEST_F(ClientCerts, NothingUsableIsRecorded) {
  // The store is empty, yet the request still completes; the only trace is the record in the log.
  EXPECT_EQ(handshake({}).client_subject, "");
  EXPECT_NE(m_home.error_log().find("mTLS: сервер просит клиентский сертификат, подходящего нет"), std::string::npos);
}

TEST_F(ClientCerts, ServiceDoubleRequiringACertificate) {
  add("user", m_ca_a, KeyType::Rsa2048, 100 * kDay, true, {m_ca_a.cert_pem()});
  const auto server = m_server_ca.issue({"stand", {"zelt-stand.kimur.ru"}});
  ServiceDouble service({m_home.path(), server.cert_pem, server.key_pem, m_ca_a.cert_pem()});
  zelt::api::ZeltApi api("https://zelt-stand.kimur.ru:" + std::to_string(service.port()));
  // Goes through the API object's own client, so this covers the certificate on the path of
  // ordinary service calls and not just on a client built by the test.
  const auto response = run_sync(api.client().send(api.authorized({"GET", api.base() + "/user/info", {}, {}})));
  ASSERT_TRUE(response) << response.error();
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["client_cert"]["subject"], "user");
  EXPECT_EQ(seen[0]["client_cert"]["issuer"], "Client CA A");
}

TEST_F(ClientCerts, WebViewChallenge) {
  // No identity: one record each time, the telemetry event once per host.
  EXPECT_FALSE(web_view_challenge(std::nullopt));
  // The second request differs in its issuer list but comes from the same host, so it adds a log
  // record and no telemetry event.
  EXPECT_FALSE(web_view_challenge(std::vector{m_ca_a.subject_der()}));
  const auto log = m_home.error_log();
  const std::string record = "sso.kimur.ru: запросил клиентский сертификат, подходящих нет";
  ASSERT_NE(log.find(record), std::string::npos);
  // Searching from just after the first hit proves that there is a second record.
  EXPECT_NE(log.find(record, log.find(record) + 1), std::string::npos);
  size_t none_events = 0;
  for (const auto& e : telemetry::events()) {
    if (e.name == "Сертификат не найден") {
      ++none_events;
      EXPECT_EQ(e.props.at("Host"), "sso.kimur.ru");
      // The first request had no issuer list and the second had one name, so 0 shows that the
      // event stems from the first.
      EXPECT_EQ(e.props.at("Issuers"), "0");
    }
  }
  EXPECT_EQ(none_events, 1u);

  // An identity whose key cannot sign is refused; one that can is answered.
  add("ed", m_ca_b, KeyType::Ed25519, 300 * kDay);
  // The issuer list selects "ed", so an identity is found this time, and the refusal comes from
  // the signing check.
  EXPECT_FALSE(web_view_challenge(std::vector{m_ca_b.subject_der()}));
  EXPECT_NE(m_home.error_log().find("sso.kimur.ru: постоянный доступ к ключу клиентского сертификата не подтверждён"),
            std::string::npos);
  add("rsa", m_ca_a, KeyType::Rsa2048, 100 * kDay);
  const auto chosen = web_view_challenge(std::vector{m_ca_a.subject_der()});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(client_cert::subject_of(*chosen), "rsa");
}

TEST_F(ClientCerts, SigningAccessCheck) {
  struct Case {
    const char* name;
    KeyType key;
    bool pkcs12;
    bool expected;
  };
  // The check is about signing as such, not about TLS schemes: P-521 passes here although a
  // handshake skips it, while Ed25519 fails in both.
  for (const auto& c : std::vector<Case>{{"rsa", KeyType::Rsa2048, false, true},
                                         {"p256", KeyType::P256, true, true},
                                         {"p521", KeyType::P521, false, true},
                                         {"ed25519", KeyType::Ed25519, false, false}}) {
    SCOPED_TRACE(c.name);
    add(c.name, m_ca_a, c.key, 100 * kDay, c.pkcs12);
    const auto file = m_store / (std::string(c.name) + (c.pkcs12 ? ".p12" : ".pem"));
    EXPECT_EQ(kimur_check_client_signing_access(file.c_str(), "sso.kimur.ru"), c.expected);
    // The host passed along has no influence on the result.
    EXPECT_EQ(kimur_check_client_signing_access(file.c_str(), ""), c.expected);
  }
  const auto cert_only = m_store / "cert-only.pem";
  // The file holds a certificate but no key, so there is nothing to sign with.
  write_private_file(cert_only, m_ca_a.cert_pem());
  EXPECT_FALSE(kimur_check_client_signing_access(cert_only.c_str(), "x"));
  EXPECT_FALSE(kimur_check_client_signing_access((m_store / "missing.pem").c_str(), "x"));
  // A null path is answered with false, like a missing file.
  EXPECT_FALSE(kimur_check_client_signing_access(nullptr, "x"));
}

}  // namespace
