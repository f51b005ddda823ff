// One authorised GET on a kept-alive connection to the local service double,
// through the service handle, beside libcurl's GET of the same URL in the
// same run. Run: build/dev/bench/bench_http (requests per second in the
// "requests" counter).
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/json.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace {

using namespace zelt::testing;

// One double for the whole run.
struct Stand {
  Stand() {
    write_private_file(home.path() / "ca.pem", ca.cert_pem());
    // The certificate served below is issued by this test CA, so its root has to be among the
    // process's trust anchors for the TLS handshake to pass.
    trust::add_test_anchors(home.path() / "ca.pem");
    const auto server = ca.issue({"stand", {"zelt-stand.kimur.ru"}});
    service = std::make_unique<ServiceDouble>(ServiceDouble::Options{home.path(), server.cert_pem, server.key_pem, {}});
    // The one route answers 200 with {"data":{"items":[]}}, so the body is tiny and the time
    // measured is mostly the cost of the request itself.
    service->routes(nlohmann::json::array(
        {{{"path", "/room/owned"}, {"responses", {{{"status", 200}, {"json", {{"data", {{"items", nlohmann::json::array()}}}}}}}}}}));
    // The port is known only once the double exists, so the origin is built last.
    origin = "https://zelt-stand.kimur.ru:" + std::to_string(service->port());
  }
  // Members are destroyed in reverse order, so the double goes before the folder that it was
  // given.
  TempHome home;
  TestCa ca{"Bench Root"};
  std::unique_ptr<ServiceDouble> service;
  std::string origin;
};

// Built on the first call and then shared, so both benchmarks talk to the same double.
Stand& stand() {
  static Stand s;
  return s;
}

void BM_ZeltApiGet(benchmark::State& state) {
  zelt::api::ZeltApi api(stand().origin);
  // The token and sid match the Authorization and Cookie headers that the curl benchmark sets by
  // hand.
  api.set_session({"bench-token", {{"sid", "1"}}});
  const std::string url = api.base() + "/room/owned?offset=0&limit=1";
  // The first request opens the connection; the measured ones reuse it.
  (void)run_sync(api.client().send(api.authorized({"GET", url, {}, {}})));
  for (auto _ : state) {
    auto response = run_sync(api.client().send(api.authorized({"GET", url, {}, {}})));
    if (!response || response.value().status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(zelt::api::read_json(response.value()));
  }
  // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time: 20,000
  // iterations in 2 s show as 10,000 per second.
  state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZeltApiGet)->UseRealTime();

// Appends one 'x' per byte received, so the body has the right length but not the content.
// Returning any other count than size * n would make libcurl abort the transfer.
size_t sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(static_cast<size_t>(size * n), 'x');
  return size * n;
}

void BM_CurlGet(benchmark::State& state) {
  const auto ca = stand().home.path() / "ca.pem";
  const std::string url = stand().origin + "/room/owned?offset=0&limit=1";
  // A host:port:address entry for CURLOPT_RESOLVE: curl connects to loopback without DNS, while
  // the certificate is still checked against the host name in the URL.
  const std::string pin = "zelt-stand.kimur.ru:" + std::to_string(stand().service->port()) + ":127.0.0.1";
  CURL* curl = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = nullptr;
  for (const char* h : {"X-Client-AuthType: navri", "X-Zelt-AuthType: navri", "Cookie: sid=1",
                        "Authorization: Bearer bench-token"}) {
    headers = curl_slist_append(headers, h);
  }
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // This unmeasured request opens the connection, which the same handle then reuses in the loop.
  curl_easy_perform(curl);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(body);
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // libcurl keeps pointers to both lists instead of copying them, so they are freed only after the
  // last transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
