#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"

#include "page_bridge/recording_reply.hpp"
#include "support/error_log_capture.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using zelt::app::CommandUrl;
using zelt::app::Routes;
using zelt::testing::ErrorLogCapture;
using zelt::testing::FakeApp;
using zelt::testing::RecordingReply;

// Routes whose handlers record which one was called with which URL.
struct RecordingRoutes {
  // Holds copies in call order, so an entry can be examined after kimur_cmd has returned and its
  // own URL is gone.
  std::vector<std::pair<std::string, CommandUrl>> calls;
  // The handlers keep a pointer to this object, so it must stay in place for as long as the
  // returned Routes are used.
  Routes routes() {
    // The inner lambda takes the name by value, since the parameter of the outer one ends before
    // any handler runs.
    const auto record = [this](std::string name) {
      return [this, name](zelt::shell::App&, const CommandUrl& url) { calls.emplace_back(name, url); };
    };
    // The order must follow the fields of Routes. Two names swapped here would show as a wrong
    // handler in the table test.
    return Routes{record("call"), record("recordings"), record("meetings"), record("alert")};
  }
};

// With both handler and refusal empty, the URL is expected to be dropped without a word, which
// differs from a refusal that is logged.
struct RouteCase {
  const char* label;
  const char* url;
  const char* handler;  // the handler reached, or "" for none
  const char* refusal;  // the refusal record, or "" for none
};

// A row ends in one of three ways: a handler runs, a refusal is logged, or nothing happens. A URL
// of our scheme with a host foreign to the window is refused; another scheme or unreadable text is
// ignored. Where the URL has no host, as in "kimur-cmd:/join", the refusal still comes, with two
// blanks in a row where the host would stand.
const RouteCase kCases[] = {
    {"zelt-meetings", "kimur-cmd://zelt/join?roomId=1", "meetings", ""},
    {"zelt-call", "kimur-cmd://zelt-call/mic", "call", ""},
    {"zelt-recordings", "kimur-cmd://zelt-recordings/list", "recordings", ""},
    {"meeting-alert", "meeting-alert", "", ""},  // no URL at all
    {"meeting-alert", "kimur-cmd://meeting-alert/join", "alert", ""},
    // The scheme is compared in any letter case, the host as written.
    {"zelt-meetings", "KIMUR-CMD://zelt/join", "meetings", ""},
    {"zelt-meetings", "Kimur-Cmd://zelt/join", "meetings", ""},
    {"zelt-meetings", "kimur-cmd://ZELT/join", "", "команда ZELT из окна zelt-meetings отклонена"},
    // The meetings window's host is "zelt", not its label.
    {"zelt-meetings", "kimur-cmd://zelt-meetings/join", "", "команда zelt-meetings из окна zelt-meetings отклонена"},
    {"zelt-call", "kimur-cmd://zelt/join", "", "команда zelt из окна zelt-call отклонена"},
    {"main", "kimur-cmd://zelt/join", "", "команда zelt из окна main отклонена"},
    {"zelt-login", "kimur-cmd://zelt-call/leave", "", "команда zelt-call из окна zelt-login отклонена"},
    {"zelt-meetings", "kimur-cmd:/join", "", "команда  из окна zelt-meetings отклонена"},
    {"zelt-call", "kimur-cmd:///join", "", "команда  из окна zelt-call отклонена"},
    {"zelt-meetings", "https://zelt/join", "", ""},
    {"zelt-meetings", "zelt://join?id=1", "", ""},
    {"zelt-meetings", "not a url", "", ""},
    {"zelt-meetings", "", "", ""},
};

// The log, the application and the recorded calls are made anew for each row, so the counts below
// belong to one URL only.
TEST(Router, RoutesExactlyTheFourPairs) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    ErrorLogCapture log;
    FakeApp app;
    RecordingRoutes recorded;
    zelt::app::kimur_cmd(app, recorded.routes(), c.label, c.url);
    if (*c.handler) {
      // An assertion, since the lines below read the first entry, which does not exist when no
      // handler ran.
      ASSERT_EQ(recorded.calls.size(), 1u);
      EXPECT_EQ(recorded.calls[0].first, c.handler);
      EXPECT_EQ(recorded.calls[0].second.text, c.url);
    } else {
      EXPECT_TRUE(recorded.calls.empty());
    }
    if (*c.refusal) {
      EXPECT_EQ(log.count("zelt"), 1);
      // The line break is part of the text looked for, so a record that goes on after "отклонена"
      // would fail.
      EXPECT_TRUE(log.contains(std::string("[zelt] ") + c.refusal + "\n")) << log.text();
    } else {
      EXPECT_EQ(log.count("zelt"), 0) << log.text();
    }
  }
}

// What the embedded pages without a native side send or point at: no window
// has a handler for their hosts, whichever window they are shown in.
TEST(Router, CommandsOfThePagesWithoutANativeSideAreRefusedFromEveryWindow) {
  // The second member is the host as the refusal must print it, without the path or the query.
  const std::pair<const char*, const char*> urls[] = {
      {"kimur-cmd://stand/ping", "stand"},
      {"kimur-cmd://regression/run", "regression"},
      {"kimur-cmd://record-reminder/record", "record-reminder"},
      {"kimur-cmd://record-reminder/dismiss", "record-reminder"},
      {"kimur-cmd://startup/check", "startup"},
      {"kimur-cmd://zaziririz/download?url=https%3A%2F%2Fkvon.example%2Fv%2F1", "zaziririz"},
  };
  // The labels come from the program's own table, so a window added there is tested against these
  // hosts too.
  for (const auto& route : zelt::app::kRouteTable) {
    for (const auto& [url, host] : urls) {
      SCOPED_TRACE(std::string(route.label) + " " + url);
      ErrorLogCapture log;
      FakeApp app;
      RecordingRoutes recorded;
      zelt::app::kimur_cmd(app, recorded.routes(), route.label, url);
      EXPECT_TRUE(recorded.calls.empty());
      EXPECT_EQ(log.count("zelt"), 1);
      EXPECT_TRUE(log.contains("[zelt] команда " + std::string(host) + " из окна " + std::string(route.label) +
                               " отклонена\n"))
          << log.text();
    }
  }
}

// Names and values are decoded as a form's: in "%D0%AF+%D0%B8+%2B" a plain plus becomes a blank
// and only %2B becomes a plus, which gives "Я и +".
TEST(Router, HandsTheParsedUrlToTheHandler) {
  const auto url = zelt::app::parse_command_url("kimur-cmd://zelt/join?roomId=r%2F1&title=%D0%AF+%D0%B8+%2B&x=");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "zelt");
  EXPECT_EQ(url->path, "/join");
  ASSERT_EQ(url->query.size(), 3u);
  EXPECT_EQ(url->param("roomId"), "r/1");
  EXPECT_EQ(url->param("title"), "Я и +");
  // A parameter present without a value gives an empty text, while an absent one gives no value at
  // all. Callers can tell the two apart.
  EXPECT_EQ(url->param("x"), "");
  EXPECT_FALSE(url->param("missing"));
  EXPECT_FALSE(zelt::app::parse_command_url("http://zelt/join"));
  // Written by hand the way a browser accepts it: raw letters and blanks.
  const auto raw = zelt::app::parse_command_url(" kimur-cmd://zelt/join?title=Планёрка отдела&q=\"a\"\n");
  // The blank before the scheme and the line break at the end are trimmed. Had the line break
  // stayed, it would be part of the last value, q.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->param("title"), "Планёрка отдела");
  EXPECT_EQ(raw->param("q"), "\"a\"");
}

// The pair of window and host is a known one, so an empty handler must neither be called nor
// logged as a refusal.
TEST(Router, MissingHandlerIsNotARefusal) {
  ErrorLogCapture log;
  FakeApp app;
  zelt::app::kimur_cmd(app, Routes{}, "zelt-meetings", "kimur-cmd://zelt/join");
  EXPECT_EQ(log.count("zelt"), 0);
}

// --- the page-command handler -------------------------------------------

struct FakeAudio : zelt::app::RecordingAudio {
  // Stays empty when a command is turned down before the folder lookup, which is how the failure
  // test tells early refusals from late ones.
  std::vector<std::string> looked_up;
  // Empty stands for an id that is well formed but has no folder.
  std::optional<std::filesystem::path> folder = std::filesystem::path("/recordings/call-12");
  // The samples include a negative value and both ends of the 16-bit range, so a slip in sign or
  // byte order changes the bytes compared later.
  zelt::result<zelt::app::MixedAudio> mixed = zelt::app::MixedAudio{{1, -2, 32767, -32768}, R"({"tracks":[]})"};
  bool throws = false;

  std::optional<std::filesystem::path> folder_of(const std::string& id) override {
    looked_up.push_back(id);
    return folder;
  }
  // The text "null" is checked again in mix, which shows that the handler passes the metadata on
  // as read.
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  zelt::result<zelt::app::MixedAudio> mix(const std::filesystem::path&, const std::string& meta) override {
    EXPECT_EQ(meta, "null");
    if (throws) throw std::runtime_error("сбой смешивания");
    return mixed;
  }
};

// The answer means something only when handled is true.
struct CommandRun {
  bool handled;
  RecordingReply::Answer answer;
};

// The reply is shared because the answer may come from another thread. If none comes in time, the
// caller gets an empty Json answer beside the failed expectation, so its own comparisons fail
// without reading an empty optional.
CommandRun run_command(FakeApp& app, const Routes& routes, std::shared_ptr<FakeAudio> audio, std::string label,
                       std::string name, std::string args) {
  auto reply = std::make_shared<RecordingReply>();
  const bool handled = zelt::app::handle_page_command(
      app, routes, audio, zelt::shell::PageCommand{std::move(label), std::move(name), std::move(args)}, reply);
  // A command that was not taken gets no answer, so waiting here would only use up the whole time
  // limit.
  if (!handled) return {false, {}};
  auto answer = reply->wait();
  EXPECT_TRUE(answer);
  EXPECT_EQ(reply->answers(), 1);
  return {true, answer.value_or(RecordingReply::Answer{})};
}

// The page learns nothing of the routing: a handled, a refused and an ignored URL all answer
// "null". The last case shows that extra fields in the arguments do no harm.
TEST(PageCommands, KimurCmdAlwaysResolvesWithNullOnceItHasAText) {
  ErrorLogCapture log;
  FakeApp app;
  RecordingRoutes recorded;
  const auto routes = recorded.routes();
  auto audio = std::make_shared<FakeAudio>();
  for (const char* args : {R"({"url":"kimur-cmd://zelt/join"})", R"({"url":"kimur-cmd://nope/x"})",
                           R"({"url":"no url"})", R"({"url":"kimur-cmd://zelt/join","extra":1})"}) {
    SCOPED_TRACE(args);
    const auto run = run_command(app, routes, audio, "zelt-meetings", "kimur_cmd", args);
    ASSERT_TRUE(run.handled);
    EXPECT_EQ(run.answer.kind, RecordingReply::Kind::Json);
    EXPECT_EQ(run.answer.json, "null");
  }
  // The first and the last URL reach the meetings handler; only the "nope" host is logged, as "no
  // url" is not a command at all.
  EXPECT_EQ(recorded.calls.size(), 2u);
  EXPECT_EQ(log.count("zelt"), 1);
}

// A missing field, a wrong type, an array in place of the object and text that is not JSON all
// give the same error, and none of them gets as far as the router.
TEST(PageCommands, ArgumentThatIsNoTextRejectsTheCall) {
  ErrorLogCapture log;
  FakeApp app;
  RecordingRoutes recorded;
  auto audio = std::make_shared<FakeAudio>();
  for (const char* args : {"{}", R"({"url":5})", R"({"url":null})", R"({"url":["kimur-cmd://zelt/x"]})", "[]",
                           "not json", ""}) {
    SCOPED_TRACE(args);
    const auto run = run_command(app, recorded.routes(), audio, "zelt-meetings", "kimur_cmd", args);
    ASSERT_TRUE(run.handled);
    EXPECT_EQ(run.answer.kind, RecordingReply::Kind::Rejected);
    EXPECT_EQ(run.answer.error, zelt::app::argument_error("url"));
  }
  EXPECT_TRUE(recorded.calls.empty());
  EXPECT_EQ(log.count("zelt"), 0);
}

TEST(PageCommands, OtherNamesAreNotHandled) {
  FakeApp app;
  auto audio = std::make_shared<FakeAudio>();
  for (const char* name : {"window_move", "plugin:window|close", "KIMUR_CMD", ""}) {
    EXPECT_FALSE(run_command(app, Routes{}, audio, "zelt-meetings", name, R"({"url":"kimur-cmd://zelt/x"})").handled);
  }
}

std::vector<uint8_t> le16(int16_t v) {
  // Made unsigned first so that the shift works on the plain bit pattern: -2 is 0xFFFE and gives
  // the bytes FE FF.
  const auto u = static_cast<uint16_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)};
}

// Reads little-endian and needs four bytes from the given position. The top byte is widened first,
// since shifting an int by 24 could run into its sign bit.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(PageCommands, RecordingAudioAnswersLengthJsonWavHeaderAndSamples) {
  FakeApp app;
  auto audio = std::make_shared<FakeAudio>();
  const auto run =
      run_command(app, Routes{}, audio, "zelt-recordings", "zelt_recording_audio", R"({"id":"call-12"})");
  ASSERT_TRUE(run.handled);
  ASSERT_EQ(run.answer.kind, RecordingReply::Kind::Bytes) << run.answer.error;
  const auto& b = run.answer.bytes;
  const std::string json = R"({"tracks":[]})";
  // The length field, 13 bytes of JSON, the WAV header and four samples of two bytes make 69. This
  // must hold before the fixed positions below are read.
  ASSERT_EQ(b.size(), 4 + json.size() + 44 + 8);
  EXPECT_EQ(u32_at(b, 0), json.size());
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 4 + json.size()), json);
  const size_t wav = 4 + json.size();
  EXPECT_EQ(std::string(b.begin() + wav, b.begin() + wav + 4), "RIFF");
  // RIFF counts what follows its own first 8 bytes: the other 36 of the header and 8 of samples.
  EXPECT_EQ(u32_at(b, wav + 4), 36u + 8u);
  EXPECT_EQ(std::string(b.begin() + wav + 8, b.begin() + wav + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, wav + 16), 16u);
  EXPECT_EQ(b[wav + 20], 1);        // PCM
  EXPECT_EQ(b[wav + 22], 1);        // mono
  EXPECT_EQ(u32_at(b, wav + 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32_at(b, wav + 28), 32000u);
  EXPECT_EQ(b[wav + 32], 2);        // block align
  EXPECT_EQ(b[wav + 34], 16);       // bits
  EXPECT_EQ(std::string(b.begin() + wav + 36, b.begin() + wav + 40), "data");
  EXPECT_EQ(u32_at(b, wav + 40), 8u);
  std::vector<uint8_t> samples;
  for (int16_t s : {1, -2, 32767, -32768}) {
    const auto bytes = le16(s);
    samples.insert(samples.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + wav + 44, b.end()), samples);
}

TEST(PageCommands, RecordingAudioFailures) {
  // An empty error stands for the argument error of "id", whose text is taken from the program
  // rather than repeated in the table.
  struct Case {
    const char* label;
    const char* args;
    std::function<void(FakeAudio&)> setup;
    const char* error;
    bool looked_up;
  };
  const Case cases[] = {
      {"zelt-meetings", R"({"id":"call-12"})", nullptr, "недоступно", false},
      {"zelt-call", R"({"id":"call-12"})", nullptr, "недоступно", false},
      {"zelt-recordings", R"({})", nullptr, "", false},
      {"zelt-recordings", R"({"id":12})", nullptr, "", false},
      // Only "call-" followed by digits names a recording, whatever folder exists.
      {"zelt-recordings", R"({"id":"call-"})", nullptr, "запись не найдена", false},
      {"zelt-recordings", R"({"id":"call-1a"})", nullptr, "запись не найдена", false},
      {"zelt-recordings", R"({"id":"call-1/../../x"})", nullptr, "запись не найдена", false},
      {"zelt-recordings", R"({"id":"../call-1"})", nullptr, "запись не найдена", false},
      {"zelt-recordings", R"({"id":"call-7"})", [](FakeAudio& a) { a.folder.reset(); }, "запись не найдена", true},
      {"zelt-recordings", R"({"id":"call-7"})", [](FakeAudio& a) { a.mixed = zelt::fail("в записи нет звука"); },
       "в записи нет звука", true},
      {"zelt-recordings", R"({"id":"call-7"})", [](FakeAudio& a) { a.throws = true; }, "сбой смешивания", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.args);
    FakeApp app;
    auto audio = std::make_shared<FakeAudio>();
    if (c.setup) c.setup(*audio);
    const auto run = run_command(app, Routes{}, audio, c.label, "zelt_recording_audio", c.args);
    ASSERT_TRUE(run.handled);
    ASSERT_EQ(run.answer.kind, RecordingReply::Kind::Rejected);
    EXPECT_EQ(run.answer.error, *c.error ? std::string(c.error) : zelt::app::argument_error("id"));
    // A wrong window, a bad argument or a malformed id must be turned down before the id is used
    // to look for a folder.
    EXPECT_EQ(!audio->looked_up.empty(), c.looked_up);
  }
}

}  // namespace
