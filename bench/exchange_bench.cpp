// The Exchange calendar reader against the Exchange double: a day of 500
// calendar items read (FindItem, then GetItem for the bodies of the items
// without a link in their location), filtered, given links and written as
// the calendar answer into the 256 KiB buffer. Beside it the same two
// requests made by the curl program on one connection (--next), which only
// moves the bytes: it parses, filters and writes nothing.
// Run: build/dev/bench/bench_exchange. Counters: "meetings" in the answer,
// "peak_rss_kb" of this process (and "rss_before_kb" before the first
// reading), and for curl "child_peak_rss_kb", the largest curl process.
#include "ews_messages.hpp"
#include "kimur_calendar.h"
#include "kimur_calendar_testing.hpp"
#include "support/child.hpp"
#include "support/home_dir.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace zelt::testing;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kFrom = 1797465600.0;  // 2026-12-17T00:00:00Z
constexpr double kTo = kFrom + 86400.0;
constexpr int kItems = 500;

long peak_rss_kb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

// 500 items over the day: every tenth one all-day or cancelled, half of the
// rest with the link in their location, the others with it in their body.
json day_of_items() {
  json items = json::array();
  for (int i = 0; i < kItems; ++i) {
    const double start = kFrom + i * 170.0;
    json item = {{"id", "AAMkAGI2TG93AAA=" + std::to_string(i)},
                 {"subject", "Встреча номер " + std::to_string(i)},
                 {"start", kimur::calendar::iso_utc(start)},
                 {"end", kimur::calendar::iso_utc(start + 1800)}};
    if (i % 10 == 3) item["all_day"] = true;
    if (i % 10 == 7) item["cancelled"] = true;
    if (i % 2 == 0) {
      item["location"] = "Переговорная " + std::to_string(i % 17) + " (zelt://join?id=room-" + std::to_string(i) + ")";
    } else {
      item["location"] = "Переговорная " + std::to_string(i % 17);
      item["body"] = "Добрый день!\nПодключайтесь по ссылке https://zelt.kimur.ru/room-" + std::to_string(i) +
                     "\nПовестка: обсуждаем план на квартал, сроки и ответственных.\n";
    }
    items.push_back(std::move(item));
  }
  return items;
}

struct Stand {
  Stand() {
    write_private_file(home.path() / "ca.pem", ca.cert_pem());
    trust::add_test_anchors(home.path() / "ca.pem");
    const auto server = ca.issue({"exchange", {"zelt-stand.kimur.ru"}});
    ServiceDouble::Options options{home.path(), server.cert_pem, server.key_pem, {}};
    options.program = "exchange_double.py";
    exchange = std::make_unique<ServiceDouble>(options);
    endpoint = "https://zelt-stand.kimur.ru:" + std::to_string(exchange->port()) + "/EWS/Exchange.asmx";
    const json items = day_of_items();
    exchange->script({{"mailboxes", {{"zelt-stand.kimur.ru", {{"items", items}}}}}});
    kimur::calendar::testing::use_endpoints(std::vector<std::string>{endpoint});

    // The curl program's two requests: the same FindItem, and the GetItem
    // of the ids the reader asks for (the kept items with the link in the body).
    std::vector<std::string> ids;
    for (const auto& item : items) {
      if (!item.contains("all_day") && !item.contains("cancelled") && item.contains("body")) {
        ids.push_back(item["id"]);
      }
    }
    write_file(home.path() / "find.xml", kimur::calendar::find_item_request(kFrom, kTo));
    write_file(home.path() / "get.xml", kimur::calendar::get_item_request(ids));
  }
  TempHome home;
  TestCa ca{"Bench Exchange Root"};
  std::unique_ptr<ServiceDouble> exchange;
  std::string endpoint;
};

Stand& stand() {
  static Stand s;
  return s;
}

void BM_ReaderDayOf500(benchmark::State& state) {
  auto& s = stand();
  std::vector<uint8_t> buffer(262'144);
  const long before = peak_rss_kb(RUSAGE_SELF);
  size_t meetings = 0;
  for (auto _ : state) {
    const intptr_t n = kimur_calendar_meetings(kFrom, kTo, nullptr, buffer.data(), 262'144);
    if (n <= 0) {
      state.SkipWithError("no answer");
      break;
    }
    const auto answer = json::parse(buffer.begin(), buffer.begin() + n);
    if (!answer.contains("meetings")) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    meetings = answer["meetings"].size();
  }
  (void)s;
  state.counters["meetings"] = static_cast<double>(meetings);
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb(RUSAGE_SELF));
}
BENCHMARK(BM_ReaderDayOf500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlProgramSameTwoRequests(benchmark::State& state) {
  auto& s = stand();
  const std::string connect_to = "zelt-stand.kimur.ru::127.0.0.1:";
  const auto request = [&](const std::string& file) {
    return std::vector<std::string>{"-s", "-o", "/dev/null", "--cacert", (s.home.path() / "ca.pem").string(),
                                    "--connect-to", connect_to, "-H", "Content-Type: text/xml; charset=utf-8",
                                    "-H", "User-Agent: ExchangeServicesClient/0.0.0.0", "--data-binary",
                                    "@" + (s.home.path() / file).string(), s.endpoint};
  };
  ChildOptions options;
  options.program = "/usr/bin/curl";
  options.args = request("find.xml");
  options.args.push_back("--next");
  const auto second = request("get.xml");
  options.args.insert(options.args.end(), second.begin(), second.end());
  options.stderr_to = Stderr::DevNull;
  for (auto _ : state) {
    Child curl(options);
    const auto status = curl.wait(60s);
    if (!status || *status != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.counters["child_peak_rss_kb"] = static_cast<double>(peak_rss_kb(RUSAGE_CHILDREN));
}
BENCHMARK(BM_CurlProgramSameTwoRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
