// Server trust over real TLS connections: a local server presents chains made
// by the test's own certificate authority, and the client's verdicts are the
// platform's, with the organisation's hosts getting no extra leniency for
// anything but the validity-period limit.
#include "http/http.hpp"
#include "keychain_tls/tls_config.hpp"
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"
#include "trust/trust.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>

namespace {

using namespace zelt::testing;
using zelt::http::Request;

struct Chain {
  std::string cert_pem;
  std::string key_pem;
};

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    write_private_file(m_home.path() / "ca.pem", m_ca.cert_pem());
    trust::add_test_anchors(m_home.path() / "ca.pem");
  }

  // GET https://{host}:{port}/ with the host pinned to 127.0.0.1.
  zelt::result<zelt::http::Response> get(const std::string& host, const Chain& chain, bool client_certs = false) {
    TlsServerOptions options;
    options.cert_chain_pem = chain.cert_pem;
    options.key_pem = chain.key_pem;
    TlsServer server(options);
    auto config = hls::tls_config(client_certs);
    EXPECT_TRUE(config);
    zelt::http::ClientBuilder builder;
    builder.tls(config.value());
    builder.resolve(host, {boost::asio::ip::make_address("127.0.0.1"), 443});
    auto client = builder.build();
    EXPECT_TRUE(client);
    const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    auto response = run_sync(client.value().send(
        Request{"GET", "https://" + authority + ":" + std::to_string(server.port()) + "/", {}, {}}));
    server.wait_for_handshakes(1);
    return response;
  }

  Chain issue(const TestCa& ca, CertOptions options) {
    const auto issued = ca.issue(options);
    return {issued.cert_pem, issued.key_pem};
  }

  TempHome m_home;
  TestCa m_ca{"Zelt Test Root"};
  TestCa m_stranger{"Unknown Root"};
};

TEST_F(TlsTrust, OutcomesForGeneratedChains) {
  struct Case {
    const char* name;
    std::string host;
    CertOptions options;
    bool trusted_ca;
    const char* refusal;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"good", "good.example.test", {"good", {"good.example.test"}}, true, nullptr},
      {"wrong name", "good.example.test", {"other", {"other.example.test"}}, true, "hostname mismatch"},
      {"expired", "good.example.test", {"old", {"good.example.test"}, {}, -7200, -3600}, true,
       "certificate has expired"},
      {"not yet valid", "good.example.test", {"new", {"good.example.test"}, {}, 3600, 7200}, true,
       "certificate is not yet valid"},
      {"unknown issuer", "good.example.test", {"stray", {"good.example.test"}}, false,
       "unable to get local issuer certificate"},
      {"address in the certificate", "127.0.0.1", {"ip", {}, {"127.0.0.1"}}, true, nullptr},
      {"address not in the certificate", "127.0.0.1", {"dns", {"good.example.test"}}, true,
       "IP address mismatch"},
      // The organisation's hosts: every failure but the validity-period
      // limit still refuses the chain.
      {"organisation host, good", "api.kimur.ru", {"org", {"api.kimur.ru"}}, true, nullptr},
      {"organisation host, expired", "api.kimur.ru", {"org", {"api.kimur.ru"}, {}, -7200, -3600}, true,
       "certificate has expired"},
      {"organisation host, wrong name", "api.kimur.ru", {"org", {"web.kimur.ru"}}, true,
       "hostname mismatch"},
      {"organisation host, unknown issuer", "api.kimur.ru", {"org", {"api.kimur.ru"}}, false,
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = get(c.host, issue(c.trusted_ca ? m_ca : m_stranger, c.options));
    if (!c.refusal) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response.value().status, 200u);
      EXPECT_EQ(response.value().body, "ok");
    } else {
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().find("сертификат сервера не принят"), std::string::npos) << response.error();
      EXPECT_NE(response.error().find(c.refusal), std::string::npos) << response.error();
    }
  }
  // No chain was accepted by the exception, so nothing was recorded.
  EXPECT_EQ(m_home.error_log().find("по исключению"), std::string::npos);
}

TEST_F(TlsTrust, ChainWithIntermediateSentByServer) {
  const TestCa intermediate = m_ca.intermediate("Zelt Test Issuing CA");
  const auto leaf = intermediate.issue({"svc", {"svc.kimur.ru"}});
  EXPECT_TRUE(get("svc.kimur.ru", {leaf.cert_pem + intermediate.cert_pem(), leaf.key_pem}));
  // Without the intermediate the chain cannot be built.
  const auto alone = get("svc.kimur.ru", {leaf.cert_pem, leaf.key_pem});
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().find("unable to get local issuer certificate"), std::string::npos);
}

// The system's store is read once and shared (the program reads it in the
// background at start-up); an authority added after that reaches the shared
// store too, for configurations and evaluations alike.
TEST_F(TlsTrust, AuthorityAddedAfterTheStoreWasReadIsTrusted) {
  trust::prepare_store();
  const TestCa later{"Zelt Later Root"};
  const Chain chain = issue(later, {"late", {"late.example.test"}});
  const auto before = get("late.example.test", chain);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().find("unable to get local issuer certificate"), std::string::npos);

  write_private_file(m_home.path() / "later.pem", later.cert_pem());
  trust::add_test_anchors(m_home.path() / "later.pem");
  EXPECT_TRUE(get("late.example.test", chain));
  // The chain made by the first authority is still trusted as before.
  EXPECT_TRUE(get("good.example.test", issue(m_ca, {"good", {"good.example.test"}})));
}

// The second, complete evaluation that the organisation's hosts get.
TEST_F(TlsTrust, EvaluationCollectsEveryFailure) {
  const auto der_of = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    X509_free(cert);
    return der;
  };
  const auto good = m_ca.issue({"a", {"a.kimur.ru"}});
  auto outcome = trust::evaluate_der({good.cert_der}, "a.kimur.ru");
  EXPECT_EQ(outcome.verdict, trust::Verdict::Trusted);
  EXPECT_TRUE(outcome.reasons.empty());

  // Expired and for another name and from an unknown issuer: all three named.
  const auto bad = m_stranger.issue({"b", {"b.kimur.ru"}, {}, -7200, -3600});
  outcome = trust::evaluate_der({bad.cert_der}, "a.kimur.ru");
  EXPECT_EQ(outcome.verdict, trust::Verdict::Untrusted);
  EXPECT_EQ(outcome.reasons, (std::vector<std::string>{"AnchorTrusted", "SSLHostname", "ValidityPeriod"}));

  const auto expired = m_ca.issue({"c", {"c.kimur.ru"}, {}, -7200, -3600});
  outcome = trust::evaluate_der({der_of(expired.cert_pem)}, "c.kimur.ru");
  EXPECT_EQ(outcome.verdict, trust::Verdict::Untrusted);
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"ValidityPeriod"});

  // Nothing that parses: untrusted without reasons.
  outcome = trust::evaluate_der({"not a certificate"}, "a.kimur.ru");
  EXPECT_EQ(outcome.verdict, trust::Verdict::Untrusted);
  EXPECT_TRUE(outcome.reasons.empty());
}

TEST_F(TlsTrust, ApplyExceptionsAcceptsOnlyTheCurrentFailures) {
  const auto expired = m_ca.issue({"c", {"c.kimur.ru"}, {}, -7200, -3600});
  trust::TrustObject object{{expired.cert_der}, "c.kimur.ru", {}};
  EXPECT_TRUE(trust::apply_exceptions(object));
  EXPECT_EQ(trust::evaluate(object, "c.kimur.ru").verdict, trust::Verdict::Trusted);
  // The exceptions belong to this object; another one is still refused.
  EXPECT_EQ(trust::evaluate_der({expired.cert_der}, "c.kimur.ru").verdict, trust::Verdict::Untrusted);
  trust::TrustObject empty{{"junk"}, "c.kimur.ru", {}};
  EXPECT_FALSE(trust::apply_exceptions(empty));
}

TEST_F(TlsTrust, WebViewExceptionNeverCoversOtherFailures) {
  const auto expired = m_ca.issue({"c", {"c.kimur.ru"}, {}, -7200, -3600});
  EXPECT_FALSE(trust::accept_web_view_exception("c.kimur.ru", {expired.cert_der}));
  const auto stray = m_stranger.issue({"d", {"d.kimur.ru"}});
  EXPECT_FALSE(trust::accept_web_view_exception("d.kimur.ru", {stray.cert_der}));
  EXPECT_FALSE(trust::accept_web_view_exception("d.example.test", {stray.cert_der}));
  EXPECT_EQ(m_home.error_log().find("по исключению"), std::string::npos);
}

TEST_F(TlsTrust, TestAnchorsNeverReachTheWebViews) {
  // The product has no built-in anchors of its own; the tests' anchor trusts
  // this chain for the TLS clients of this process, never for a web view.
  const auto good = m_ca.issue({"e", {"localhost", "e.kimur.ru"}});
  ASSERT_EQ(trust::evaluate_der({good.cert_der, m_ca.cert_der()}, "localhost").verdict, trust::Verdict::Trusted);
  for (const char* host : {"localhost", "e.kimur.ru"}) {
    EXPECT_FALSE(trust::trusted_by_built_in_anchors(host, {good.cert_der, m_ca.cert_der()})) << host;
    EXPECT_FALSE(trust::accept_web_view_exception(host, {good.cert_der, m_ca.cert_der()})) << host;
  }
}

TEST_F(TlsTrust, ExceptionRecordedOncePerHost) {
  trust::log_exception_once("a.kimur.ru", {"OtherTrustValidityPeriod"});
  trust::log_exception_once("a.kimur.ru", {"OtherTrustValidityPeriod"});
  trust::log_exception_once("b.kimur.ru", {"OtherTrustValidityPeriod"});
  const std::string log = m_home.error_log();
  const std::string record = "[shell] a.kimur.ru: сертификат сервера принят по исключению (OtherTrustValidityPeriod)";
  const size_t first = log.find(record);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(record, first + 1), std::string::npos);
  EXPECT_NE(log.find("b.kimur.ru: сертификат сервера принят по исключению"), std::string::npos);
}

TEST(TrustHosts, OrganisationHosts) {
  EXPECT_TRUE(trust::is_exempt_host("kimur.ru"));
  EXPECT_TRUE(trust::is_exempt_host("zelt.kimur.ru"));
  EXPECT_TRUE(trust::is_exempt_host("a.b.kimur.ru"));
  EXPECT_FALSE(trust::is_exempt_host("xkimur.ru"));
  EXPECT_FALSE(trust::is_exempt_host("kimur.ru."));
  EXPECT_FALSE(trust::is_exempt_host("KIMUR.RU"));
  EXPECT_FALSE(trust::is_exempt_host("kimur.ru.evil.test"));
  EXPECT_FALSE(trust::is_exempt_host("127.0.0.1"));
  EXPECT_FALSE(trust::is_exempt_host(""));
}

}  // namespace
