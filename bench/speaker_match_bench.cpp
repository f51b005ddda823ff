// Naming the speakers of finished minutes: a transcript with one utterance
// per recognised speaker (the argument: 2,000, 20,000, and 200,000, about a
// 30 MB answer of the minutes service), matched against 20 participants
// with 1,000 speech segments each. The document is copied before each run,
// outside the measured time. Beside it, reading the same answer's text as
// outside JSON, which the naming does first.
#include "base/json_input.hpp"
#include "zelt/recordings/speakers.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using nlohmann::json;

constexpr int kParticipants = 20;
constexpr int kSegments = 1000;

// Participant j speaks in the j-th second of every 20-second stretch.
json speech() {
  json out = json::array();
  for (int j = 0; j < kParticipants; ++j) {
    json segments = json::array();
    for (int i = 0; i < kSegments; ++i) {
      const double start = i * 20.0 + j;
      segments.push_back({start, start + 0.9});
    }
    out.push_back({{"name", "Участник " + std::to_string(j)}, {"participantId", "p" + std::to_string(j)},
                   {"speech", segments}});
  }
  return out;
}

// Speaker k says one thing of a second somewhere in the 20,000 s of the
// call, while one participant speaks: every speaker is named.
json minutes(int speakers) {
  json protocol = json::array();
  json named = json::array();
  for (int k = 0; k < speakers; ++k) {
    const std::string label = "Спикер " + std::to_string(k);
    const double start = (static_cast<int64_t>(k) * 7919) % 19'999;
    protocol.push_back({{"speaker", label}, {"start", start}, {"end", start + 1}, {"text", "…"}});
    named.push_back({{"speaker", label}, {"name", label}, {"nameSource", "AUTO"}});
  }
  return {{"status", "DONE"}, {"protocol", protocol}, {"speakers", named}};
}

void BM_AssignSpeakers(benchmark::State& state) {
  const json participants = speech();
  const json document = minutes(static_cast<int>(state.range(0)));
  unsigned changes = 0;
  json copy;
  for (auto _ : state) {
    // The copy is made, and the last one freed, outside the measured time.
    state.PauseTiming();
    copy = document;
    state.ResumeTiming();
    changes = zelt::recordings::assign_speakers(copy, participants);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["changes"] = changes;
  state.counters["document_MB"] = static_cast<double>(document.dump().size()) / 1e6;
}
BENCHMARK(BM_AssignSpeakers)->Arg(2'000)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMinutesAnswer(benchmark::State& state) {
  const std::string text = minutes(static_cast<int>(state.range(0))).dump();
  for (auto _ : state) {
    auto value = zelt::json_input::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadMinutesAnswer)->Arg(2'000)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
