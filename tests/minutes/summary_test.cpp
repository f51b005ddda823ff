// The summary types for the send form and opening finished minutes in the
// portal.
#include "minutes/recording_world.hpp"
#include "zelt/recordings/summary.hpp"

#include <gtest/gtest.h>

namespace zelt::testing {
namespace {

using nlohmann::json;

// Drives the recordings code against a scripted minutes service and reads what reaches the page. A
// test sets the service's answers first, then blocks on the call, then looks at the page calls in
// the order they were made. The summary types arrive through one page function, while a failure to
// open minutes arrives as a recording status. The last test needs none of this and checks a plain
// string rule.
class Summary : public RecordingWorld {};

TEST_F(Summary, TheServicesTypesReachThePageUnchangedOrAsAnError) {
  // The keys are given out of order on purpose: json objects keep theirs sorted, so the script
  // below has extra before id and a before b.
  m_minutes.set_summary_types(json::parse(R"([{"title":"Кратко","id":"short","extra":{"b":1,"a":2}}])"));
  block_on(recordings::summary_types(m_app));
  // Scripted answers are used up in order: the body that is no JSON becomes null, the 401 an error
  // object.
  m_minutes.script("GET", "/summary/types", {{200, "<html>"}, {401, ""}});
  block_on(recordings::summary_types(m_app));
  block_on(recordings::summary_types(m_app));
  std::vector<std::string> scripts;
  for (const auto& e : m_app.evals_now()) scripts.push_back(e.script);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0],
            R"(window.kimurZeltSummaryTypes && window.kimurZeltSummaryTypes([{"extra":{"a":2,"b":1},"id":"short","title":"Кратко"}]))");
  EXPECT_EQ(scripts[1], "window.kimurZeltSummaryTypes && window.kimurZeltSummaryTypes(null)");
  EXPECT_EQ(page_calls("kimurZeltSummaryTypes")[2], json({{"error", recordings::kSessionExpired}}));
}

// An answer nested a million levels deep reaches the page as no JSON; a
// large one reaches it whole.
TEST_F(Summary, DeepAnswersReachThePageAsNullAndLargeOnesWhole) {
  json large = json::array();
  for (int i = 0; i < 20'000; ++i) large.push_back({{"id", "t" + std::to_string(i)}, {"title", "Тип " + std::to_string(i)}});
  // The brackets balance, so the null comes from the depth and not from broken syntax.
  m_minutes.script("GET", "/summary/types",
                   {{200, std::string(1'000'000, '[') + std::string(1'000'000, ']')}, {200, large.dump()}});
  block_on(recordings::summary_types(m_app));
  block_on(recordings::summary_types(m_app));
  const auto calls = page_calls("kimurZeltSummaryTypes");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].is_null());
  EXPECT_EQ(calls[1], large);
}

TEST_F(Summary, OpeningMinutesAsksThePortalAndReportsItsFailureAsTheRecordingsStatus) {
  block_on(recordings::open_minutes(m_app, "L-1", "call-5"));
  // Scripted only after the first opening, so L-1 succeeds and L-2 fails.
  m_minutes.script_request("open_protocol", {{"error", "протокол не найден"}});
  block_on(recordings::open_minutes(m_app, "L-2", "call-6"));
  const auto opens = m_minutes.calls();
  std::vector<json> asked;
  for (const auto& c : opens) {
    if (c.type == "open_protocol") asked.push_back(c.request["protocol"]);
  }
  EXPECT_EQ(asked, (std::vector<json>{"L-1", "L-2"}));
  const auto statuses = page_calls("kimurZeltRecordingStatus");
  // Two openings but one status: a successful one reports nothing.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], json({{"id", "call-6"}, {"error", "Не удалось открыть в Rodara: протокол не найден"}}));
  EXPECT_TRUE(page_calls("kimurZeltSummaryTypes").empty());
}

TEST(PortalIdentifier, TheClientsOwnEndingIsCutOff) {
  EXPECT_EQ(recordings::portal_identifier("ru.kimur.zelt"), "ru.kimur");
  EXPECT_EQ(recordings::portal_identifier("ru.kimur.helper"), "ru.kimur.helper");
  // The ending includes its dot, so ".zelt" leaves nothing while "zelt" stays whole.
  EXPECT_EQ(recordings::portal_identifier(".zelt"), "");
  EXPECT_EQ(recordings::portal_identifier("zelt"), "zelt");
}

}  // namespace
}  // namespace zelt::testing
