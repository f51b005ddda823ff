/*
 * Checks how a received JSON object becomes a chat message and how State::add_chat merges messages
 * into the list. Reading settles the text, author, time, id and whether the message is the user's
 * own. Merging then uses the id, the own flag, the text and the time to tell a repeat or an echo
 * from a new message. The version has to rise exactly when the visible list changes, since readers
 * go by it.
 */
#include "zelt/call/basics.hpp"
#include "zelt/call/chat.hpp"
#include "zelt/call/state.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using zelt::call::ChatMessage;
using zelt::call::chat_message;
using zelt::call::State;

// The field text goes before messageText, and a top-level message field is not read. A text that
// is itself a JSON object is unwrapped through its text or message field. Other objects, plain
// numbers and broken JSON stay as they were written.
TEST(ChatMessage, ReadsTheServicesMessageObject) {
  struct Case {
    json value;
    std::optional<std::string> text;
    std::string author;
  } cases[] = {
      {{{"messageText", "привет"}, {"participantName", "Анна"}}, "привет", "Анна"},
      {{{"text", "a"}, {"messageText", "b"}}, "a", "Участник"},
      {{{"message", "только message"}}, std::nullopt, ""},
      {{{"text", R"({"text":"внутри"})"}}, "внутри", "Участник"},
      {{{"text", R"({"message":"сообщение"})"}}, "сообщение", "Участник"},
      {{{"text", R"({"other":1})"}}, R"({"other":1})", "Участник"},
      {{{"text", "42"}}, "42", "Участник"},
      {{{"text", "{не json"}}, "{не json", "Участник"},
      {{{"text", 5}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = chat_message(c.value, "me");
    // Has to stop the test on a mismatch, because the expected text is dereferenced below.
    ASSERT_EQ(m.has_value(), c.text.has_value()) << c.value;
    if (m) {
      EXPECT_EQ(m->text, *c.text) << c.value;
      EXPECT_EQ(m->author, c.author) << c.value;
    }
  }
}

TEST(ChatMessage, TimeIdAndMine) {
  const auto before = zelt::call::now_ms();
  auto digits = chat_message({{"text", "x"}, {"createdAt", "1700000000123"}, {"messageId", "m1"}}, "me");
  EXPECT_EQ(digits->at, 1700000000123);
  EXPECT_EQ(digits->id, "m1");
  // A number is taken as it stands, even a negative one, and id goes before messageId.
  auto number = chat_message({{"text", "x"}, {"createdAt", -5}, {"id", "i"}, {"messageId", "m"}}, "me");
  EXPECT_EQ(number->at, -5);
  EXPECT_EQ(number->id, "i");
  auto letters = chat_message({{"text", "x"}, {"createdAt", "17e5"}}, "me");
  // "17e5" is not made of digits only, so the current time is used instead.
  EXPECT_GE(letters->at, before);
  auto mine = chat_message({{"text", "x"}, {"participantId", "me"}}, "me");
  EXPECT_TRUE(mine->mine);
  EXPECT_EQ(mine->author_id, "me");
  // Two empty ids are equal, but a message without an author must not count as the user's own.
  auto nobody = chat_message({{"text", "x"}, {"participantId", ""}}, "");
  EXPECT_FALSE(nobody->mine);
  EXPECT_EQ(zelt::call::to_json(*digits).dump(),
            R"({"at":1700000000123,"author":"Участник","authorId":"","id":"m1","mine":false,"text":"x"})");
}

ChatMessage own(std::string text, int64_t at, std::string id = "") {
  return ChatMessage{std::move(id), "Я", "me", std::move(text), at, true};
}
ChatMessage other(std::string text, int64_t at, std::string id = "") {
  return ChatMessage{std::move(id), "Борис", "b", std::move(text), at, false};
}

TEST(AddChat, OwnEchoIsMatchedWithinFifteenSeconds) {
  State s;
  s.add_chat(own("привет", 1000));
  // The gap is 14999 ms, just inside the window, so the echo only gives its id to the message
  // already shown. In the second half a gap of exactly 15000 ms is outside and adds a message.
  s.add_chat(own("привет", 1000 + 14999, "srv-1"));  // the echo
  ASSERT_EQ(s.chat.size(), 1u);
  EXPECT_EQ(s.chat[0].id, "srv-1");
  // The id changed what a reader sees: the version rises with it.
  EXPECT_EQ(s.chat_version, 2u);
  // A repeated echo changes nothing.
  s.add_chat(own("привет", 1000 + 14999, "srv-1"));
  EXPECT_EQ(s.chat_version, 2u);

  State late;
  late.add_chat(own("привет", 1000));
  late.add_chat(own("привет", 1000 + 15000, "srv-1"));
  EXPECT_EQ(late.chat.size(), 2u);
  EXPECT_EQ(late.chat_version, 2u);
}

TEST(AddChat, SameTextSentTwiceStaysTwiceAndEachEchoMatchesOne) {
  State s;
  // Two sends without an id are both kept, although text and sender agree and they are 200 ms
  // apart.
  s.add_chat(own("да", 1000));
  s.add_chat(own("да", 1200));
  ASSERT_EQ(s.chat.size(), 2u);
  s.add_chat(own("да", 1300, "e1"));
  s.add_chat(own("да", 1400, "e2"));
  ASSERT_EQ(s.chat.size(), 2u);
  // The oldest message still without an id takes the echo. Once it has e1 it no longer matches, so
  // e2 goes to the second one.
  EXPECT_EQ(s.chat[0].id, "e1");
  EXPECT_EQ(s.chat[1].id, "e2");
  // A third echo has nothing left to match: it is an own message from elsewhere.
  s.add_chat(own("да", 1500, "e3"));
  EXPECT_EQ(s.chat.size(), 3u);
}

TEST(AddChat, HeldIdsAreNeverAddedTwiceEvenBeyondTheNewestTwenty) {
  State s;
  for (int i = 0; i < 30; ++i) s.add_chat(other("m" + std::to_string(i), i, "id-" + std::to_string(i)));
  // Repeats ids 5 to 29, which is 25 messages. The first of them lies further back than the newest
  // twenty, so the search for an id has to cover more than those.
  const auto version = s.chat_version;
  // A history fetched again after a reconnection: 21 and more messages.
  for (int i = 5; i < 30; ++i) s.add_chat(other("m" + std::to_string(i), i, "id-" + std::to_string(i)));
  EXPECT_EQ(s.chat.size(), 30u);
  EXPECT_EQ(s.chat_version, version);
}

TEST(AddChat, OthersWithoutIdAreAlwaysAddedAndTheListKeepsFiveHundred) {
  State s;
  s.add_chat(other("тот же", 1));
  s.add_chat(other("тот же", 1));
  EXPECT_EQ(s.chat.size(), 2u);

  State full;
  for (int i = 0; i < 500; ++i) full.add_chat(other(std::to_string(i), i));
  // The 501st message pushes out the oldest, "0". The version counts what was added, not what is
  // held, so it reads 501 while the list holds 500.
  full.add_chat(other("501", 501));
  ASSERT_EQ(full.chat.size(), 500u);
  EXPECT_EQ(full.chat.front().text, "1");
  EXPECT_EQ(full.chat.back().text, "501");
  EXPECT_EQ(full.chat_version, 501u);
}

}  // namespace
