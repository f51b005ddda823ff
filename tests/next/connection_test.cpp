/*
 * Exercises the signalling protocol over an in-memory pipe that stands in for the socket. The
 * envelope cases check encoding and classification alone. The connection cases start requests on
 * the runtime, read the frames the client wrote, push replies or a close from the server side, and
 * then look at the future or the event stream. A reply completes the request with the same id, and
 * whatever matches no waiting request must surface as an event. Time is scaled down, so the
 * timeout case really waits.
 */
#include "support/pipe_transport.hpp"
#include "zelt/next/connection.hpp"
#include "zelt/next/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using nlohmann::json;
using zelt::next::NextConnection;
using zelt::testing::Pipe;
using zelt::testing::block_on;
namespace asio = boost::asio;

// One second of protocol time in these tests: the 15 s request limit is 600 ms.
constexpr auto kSecond = std::chrono::milliseconds(40);

// Member order matters: pipe is built first because opened takes its transport, and opened is
// destroyed first, so the connection goes away while the pipe still exists.
struct Fixture {
  Pipe pipe;
  NextConnection::Opened opened = NextConnection::open(pipe.transport(), "room-7", kSecond);
  NextConnection& conn() { return *opened.connection; }
  // Blocks until the client writes a frame and consumes it, so frames have to be read in order; a
  // test that needs the second one must first take the one before it.
  json written() { return block_on(pipe.next_written()).value(); }
  std::optional<json> event() { return block_on(opened.events->receive()); }
};

// Starts a request on the runtime; the future holds its outcome.
std::future<zelt::result<json>> start_request(NextConnection& conn, std::string event,
                                              std::optional<json> payload) {
  // Returns before the request finishes, which lets the test read the frame and push the reply.
  // Calling get() with no reply pushed blocks until the request limit runs out.
  return zelt::testing::spawn_future(conn.request(std::move(event), std::move(payload)));
}

// The members come out sorted because nlohmann::json keeps object keys in order, so whole strings
// can be compared. An absent payload is sent as an empty object, while an absent group leaves its
// key out.
TEST(Envelope, OutgoingMembersInKeyOrderAndGroupOnlyWhenSet) {
  EXPECT_EQ(zelt::next::encode_envelope("join", "r1", json{{"b", 1}, {"a", "x"}}, "kimur-1", std::nullopt),
            R"({"event":"join","payload":{"a":"x","b":1},"requestId":"kimur-1","roomId":"r1"})");
  EXPECT_EQ(zelt::next::encode_envelope("leave", "r1", std::nullopt, "kimur-2", "g9"),
            R"({"event":"leave","groupId":"g9","payload":{},"requestId":"kimur-2","roomId":"r1"})");
}

// A reply needs a string requestId and an event that is "error" or ends in "-response". The suffix
// alone is enough, but "response" without the hyphen is not. Valid JSON that is no object, such as
// [1,2], still counts as an event. The kind is compared with the index of the variant, so
// reordering its alternatives breaks this table.
TEST(Envelope, RepliesAreTellingApartFromEvents) {
  using zelt::next::classify;
  struct Case {
    const char* text;
    int kind;  // 0 not JSON, 1 reply, 2 event
    bool error;
  } cases[] = {
      {R"({"event":"join-response","requestId":"kimur-1","payload":{}})", 1, false},
      {R"({"event":"error","requestId":"kimur-1","payload":"x"})", 1, true},
      {R"({"event":"-response","requestId":"kimur-1"})", 1, false},
      {R"({"event":"response","requestId":"kimur-1"})", 2, false},
      {R"({"event":"error","payload":{}})", 2, false},              // no request id
      {R"({"event":"join-response","requestId":5})", 2, false},     // id not a text
      {R"({"event":"chat-message","requestId":"kimur-1"})", 2, false},
      {R"([1,2])", 2, false},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    auto in = classify(c.text);
    EXPECT_EQ(static_cast<int>(in.index()), c.kind) << c.text;
    if (auto* reply = std::get_if<zelt::next::Reply>(&in)) {
      EXPECT_EQ(reply->error, c.error) << c.text;
    }
  }
}

TEST(NextConnection, FirstRequestIsKimur1AndItsReplyCompletesIt) {
  Fixture f;
  auto first = start_request(f.conn(), "join", json{{"participantName", "Анна"}});
  // Reading the frame before pushing the reply makes sure the request is already under way; a
  // reply that came earlier would find nobody waiting and turn into an event.
  json sent = f.written();
  EXPECT_EQ(sent["requestId"], "kimur-1");
  EXPECT_EQ(sent["event"], "join");
  EXPECT_EQ(sent["roomId"], "room-7");
  EXPECT_FALSE(sent.contains("groupId"));
  f.pipe.push_json({{"event", "join-response"}, {"requestId", "kimur-1"}, {"payload", {{"ok", 1}}}});
  EXPECT_EQ(first.get().value(), (json{{"ok", 1}}));

  // The same reply without a payload completes with null.
  auto second = start_request(f.conn(), "get-chat-messages", std::nullopt);
  EXPECT_EQ(f.written()["requestId"], "kimur-2");
  f.pipe.push_json({{"event", "get-chat-messages-response"}, {"requestId", "kimur-2"}});
  EXPECT_TRUE(second.get().value().is_null());
}

TEST(NextConnection, ErrorReplyFailsTheRequestWithTheMaskedPayload) {
  Fixture f;
  auto join = start_request(f.conn(), "join", json::object());
  f.written();
  f.pipe.push_json({{"event", "error"},
                    {"requestId", "kimur-1"},
                    {"payload", {{"code", "FORBIDDEN"}, {"zeltToken", "secret-value"}}}});
  auto outcome = join.get();
  ASSERT_FALSE(outcome);
  // The error text is the event name followed by the payload as JSON. The token's key stays
  // visible, and only its value is replaced.
  EXPECT_EQ(outcome.error(), R"(join: {"code":"FORBIDDEN","zeltToken":"***"})");
}

TEST(NextConnection, RepliesNobodyWaitsForArriveAsEvents) {
  Fixture f;
  json no_id = {{"event", "error"}, {"payload", "bad"}};
  json unknown = {{"event", "leave-response"}, {"requestId", "kimur-99"}};
  f.pipe.push_json(no_id);
  f.pipe.push_json(unknown);
  EXPECT_EQ(f.event(), no_id);
  EXPECT_EQ(f.event(), unknown);
}

TEST(NextConnection, RequestTimesOutAndItsLateReplyIsAnEvent) {
  Fixture f;
  auto join = start_request(f.conn(), "join", std::nullopt);
  f.written();
  // Nothing is pushed, so this waits out the limit of 15 × 40 ms = 600 ms. The message still says
  // 15 s, as it does not follow the scaled clock.
  auto outcome = join.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "join: нет ответа за 15 с");
  json late = {{"event", "join-response"}, {"requestId", "kimur-1"}, {"payload", {}}};
  f.pipe.push_json(late);
  EXPECT_EQ(f.event(), late);
}

TEST(NextConnection, ServerCloseFailsEveryWaitingRequestAndEndsTheEvents) {
  Fixture f;
  auto a = start_request(f.conn(), "join", std::nullopt);
  auto b = start_request(f.conn(), "leave", std::nullopt);
  // Both frames are taken before the close, so both requests are waiting when it arrives. Their
  // order is not relied on, since each future is checked for its own event name.
  f.written();
  f.written();
  f.pipe.push_close("1000 bye");
  EXPECT_EQ(a.get().error(), "join: соединение закрыто");
  EXPECT_EQ(b.get().error(), "leave: соединение закрыто");
  EXPECT_EQ(f.event(), std::nullopt);
  // A request after the end fails at once rather than waiting.
  EXPECT_EQ(start_request(f.conn(), "x", std::nullopt).get().error(), "x: соединение закрыто");
}

TEST(NextConnection, BinaryJsonIsAnEventAndNonJsonIsLoggedCut) {
  Fixture f;
  const std::string long_text(200, 'a');
  testing::internal::CaptureStderr();
  f.pipe.push_text(long_text + std::string(300, 'b'));
  f.pipe.push_binary(R"({"event":"reaction","payload":{"reaction":"FIRE"}})");
  // The pipe delivers in order, so once this event arrives the bad text before it has been handled
  // and its log line is within the capture.
  auto event = f.event();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "reaction");
  // The frame has 500 characters and the log keeps 200. The newline straight after the last "a"
  // proves the cut, as otherwise a "b" would follow.
  EXPECT_NE(log.find("[zelt] сигналинг: не JSON: " + long_text + "\n"), std::string::npos) << log;
}

// A frame of 40 KB nesting 20,000 levels deep would overflow the stack of
// whatever walks it (the event log, masked copies): it is refused like any
// text that is no JSON, and the events after it still arrive.
TEST(NextConnection, DeeplyNestedFrameIsRefusedAsNotJson) {
  Fixture f;
  std::string deep = R"({"event":"rtc:config","payload":)";
  // The brackets are balanced, so the text is well-formed JSON and only its depth can be the
  // reason for refusing it.
  for (int i = 0; i < 20000; ++i) deep += "[";
  deep += std::string(20000, ']') + "}";
  ASSERT_GT(deep.size(), 40000u);
  testing::internal::CaptureStderr();
  f.pipe.push_text(deep);
  f.pipe.push_json({{"event", "reaction"}});
  auto event = f.event();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "reaction");
  EXPECT_NE(log.find("[zelt] сигналинг: не JSON: {\"event\":\"rtc:config\""), std::string::npos) << log;
}

// Media messages and next_id() draw on the same counter, so the ping takes kimur-1 and the
// reaction kimur-2. Setting the group affects later frames of both kinds.
TEST(NextConnection, GroupIdIsCarriedOnlyAfterItIsSet) {
  Fixture f;
  ASSERT_TRUE(block_on(f.conn().media(json{{"method", "rtc:ping"}})));
  json before = f.written();
  EXPECT_EQ(before["event"], "media-in");
  EXPECT_EQ(before["requestId"], "kimur-1");
  EXPECT_FALSE(before.contains("groupId"));
  f.conn().set_group_id("g-1");
  ASSERT_TRUE(block_on(f.conn().send("send-reaction", json{{"reaction", "FIRE"}}, f.conn().next_id())));
  ASSERT_TRUE(block_on(f.conn().media(json::object())));
  json reaction = f.written();
  EXPECT_EQ(reaction["groupId"], "g-1");
  EXPECT_EQ(reaction["requestId"], "kimur-2");
  EXPECT_EQ(f.written()["groupId"], "g-1");
}

// The transport's own error is passed on without the "join: " prefix that timeouts, error replies
// and closes carry.
TEST(NextConnection, FailedWriteIsTheRequestsError) {
  Fixture f;
  f.pipe.break_writes();
  auto outcome = start_request(f.conn(), "join", std::nullopt).get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "соединение разорвано");
}

TEST(NextConnection, DroppingTheConnectionClosesTheSocket) {
  Pipe pipe;
  {
    // Leaving the block destroys the connection and its event stream without an explicit close;
    // the pipe is declared outside so that it can still be asked afterwards.
    auto opened = NextConnection::open(pipe.transport(), "r", kSecond);
  }
  EXPECT_TRUE(pipe.closed_by_client());
}

}  // namespace
