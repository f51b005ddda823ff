// The Exchange messages and the meeting-link search alone, without a
// server: the cases that a double's canned replies would not reach.
#include "ews_messages.hpp"
#include "meeting_link.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(kimur::calendar::iso_utc(1797498000.9), "2026-12-17T09:00:00Z");
  EXPECT_EQ(kimur::calendar::iso_utc(-5), "1970-01-01T00:00:00Z");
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

TEST(EwsMessages, AnErrorResponseGivesTheServersMessage) {
  const auto reply = kimur::calendar::read_find_item(
      R"(<m:FindItemResponseMessage xmlns:m="urn:m" ResponseClass="Error">)"
      R"(<m:MessageText>Mailbox &lt;x&gt; is offline</m:MessageText></m:FindItemResponseMessage>)");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "EWS: Mailbox <x> is offline");
}

}  // namespace
