// The recordings window's native side with a recording shell: opening, the
// list and details it pushes, the storage days of a send, reveal, and
// deleting to the freedesktop Trash, which a live recording refuses. The
// data directory and the Trash live in this program's temporary
// XDG_DATA_HOME, fixed before GLib first reads it.
#include "zelt/recordings/recordings_window.hpp"

#include "support/fake_app.hpp"
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace zelt::recordings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::write_file;
namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch, the unit of updatedAt in the metadata; the delete test
// subtracts from it to date a recording's last update.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A text that does not parse is recorded as a failure but does not end the test, so an empty
// CommandUrl is returned instead of reading an optional without a value.
app::CommandUrl url(const std::string& text) {
  auto parsed = app::parse_command_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(app::CommandUrl{});
}

class RecordingsWindow : public ::testing::Test {
 protected:
  // Every test shares one data directory, so what an earlier test left is cleared first. The key
  // must come before data_dir(), which depends on the XDG_DATA_HOME it fixes. The calls directory
  // itself is not made again: recording() creates it on demand, and a test that needs it earlier
  // has to do so itself.
  void SetUp() override {
    // The key's set-up also fixes XDG_DATA_HOME for the whole program.
    testing::ensure_recording_key();
    root = zelt::data_dir() / "zelt-calls";
    fs::remove_all(root);
    // Without a window under this label, scripts for the page are dropped and calls() would find
    // nothing.
    m_app.add_window(kWindowLabel);
  }

  // Makes a call folder and returns its path so that a test can add tracks. A null meta leaves
  // meeting.json out altogether, which is not the same as writing an empty one.
  fs::path recording(const std::string& id, const json& meta) {
    const fs::path folder = root / id;
    fs::create_directories(folder);
    if (!meta.is_null()) write_file(folder / "meeting.json", meta.dump(2));
    return folder;
  }

  // The arguments of the page function's calls so far.
  std::vector<json> calls(const std::string& function) {
    // A pushed script reads "window.f && window.f(<json>)". Matching the whole head, and not just
    // the name, keeps kimurZeltRecording apart from kimurZeltRecordings, which begins with the
    // same letters.
    const std::string head = "window." + function + " && window." + function + "(";
    std::vector<json> out;
    for (const auto& e : m_app.evals_now()) {
      if (e.label != kWindowLabel || e.script.rfind(head, 0) != 0) continue;
      // Cuts off the head and the closing bracket, leaving the JSON argument: a script ending in
      // "f([])" gives "[]". Anything else after the argument would make the parse throw.
      out.push_back(json::parse(e.script.substr(head.size(), e.script.size() - head.size() - 1)));
    }
    return out;
  }
  // Waits (up to a limit) for the page function to have been called `count` times.
  std::vector<json> await_calls(const std::string& function, size_t count) {
    // Commands may answer from another thread, so the recorded scripts are polled. The count is
    // the total since the test began, not the number of new calls, and after 10 s whatever has
    // arrived is returned, even if that is fewer.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (calls(function).size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return calls(function);
  }
  // Keeps the order of the list, so that comparing ids also checks the sorting.
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry["id"].get<std::string>());
    return out;
  }

  fs::path root;
  // Made anew with the fixture for each test, so the counts of calls start from zero.
  FakeApp m_app;
};

// The rule the table pins down: at most one plus sign, then digits alone, with a value that fits
// 32 bits. 4294967295 is the largest that fits and is kept, one more falls back to 30. Zero is a
// valid answer and does not turn into the default, while a space, a minus or trailing letters do.
TEST_F(RecordingsWindow, KeepFilesDaysIsAnUnsigned32BitNumberElse30) {
  const std::pair<std::optional<std::string>, uint32_t> cases[] = {
      {"+7", 7},        {"7", 7},     {"0", 0},        {"4294967295", 4294967295u}, {"7days", 30},
      {"-1", 30},       {"", 30},     {"+", 30},       {"++7", 30},                 {"4294967296", 30},
      {"99999999999999999999999", 30}, {" 7", 30},     {std::nullopt, 30},
  };
  for (const auto& [text, days] : cases) EXPECT_EQ(keep_files_days(text), days) << text.value_or("<none>");
}

TEST_F(RecordingsWindow, OpensOneWindowWithTheRecordingsPage) {
  // A fresh app is needed because SetUp already added the window to m_app. The second open has to
  // notice the window of the first and leave a single entry in opened.
  FakeApp app;
  open(app);
  open(app);
  ASSERT_EQ(app.opened, std::vector<std::string>{kWindowLabel});
  const auto& options = app.windows.at(kWindowLabel);
  EXPECT_EQ(options.page, "zelt-recordings.html");
  EXPECT_EQ(options.title, "Записи встреч");
  EXPECT_EQ(options.size.width, 980);
  EXPECT_EQ(options.size.height, 700);
  ASSERT_TRUE(options.min_size);
  EXPECT_EQ(options.min_size->width, 640);
  EXPECT_EQ(options.min_size->height, 420);
  EXPECT_TRUE(options.bridge);
}

TEST_F(RecordingsWindow, ListNewestFirstUnknownStartLastAndOnlyCallFolders) {
  recording("call-100", json{{"startedAt", 100}});
  // Recordings without metadata: their tracks make them recordings.
  write_file(recording("call-x", nullptr) / "a.aac.enc", "xx");
  // The only title among these recordings; it is looked up at index 1 of the sorted list below.
  recording("call-200", json{{"startedAt", 200}, {"title", "Вторая"}});
  // There is no startedAt here, yet this one is expected ahead of 200 and 100, so its start has to
  // come from the number in the folder name. call-x has no such number and goes last.
  write_file(recording("call-1700000000", nullptr) / "a.aac.enc", "xx");
  // An empty folder (a call that crashed before it recorded) is none.
  recording("call-300", nullptr);
  recording("notes", nullptr);
  // The name fits a call folder, but a regular file must not be listed.
  write_file(root / "call-5", "a file, not a folder");

  command(m_app, url("kimur-cmd://zelt-recordings/ready"));
  command(m_app, url("kimur-cmd://zelt-recordings/refresh"));
  // Both lists must be in before the directory is removed further down, or a late scan would find
  // it gone. Ready and refresh push the same list, so it does not matter which of them answers
  // first.
  const auto lists = await_calls("kimurZeltRecordings", 2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_EQ(ids(lists[0]), (std::vector<std::string>{"call-1700000000", "call-200", "call-100", "call-x"}));
  EXPECT_EQ(lists[0][1]["title"], "Вторая");

  // A calls directory that does not exist gives an empty array, not null and not silence.
  fs::remove_all(root);
  command(m_app, url("kimur-cmd://zelt-recordings/refresh"));
  EXPECT_EQ(await_calls("kimurZeltRecordings", 3).back(), json::array());
}

TEST_F(RecordingsWindow, DetailsOfARecordingOrNull) {
  // Robot has no participantId and is expected neither in the count nor in participantsList.
  // Вера's id p-v is also the stem of the track file written below, which is how the track gets
  // her name.
  const json meta = {{"startedAt", 5000},
                     {"roomId", "room-1"},
                     {"chat", {{{"text", "привет"}}}},
                     {"participants", {{{"name", "Robot"}}, {{"name", "Вера"}, {"participantId", "p-v"}}}}};
  const fs::path folder = recording("call-5", meta);
  write_file(folder / "p-v.aac.enc", "xx");
  command(m_app, url("kimur-cmd://zelt-recordings/details?id=call-5"));
  command(m_app, url("kimur-cmd://zelt-recordings/details?id=call-999"));
  // An id with a path in it is answered with null, just like one that is unknown, so the page gets
  // an answer to each request.
  command(m_app, url("kimur-cmd://zelt-recordings/details?id=../call-5"));
  const auto answers = await_calls("kimurZeltRecording", 3);
  ASSERT_EQ(answers.size(), 3u);
  // The three answers are told apart by content and not by position, so the test does not depend
  // on the order in which they arrive.
  const auto found = std::find_if(answers.begin(), answers.end(), [](const json& a) { return !a.is_null(); });
  ASSERT_NE(found, answers.end());
  EXPECT_EQ(std::count(answers.begin(), answers.end(), json(nullptr)), 2);
  EXPECT_EQ((*found)["id"], "call-5");
  EXPECT_EQ((*found)["participants"], 1);
  EXPECT_EQ((*found)["participantsList"], json::array({meta["participants"][1]}));
  EXPECT_EQ((*found)["chat"], meta["chat"]);
  EXPECT_EQ((*found)["roomId"], "room-1");
  EXPECT_EQ((*found)["folder"], folder.string());
  ASSERT_EQ((*found)["tracks"].size(), 1u);
  EXPECT_EQ((*found)["tracks"][0]["name"], "Вера");
}

TEST_F(RecordingsWindow, DeleteRefusesALiveRecordingAndMovesAnOldOneToTheTrash) {
  // Both recordings lack an end, so only the age of updatedAt tells them apart: 10 s ago still
  // counts as live, 40 s ago no longer does. The limit lies somewhere between, and changing it
  // beyond either value breaks this test.
  const fs::path live = recording("call-10", json{{"updatedAt", now_ms() - 10'000}, {"endedAt", nullptr}});
  const fs::path old = recording("call-20", json{{"updatedAt", now_ms() - 40'000}, {"endedAt", nullptr}});
  write_file(old / "a.aac.enc", "звук");

  // The answers are read with calls() and no waiting, so delete_recording has to push them before
  // it returns.
  delete_recording(m_app, "call-10", window_actions());
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(calls("kimurZeltRecordingStatus"),
            std::vector<json>{(json{{"error", "Встреча ещё идёт — удалить можно после выхода"}, {"id", "call-10"}})});
  EXPECT_TRUE(calls("kimurZeltRecordings").empty()) << "a refused delete pushes no list";

  delete_recording(m_app, "call-20", window_actions());
  EXPECT_FALSE(fs::exists(old));
  // These are the real window actions, so the folder ends up under Trash/files with its name and
  // its contents kept.
  const fs::path trashed = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files" / "call-20";
  EXPECT_EQ(testing::read_file(trashed / "a.aac.enc"), "звук");
  const auto lists = calls("kimurZeltRecordings");
  // A delete that worked pushes exactly one list, in which only the live recording is left.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(ids(lists[0]), std::vector<std::string>{"call-10"});
  // Two steps up from Trash/files/call-20 is Trash itself, so the whole Trash goes and a later
  // delete of the same name meets no leftovers.
  fs::remove_all(trashed.parent_path().parent_path());
}

TEST_F(RecordingsWindow, AFolderInUseIsNeitherDeletedNorListedEmpty) {
  WindowActions actions = window_actions();
  std::vector<fs::path> trashed;
  // Only notes the folder and leaves it on disk, so an empty trashed proves that a refusal came
  // before the trash action was reached.
  actions.trash = [&](const fs::path& folder) -> result<void> {
    trashed.push_back(folder);
    return ok();
  };
  // A running call's folder before its first metadata write: nothing to
  // list yet, and nothing to delete.
  auto running = claim_call_folder(root, 50);
  command(m_app, url("kimur-cmd://zelt-recordings/refresh"));
  EXPECT_EQ(await_calls("kimurZeltRecordings", 1).back(), json::array());
  // The folder is refused with the same message as a recording whose metadata says it is live,
  // although it is not even in the list.
  delete_recording(m_app, "call-50", actions);
  EXPECT_EQ(calls("kimurZeltRecordingStatus").back(),
            (json{{"error", "Встреча ещё идёт — удалить можно после выхода"}, {"id", "call-50"}}));
  // Once it holds a track, it is listed, as live whatever its metadata says.
  write_file(running->path() / "a.opus.enc", "x");
  write_file(running->path() / "meeting.json", json{{"endedAt", 5}}.dump());
  command(m_app, url("kimur-cmd://zelt-recordings/refresh"));
  const auto listed = await_calls("kimurZeltRecordings", 2).back();
  ASSERT_EQ(ids(listed), std::vector<std::string>{"call-50"});
  EXPECT_EQ(listed[0]["live"], true);

  // A folder whose tracks are being converted waits for the conversion.
  const fs::path converting = recording("call-60", json{{"endedAt", 1}});
  write_file(converting / "a.pcm.enc", "raw");
  std::thread conversion;
  {
    // The pause is taken before the thread starts and let go before the join, so that the delete
    // is tried while the conversion is under way and the join can finish afterwards.
    const ConversionPause reader(converting);
    conversion = std::thread([&] { compress(converting); });
    while (!folder_converting(converting)) std::this_thread::sleep_for(1ms);
    delete_recording(m_app, "call-60", actions);
  }
  conversion.join();
  // A conversion has a message of its own, because it ends within seconds and not when the user
  // leaves the call.
  EXPECT_EQ(calls("kimurZeltRecordingStatus").back(),
            (json{{"error", "Запись ещё сохраняется — удалить можно через несколько секунд"}, {"id", "call-60"}}));
  EXPECT_TRUE(trashed.empty());
  running.reset();
  // With the conversion over, the same id goes through to the trash action: the refusal was only
  // for the time being.
  delete_recording(m_app, "call-60", actions);
  EXPECT_EQ(trashed, std::vector<fs::path>{converting});
}

TEST_F(RecordingsWindow, LinksAreNeitherListedNorResolvedAsRecordings) {
  // Holds a genuine call folder with a track outside the calls directory, so that the link to it
  // is the only thing that could make it a recording.
  testing::TempDir outside;
  fs::create_directories(outside / "call-70");
  write_file(outside / "call-70" / "song.aac.enc", "music");
  // SetUp removed the directory, and a symlink cannot be made in a parent that does not exist.
  fs::create_directories(root);
  fs::create_directory_symlink(outside / "call-70", root / "call-70");
  const fs::path real = recording("call-71", json{{"endedAt", 1}});
  // A linked track inside a real folder: the recording is listed, but the 5 bytes of the link's
  // target must not be counted, hence the 0 below.
  fs::create_symlink(outside / "call-70" / "song.aac.enc", real / "song.aac.enc");

  command(m_app, url("kimur-cmd://zelt-recordings/refresh"));
  const auto listed = await_calls("kimurZeltRecordings", 1).back();
  ASSERT_EQ(ids(listed), std::vector<std::string>{"call-71"});
  EXPECT_EQ(listed[0]["bytes"], 0);
  command(m_app, url("kimur-cmd://zelt-recordings/details?id=call-70"));
  EXPECT_EQ(await_calls("kimurZeltRecording", 1).back(), json(nullptr));

  // Shared by both actions below, so one check covers deleting and revealing: neither may be
  // handed the linked folder or its target.
  std::vector<fs::path> touched;
  WindowActions actions = window_actions();
  actions.trash = [&](const fs::path& folder) -> result<void> {
    touched.push_back(folder);
    return ok();
  };
  actions.reveal = [&](const fs::path& folder) -> result<void> {
    touched.push_back(folder);
    return ok();
  };
  delete_recording(m_app, "call-70", actions);
  command(m_app, url("kimur-cmd://zelt-recordings/reveal?id=call-70"), actions);
  EXPECT_TRUE(touched.empty());
  EXPECT_EQ(testing::read_file(outside / "call-70" / "song.aac.enc"), "music");
}

TEST_F(RecordingsWindow, AFailedTrashIsReportedAndTheListPushed) {
  recording("call-30", json{{"endedAt", 1}});
  WindowActions actions = window_actions();
  // The action's error text is appended to a fixed beginning, and the page is told the id so that
  // it can show the message at the right recording.
  actions.trash = [](const fs::path&) -> result<void> { return fail(kTrashUnavailable); };
  delete_recording(m_app, "call-30", actions);
  EXPECT_EQ(calls("kimurZeltRecordingStatus"),
            std::vector<json>{(json{{"error", "Не удалось удалить: Корзина недоступна"}, {"id", "call-30"}})});
  // Unlike a refusal, a delete that was tried and failed pushes the list again, so the page shows
  // what is really on disk.
  EXPECT_EQ(calls("kimurZeltRecordings").size(), 1u);
  // A missing or foreign id does nothing at all.
  delete_recording(m_app, "", actions);
  // The id is well formed but has no folder. The counts below must stay at the one status and one
  // list that call-30 caused.
  delete_recording(m_app, "call-31", actions);
  command(m_app, url("kimur-cmd://zelt-recordings/delete"), actions);
  // Gives an answer from another thread the time to arrive; without the pause the unchanged counts
  // would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls("kimurZeltRecordingStatus").size(), 1u);
  EXPECT_EQ(calls("kimurZeltRecordings").size(), 1u);
  // The trash of a path with a NUL byte is refused before the system sees it.
  EXPECT_FALSE(trash(fs::path(std::string("/tmp/a\0b", 8))));
}

TEST_F(RecordingsWindow, RevealStartsTheFileManagerWithTheFolderOnlyAndSaysWhenItFails) {
  // An empty folder is left out of the list, yet its id still resolves for a reveal.
  const fs::path folder = recording("call-40", nullptr);
  std::mutex mutex;
  std::vector<fs::path> revealed;  // guarded by mutex
  WindowActions actions = window_actions();
  // Shows the folder the first time and fails from then on, which covers both outcomes with one
  // action. It may run on another thread, hence the lock.
  actions.reveal = [&](const fs::path& path) -> result<void> {
    std::lock_guard lock(mutex);
    revealed.push_back(path);
    if (revealed.size() == 1) return ok();
    return fail(kNoFileManager);
  };
  // Takes the lock itself, so it must not be called while the mutex is held: std::mutex is not
  // recursive.
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return revealed.size();
  };
  // Ids that do not name a recording folder start nothing at all.
  command(m_app, url("kimur-cmd://zelt-recordings/reveal?id=call-41"), actions);
  // %2F decodes to a slash, giving "call-40/../..". It begins with a real folder's name but leads
  // to the parent of the calls directory, so the id as a whole has to be refused.
  command(m_app, url("kimur-cmd://zelt-recordings/reveal?id=call-40%2F..%2F.."), actions);
  command(m_app, url("kimur-cmd://zelt-recordings/reveal"), actions);
  command(m_app, url("kimur-cmd://zelt-recordings/reveal?id=call-40"), actions);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (count() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  {
    // An exact comparison, so it also fails if one of the three ids before had started the file
    // manager.
    std::lock_guard lock(mutex);
    EXPECT_EQ(revealed, std::vector<fs::path>{folder});
  }
  // A file manager that could not be shown is said on the page, for that recording.
  command(m_app, url("kimur-cmd://zelt-recordings/reveal?id=call-40"), actions);
  // A single status is expected for two reveals, because the one that worked says nothing on the
  // page.
  EXPECT_EQ(await_calls("kimurZeltRecordingStatus", 1),
            std::vector<json>{(json{{"error", "Не удалось показать папку: нет программы, которая показывает папки"},
                                    {"id", "call-40"}})});
}

// The desktop's opener as it answers: a folder shown (at once, or by a file
// manager it keeps in its foreground), nothing to show folders with, another
// failure, no opener at all.
TEST_F(RecordingsWindow, RevealSaysWhatTheOpenerAnswered) {
  testing::TempDir bin;
  const fs::path folder = recording("call-42", nullptr);
  const fs::path seen = bin / "seen";
  struct Case {
    const char* opener;  // the script of the stand-in xdg-open; null: none on the path
    result<void> answer;
  };
  // In the second case the shell writes its own pid and then becomes sleep through exec, so the
  // pid file names the process that keeps running. Exit code 3 is reported as having no file
  // manager, another code is quoted by its number, and a start that fails carries the system's
  // error text.
  const Case cases[] = {
      {"exit 0", ok()},
      {"echo $$ > \"$0.pid\"; exec /bin/sleep 60", ok()},
      {"echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", fail(kNoFileManager)},
      {"exit 4", fail("xdg-open завершился с кодом 4")},
      {nullptr, fail("xdg-open не запускается: No such file or directory")},
  };
  for (const auto& c : cases) {
    // Both go before each round: a leftover opener would be found in the case that has none, and
    // an old seen file could pass for this round's.
    fs::remove(bin / "xdg-open");
    fs::remove(seen);
    if (c.opener) {
      write_file(bin / "xdg-open", std::string("#!/bin/sh\necho \"$1\" > ") + seen.string() + "\n" + c.opener + "\n");
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    const std::string path = bin.path().string() + ":/usr/bin:/bin";
    testing::ScopedEnv on_path("PATH", c.opener ? path.c_str() : bin.path().c_str());
    // The second bounds how long the opener is watched. One still running by then, such as the
    // sleep of 60 s, counts as having shown the folder.
    const auto answer = reveal(folder, 1s);
    EXPECT_EQ(answer.has_value(), c.answer.has_value()) << (c.opener ? c.opener : "none");
    // There is an error to compare only when both sides failed; a mismatch of success and failure
    // is already reported above.
    if (!answer && !c.answer) {
      EXPECT_EQ(answer.error(), c.answer.error());
    }
    if (c.opener) {
      EXPECT_EQ(testing::read_file(seen), folder.string() + "\n") << c.opener;
    }
    // The opener that still ran when the watch ended (a file manager in its
    // foreground) is ended here.
    if (fs::exists(bin / "xdg-open.pid")) {
      int pid = 0;
      std::ifstream(bin / "xdg-open.pid") >> pid;
      // A pid of 0 or below would make kill signal a whole group of processes, the test itself
      // among them, so the test ends here instead.
      ASSERT_GT(pid, 0);
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
      fs::remove(bin / "xdg-open.pid");
    }
  }
}

TEST_F(RecordingsWindow, SendOpenAndSummaryTypesStartTheMinutesTasks) {
  recording("call-50", json{{"lorvane", {{"id", "lv-50"}, {"sentAt", 1}}}});
  // A minutes id that is a number, which the open command further down must not accept.
  recording("call-51", json{{"lorvane", {{"id", 51}}}});
  recording("call-52", nullptr);
  std::vector<std::pair<std::string, SendOptions>> sends;
  std::vector<std::pair<std::string, std::string>> opens;
  int summary_asks = 0;
  WindowActions actions = window_actions();
  actions.send = [&](shell::App&, std::string id, SendOptions options) { sends.emplace_back(id, options); };
  actions.open_minutes = [&](shell::App&, std::string lorvane, std::string id) { opens.emplace_back(lorvane, id); };
  actions.summary_types = [&](shell::App&) { ++summary_asks; };

  // In a query a plus stands for a space, so the title decodes to two words. The sign of the days
  // is sent as %2B and arrives as "+7", which gives 7; a bare plus would arrive as " 7" and fall
  // back to 30.
  command(m_app,
          url("kimur-cmd://zelt-recordings/send?id=call-50&title=%D0%98%D1%82%D0%BE%D0%B3%D0%B8+%D0%B4%D0%BD%D1%8F"
              "&summaryType=CUSTOM&customSummaryTypeId=c-7&keepFilesDays=%2B7"),
          actions);
  // Parameters left out arrive as empty texts, and "7days" is not a number, so the days become 30.
  command(m_app, url("kimur-cmd://zelt-recordings/send?id=call-52&keepFilesDays=7days"), actions);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].first, "call-50");
  EXPECT_EQ(sends[0].second.title, "Итоги дня");
  EXPECT_EQ(sends[0].second.summary_type, "CUSTOM");
  EXPECT_EQ(sends[0].second.custom_summary_type_id, "c-7");
  EXPECT_EQ(sends[0].second.keep_files_days, 7u);
  EXPECT_EQ(sends[1].second.title, "");
  EXPECT_EQ(sends[1].second.summary_type, "");
  EXPECT_EQ(sends[1].second.keep_files_days, 30u);

  // Only a recording whose minutes id is a text opens.
  for (const char* id : {"call-50", "call-51", "call-52", "call-53"}) {
    // Besides the number of call-51, call-52 has no metadata and call-53 has no folder; each of
    // them is passed over without an error.
    command(m_app, url(std::string("kimur-cmd://zelt-recordings/open?id=") + id), actions);
  }
  EXPECT_EQ(opens, (std::vector<std::pair<std::string, std::string>>{{"lv-50", "call-50"}}));
  command(m_app, url("kimur-cmd://zelt-recordings/summary-types"), actions);
  // An unknown command with a valid id starts none of the tasks, which the two counts below
  // confirm.
  command(m_app, url("kimur-cmd://zelt-recordings/unknown?id=call-50"), actions);
  EXPECT_EQ(summary_asks, 1);
  EXPECT_EQ(sends.size(), 2u);
}

TEST_F(RecordingsWindow, ScriptsForAClosedWindowAreDropped) {
  // No window is added to this app, so neither a page call nor a plain script may reach its
  // record.
  FakeApp closed;
  call_page(closed, "kimurZeltRecordings", json::array());
  eval(closed, "1");
  EXPECT_TRUE(closed.evals_now().empty());
}

}  // namespace
}  // namespace zelt::recordings
