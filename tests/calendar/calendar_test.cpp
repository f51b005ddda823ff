// The calendar source: the portal's answer when embedded, the native
// reader's buffer when standalone, and every failure of either path turned
// into an error answer.
#include "zelt/meetings/calendar_source.hpp"
#include "client_cert/identity_callback.hpp"
#include "support/error_log_capture.hpp"
#include "support/portal_double.hpp"
#include "support/refusing_exchange.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/kimur/link.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zelt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ErrorLogCapture;
using testing::PortalDouble;
using testing::TempDir;

constexpr const char* kTooBig = "ответ календаря не помещается в буфер";
constexpr const char* kNoAnswer = "календарь не ответил";

// A reader that writes the given bytes (when they fit) and reports n.
struct ScriptedReader {
  std::string bytes;
  // Set apart from bytes so that a case can report a wrong count: negative, past what was written
  // or past the capacity.
  std::optional<intptr_t> reported;  // default: the length of bytes
  // Shared, because reader() copies the whole struct: the calls made through that copy are counted
  // where the test can see them.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // The function holds its own copy of the struct, so it stays usable after a temporary
  // ScriptedReader is gone.
  calendar::Reader reader() const {
    return [*this](double, double, kimur_identity_callback, uint8_t* out, intptr_t capacity) -> intptr_t {
      ++*calls;
      if (static_cast<intptr_t>(bytes.size()) <= capacity) std::memcpy(out, bytes.data(), bytes.size());
      return reported.value_or(static_cast<intptr_t>(bytes.size()));
    };
  }
};

// The false selects the native reader instead of the portal. The range asked for is one hour.
json standalone(const calendar::Reader& reader) {
  return testing::block_on(calendar(1.0e9, 1.0e9 + 3600, CalendarSource{false, reader}));
}

// No link is started here, so the portal path has to fail. The native reader stands ready with a
// meeting, and its untouched counter shows that it is not used as a fallback.
TEST(CalendarPortal, LinkDownGivesTheLinksErrorAndNoNativeCall) {
  ScriptedReader native{R"({"meetings":[{"id":"x"}]})"};
  const auto answer = testing::block_on(calendar(1.0, 2.0, CalendarSource{true, native.reader()}));
  EXPECT_EQ(answer, json({{"error", "нет связи с «Кимуром»"}}));
  EXPECT_EQ(*native.calls, 0);
}

TEST(CalendarPortal, ThePortalsResultIsTheAnswer) {
  TempDir dir;
  PortalDouble portal(dir.path());
  // Guards result, which the answerer reads and the test replaces between questions.
  std::mutex mutex;
  json result = json::parse(R"({"meetings": []})");
  portal.set_answerer([&](const json& request) -> std::optional<json> {
    std::lock_guard lock(mutex);
    if (request["type"] == "broken") return json{{"id", request["id"]}, {"error", "портал сломался"}};
    return json{{"id", request["id"]}, {"ok", result}};
  });
  auto link = kimur::connect({}, dir.path(), {10ms});
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  ScriptedReader native{R"({"meetings":[]})"};
  // Asks again only while the answer is the link's own error; any other answer, an error from the
  // portal included, is returned at once.
  const auto ask = [&] {
    // The session's queue opens a moment after the hello.
    for (int i = 0; i < 400; ++i) {
      auto answer = testing::block_on(calendar(1700000000.5, 1700043200.0, CalendarSource{true, native.reader()}));
      if (answer != json({{"error", "нет связи с «Кимуром»"}})) return answer;
      std::this_thread::sleep_for(5ms);
    }
    // Null equals none of the answers expected below, so a link that stays down fails the test
    // after 400 pauses of 5 ms, about two seconds plus the calls.
    return json();
  };

  EXPECT_EQ(ask(), json::parse(R"({"meetings": []})"));
  const auto requests = portal.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the one that was answered; earlier attempts may have ended at the link.
  const auto& sent = requests.back();
  EXPECT_EQ(sent["type"], "calendar");
  // The end of the range, 1700043200.0, has no fraction but must still travel as a floating-point
  // number, which nlohmann tells apart from an integer.
  EXPECT_TRUE(sent["from"].is_number_float());
  EXPECT_TRUE(sent["to"].is_number_float());
  EXPECT_DOUBLE_EQ(sent["from"].get<double>(), 1700000000.5);
  EXPECT_DOUBLE_EQ(sent["to"].get<double>(), 1700043200.0);

  // "error": null is no error: the answer passes through as it came.
  {
    std::lock_guard lock(mutex);
    result = json::parse(R"({"error": null, "meetings": [{"id": "1", "zelt": "zelt://join?roomId=r"}]})");
  }
  EXPECT_EQ(ask(), result);
  // The portal's own error text becomes the answer's error.
  portal.set_answerer([](const json& request) -> std::optional<json> {
    return json{{"id", request["id"]}, {"error", "портал сломался"}};
  });
  EXPECT_EQ(ask(), json({{"error", "портал сломался"}}));
  // Counted over all the questions above: even the portal's error did not lead to the native
  // reader.
  EXPECT_EQ(*native.calls, 0);
  link->stop();
}

TEST(CalendarNative, ReaderGetsAZeroFilledBufferAndTheIdentityChooser) {
  ErrorLogCapture log;
  // The reader below fills these by reference. They can be checked afterwards because standalone
  // returns only once the answer is there.
  bool zeroed = false;
  intptr_t capacity = 0;
  kimur_identity_callback identity = nullptr;
  double from = 0, to = 0;
  const auto answer = standalone([&](double f, double t, kimur_identity_callback id, uint8_t* out, intptr_t cap) {
    from = f;
    to = t;
    identity = id;
    capacity = cap;
    // Looked at before the answer is copied in, as the copy would spoil the check.
    zeroed = std::all_of(out, out + cap, [](uint8_t b) { return b == 0; });
    const std::string text = R"({"meetings":[{"id":"a","subject":"Планёрка"}]})";
    std::memcpy(out, text.data(), text.size());
    // The count is in bytes, not characters: each Cyrillic letter of the subject takes two.
    return static_cast<intptr_t>(text.size());
  });
  EXPECT_EQ(answer, json::parse(R"({"meetings":[{"id":"a","subject":"Планёрка"}]})"));
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(capacity, 262'144);
  EXPECT_EQ(identity, static_cast<kimur_identity_callback>(client_cert::client_identity));
  EXPECT_DOUBLE_EQ(from, 1.0e9);
  EXPECT_DOUBLE_EQ(to, 1.0e9 + 3600);
  EXPECT_EQ(log.count("calendar"), 0);
}

TEST(CalendarNative, AnswerOfExactlyTheBufferSizeIsParsed) {
  // {"meetings":[],"pad":"xxx…"} padded to exactly 262,144 bytes.
  const std::string head = R"({"meetings":[],"pad":")";
  const std::string tail = R"("})";
  // The head has 22 bytes and the tail 2, which leaves 262,120 for the padding.
  const std::string text = head + std::string(262'144 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), 262'144u);
  const auto answer = standalone(ScriptedReader{text}.reader());
  // Only the first 200 bytes are shown on failure, not the whole quarter megabyte.
  ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 200);
  EXPECT_EQ(answer["meetings"], json::array());
  EXPECT_EQ(answer["pad"].get<std::string>().size(), text.size() - head.size() - tail.size());
}

TEST(CalendarNative, FailuresBecomeErrorAnswersLoggedOnce) {
  struct Case {
    const char* name;
    ScriptedReader reader;
    json expected;
    int records;  // error-log records in "calendar"
  };
  // A count of 5 for the two bytes of {} takes in three of the buffer's zeros, which are not JSON,
  // so it ends as the too-big error. A count of 262,145 is one past the capacity and gives the
  // no-answer error instead.
  const std::vector<Case> cases = {
      {"reader says it does not fit", {"", -1}, {{"error", kTooBig}}, 1},
      {"any negative count", {"", -7}, {{"error", kTooBig}}, 1},
      {"bytes that are not JSON", {"{\"meetings\":["}, {{"error", kTooBig}}, 1},
      {"a count past what was written", {"{}", 5}, {{"error", kTooBig}}, 1},
      {"a count past the capacity", {"{}", 262'145}, {{"error", kNoAnswer}}, 1},
      {"the reader's own error passes through", {R"({"error":"EWS: HTTP 401"})"}, {{"error", "EWS: HTTP 401"}}, 1},
      {"a list is returned unchanged", {R"([1,2])"}, json::array({1, 2}), 0},
      {"null is returned unchanged", {"null"}, nullptr, 0},
      {"an error that is no text is not logged", {R"({"error":null,"meetings":[]})"},
       {{"error", nullptr}, {"meetings", json::array()}}, 0},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count covers that case alone.
    ErrorLogCapture log;
    const auto answer = standalone(c.reader.reader());
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(log.count("calendar"), c.records) << c.name;
    // Reading a missing key of a const value is undefined in nlohmann, so the key is checked
    // first. Cases whose error is null expect no records and never reach the conversion to a
    // string.
    if (c.records && c.expected.contains("error")) {
      EXPECT_TRUE(log.contains("встречи для экрана записи: " + c.expected["error"].get<std::string>()))
          << c.name << "\n"
          << log.text();
    }
  }
}

// An exception from the reader must not reach the caller: it becomes the same error as a count
// past the capacity.
TEST(CalendarNative, ReaderThatEndsAbnormallyGivesNoAnswerError) {
  const auto answer = standalone([](double, double, kimur_identity_callback, uint8_t*, intptr_t) -> intptr_t {
    throw std::runtime_error("reader died");
  });
  EXPECT_EQ(answer, json({{"error", kNoAnswer}}));
}

TEST(CalendarNative, TheBuiltInReaderAnswersWithinItsCapacity) {
  ErrorLogCapture log;
  testing::RefusingExchange exchange;
  // Nothing answers: the reader's answer is an error of its own.
  const auto answer = standalone(kimur_calendar_meetings);
  ASSERT_TRUE(answer.is_object());
  ASSERT_TRUE(answer["error"].is_string());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with the address.
  EXPECT_EQ(answer["error"].get<std::string>().rfind("127.0.0.1: ", 0), 0u) << answer.dump();
  EXPECT_FALSE(answer.contains("meetings"));
  EXPECT_EQ(log.count("calendar"), 1);
  // Filled with a value other than zero, so that clearing the buffer would show as well as writing
  // to it.
  uint8_t small[4] = {7, 7, 7, 7};
  // Four bytes cannot hold even a short error answer. The -1 is the negative count that the
  // calendar turns into the too-big error.
  EXPECT_EQ(kimur_calendar_meetings(0, 1, nullptr, small, sizeof small), -1);
  EXPECT_EQ(small[0], 7);  // nothing written when it does not fit
}

}  // namespace
}  // namespace zelt
