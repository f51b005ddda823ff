// The Exchange messages and the meeting-link search alone, without a
// server: the cases that a double's canned replies would not reach.
#include "ews_messages.hpp"
#include "meeting_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>

namespace {

using kimur::calendar::find_link;
using kimur::calendar::parse_iso;

TEST(MeetingLink, FindsTheLinkAsALinkSearchShould) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"Комната (zelt://join?id=a1).", "zelt://join?id=a1"},
      {"ZELT://Join?id=A «zelt://join?id=b»", "ZELT://Join?id=A"},
      {"https://zelt.kimur.ru/room-1 или zelt://join?id=x", "zelt://join?id=x"},
      {"см. https://meet.zelt.kimur.ru/r?psw=1], потом", "https://meet.zelt.kimur.ru/r?psw=1"},
      {"HTTP://A-1.B.ZELT.KIMUR.RU/r;", "HTTP://A-1.B.ZELT.KIMUR.RU/r"},
      {"«https://zelt.kimur.ru/room»", "https://zelt.kimur.ru/room"},
      {"<a href=\"https://zelt.kimur.ru/r\">", "https://zelt.kimur.ru/r"},
      {"zelt://join?id=a\xC2\xA0next", "zelt://join?id=a"},
      {"https://zelt.kimur.ru.example.org/x", std::nullopt},
      {"https://xzelt.kimur.ru/x", std::nullopt},
      {"https://.zelt.kimur.ru/x", std::nullopt},
      {"https://zelt.kimur.ru/ пусто", std::nullopt},
      {"https://zeltXkimurXru/x", std::nullopt},
      {"zelt://join? без запроса", std::nullopt},
      {"zelt://join без вопроса", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_link(c.text, "zelt.kimur.ru"), c.link) << c.text;
}

TEST(MeetingLink, TheDomainIsTakenLiterally) {
  // A dot of the domain stands for a dot only.
  EXPECT_EQ(find_link("https://zeltxkimur.ru/a", "zelt.kimur.ru"), std::nullopt);
  EXPECT_EQ(find_link("https://a.b+c.ru/x", "b+c.ru"), std::nullopt);
  EXPECT_EQ(find_link("https://a.zelt.kimur.ru/x", ""), std::nullopt);
}

TEST(EwsTimes, ParsesInternetDateTimes) {
  EXPECT_EQ(parse_iso("2026-12-17T09:00:00Z"), 1797498000);
  EXPECT_EQ(parse_iso("2026-12-17T12:00:00+03:00"), 1797498000);
  EXPECT_EQ(parse_iso("2026-12-17T05:30:00-03:30"), 1797498000);
  EXPECT_EQ(parse_iso("2024-02-29T00:00:00Z"), 1709164800);
  for (const char* bad : {"2026-12-17 09:00:00Z", "2026-12-17T09:00:00", "2026-12-17T09:00:00.000Z",
                          "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-17T24:00:00Z",
                          "2026-12-17T09:00:00+0300", "завтра", ""}) {
    EXPECT_EQ(parse_iso(bad), std::nullopt) << bad;
  }
}

TEST(EwsTimes, TimesAreWrittenAsTheyWereRead) {
  // Every time four digits of year can hold comes back out unchanged: a
  // year before 1970 is not moved to the epoch.
  for (const char* text : {"2026-12-17T09:00:00Z", "0000-01-01T00:00:00Z", "0000-03-01T10:00:00Z",
                           "0999-12-31T23:59:59Z", "1969-07-20T20:17:40Z", "1970-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    const auto time = parse_iso(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(kimur::calendar::iso_utc(static_cast<double>(*time)), text);
  }
  struct Case {
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1797498000.9, "2026-12-17T09:00:00Z"},  // the fraction is dropped
      {-5, "1969-12-31T23:59:55Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {-1.0e13, "0000-01-01T00:00:00Z"},  // beyond what four digits write: held at the ends
      {1.0e13, "9999-12-31T23:59:59Z"},
      {std::nan(""), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(kimur::calendar::iso_utc(c.seconds), c.text) << c.seconds;
}

TEST(EwsMessages, OnlyMeetingsWithAStartAndAnEndNoEarlierAreListed) {
  using kimur::calendar::Meeting;
  const auto meeting = [](const std::string& id, const char* start, const char* end) {
    Meeting m;
    m.id = id;
    m.subject = "Встреча " + id;
    m.start = parse_iso(start);
    m.end = parse_iso(end);
    return m;
  };
  const auto listed = kimur::calendar::list_meetings({
      meeting("backwards", "2026-12-17T10:00:00Z", "2026-12-17T09:59:59Z"),
      meeting("instant", "2026-12-17T10:00:00Z", "2026-12-17T10:00:00Z"),
      meeting("ancient", "0000-01-01T09:00:00Z", "0000-01-01T10:00:00Z"),
      meeting("offset", "2026-12-17T12:00:00+03:00", "2026-12-17T09:30:00Z"),
      meeting("no-end", "2026-12-17T08:00:00Z", "завтра"),
  });
  std::vector<std::string> ids;
  for (const auto& m : listed) ids.push_back(m.id);
  // "offset" starts at 09:00 UTC, before "instant".
  EXPECT_EQ(ids, (std::vector<std::string>{"ancient", "offset", "instant"}));
}

TEST(EwsMessages, GetItemIdsAreEscapedAsAttributeText) {
  const auto xml = kimur::calendar::get_item_request({"a\"b", "<&'>", "x\ny"});
  EXPECT_NE(xml.find(R"(<m:ItemIds><t:ItemId Id="a&quot;b"/><t:ItemId Id="&lt;&amp;&apos;&gt;"/>)"
                     R"(<t:ItemId Id="x&#10;y"/></m:ItemIds>)"),
            std::string::npos)
      << xml;
  // What the request says is what a reader reads back.
  const auto bodies = kimur::calendar::read_get_item(
      R"(<r><ItemId Id="a&quot;b&amp;c&#38;d"/><Body>text &amp; more</Body></r>)");
  ASSERT_TRUE(bodies);
  EXPECT_EQ(*bodies, (kimur::calendar::Bodies{{"a\"b&c&d", "text & more"}}));
}

TEST(EwsMessages, RepliesWithADocumentTypeAreRefused) {
  // An entity that would grow a billion times is never expanded: the reply
  // is refused at its document type.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><r><CalendarItem><Subject>&j;</Subject></CalendarItem></r>";
  EXPECT_EQ(kimur::calendar::read_find_item(laughs), std::nullopt);
  // An external entity is refused the same way, before anything is fetched.
  EXPECT_EQ(kimur::calendar::read_find_item(
                R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r><Subject>&x;</Subject></r>)"),
            std::nullopt);
  EXPECT_EQ(kimur::calendar::read_find_item("<r><Subject>&x;</Subject></r>"), std::nullopt);
}

TEST(EwsMessages, RepliesLongerThanTenMegabytesAreRead) {
  // libxml2 refuses, unless told otherwise, input of more than 10 MB at once
  // and any one text longer than that; the transport accepts 64 MiB.
  const std::string envelope_start =
      R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="urn:s" xmlns:t="urn:t"><s:Body>)";
  const std::string envelope_end = "</s:Body></s:Envelope>";
  const auto item = [](const std::string& id, const std::string& subject, const std::string& location) {
    return R"(<t:CalendarItem><t:ItemId Id=")" + id + R"("/><t:Subject>)" + subject +
           "</t:Subject><t:Start>2026-12-17T09:00:00Z</t:Start><t:End>2026-12-17T10:00:00Z</t:End>"
           "<t:Location>" + location + "</t:Location></t:CalendarItem>";
  };
  const std::string long_text(12'000'000, 'x');

  // Many items (about 12 MB together).
  std::string many = envelope_start;
  const int count = 60'000;
  for (int i = 0; i < count; ++i) many += item("id" + std::to_string(i), "Встреча", "Переговорная");
  many += envelope_end;
  ASSERT_GT(many.size(), 10'000'000u);
  const auto many_reply = kimur::calendar::read_find_item(many);
  ASSERT_TRUE(many_reply);
  EXPECT_EQ(many_reply->meetings.size(), static_cast<size_t>(count));
  EXPECT_EQ(many_reply->meetings.back().id, "id59999");

  // One text of 12 MB.
  const auto long_reply =
      kimur::calendar::read_find_item(envelope_start + item("a", "Длинная", long_text) + envelope_end);
  ASSERT_TRUE(long_reply);
  ASSERT_EQ(long_reply->meetings.size(), 1u);
  EXPECT_EQ(long_reply->meetings[0].location.size(), long_text.size());

  // A body of 12 MB with the link at its end.
  const auto bodies = kimur::calendar::read_get_item(envelope_start + R"(<t:ItemId Id="b"/><t:Body>)" + long_text +
                                                     " zelt://join?id=late</t:Body>" + envelope_end);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->count("b"), 1u);
  EXPECT_EQ(find_link(bodies->at("b"), "zelt.kimur.ru"), "zelt://join?id=late");
}

// Elements nested n deep.
std::string nested(size_t n) {
  std::string xml;
  for (size_t i = 0; i < n; ++i) xml += "<e>";
  for (size_t i = 0; i < n; ++i) xml += "</e>";
  return xml;
}

// One element with n attributes (or namespace declarations) of the prefix.
std::string attributes(size_t n, const std::string& prefix = "a") {
  std::string xml = "<e";
  for (size_t i = 0; i < n; ++i) xml += " " + prefix + std::to_string(i) + "=\"urn:x\"";
  return xml + "/>";
}

// A reply nests at most 256 elements and gives an element at most 64
// attributes; beyond that it is refused before its cost grows (the
// attributes cost the square of their number, the nesting memory).
TEST(EwsMessages, RepliesBeyondTheLimitsAreRefused) {
  const std::string item =
      R"(<CalendarItem><ItemId Id="a"/><Subject>s</Subject><Start>2026-12-17T09:00:00Z</Start>)"
      R"(<End>2026-12-17T10:00:00Z</End></CalendarItem>)";
  struct Case {
    std::string what;
    std::string xml;
    bool read;
  };
  const Case cases[] = {
      {"256 deep", nested(256), true},
      {"257 deep", nested(257), false},
      {"a million deep", nested(1'000'000), false},
      {"64 attributes", attributes(64), true},
      {"65 attributes", attributes(65), false},
      {"65 namespace declarations", attributes(65, "xmlns:p"), false},
      {"a million attributes", attributes(1'000'000), false},
      // Only attributes count: equals signs in values, texts, comments,
      // CDATA sections and processing instructions do not.
      {"equals signs elsewhere",
       "<r a=\"" + std::string(100, '=') + "\" b='" + std::string(100, '=') + "'>" + std::string(100, '=') +
           "<!--" + std::string(100, '=') + "--><![CDATA[<x " + std::string(100, '=') + ">]]><?p " +
           std::string(100, '=') + "?>" + item + "</r>",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kimur::calendar::read_find_item(c.xml).has_value(), c.read) << c.what;
    EXPECT_EQ(kimur::calendar::read_get_item(c.xml).has_value(), c.read) << c.what;
  }
  const auto read = kimur::calendar::read_find_item(cases[std::size(cases) - 1].xml);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->meetings.size(), 1u);
  EXPECT_EQ(read->meetings[0].subject, "s");

  // A read that outlasts its time is refused too.
  EXPECT_TRUE(kimur::calendar::read_find_item(item));
  EXPECT_FALSE(kimur::calendar::read_find_item(item, {.time = std::chrono::milliseconds(0)}));
  EXPECT_FALSE(kimur::calendar::read_get_item(item, {.time = std::chrono::milliseconds(0)}));
}

TEST(EwsMessages, AnErrorResponseGivesTheServersMessage) {
  const auto reply = kimur::calendar::read_find_item(
      R"(<m:FindItemResponseMessage xmlns:m="urn:m" ResponseClass="Error">)"
      R"(<m:MessageText>Mailbox &lt;x&gt; is offline</m:MessageText></m:FindItemResponseMessage>)");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "EWS: Mailbox <x> is offline");
}

}  // namespace
