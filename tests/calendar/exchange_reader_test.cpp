// The Exchange calendar reader against the Exchange double: two endpoints of
// one double told apart by their host names, a client certificate required
// by the double with its issuer listed, Kerberos (Negotiate) with a realm of
// the test's own, and the reader's answer as the calendar source reads it
// from the buffer.
#include "calendar/calendar.hpp"
#include "client_cert/identity_callback.hpp"
#include "ews_messages.hpp"
#include "kimur_calendar.h"
#include "kimur_calendar_testing.hpp"
#include "support/home_dir.hpp"
#include "support/kerberos_realm.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

using nlohmann::json;
using zelt::testing::Issued;
using zelt::testing::KerberosRealm;
using zelt::testing::ScopedEnv;
using zelt::testing::ServiceDouble;
using zelt::testing::TempDir;
using zelt::testing::TempHome;
using zelt::testing::TestCa;
using zelt::testing::write_private_file;

// 2026-12-17T00:00:00Z and one day later: the range every test asks for.
constexpr double kFrom = 1797465600.0;
constexpr double kTo = kFrom + 86400.0;
constexpr const char* kFirst = "zelt-stand.kimur.ru";
constexpr const char* kSecond = "localhost";

// Issuers seen by the last chooser call of record_identity.
std::mutex g_seen_mutex;
std::vector<std::string> g_seen_issuers;
int g_chooser_calls = 0;

char* record_identity(const kimur_issuers* issuers) {
  {
    std::lock_guard lock(g_seen_mutex);
    ++g_chooser_calls;
    g_seen_issuers.clear();
    for (size_t i = 0; issuers && i < issuers->count; ++i) {
      g_seen_issuers.emplace_back(reinterpret_cast<const char*>(issuers->names[i]), issuers->lengths[i]);
    }
  }
  return client_cert::client_identity(issuers);
}

char* no_identity(const kimur_issuers*) { return nullptr; }

class ExchangeReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_world = new World;
  }
  static void TearDownTestSuite() {
    delete s_world;
    s_world = nullptr;
  }

  void SetUp() override {
    s_seen = s_world->double_->requests().size();
    kimur::calendar::testing::use_endpoints(std::vector<std::string>{endpoint(kFirst), endpoint(kSecond)});
  }
  void TearDown() override { kimur::calendar::testing::use_endpoints(std::nullopt); }

  static std::string endpoint(const std::string& host) {
    return "https://" + host + ":" + std::to_string(s_world->double_->port()) + "/EWS/Exchange.asmx";
  }

  // Sets the mailboxes of the two hosts (null: none).
  static void mailboxes(const json& first, const json& second = nullptr) {
    json boxes = json::object();
    if (!first.is_null()) boxes[kFirst] = first;
    if (!second.is_null()) boxes[kSecond] = second;
    s_world->double_->script({{"mailboxes", boxes}});
  }

  // The reader's answer through a buffer of the given size, as text; the
  // count it answered in n.
  static std::string read(intptr_t capacity, intptr_t& n, kimur_identity_callback identity = record_identity) {
    std::string buffer(static_cast<size_t>(capacity), '\xAB');
    n = kimur_calendar_meetings(kFrom, kTo, identity, reinterpret_cast<uint8_t*>(buffer.data()), capacity);
    return buffer;
  }

  static json answer(kimur_identity_callback identity = record_identity) {
    intptr_t n = 0;
    const std::string buffer = read(calendar::kBufferSize, n, identity);
    EXPECT_GE(n, 0);
    return n < 0 ? json() : json::parse(buffer.substr(0, static_cast<size_t>(n)));
  }

  // The requests of one kind that the double received in this test, oldest first.
  static std::vector<json> requests(const std::string& action) {
    std::vector<json> found;
    const auto all = s_world->double_->requests();
    for (size_t i = s_seen; i < all.size(); ++i) {
      if (all[i].value("action", json()) == action) found.push_back(all[i]);
    }
    return found;
  }

  static std::vector<std::string> hosts(const std::vector<json>& requests) {
    std::vector<std::string> names;
    for (const auto& request : requests) names.push_back(request["host"]);
    return names;
  }

  // The Kerberos library of this process and of the double use the test's
  // realm (no ticket unless a test gets one), and nothing else: the
  // machine's own configuration may name KDCs elsewhere and ask DNS.
  struct World {
    World() {
      // The double accepts Negotiate tokens with the keys of HTTP/<host>;
      // no replay cache is written outside the test's folders.
      ScopedEnv keytab("KRB5_KTNAME", ("FILE:" + realm.service_keytab().string()).c_str());
      ScopedEnv replay_cache("KRB5RCACHETYPE", "none");
      write_private_file(home.path() / "ca.pem", server_ca.cert_pem());
      trust::add_test_anchors(home.path() / "ca.pem");
      const Issued server = server_ca.issue({"exchange", {kFirst, kSecond}});
      // The user's identity in the identity store, issued under the
      // authority that the double asks for.
      const auto store = home.path() / ".local/share/kimur-zelt/identities";
      std::filesystem::create_directories(store);
      for (auto p = store; p != home.path(); p = p.parent_path()) {
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
      }
      const Issued user = client_ca.issue({"anna", {}, {}, -3600, 30L * 86400, zelt::testing::KeyType::P256, true});
      write_private_file(store / "anna.pem", user.cert_pem + user.key_pem);
      ServiceDouble::Options options{home.path(), server.cert_pem, server.key_pem, client_ca.cert_pem()};
      options.program = "exchange_double.py";
      double_ = std::make_unique<ServiceDouble>(options);
    }
    TempHome home;
    TempDir kerberos_dir;
    KerberosRealm realm{kerberos_dir.path(), {kFirst}};
    ScopedEnv kerberos_config{"KRB5_CONFIG", realm.config().c_str()};
    ScopedEnv ticket{"KRB5CCNAME", realm.empty_cache().c_str()};
    TestCa server_ca{"Exchange Test Root"};
    TestCa client_ca{"Exchange Users CA"};
    std::unique_ptr<ServiceDouble> double_;
  };
  static World* s_world;
  static inline size_t s_seen = 0;  // requests the double had received before the test
};

ExchangeReader::World* ExchangeReader::s_world = nullptr;

json item(const std::string& id, const std::string& subject, const std::string& start, const std::string& end) {
  json value = json::object();
  if (!id.empty()) value["id"] = id;
  if (!subject.empty()) value["subject"] = subject;
  value["start"] = start;
  value["end"] = end;
  return value;
}

json with(json value, const std::string& key, const json& member) {
  value[key] = member;
  return value;
}

TEST_F(ExchangeReader, KeepsRealMeetingsInOrderOfStartWithTheirLinks) {
  const std::string tricky_id = "AAMk\"&<1>";
  mailboxes({{"items",
              {
                  with(item("a", "Планёрка", "2026-12-17T09:00:00Z", "2026-12-17T09:30:00Z"), "location",
                       "Переговорная 5 (zelt://join?id=planerka)."),
                  with(item("allday", "Отпуск", "2026-12-17T00:00:00Z", "2026-12-18T00:00:00Z"), "all_day", true),
                  with(item("gone", "Отменили", "2026-12-17T11:00:00Z", "2026-12-17T12:00:00Z"), "cancelled", true),
                  item("", "Без id", "2026-12-17T11:00:00Z", "2026-12-17T12:00:00Z"),
                  item("nosubject", "", "2026-12-17T11:00:00Z", "2026-12-17T12:00:00Z"),
                  item("badstart", "Кривое время", "завтра в 11", "2026-12-17T12:00:00Z"),
                  with(item("g", "Дизайн", "2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z"), "body",
                       "Подключайтесь: «https://meet.zelt.kimur.ru/design-review»\nДо встречи"),
                  with(with(item("h", "Обзор", "2026-12-17T13:00:00+03:00", "2026-12-17T11:00:00Z"), "location",
                            "https://zelt.kimur.ru/old или zelt://join?id=review"),
                       "body", "zelt://join?id=from-body"),
                  with(with(item("i", "Утро", "2026-12-17T08:00:00Z", "2026-12-17T08:15:00Z"), "location",
                            "https://zelt.kimur.ru.example.org/x"),
                       "body", "ничего"),
                  with(item(tricky_id, "Кавычки", "2026-12-17T12:00:00Z", "2026-12-17T12:30:00Z"), "body",
                       "link: zelt://join?id=quoted; end"),
              }}});
  const json expected = json::parse(R"({"meetings": [
    {"id": "i", "subject": "Утро", "start": "2026-12-17T08:00:00Z", "end": "2026-12-17T08:15:00Z",
     "location": "https://zelt.kimur.ru.example.org/x"},
    {"id": "a", "subject": "Планёрка", "start": "2026-12-17T09:00:00Z", "end": "2026-12-17T09:30:00Z",
     "location": "Переговорная 5 (zelt://join?id=planerka).", "zelt": "zelt://join?id=planerka"},
    {"id": "g", "subject": "Дизайн", "start": "2026-12-17T10:00:00Z", "end": "2026-12-17T11:00:00Z",
     "zelt": "https://meet.zelt.kimur.ru/design-review"},
    {"id": "h", "subject": "Обзор", "start": "2026-12-17T10:00:00Z", "end": "2026-12-17T11:00:00Z",
     "location": "https://zelt.kimur.ru/old или zelt://join?id=review", "zelt": "zelt://join?id=review"},
    {"id": "AAMk\"&<1>", "subject": "Кавычки", "start": "2026-12-17T12:00:00Z", "end": "2026-12-17T12:30:00Z",
     "zelt": "zelt://join?id=quoted"}]})");
  EXPECT_EQ(answer(), expected);

  // One FindItem and one GetItem, both to the first endpoint, with the
  // client certificate of the store; the bodies asked for are those of the
  // meetings without a link in their location, in list order, and the id
  // with markup characters reached the server as it was.
  const auto finds = requests("FindItem");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["host"], kFirst);
  EXPECT_EQ(finds[0]["view"], json({{"MaxEntriesReturned", "50"},
                                    {"StartDate", "2026-12-17T00:00:00Z"},
                                    {"EndDate", "2026-12-18T00:00:00Z"}}));
  EXPECT_EQ(finds[0]["client_cert"], json({{"subject", "anna"}, {"issuer", "Exchange Users CA"}}));
  const auto headers = finds[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(), json({"Content-Type", "text/xml; charset=utf-8"})),
            headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), json({"User-Agent", "ExchangeServicesClient/0.0.0.0"})),
            headers.end());
  const auto gets = requests("GetItem");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["ids"], json({"i", "g", tricky_id}));
  EXPECT_NE(gets[0]["body"].get<std::string>().find(R"(Id="AAMk&quot;&amp;&lt;1&gt;")"), std::string::npos);

  // The chooser was given the one issuer the double accepts.
  std::lock_guard lock(g_seen_mutex);
  EXPECT_GE(g_chooser_calls, 1);
  EXPECT_EQ(g_seen_issuers, std::vector<std::string>{s_world->client_ca.subject_der()});
}

TEST_F(ExchangeReader, MembersStandInTheirOrder) {
  mailboxes({{"items", {with(item("a", "Планёрка", "2026-12-17T09:00:00Z", "2026-12-17T09:30:00Z"), "location",
                             "zelt://join?id=x")}}});
  intptr_t n = 0;
  const std::string buffer = read(4096, n);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)),
            R"({"meetings":[{"id":"a","subject":"Планёрка","start":"2026-12-17T09:00:00Z",)"
            R"("end":"2026-12-17T09:30:00Z","location":"zelt://join?id=x","zelt":"zelt://join?id=x"}]})");
}

TEST_F(ExchangeReader, AFailedGetItemLeavesTheMeetingsWithoutLinks) {
  mailboxes({{"items", {with(item("g", "Дизайн", "2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z"), "body",
                             "zelt://join?id=design")}},
             {"get", {{{"status", 500}}}}});
  EXPECT_EQ(answer(), json::parse(R"({"meetings": [{"id": "g", "subject": "Дизайн",
                                   "start": "2026-12-17T10:00:00Z", "end": "2026-12-17T11:00:00Z"}]})"));
}

TEST_F(ExchangeReader, TheSecondEndpointAnswersWhenTheFirstRefuses) {
  mailboxes({{"find", {{{"status", 401}}}}},
            {{"items", {item("b", "Со второго", "2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z")}}});
  EXPECT_EQ(answer(), json::parse(R"({"meetings": [{"id": "b", "subject": "Со второго",
                                   "start": "2026-12-17T10:00:00Z", "end": "2026-12-17T11:00:00Z"}]})"));
  const auto finds = requests("FindItem");
  ASSERT_FALSE(finds.empty());
  EXPECT_EQ(finds.front()["host"], kFirst);
  EXPECT_EQ(finds.back()["host"], kSecond);
  // Without a Kerberos ticket the Negotiate challenge goes unanswered, and
  // no other kind of credentials (such as a name and password) is offered.
  for (const auto& find : finds) {
    for (const auto& header : find["headers"]) EXPECT_NE(header[0], "Authorization") << header.dump();
  }
}

TEST_F(ExchangeReader, EveryEndpointsFailureIsNamedInOrder) {
  const std::string doctype =
      R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa">]><s>&a;</s>)";
  // A million attributes on one element (whose check for duplicates would
  // take minutes), and a million elements nested (whose reading would take
  // hundreds of megabytes).
  std::string attributes = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  for (int i = 0; i < 1'000'000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  attributes += "/>";
  std::string nested;
  for (int i = 0; i < 1'000'000; ++i) nested += "<s>";
  for (int i = 0; i < 1'000'000; ++i) nested += "</s>";
  struct Case {
    json first;
    json second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}}, {{"status", 500}}, "zelt-stand.kimur.ru: EWS: HTTP 401; localhost: EWS: HTTP 500"},
      {{{"fault", "Нет доступа к календарю"}},
       {{"xml", "<s:Envelope"}},
       "zelt-stand.kimur.ru: EWS: Нет доступа к календарю; localhost: EWS: ответ не разобран"},
      {{{"xml", doctype}}, {{"xml", ""}}, "zelt-stand.kimur.ru: EWS: ответ не разобран; localhost: EWS: HTTP 200"},
      {{{"xml", attributes}},
       {{"xml", nested}},
       "zelt-stand.kimur.ru: EWS: ответ не разобран; localhost: EWS: ответ не разобран"},
  };
  for (const auto& c : cases) {
    mailboxes({{"find", {c.first}}}, {{"find", {c.second}}});
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(), json({{"error", c.error}})) << c.first.dump().substr(0, 200);
    // Each reply is read within the reader's time limit, however it is built.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2 * kimur::calendar::ReadLimits{}.time)
        << c.first.dump().substr(0, 200);
  }
}

TEST_F(ExchangeReader, ALostConnectionIsTriedOnceMore) {
  mailboxes({{"find", {{{"drop", true}}, {{"answer", true}}}},
             {"items", {item("a", "После обрыва", "2026-12-17T09:00:00Z", "2026-12-17T10:00:00Z")}}});
  EXPECT_EQ(answer()["meetings"].size(), 1u);
  EXPECT_EQ(hosts(requests("FindItem")), (std::vector<std::string>{kFirst, kFirst}));

  // Lost twice: the first endpoint has failed, and only two tries were made.
  mailboxes({{"find", {{{"drop", true}}}}}, {{"find", {{{"status", 503}}}}});
  const json failed = answer();
  const std::string error = failed.value("error", "");
  EXPECT_EQ(error.rfind("zelt-stand.kimur.ru: ", 0), 0u) << failed.dump();
  EXPECT_NE(error.find("; localhost: EWS: HTTP 503"), std::string::npos) << failed.dump();
  EXPECT_EQ(hosts(requests("FindItem")), (std::vector<std::string>{kFirst, kFirst, kFirst, kFirst, kSecond}));
}

TEST_F(ExchangeReader, WithoutAClientCertificateTheHandshakeFails) {
  mailboxes({{"items", json::array()}}, {{"items", json::array()}});
  const json failed = answer(no_identity);
  const std::string error = failed.value("error", "");
  EXPECT_EQ(error.rfind("zelt-stand.kimur.ru: ", 0), 0u) << failed.dump();
  EXPECT_NE(error.find("; localhost: "), std::string::npos) << failed.dump();
  EXPECT_EQ(s_world->double_->requests().size(), s_seen);
}

TEST_F(ExchangeReader, AnAnswerOneByteOverTheCapacityLeavesTheBufferUntouched) {
  mailboxes({{"items", {item("a", "Одна", "2026-12-17T09:00:00Z", "2026-12-17T10:00:00Z")}}});
  intptr_t length = 0;
  const std::string full = read(4096, length);
  ASSERT_GT(length, 0);

  intptr_t n = 0;
  const std::string short_buffer = read(length - 1, n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(short_buffer, std::string(static_cast<size_t>(length - 1), '\xAB'));

  const std::string exact = read(length, n);
  EXPECT_EQ(n, length);
  EXPECT_EQ(exact, full.substr(0, static_cast<size_t>(length)));
}

// The organisation's Exchange asks for Kerberos: the reader answers the
// Negotiate challenge with the user's ticket.
class ExchangeNegotiate : public ExchangeReader {
 protected:
  void SetUp() override {
    ExchangeReader::SetUp();
    kimur::calendar::testing::use_endpoints(std::vector<std::string>{endpoint(kFirst)});
    mailboxes({{"negotiate", true},
               {"items",
                {with(item("a", "Планёрка", "2026-12-17T09:00:00Z", "2026-12-17T09:30:00Z"), "location",
                      "zelt://join?id=planerka"),
                 with(item("g", "Дизайн", "2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z"), "body",
                      "https://zelt.kimur.ru/design")}}});
  }

  // The principals the double accepted, one per request (null: none).
  static std::vector<json> users(const std::vector<json>& requests) {
    std::vector<json> found;
    for (const auto& request : requests) found.push_back(request["user"]);
    return found;
  }
};

TEST_F(ExchangeNegotiate, WithATicketTheMeetingsAreRead) {
  ScopedEnv ticket("KRB5CCNAME", s_world->realm.ticket_cache("anna").c_str());
  EXPECT_EQ(answer(), json::parse(R"({"meetings": [
    {"id": "a", "subject": "Планёрка", "start": "2026-12-17T09:00:00Z", "end": "2026-12-17T09:30:00Z",
     "location": "zelt://join?id=planerka", "zelt": "zelt://join?id=planerka"},
    {"id": "g", "subject": "Дизайн", "start": "2026-12-17T10:00:00Z", "end": "2026-12-17T11:00:00Z",
     "zelt": "https://zelt.kimur.ru/design"}]})"));
  // Both requests were answered for the user's own principal, the body
  // request on the same terms as the calendar view.
  const std::string user = std::string(KerberosRealm::kUser) + "@" + KerberosRealm::kRealm;
  for (const auto& action : {"FindItem", "GetItem"}) {
    const auto users_of = users(requests(action));
    ASSERT_FALSE(users_of.empty()) << action;
    EXPECT_EQ(users_of.back(), user) << action;
  }
}

TEST_F(ExchangeNegotiate, WithoutATicketTheChallengeIsTheError) {
  EXPECT_EQ(answer(), json({{"error", "zelt-stand.kimur.ru: EWS: HTTP 401"}}));
  // No token was made, so none was sent, and nothing was accepted.
  const auto finds = requests("FindItem");
  ASSERT_FALSE(finds.empty());
  for (const auto& find : finds) {
    EXPECT_EQ(find["user"], nullptr);
    for (const auto& header : find["headers"]) EXPECT_NE(header[0], "Authorization") << header.dump();
  }
  EXPECT_TRUE(requests("GetItem").empty());
}

TEST_F(ExchangeReader, TheCalendarSourceReadsTheAnswer) {
  mailboxes({{"items", {with(item("a", "Планёрка", "2026-12-17T09:00:00Z", "2026-12-17T09:30:00Z"), "location",
                             "zelt://join?id=planerka")}}});
  const auto answer = calendar::meetings(kFrom, kTo);
  ASSERT_TRUE(answer.contains("meetings")) << answer.dump();
  ASSERT_EQ(answer["meetings"].size(), 1u);
  EXPECT_EQ(answer["meetings"][0]["zelt"], "zelt://join?id=planerka");
}

}  // namespace
