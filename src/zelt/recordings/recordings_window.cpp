#include "zelt/recordings/recordings_window.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "kimur_services.h"
#include "kimur_window.h"
#include "runtime/runtime.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/summary.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <thread>

namespace zelt::recordings {
namespace {

using nlohmann::json;

void status_error(shell::App& app, const std::string& id, const std::string& error) {
  call_page(app, "kimurZeltRecordingStatus", json{{"error", error}, {"id", id}});
}

void send_details(shell::App& app, const std::string& id) {
  auto found = details(app, id);
  call_page(app, "kimurZeltRecording", found ? std::move(*found) : json(nullptr));
}

// Asks the window manager for the window's focus; a refusal is ignored.
void focus(shell::App& app) {
  app.with_native_view(kWindowLabel, [](void* view) {
    if (view) kimur_window_bring_front(view, false);
  });
}

}  // namespace

void open(shell::App& app) {
  if (app.has_window(kWindowLabel)) {
    focus(app);
    return;
  }
  shell::WindowOptions options;
  options.label = kWindowLabel;
  options.page = "zelt-recordings.html";
  options.title = "Записи встреч";
  options.size = {980, 700};
  options.min_size = shell::Size{640, 420};
  // An embedded page with the bridge: the shell hands outside links to the
  // system and keeps the window on its own pages.
  options.bridge = true;
  auto opened = app.open_window(options);
  if (!opened) {
    error_log::report("zelt", "окно записей: " + opened.error());
    return;
  }
  focus(app);
}

void eval(shell::App& app, const std::string& script) {
  if (app.has_window(kWindowLabel)) app.eval(kWindowLabel, script);
}

void call_page(shell::App& app, std::string_view function, json value) {
  // Moved, never copied: an answer of the minutes service may be large.
  std::vector<json> args;
  args.push_back(std::move(value));
  const std::string script = app::callback_script(function, args);
  if (!script.empty()) eval(app, script);
}

void push_list(shell::App& app) { call_page(app, "kimurZeltRecordings", list()); }

result<void> trash(const std::filesystem::path& folder) {
  const std::string text = text::lossy_utf8(folder.native());
  if (text.find('\0') != std::string::npos) return fail("путь к записи содержит нулевой байт");
  if (kimur_trash(text.c_str()) != 1) return fail(kTrashUnavailable);
  return ok();
}

result<void> reveal(const std::filesystem::path& folder, std::chrono::seconds watch) {
  // An opener that finds nothing to open folders with ends within a second
  // or two; one that runs the file manager in its own foreground (on a
  // desktop it does not know) is still running when the watch ends.
  auto watched = process::start_detached_watched("xdg-open", {folder.string()}, watch);
  if (!watched) return fail("xdg-open не запускается: " + watched.error());
  const std::optional<int> status = watched.value();
  if (!status || *status == 0) return ok();
  // xdg-open's status 3: no tool for the folder was found.
  if (*status == 3) return fail(kNoFileManager);
  return fail("xdg-open завершился с кодом " + std::to_string(*status));
}

uint32_t keep_files_days(const std::optional<std::string>& text) {
  if (!text) return kDefaultKeepFilesDays;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultKeepFilesDays;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultKeepFilesDays;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return kDefaultKeepFilesDays;
  }
  return static_cast<uint32_t>(value);
}

WindowActions window_actions() {
  WindowActions actions;
  actions.reveal = [](const std::filesystem::path& folder) { return reveal(folder); };
  actions.trash = [](const std::filesystem::path& folder) { return trash(folder); };
  actions.send = [](shell::App& app, std::string id, SendOptions options) {
    runtime::spawn(send(app, std::move(id), std::move(options)));
  };
  actions.summary_types = [](shell::App& app) { runtime::spawn(summary_types(app)); };
  actions.open_minutes = [](shell::App& app, std::string lorvane_id, std::string id) {
    runtime::spawn(open_minutes(app, std::move(lorvane_id), std::move(id)));
  };
  return actions;
}

void command(shell::App& app, const app::CommandUrl& url) { command(app, url, window_actions()); }

void command(shell::App& app, const app::CommandUrl& url, const WindowActions& actions) {
  const std::string& path = url.path;
  const std::string id = url.param("id").value_or("");
  if (path == "/ready" || path == "/refresh") {
    std::thread([&app] { push_list(app); }).detach();
  } else if (path == "/details") {
    std::thread([&app, id] { send_details(app, id); }).detach();
  } else if (path == "/reveal") {
    // The opener is watched on a plain thread; a failure is said on the
    // page, where the user asked for the folder.
    const auto folder = folder_of(app, id);
    if (folder && actions.reveal) {
      std::thread([&app, id, folder = *folder, reveal = actions.reveal] {
        if (auto shown = reveal(folder); !shown) status_error(app, id, kRevealFailed + shown.error());
      }).detach();
    }
  } else if (path == "/delete") {
    std::thread([&app, id, actions] { delete_recording(app, id, actions); }).detach();
  } else if (path == "/send") {
    SendOptions options;
    options.title = url.param("title").value_or("");
    options.summary_type = url.param("summaryType").value_or("");
    options.custom_summary_type_id = url.param("customSummaryTypeId").value_or("");
    options.keep_files_days = keep_files_days(url.param("keepFilesDays"));
    if (actions.send) actions.send(app, id, std::move(options));
  } else if (path == "/open") {
    const auto folder = folder_of(app, id);
    if (!folder) return;
    const json meta = read_meta(*folder);
    const json* minutes = meta.is_object() && meta.contains("lorvane") ? &meta["lorvane"] : nullptr;
    if (!minutes || !minutes->is_object()) return;
    const auto minutes_id = minutes->find("id");
    if (minutes_id == minutes->end() || !minutes_id->is_string()) return;
    if (actions.open_minutes) actions.open_minutes(app, minutes_id->get<std::string>(), id);
  } else if (path == "/summary-types") {
    if (actions.summary_types) actions.summary_types(app);
  }
}

void delete_recording(shell::App& app, const std::string& id, const WindowActions& actions) {
  const auto folder = folder_of(app, id);
  if (!folder) return;
  // Neither a recording another process or a call of this one still
  // writes, nor one whose tracks are being converted, goes to the Trash: it
  // would be split between the Trash and the folder written anew.
  if (is_live(read_meta(*folder)) || folder_in_use(*folder)) {
    status_error(app, id, kLiveDeleteRefused);
    return;
  }
  if (folder_converting(*folder)) {
    status_error(app, id, kSavingDeleteRefused);
    return;
  }
  auto moved = actions.trash ? actions.trash(*folder) : fail(kTrashUnavailable);
  if (moved) {
    std::fprintf(stderr, "[zelt] запись в Корзине: %s\n", error_log::printable(id).c_str());
  } else {
    status_error(app, id, "Не удалось удалить: " + moved.error());
  }
  push_list(app);
}

}  // namespace zelt::recordings
