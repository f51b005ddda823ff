// Sending a finished recording to the minutes service: the recordings page's
// "send" runs `send`, which mixes the tracks, creates the minutes record,
// sends the mixed track in chunks of 64 s and finishes it, reporting
// progress to the page and recording the result in the recording's metadata.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelt::shell {
class App;
}

namespace zelt::recordings {

// The options of one send, as the page gives them; an empty text is an
// option not given.
struct SendOptions {
  std::string title;
  std::string summary_type;
  std::string custom_summary_type_id;
  uint32_t keep_files_days = 30;
};

// The samples in one chunk of the upload (64 s).
inline constexpr size_t kChunkSamples = 1'024'000;

// What an upload gives back.
struct Sent {
  std::string lorvane_id;
  bool participants_accepted = false;
};

// The page's send of one recording ("call-" and digits): refuses a recording
// whose meeting still goes on or whose tracks are still being compressed,
// does nothing while the same recording is being sent, and reports every step
// to the recordings page. Never fails towards its caller.
boost::asio::awaitable<void> send(shell::App& app, std::string id, SendOptions options);

// The upload itself: mix, create, probe, chunks, finish.
boost::asio::awaitable<result<Sent>> upload(shell::App& app, std::filesystem::path folder, nlohmann::json meta,
                                            std::string id, SendOptions options);

// Whether the service takes the participant list with the final call; asked
// once per process when an answered HTTP error settles it.
boost::asio::awaitable<bool> accepts_participants();

// The participant entries of the final call: one per speech description
// entry, completed from the meeting's participants.
nlohmann::json record_participants(const nlohmann::json& speech, const nlohmann::json& meta);

// The create object of a new minutes record.
nlohmann::json create_object(const std::string& lorvane_id, const std::string& note_id, const SendOptions& options,
                             const nlohmann::json& meta, int64_t now_ms);

// Forgets what the service said about participants (tests start afresh).
void forget_participants_answer();

}  // namespace zelt::recordings
