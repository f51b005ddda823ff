// Naming the speakers of sent minutes: the service recognises voices but not
// people, so the client compares when each recognised speaker talked with
// when each participant's own track had speech, names the speakers after
// the participants they match and writes the names back to the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelt::shell {
class App;
}

namespace zelt::recordings {

// Outcomes stored in the metadata's "lorvane" "speakers".
inline constexpr const char* kNothingToChange = "менять нечего";
inline constexpr const char* kNotRecognised = "протокол не распознан";
inline constexpr const char* kNotWaitedFor = "протокол не дождались";
// Minutes older than this after the send are no longer waited for.
inline constexpr int64_t kNamingLimitMs = 86'400'000;

// Waits for the minutes of the sent recording, names its speakers and
// stores the outcome. One task per recording: a second call while one runs
// returns at once.
boost::asio::awaitable<void> name_speakers(shell::App& app, std::string id);

// Names the speakers of a finished minutes document (changed in place) after
// the participants of the recording's speech description; the number of
// names and utterance labels changed.
unsigned assign_speakers(nlohmann::json& document, const nlohmann::json& speech);

// A participant of a recording's speech description: the name and the
// [start, end] seconds in which the participant's own track had speech.
struct SpeechParticipant {
  std::string name;
  std::vector<std::array<double, 2>> segments;
};

// The participants of the speech description that can be matched: a text
// name and a list of [start, end] number pairs; any other entry is left out.
std::vector<SpeechParticipant> speech_participants(const nlohmann::json& speech);

// Starts the naming of every sent recording that has no outcome yet.
void resume_speakers(shell::App& app);

}  // namespace zelt::recordings
