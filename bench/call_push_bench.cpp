// The call-state push of a running call: one cycle of the join task's pump
// (the snapshot taken, written as the page script for the call and meetings
// windows, the chat read and written for the call window) for 5, 50 and 300
// participants. The goal: well under 1 ms of CPU for 50 participants, so that
// pushing every 150 ms costs under 1 % of a core.
#include "support/fake_app.hpp"
#include "zelt/call/call.hpp"
#include "zelt/meetings/join.hpp"

#include <benchmark/benchmark.h>

namespace {

// A shell whose windows take every script and keep none.
class SinkApp final : public zelt::testing::FakeApp {
 public:
  void eval(const std::string&, const std::string& script) override { bytes += script.size(); }
  size_t bytes = 0;
};

std::shared_ptr<zelt::call::Call> call_with(int participants, int messages) {
  auto state = std::make_shared<zelt::call::SharedState>();
  auto& s = state->value;
  s.title = "Планёрка отдела разработки";
  s.status = "В встрече";
  s.name = "Анна Смирнова";
  s.identity = "me-id";
  s.own_sid = "PA_me";
  s.joined_ms = 1'700'000'000'000;
  s.permissions = {{"canMuteParticipant", true}, {"canKickParticipant", true}};
  for (int i = 0; i < participants; ++i) {
    zelt::call::Participant p;
    p.identity = "user-" + std::to_string(i) + "@kimur.ru";
    p.name = "Участник Номер " + std::to_string(i);
    p.kind = "STANDARD";
    p.audio_sid = "TR_a" + std::to_string(i);
    p.camera_sid = "TR_v" + std::to_string(i);
    p.camera = i % 3 == 0;
    p.joined_at = 1'700'000'000'000 + (i * 7919) % 1000;
    p.level = 0.25f;
    p.speaking = i % 10 == 0;
    s.participants.emplace("PA_" + std::to_string(i), std::move(p));
  }
  for (int i = 0; i < messages; ++i) {
    s.add_chat(zelt::call::ChatMessage{"m" + std::to_string(i), "Участник Номер " + std::to_string(i % 7),
                                       "user", "Сообщение номер " + std::to_string(i) + ", обычной длины для чата.",
                                       1'700'000'000'000 + i, false});
  }
  return std::make_shared<zelt::call::Call>(state, std::make_shared<zelt::runtime::Watch<bool>>(false),
                                            std::make_shared<zelt::runtime::Channel<zelt::call::Command>>(),
                                            [](const std::string&) { return std::optional<double>(16.0 / 9); });
}

// One pump cycle in which the chat has changed (the dearer case).
void BM_SnapshotAndChatPush(benchmark::State& bench) {
  SinkApp app;
  app.add_window("zelt-call");
  app.add_window("zelt-meetings");
  const auto call = call_with(static_cast<int>(bench.range(0)), 100);
  for (auto _ : bench) {
    std::optional<uint64_t> seen;
    benchmark::DoNotOptimize(zelt::meetings::push_cycle(app, *call, 0, seen));
  }
  bench.counters["script_bytes"] = benchmark::Counter(static_cast<double>(app.bytes) / bench.iterations());
}
BENCHMARK(BM_SnapshotAndChatPush)->Arg(5)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

// A cycle with the chat unchanged (the usual case).
void BM_SnapshotPush(benchmark::State& bench) {
  SinkApp app;
  app.add_window("zelt-call");
  app.add_window("zelt-meetings");
  const auto call = call_with(static_cast<int>(bench.range(0)), 100);
  std::optional<uint64_t> seen;
  for (auto _ : bench) benchmark::DoNotOptimize(zelt::meetings::push_cycle(app, *call, 0, seen));
}
BENCHMARK(BM_SnapshotPush)->Arg(5)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
