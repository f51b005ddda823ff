// Recordings for the minutes tests: folders with metadata and AAC tracks
// under the temporary HOME, the recordings window as a fake, and the status
// objects that reached its page.
#pragma once

#include "minutes/minutes_world.hpp"
#include "support/fake_app.hpp"
#include "support/recording_key.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zelt::testing {

class RecordingWorld : public MinutesWorld {
 protected:
  void SetUp() override {
    MinutesWorld::SetUp();
    ensure_recording_key();
    m_app.add_window("zelt-recordings");
  }

  // A finished recording's folder with its metadata.
  std::filesystem::path recording(const std::string& id, nlohmann::json meta) {
    const auto folder = root() / id;
    recordings::write_meta(folder, meta);
    return folder;
  }

  static nlohmann::json ended_meta() {
    return {{"version", 1},
            {"title", "Планёрка"},
            {"roomId", "room-1"},
            {"startedAt", 1'700'000'000'000},
            {"endedAt", 1'700'000'600'000},
            {"updatedAt", 1'700'000'600'000},
            {"calendar", nullptr},
            {"chat", nlohmann::json::array()},
            {"participants",
             nlohmann::json::parse(R"([{"email":"anna@example.org","me":true,"name":"Анна","participantId":"anna",)"
                                   R"("scUserId":"u1"},{"name":"Борис","participantId":"boris","email":null}])")}};
  }

  // A track as the call leaves it after compression: ".aac.enc", listed.
  void add_track(const std::filesystem::path& folder, const std::string& stem, const std::vector<int16_t>& samples) {
    {
      auto writer = block_on(recordings::TrackWriter::open(folder / (stem + ".pcm.enc")));
      ASSERT_TRUE(writer) << writer.error();
      writer.value().write(samples);
      ASSERT_TRUE(writer.value().flush());
    }
    recordings::compress(folder);
  }

  // The status objects the recordings page received, in order.
  std::vector<nlohmann::json> page_calls(const std::string& function) {
    std::vector<nlohmann::json> out;
    const std::string call = "window." + function + "(";
    for (const auto& e : m_app.evals_now()) {
      const auto at = e.script.find(call);
      if (at == std::string::npos || e.script.back() != ')') continue;
      const auto start = at + call.size();
      out.push_back(nlohmann::json::parse(e.script.substr(start, e.script.size() - 1 - start)));
    }
    return out;
  }

  // Waits until the page got a status with the key (one of "ok", "error").
  nlohmann::json final_status(const std::string& function = "kimurZeltRecordingStatus") {
    nlohmann::json found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : page_calls(function)) {
        if (s.is_object() && (s.contains("ok") || s.contains("error"))) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return found;
  }

  // Waits until the condition holds, checking every few milliseconds.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The recordings root under the temporary data folder.
  static std::filesystem::path root() { return recordings::recordings_root(); }

  FakeApp m_app;
};

}  // namespace zelt::testing
