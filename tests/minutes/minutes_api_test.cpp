// The minutes transport: every call of the minutes service as one "stand"
// request through the portal link, and the answer read back.
#include "minutes/minutes_world.hpp"
#include "zelt/api/api.hpp"

#include <gtest/gtest.h>

namespace zelt::testing {
namespace {

using nlohmann::json;
using recordings::api;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each case sets either body or error, never both, and the loop picks its branch by body. A case
// with neither would dereference an empty optional.
TEST(StandAnswer, StatusesAndBodiesReadAsTheCallersExpectThem) {
  // Longer than the error text allows: of these 300 characters the status 500 case expects 200.
  const std::string long_body(300, 'x');
  struct Case {
    json answer;
    std::optional<std::string> body;   // the result on success
    std::optional<std::string> error;  // else the error text
  };
  // The status must be a non-negative integer, so "200" as text, -1, 2.5 and a null answer all
  // give the same error. A 401 yields the fixed session text whatever its body says. The stray
  // byte 0xff in the 409 body becomes the three-byte replacement character, which keeps the
  // message valid UTF-8.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", "eyJhIjoxfQ=="}}, R"({"a":1})", {}},
      {{{"status", 204}}, "", {}},
      {{{"status", 200}, {"body", 5}}, "", {}},  // a body that is not text is empty
      {{{"status", "200"}, {"body", ""}}, {}, "нет статуса"},
      {{{"status", -1}}, {}, "нет статуса"},
      {{{"status", 2.5}}, {}, "нет статуса"},
      {json(nullptr), {}, "нет статуса"},
      {{{"status", 401}, {"body", api::base64_lite::encode("всё хорошо")}}, {}, recordings::kSessionExpired},
      {{{"status", 500}, {"body", api::base64_lite::encode(long_body)}}, {}, "HTTP 500: " + std::string(200, 'x')},
      {{{"status", 409}, {"body", api::base64_lite::encode("конфликт \xff")}}, {}, "HTTP 409: конфликт \xef\xbf\xbd"},
      {{{"status", 400}}, {}, "HTTP 400: "},
  };
  for (const auto& c : cases) {
    const auto got = recordings::stand_answer(c.answer);
    if (c.body) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error();
      EXPECT_EQ(text(got.value()), *c.body) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error(), *c.error) << c.answer;
    }
  }
  // Bodies that are not canonical standard Base64 fail even with status 200.
  for (const char* bad : {"eyJhIjoxfQ", "eyJhIjoxfR==", "ab-_", "a===", "=abc", "ab=c", "YQ= ="}) {
    // The first lacks its padding. The second ends in R (17, binary 010001) where Q (16, 010000)
    // belongs: before "==" the low four bits carry no data and must be zero. "ab-_" uses the URL
    // alphabet, and the rest misplace "=" or contain a space.
    const auto got = recordings::stand_answer({{"status", 200}, {"body", bad}});
    EXPECT_FALSE(got) << bad;
  }
}

// The lengths run through the padding forms: one byte ends in two "=", two bytes in one, three in
// none, and four start the cycle again.
TEST(StandAnswer, StrictBase64RoundTrips) {
  for (const std::string sample : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00\x01"}) {
    const auto encoded = api::base64_lite::encode(sample);
    EXPECT_EQ(api::base64_lite::decode(encoded), sample) << encoded;
  }
}

class MinutesApi : public MinutesWorld {};

TEST_F(MinutesApi, OneStandRequestPerCallWithItsMethodPathTypeAndBody) {
  const auto got = block_on(api("GET", "/api/service-lorvane/api/v4/lorvane/summary/types", std::nullopt, {}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::parse(text(got.value()))[0]["id"], "short");

  const std::vector<uint8_t> body = {'{', '}'};
  ASSERT_TRUE(block_on(api("POST", recordings::kMinutesPath, "application/json", body)));

  std::vector<json> stands;
  // Other request types on the link are left out, so they cannot upset the count or the indexes
  // used below.
  for (const auto& r : m_portal.requests()) {
    if (r.value("type", "") == "stand") stands.push_back(r);
  }
  ASSERT_EQ(stands.size(), 2u);
  json first = stands[0];
  // Without the id the whole object can be compared, which also rules out extra fields. A call
  // without a content type sends an explicit null, and an empty body is sent as an empty string.
  first.erase("id");
  EXPECT_EQ(first, json({{"type", "stand"},
                         {"method", "GET"},
                         {"path", "/api/service-lorvane/api/v4/lorvane/summary/types"},
                         {"contentType", nullptr},
                         {"body", ""}}));
  EXPECT_EQ(stands[1]["contentType"], "application/json");
  // The bytes 7B 7D split into the six-bit groups 30, 55 and 52, which are "e", "3" and "0"; one
  // "=" fills the last place.
  EXPECT_EQ(stands[1]["body"], "e30=");
}

TEST_F(MinutesApi, StatusesOfTheServiceBecomeTheCallersTexts) {
  // Scripted answers are used up in order, so the first call gets the 401 and the second the 503.
  m_minutes.script("GET", "/x", {{401, "nope"}, {503, "занято"}});
  EXPECT_EQ(block_on(api("GET", "/x", std::nullopt, {})).error(), recordings::kSessionExpired);
  EXPECT_EQ(block_on(api("GET", "/x", std::nullopt, {})).error(), "HTTP 503: занято");
  // The portal link's own failure passes through unchanged.
  m_minutes.script_request("stand", {{"error", "нет сессии портала"}});
  EXPECT_EQ(block_on(api("GET", "/x", std::nullopt, {})).error(), "нет сессии портала");
}

TEST(MinutesApiStandalone, NothingIsSentWithoutThePortal) {
  // Declared before the portal double, which works in this directory, so that it is destroyed
  // after it.
  TempDir dir;
  PortalDouble portal(dir.path());
  // The double is still there to record requests, so its empty list at the end shows that api gave
  // up before sending anything.
  recordings::set_portal_present(false);
  const auto got = block_on(api("GET", "/x", std::nullopt, {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "в отдельном Zelt отправки в лорван нет");
  EXPECT_TRUE(portal.requests().empty());
}

}  // namespace
}  // namespace zelt::testing
