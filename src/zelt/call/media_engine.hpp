// The media of one connection attempt as the call engine sees it: the
// publisher and subscriber peer connections, local tracks and devices, remote
// track subscriptions and remote audio. The call attempt creates one engine
// after the join and the chat history and drives it from its main loop; the
// media plane implements it, and tests put a fake in its place.
// No media-library types appear here.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"
#include "zelt/call/command.hpp"
#include "zelt/call/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zelt::call {

// What the engine may ask of the attempt that owns it. Valid for the life of
// the engine.
class AttemptPort {
 public:
  virtual ~AttemptPort() = default;

  // Sends a media message as a "media-in" envelope on the attempt's
  // signalling connection; fails with the signalling client's error text.
  virtual boost::asio::awaitable<result<void>> media(nlohmann::json message) = 0;

  // Queues a command that the main loop takes before the user's next command
  // (the replayed camera and screen wishes, camera off after an organiser's
  // mute).
  virtual void defer(Command command) = 0;
};

// What an engine is made with.
struct AttemptContext {
  StateRef state;                            // the call's shared state
  std::shared_ptr<runtime::Watch<bool>> stop;      // the call's stop signal
  std::filesystem::path folder;                    // the call's recording folder
  Wants* wants = nullptr;                    // kept across attempts, lent to this one
  AttemptPort* port = nullptr;
};

// An event from the media library's callbacks or a capture task (an ICE
// candidate, a remote track, a capture that started or failed, a failed
// connection). Opaque to the attempt: it only hands it back to the engine.
class LocalEvent {
 public:
  virtual ~LocalEvent() = default;
};

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  // Media set-up of the attempt, before its main loop: the audio device
  // module with the remembered microphone and speaker. A failure ends the
  // attempt with its text.
  virtual boost::asio::awaitable<result<void>> setup() = 0;

  // Waits for the next local event. The main loop may cancel this wait at any
  // time; a cancelled wait must lose no event. Null when none can come.
  virtual boost::asio::awaitable<std::unique_ptr<LocalEvent>> next_local() = 0;

  // Handles one local event; an error ends the attempt with its text.
  virtual boost::asio::awaitable<result<void>> handle_local(std::unique_ptr<LocalEvent> event) = 0;

  // A media method of a "media-out" event: "rtc:config", "rtc:offer",
  // "rtc:answer", "rtc:ice", "rtc:quality", "rtc:track:published",
  // "rtc:track:muted", with the event's payload. An error ends the attempt.
  virtual boost::asio::awaitable<result<void>> on_media(const std::string& method,
                                                        const nlohmann::json& payload) = 0;

  // The remote track subscriptions, renewed from the state's participants
  // (audio, then video, after "rtc:join" and every participant update; video
  // alone after the pinned set changed). An error ends the attempt.
  virtual boost::asio::awaitable<result<void>> subscribe_audio() = 0;
  virtual boost::asio::awaitable<result<void>> subscribe_video() = 0;

  // The media side of "rtc:join", after the participants, the subscriptions
  // and the status "В встрече": publishes the microphone. `payload` is the
  // event's payload. An error ends the attempt.
  virtual boost::asio::awaitable<result<void>> joined(const nlohmann::json& payload) = 0;

  // The device commands: Mic, Camera, ShareScreen, Devices, SelectDevice.
  // An error ends the attempt.
  virtual boost::asio::awaitable<result<void>> command(Command command) = 0;

  // Applies the state's meeting and participant volumes to the received
  // audio tracks (after SetVolume). Takes the state's mutex itself.
  virtual void apply_volumes() = 0;

  // The organiser is about to mute everybody: a server mute of the own
  // microphone in the next seconds is the echo of it.
  virtual void note_mute_all() = 0;

  // The user left and "leave" was sent: close the subscriber connection,
  // stop camera, screen capture and the browser share, close the publisher
  // connection and hand the audio device module back.
  virtual boost::asio::awaitable<void> leave() = 0;
};

using MediaEngineFactory = std::function<std::unique_ptr<MediaEngine>(AttemptContext context)>;

}  // namespace zelt::call
