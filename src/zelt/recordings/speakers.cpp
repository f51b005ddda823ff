/*
 * Polls the service for the minutes of a sent recording, has the speakers matched against the
 * recording's own speech description and sends the result back. name_speakers repeats look until
 * it yields an Ending, which is either written into the recording's metadata or just logged. That
 * stored text is also the marker resume_speakers goes by, so a recording without one is taken up
 * again. The ids in g_naming keep two tasks from working on the same recording.
 */
#include "zelt/recordings/speakers.hpp"

#include "base/coroutine_frames.hpp"
#include "base/json_input.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "zelt/recordings/id_claim.hpp"
#include "zelt/recordings/minutes_api.hpp"
#include "zelt/recordings/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

namespace zelt::recordings {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Recording ids whose naming task runs.
IdList g_naming;

// What a naming pass ends with: an outcome to store, or an error to log.
struct Outcome {
  std::string text;
};
struct Failure {
  std::string text;
};
using Ending = std::variant<Outcome, Failure>;

// The matching walks every utterance of the minutes, which may run to tens
// of thousands: it runs on the blocking pool, never on a network thread.
asio::awaitable<std::pair<json, unsigned>> assign_off_the_network(json document, json speech) {
  // The JSON values go in as coroutine parameters, not captures, so they live in the coroutine's
  // own frame and outlast the temporary lambda.
  co_return co_await asio::co_spawn(
      runtime::blocking(),
      [](json document, json speech) -> asio::awaitable<std::pair<json, unsigned>> {
        // Changes the document in place, so the count has to be taken before the document is moved
        // into the pair.
        const unsigned changes = assign_speakers(document, speech);
        co_return std::make_pair(std::move(document), changes);
      }(std::move(document), std::move(speech)),
      asio::use_awaitable);
}

// One look at the service; nothing when the minutes are not ready yet.
ZELT_ASIO_FRAME_DELETE_BEGIN
asio::awaitable<std::optional<Ending>> look(shell::App& app, const std::string& id) {
  // Looked up again on each poll, so a recording deleted between two polls ends the task.
  const auto folder = folder_of(app, id);
  if (!folder) co_return Failure{"запись удалена"};
  const json meta = read_meta(*folder);
  const json lorvane = meta.is_object() ? meta.value("lorvane", json()) : json();
  const auto lorvane_id = text_member(lorvane, "id");
  if (!lorvane_id) co_return Failure{"запись не отправлялась"};
  int64_t sent_at = 0;
  if (lorvane.is_object()) {
    const auto it = lorvane.find("sentAt");
    // is_number_integer() is true for unsigned numbers as well, so these are excluded here and
    // clamped below. A missing or non-integer "sentAt" leaves 0.
    if (it != lorvane.end() && it->is_number_integer() && !it->is_number_unsigned()) sent_at = it->get<int64_t>();
    if (it != lorvane.end() && it->is_number_unsigned()) {
      // Without the clamp, 18446744073709551615 would turn into -1 and look long expired; clamped,
      // it becomes 9223372036854775807, a time in the future.
      sent_at = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    }
  }
  // Computed wide, so that no stored value can overflow it; a "sentAt" in
  // the future keeps the polling going.
  if (static_cast<__int128>(wall_ms()) - sent_at > kNamingLimitMs) co_return Outcome{kNotWaitedFor};

  const auto answer = co_await api("GET", "/lrvn/api/v1/lorvane/" + *lorvane_id, std::nullopt, {});
  // A failed request counts as not ready: the caller pauses and asks again until the time limit
  // above ends it.
  if (!answer) co_return std::nullopt;
  json document = json_input::parse(
      std::string_view(reinterpret_cast<const char*>(answer.value().data()), answer.value().size()));
  const auto status = text_member(document, "status");
  if (!status) co_return std::nullopt;
  if (*status == "ERROR" || *status == "BROKEN" || *status == "FILE_MISSING") co_return Outcome{kNotRecognised};
  if (*status != "DONE") co_return std::nullopt;

  unsigned changes = 0;
  std::tie(document, changes) = co_await assign_off_the_network(std::move(document), meta.value("speech", json()));
  // Nothing is sent back when no name or label changed.
  if (changes == 0) co_return Outcome{kNothingToChange};
  const json update = {{"protocol", document.value("protocol", json())}, {"speakers", document.value("speakers", json())}};
  const auto put = co_await api("PUT", std::string(kMinutesPath) + "/" + *lorvane_id, "application/json", json_body(update));
  if (!put) co_return Failure{put.error()};
  co_return Outcome{"исправлено " + std::to_string(changes)};
}
ZELT_ASIO_FRAME_DELETE_END

}  // namespace

asio::awaitable<void> name_speakers(shell::App& app, std::string id) {
  std::optional<Ending> ending;
  {
    auto claim = IdClaim::take(g_naming, id);
    if (!claim) co_return;
    for (;;) {
      // The id lives in this coroutine's frame, so the reference look holds stays valid across its
      // suspensions.
      ending = co_await look(app, id);
      if (ending) break;
      co_await pause_for(minutes_pauses().poll);
    }
  }

  const auto folder = folder_of(app, id);
  if (!folder) co_return;
  // The loop is left only with a value in ending, so dereferencing it is sound.
  if (const auto* failure = std::get_if<Failure>(&*ending)) {
    // The metadata stays as it is, so the next start-up tries again.
    error_log::report("zelt", "имена говорящих " + id + ": " + failure->text);
    co_return;
  }
  const auto& outcome = std::get<Outcome>(*ending).text;
  // update_meta reads the file afresh under the folder's lock, so what others stored during the
  // polling is kept.
  update_meta(*folder, [&](json& meta) {
    if (!meta.is_object()) return;
    const auto it = meta.find("lorvane");
    if (it == meta.end() || !it->is_object()) return;
    std::fprintf(stderr, "[zelt] имена говорящих в протоколе %s: %s\n", error_log::printable(id).c_str(),
                 error_log::printable(outcome, error_log::kCleanLimit).c_str());
    (*it)["speakers"] = outcome;
  });
}

void resume_speakers(shell::App& app) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(recordings_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const json meta = read_meta(it->path());
    if (!meta.is_object()) continue;
    const json lorvane = meta.value("lorvane", json());
    if (!text_member(lorvane, "id")) continue;
    const auto speakers = lorvane.find("speakers");
    // Any non-null value counts as finished, including the outcome of minutes that were not waited
    // for.
    if (speakers != lorvane.end() && !speakers->is_null()) continue;
    const auto speech = meta.find("speech");
    if (speech == meta.end() || !speech->is_array()) continue;
    // The folder name serves as the id; folder_of accepts only "call-" followed by digits, so
    // another name ends in a logged Failure.
    runtime::spawn(name_speakers(app, text::lossy_utf8(it->path().filename().string())));
  }
}

}  // namespace zelt::recordings
