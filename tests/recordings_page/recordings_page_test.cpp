// The recordings window in a real GTK window with a real web view (run under
// Xvfb): the embedded recordings page lists a recording of two encrypted
// tracks, fetches its mixed audio through "zelt_recording_audio" and draws
// one lane per participant with the speech found in each track. A program of
// its own: the shell's start-up fixes GLib's idea of the home folder, which
// the Trash of the window tests must not share.
#include "zelt/recordings/recordings_window.hpp"

#include "runtime/runtime.hpp"
#include "shell/gtk_shell.hpp"
#include "support/error_log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"
#include "zelt/app/app.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/call/track_names.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace zelt::recordings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

boost::asio::awaitable<std::optional<result<TrackWriter>>> open_writer(fs::path path) {
  co_return co_await TrackWriter::open(std::move(path));
}

// A track of the given length: a quiet hiss, which sets the speech
// threshold, and a loud tone between the two times.
void write_track(const fs::path& path, double seconds, double loud_from, double loud_to) {
  auto opened = *boost::asio::co_spawn(runtime::strand(), open_writer(path), boost::asio::use_future).get();
  ASSERT_TRUE(opened) << opened.error();
  auto writer = std::move(opened).value();
  std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    samples[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 101) - 50);
    if (t >= loud_from && t < loud_to) samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
  }
  writer.write(samples);
  ASSERT_TRUE(writer.flush());
}

// The value of a script in the page, as JSON text.
std::string query(shell::App& app, const std::string& script) {
  std::optional<shell::PageValue> value;
  shell::query_page(app, kWindowLabel, script, [&](shell::PageValue v) { value = std::move(v); });
  if (!testing::pump_until([&] { return value.has_value(); })) return "<no answer>";
  return value->ok ? value->text : "<error: " + value->text + ">";
}

TEST(RecordingsPage, ListsARecordingAndPlaysItsMixWithSpeechLanes) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
  testing::ensure_recording_key();
  testing::ErrorLogCapture log;
  testing::ScopedEnv cache{"XDG_CACHE_HOME", (log.home().path() / "cache").c_str()};

  const fs::path folder = zelt::data_dir() / "zelt-calls" / "call-1700000000";
  fs::remove_all(folder.parent_path());
  fs::create_directories(folder);
  const json meta = {{"version", 1},
                     {"title", "Планёрка"},
                     {"startedAt", 1'700'000'000'000},
                     {"endedAt", 1'700'000'003'000},
                     {"updatedAt", 1'700'000'003'000},
                     {"participants",
                      {{{"participantId", nullptr}, {"name", "Анна"}, {"me", true}, {"role", "OWNER"},
                        {"from", 1'700'000'000'000}, {"to", 1'700'000'003'000}},
                       {{"participantId", "p-boris"}, {"name", "Борис"}, {"me", false},
                        {"from", 1'700'000'000'000}, {"to", 1'700'000'003'000}}}}};
  testing::write_file(folder / "meeting.json", meta.dump(2));
  // The user's own voice, named as the call names it when the service gave
  // the user no identity.
  write_track(folder / (call::own_track_stem(folder, "", "Анна") + ".pcm.enc"), 3.0, 0.5, 1.0);
  write_track(folder / "p-boris.pcm.enc", 3.0, 1.5, 2.5);

  app::Routes routes;
  routes.recordings = [](shell::App& app, const app::CommandUrl& url) { command(app, url); };
  const auto audio = app::recordings_audio();
  shell::Handlers handlers;
  handlers.on_command = [&](shell::App& app, const shell::PageCommand& c, shell::ReplyPtr reply) {
    return app::handle_page_command(app, routes, audio, c, reply);
  };
  const auto scenario = [&](shell::App& app) {
    open(app);
    ASSERT_TRUE(app.has_window(kWindowLabel));
    // The first list selects the recording; its audio comes 250 ms later.
    EXPECT_TRUE(testing::pump_until([&] {
      return query(app, "document.querySelector('#play') && !document.querySelector('#play').disabled") == "true";
    })) << query(app, "document.querySelector('#score') && document.querySelector('#score').innerText");
    EXPECT_EQ(query(app, "document.title"), "\"Записи встреч\"");
    EXPECT_EQ(query(app, "[...document.querySelectorAll('#list .recording .title')].map(e => e.textContent)"),
              R"(["Планёрка"])");
    EXPECT_EQ(query(app, "document.querySelector('#scroll h1').textContent"), "\"Планёрка\"");
    // One lane per participant, the longer talker first, each with its speech.
    EXPECT_EQ(query(app, "[...document.querySelectorAll('#score .lane .who')].map(e => e.textContent)"),
              R"(["Борис","Анна"])");
    EXPECT_EQ(query(app, "[...document.querySelectorAll('#score .lane')].map(l => l.querySelectorAll('.speech').length)"),
              "[1,1]");
    EXPECT_EQ(query(app, "document.querySelector('#score .lane .speech').title"), "\"0:01–0:02\"");
    // The user's own lane is the one with the own track's speech, and says so.
    EXPECT_EQ(query(app, "[...document.querySelectorAll('#score .lane .what')].map(e => e.textContent.startsWith('вы'))"),
              "[false,true]");
    EXPECT_EQ(query(app, "document.querySelector('#transport-hint').textContent"), "\"\"");
    // A second open leaves the one window.
    open(app);
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{kWindowLabel});
  };
  auto status =
      testing::run_shell_scenario(std::move(handlers), testing::test_shell_settings("ru.kimur.zelt.test"), scenario);
  ASSERT_TRUE(status) << (status ? "" : status.error());
  EXPECT_EQ(status.value(), 0);
  EXPECT_FALSE(log.contains("отклонена"));
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace zelt::recordings
