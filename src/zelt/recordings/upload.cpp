/*
 * Carries one recording from its folder on disk to a minutes record on the service and writes the
 * outcome back to the folder's metadata. `send` checks that the folder is settled, claims the id
 * and hands over to `upload`, which mixes, creates the record, probes the service, then posts the
 * chunks in order. The probe has to come before the chunks, because its answer decides how the
 * record is closed: by a flag on the last chunk, or by a separate final call carrying the
 * participants. Uploads share two things, the list of ids being sent and the remembered probe
 * answer.
 */
#include "zelt/recordings/upload.hpp"

#include "base/json_input.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "local_audio/local_audio.hpp"
#include "runtime/runtime.hpp"
#include "zelt/recordings/id_claim.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/minutes_api.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/recordings_window.hpp"
#include "zelt/recordings/speakers.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

namespace zelt::recordings {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kStatusFunction = "kimurZeltRecordingStatus";

// Recording ids whose upload runs.
IdList g_sending;

// What the service said about participants in the final call, once an
// answered HTTP error settled it.
std::mutex g_known_mutex;
std::optional<bool> g_known;

void status(shell::App& app, const std::string& id, const char* key, json value) {
  json object = {{"id", id}, {key, std::move(value)}};
  call_page(app, kStatusFunction, object);
}

void progress(shell::App& app, const std::string& id, std::string text) { status(app, id, "sending", std::move(text)); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Builds a complete WAV body for one chunk, so each chunk has its own header. The header is given
// the data length in bytes, two per sample: a full chunk of 1,024,000 samples is 2,048,000 bytes.
std::vector<uint8_t> wav_chunk(std::span<const int16_t> samples) {
  const auto header = local_audio::wav_header(static_cast<uint32_t>(samples.size() * 2));
  std::vector<uint8_t> body(header.begin(), header.end());
  body.reserve(header.size() + samples.size() * 2);
  for (int16_t s : samples) {
    // Through the unsigned type the shift yields the plain high byte, and the low byte goes first
    // as WAV wants: -2 is 0xFFFE and is written as FE FF.
    const auto u = static_cast<uint16_t>(s);
    body.push_back(static_cast<uint8_t>(u));
    body.push_back(static_cast<uint8_t>(u >> 8));
  }
  return body;
}

// Exceptions from the mixing or from the spawn become a failed result here, so `upload` has only
// one kind of failure to handle.
asio::awaitable<result<Mixed>> mix_on_blocking_pool(std::filesystem::path folder, json meta) {
  // The mixing holds a thread for seconds, so it runs on the blocking pool.
  try {
    // Folder and metadata are moved in as parameters, so the coroutine's own frame holds them
    // while it runs on the other pool.
    auto mixed = co_await asio::co_spawn(
        runtime::blocking(),
        [](std::filesystem::path folder, json meta) -> asio::awaitable<std::optional<result<Mixed>>> {
          co_return mix(folder, meta);
        }(std::move(folder), std::move(meta)),
        asio::use_awaitable);
    if (!mixed) co_return fail("не удалось сложить дорожки");
    co_return std::move(*mixed);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

// One call, made again up to twice after a failure, two seconds apart; an
// expired session is never retried, nor, when asked, a client error.
asio::awaitable<result<void>> call_retrying(std::string method, std::string path,
                                            std::optional<std::string> content_type, std::vector<uint8_t> body,
                                            std::string what, bool client_errors_final) {
  // The counter allows three calls in all, at retries 0, 1 and 2. Arguments are passed to `api` as
  // they stand, not moved, because the next try needs them again.
  for (int retries = 0;; ++retries) {
    auto answer = co_await api(method, path, content_type, body);
    if (answer) co_return ok();
    const auto& e = answer.error();
    // Errors are told apart by their text alone, so this line depends on the wording `api` gives
    // them; "HTTP 4" covers all of 400 to 499.
    if (retries >= 2 || contains(e, "сессия") || (client_errors_final && e.starts_with("HTTP 4"))) co_return fail(e);
    std::fprintf(stderr, "[zelt] %s: %s, повтор\n", what.c_str(), error_log::printable(e).c_str());
    co_await pause_for(minutes_pauses().retry);
  }
}

}  // namespace

json create_object(const std::string& lorvane_id, const std::string& note_id, const SendOptions& options,
                   const json& meta, int64_t now) {
  json out = {{"lorvaneId", lorvane_id}, {"noteId", note_id}, {"keepFilesDays", options.keep_files_days}};
  // The call's start when it is a real instant, else now.
  int64_t created = now;
  const json started = meta.is_object() ? meta.value("startedAt", json()) : json();
  // A start of 0, a negative one, one beyond the int64 range or one that is not an integer leaves
  // `created` at now.
  if (started.is_number_unsigned()) {
    const auto value = started.get<uint64_t>();
    if (value >= 1 && value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      created = static_cast<int64_t>(value);
    }
  } else if (started.is_number_integer() && started.get<int64_t>() >= 1) {
    created = started.get<int64_t>();
  }
  out["createdAt"] = iso(created);

  // The title given for this send wins, then the one in the metadata, then the default. A given
  // title of nothing but spaces counts as empty.
  std::string title(text::trim(options.title));
  if (title.empty() && meta.is_object()) {
    const auto it = meta.find("title");
    if (it != meta.end() && it->is_string()) title = it->get<std::string>();
  }
  out["title"] = title.empty() ? std::string(kDefaultTitle) : title;
  // Options not given are left out of the object instead of being sent as empty strings.
  if (!options.summary_type.empty()) out["summaryType"] = options.summary_type;
  if (!options.custom_summary_type_id.empty()) out["customSummaryTypeId"] = options.custom_summary_type_id;

  if (meta.is_object()) {
    const auto cal = meta.find("calendar");
    if (cal != meta.end() && cal->is_object()) {
      const auto id = cal->find("id");
      if (id != cal->end() && id->is_string()) {
        // The meeting is attached only when the calendar entry has a text id, which fills both id
        // fields; a missing subject or start goes out as null.
        out["meeting"] = {{"id", *id},
                          {"ewsId", *id},
                          {"title", cal->value("subject", json())},
                          {"date", cal->value("start", json())}};
      }
    }
  }
  return out;
}

// Keeps the order and number of the speech entries: an entry without a match in the meeting's list
// still gets an item, and listed people without speech get none.
json record_participants(const json& speech, const json& meta) {
  const json listed = people(meta);
  auto out = json::array();
  if (!speech.is_array()) return out;
  for (const auto& entry : speech) {
    const json pid_value = entry.is_object() ? entry.value("participantId", json()) : json();
    const std::string pid = pid_value.is_string() ? pid_value.get<std::string>() : std::string();
    // Points into `listed`, which must therefore outlive the loop body unchanged.
    const json* match = nullptr;
    if (listed.is_array()) {
      for (const auto& p : listed) {
        const auto it = p.is_object() ? p.find("participantId") : p.end();
        if (p.is_object() && it != p.end() && it->is_string() && it->get_ref<const std::string&>() == pid) {
          match = &p;
          break;
        }
      }
    }
    json name = entry.is_object() ? entry.value("name", json()) : json();
    // The name comes from the speech entry, else from the matched participant, else the id stands
    // in: an unnamed, unmatched entry with id "7" is called "7".
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
      const json from_match = match ? match->value("name", json()) : json();
      name = from_match.is_null() ? json(pid) : from_match;
    }
    json item = {{"participantId", pid}, {"name", name}, {"speech", entry.is_object() ? entry.value("speech", json()) : json()}};
    if (match) {
      for (const char* key : {"email", "scUserId", "me"}) {
        const auto it = match->find(key);
        if (it != match->end() && !it->is_null()) item[key] = *it;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

void forget_participants_answer() {
  std::lock_guard lock(g_known_mutex);
  g_known.reset();
}

asio::awaitable<bool> accepts_participants() {
  {
    // The lock covers only the look at the answer and is released before the call, since a
    // coroutine must not wait with it held. Two first uploads at once may therefore both probe.
    std::lock_guard lock(g_known_mutex);
    if (g_known) co_return *g_known;
  }
  // The record does not exist, so the service refuses the call; a service
  // that knows the participant list complains about the probe's speech.
  const json probe = {
      {"participants", json::array({{{"name", "probe"}, {"participantId", "probe"}, {"speech", json::array({json::array({0.0})})}}})},
      {"totalChunks", 1}};
  const auto answer = co_await api("POST", std::string(kMinutesPath) + "/" + uuid_v4() + "/record/final",
                                   "application/json", json_body(probe));
  bool accepted = false;
  if (!answer) {
    constexpr std::string_view kClientError = "HTTP 400: ";
    const auto& e = answer.error();
    // Only a 400 whose JSON message starts with "speech:" means yes, as the service then got as
    // far as checking the list. A 404, another message or a body that is no object means no.
    if (e.starts_with(kClientError)) {
      const auto body = json_input::parse(std::string_view(e).substr(kClientError.size()));
      if (body.is_object()) {
        const auto message = body.find("message");
        accepted = message != body.end() && message->is_string() &&
                   message->get_ref<const std::string&>().starts_with("speech:");
      }
    }
  }
  std::fprintf(stderr, "[zelt] лорван %s участников в record/final\n", accepted ? "принимает" : "не принимает");
  // An error without an HTTP status settles nothing: this upload goes on without participants, and
  // the next one asks again.
  if (!answer && answer.error().starts_with("HTTP")) {
    std::lock_guard lock(g_known_mutex);
    g_known = accepted;
  }
  co_return accepted;
}

asio::awaitable<result<Sent>> upload(shell::App& app, std::filesystem::path folder, json meta, std::string id,
                                     SendOptions options) {
  progress(app, id, "Складываем дорожки в одну запись…");
  // Folder and metadata are copied here, because both are used again after the mixing.
  auto mixed = co_await mix_on_blocking_pool(folder, meta);
  if (!mixed) co_return fail(mixed.error());
  const auto samples = std::move(mixed.value().samples);
  const json speech = std::move(mixed.value().speech);
  // Stored before the first network call, so the speech description stays in the metadata even
  // when the sending fails.
  update_meta(folder, [&](json& stored) {
    if (stored.is_object()) stored["speech"] = speech;
  });

  // The id is chosen on this side, so the paths of the later calls are known without reading the
  // answer to the create call.
  const std::string lorvane_id = uuid_v4();
  const json create = create_object(lorvane_id, uuid_v4(), options, meta, wall_ms());
  progress(app, id, "Создаём лорван…");
  const std::string base = std::string(kMinutesPath) + "/" + lorvane_id;
  if (auto created = co_await api("POST", kMinutesPath, "application/json", json_body(create)); !created) {
    co_return fail(created.error());
  }

  const bool accepted = co_await accepts_participants();
  // Rounds up: 2,500,000 samples make 3 chunks, the last one starting at 2,048,000 and holding
  // 452,000.
  const size_t n = (samples.size() + kChunkSamples - 1) / kChunkSamples;
  for (size_t i = 1; i <= n; ++i) {
    progress(app, id, "Отправляем запись: " + std::to_string(i) + " из " + std::to_string(n));
    const size_t begin = (i - 1) * kChunkSamples;
    const auto chunk = std::span<const int16_t>(samples).subspan(begin, std::min(kChunkSamples, samples.size() - begin));
    const auto body = wav_chunk(chunk);
    // `last` is true only on the final chunk, and only when no separate final call will follow.
    // `time` is the chunk's length in microseconds at 16,000 samples a second: 64,000,000 for a
    // full chunk, 28,250,000 for one of 452,000.
    const std::string path = base + "/record?sequence=" + std::to_string(i) +
                             "&last=" + (i == n && !accepted ? "true" : "false") + "&fileName=" + std::to_string(i) +
                             "&time=" + std::to_string(chunk.size() * 1'000'000 / 16'000) +
                             "&keepFilesDays=" + std::to_string(options.keep_files_days);
    // A repeated chunk keeps its sequence number. Client errors are retried here too, unlike in
    // the final call.
    auto sent = co_await call_retrying("POST", path, std::nullopt, body, "кусок " + std::to_string(i), false);
    if (!sent) co_return fail("кусок " + std::to_string(i) + " из " + std::to_string(n) + ": " + sent.error());
  }

  if (accepted) {
    progress(app, id, "Завершаем запись…");
    const json final_object = {{"totalChunks", n},
                               {"keepFilesDays", options.keep_files_days},
                               {"participants", record_participants(speech, meta)}};
    auto finished = co_await call_retrying("POST", base + "/record/final", "application/json", json_body(final_object),
                                           "окончание записи", true);
    if (!finished) co_return fail("окончание записи: " + finished.error());
  }

  std::fprintf(stderr, "[zelt] запись %s отправлена в лорван %s: %zu кусков, участники %s\n",
               error_log::printable(id).c_str(), error_log::printable(lorvane_id).c_str(), n,
               accepted ? "переданы" : "— после распознавания");
  co_return Sent{lorvane_id, accepted};
}

asio::awaitable<void> send(shell::App& app, std::string id, SendOptions options) {
  const auto folder = folder_of(app, id);
  if (!folder) co_return;
  const json meta = read_meta(*folder);
  if (is_live(meta)) {
    status(app, id, "error", "Встреча ещё идёт — отправить можно после выхода");
    co_return;
  }
  // While a call of this process holds the folder or its tracks are being
  // converted, what is there is about to change; otherwise whatever the
  // folder holds is sent (a raw track that could not be converted included).
  if (folder_in_use(*folder) || folder_converting(*folder)) {
    status(app, id, "error", kSavingSendRefused);
    co_return;
  }
  auto claim = IdClaim::take(g_sending, id);
  if (!claim) co_return;

  auto sent = co_await upload(app, *folder, meta, id, options);
  // Given up before the page hears the outcome, since a new send of this id is silently ignored
  // while the claim is held.
  claim.reset();
  if (!sent) {
    error_log::report("zelt", "запись " + id + " в лорван: " + sent.error());
    status(app, id, "error", "Не удалось отправить: " + sent.error());
    co_return;
  }
  const auto& done = sent.value();
  // Edits the stored metadata rather than writing back `meta`, which was read before `upload`
  // added the speech description.
  update_meta(*folder, [&](json& stored) {
    if (!stored.is_object()) return;
    json lorvane = {{"id", done.lorvane_id}, {"sentAt", wall_ms()}};
    if (done.participants_accepted) lorvane["speakers"] = "участники переданы сервису";
    stored["lorvane"] = std::move(lorvane);
  });
  call_page(app, kStatusFunction,
            {{"id", id}, {"ok", "Запись отправлена в лорван — протокол появится в Rodara, когда обработается"}, {"done", true}});
  push_list(app);
  // Started only once the lorvane entry has been written, and not waited for.
  if (!done.participants_accepted) runtime::spawn(name_speakers(app, id));
}

}  // namespace zelt::recordings
