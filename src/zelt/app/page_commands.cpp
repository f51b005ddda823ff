/*
 * Answers the page commands: it takes the text argument out of the command's JSON, then either
 * routes a URL at once or prepares a recording's audio in the background. For audio,
 * handle_page_command passes the reply to recording_audio, whose pool task finds the folder, reads
 * the metadata, mixes the tracks and packs the result with recording_audio_bytes. Failures on the
 * way reach the page as a rejection of that same reply.
 */
#include "zelt/app/page_commands.hpp"

#include "base/json_input.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <limits>

namespace zelt::app {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Low byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The command's argument as text, or nothing when it is missing or of another type.
std::optional<std::string> text_argument(const std::string& args_json, const char* name) {
  const auto args = zelt::json_input::parse(args_json);
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string argument_error(std::string_view name) {
  return "аргумент «" + std::string(name) + "» отсутствует или не текст";
}

bool handle_page_command(shell::App& app, const Routes& routes, const std::shared_ptr<RecordingAudio>& audio,
                         const shell::PageCommand& command, const shell::ReplyPtr& reply) {
  if (command.name == "zelt_recording_audio") {
    auto id = text_argument(command.args_json, "id");
    if (!id) {
      reply->reject(argument_error("id"));
      return true;
    }
    // The reply is still open when this branch returns after posting the work; true says only that
    // the command's name was recognised.
    recording_audio(audio, command.label, std::move(*id), reply);
    return true;
  }
  if (command.name == "kimur_cmd") {
    const auto url = text_argument(command.args_json, "url");
    if (!url) {
      reply->reject(argument_error("url"));
      return true;
    }
    kimur_cmd(app, routes, command.label, *url);
    // Routed, refused or ignored: the page's call succeeds either way.
    reply->resolve_json("null");
    return true;
  }
  return false;
}

bool valid_recording_id(std::string_view id) {
  constexpr std::string_view prefix = "call-";
  // The size test also refuses a bare "call-", which would otherwise pass because the digit loop
  // has nothing to check.
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return false;
  for (char c : id.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
  constexpr uint32_t kRate = 16000;
  constexpr uint16_t kChannels = 1;
  constexpr uint16_t kBits = 16;
  std::vector<uint8_t> h;
  h.reserve(44);
  const auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
  const auto u16 = [&](uint16_t v) {
    h.push_back(static_cast<uint8_t>(v));
    h.push_back(static_cast<uint8_t>(v >> 8));
  };
  tag("RIFF");
  // The RIFF size leaves out its own tag and length field, so of the 44 header bytes 36 are
  // counted, plus the samples.
  put_u32(h, 36 + data_bytes);
  tag("WAVE");
  tag("fmt ");
  put_u32(h, 16);
  u16(1);  // PCM
  u16(kChannels);
  put_u32(h, kRate);
  // Bytes per second: 16000 * 1 * 16 / 8 = 32000. The field after it is the size of one sample
  // frame, 2 bytes.
  put_u32(h, kRate * kChannels * kBits / 8);
  u16(kChannels * kBits / 8);
  u16(kBits);
  tag("data");
  put_u32(h, data_bytes);
  std::array<uint8_t, 44> out{};
  // The array has room for exactly what was pushed; a field added above needs a larger array, or
  // this copy runs past its end.
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

result<std::vector<uint8_t>> recording_audio_bytes(std::string_view tracks_json,
                                                   const std::vector<int16_t>& samples) {
  // Both lengths travel as 32-bit fields; a longer track would wrap them.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max() - 36;
  // The 36 is held back because wav_header adds it to the data length. The limit of 4294967259
  // bytes allows 2147483629 samples, about 37 hours at 16,000 Hz.
  if (tracks_json.size() > kMax || samples.size() * 2 > kMax) return fail("запись слишком длинная");
  std::vector<uint8_t> out;
  out.reserve(4 + tracks_json.size() + 44 + samples.size() * 2);
  put_u32(out, static_cast<uint32_t>(tracks_json.size()));
  out.insert(out.end(), tracks_json.begin(), tracks_json.end());
  const auto header = wav_header(static_cast<uint32_t>(samples.size() * 2));
  out.insert(out.end(), header.begin(), header.end());
  for (int16_t s : samples) {
    // Going through the unsigned type keeps the bit pattern for the split into bytes: -2 becomes
    // 0xFFFE and is written as FE FF.
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

void recording_audio(std::shared_ptr<RecordingAudio> audio, std::string label, std::string id,
                     shell::ReplyPtr reply) {
  if (label != "zelt-recordings") {
    reply->reject("недоступно");
    return;
  }
  boost::asio::post(runtime::blocking(), [audio = std::move(audio), id = std::move(id), reply]() {
    // Exceptions from the store, the mix or an allocation are turned into a rejection here, so
    // they neither escape into the pool nor leave the page without an answer.
    try {
      // Only the recordings' own folder names are looked up, whatever a
      // folder of another name may hold.
      const auto folder = valid_recording_id(id) && audio ? audio->folder_of(id) : std::nullopt;
      // A malformed id, a null audio and an id without a folder all end here with the same
      // message.
      if (!folder) {
        reply->reject("запись не найдена");
        return;
      }
      const std::string meta = audio->read_meta(*folder);
      auto mixed = audio->mix(*folder, meta);
      if (!mixed) {
        reply->reject(mixed.error());
        return;
      }
      auto bytes = recording_audio_bytes(mixed.value().tracks_json, mixed.value().samples);
      if (!bytes) {
        reply->reject(bytes.error());
        return;
      }
      reply->resolve_bytes(std::move(bytes).value());
    } catch (const std::exception& e) {
      reply->reject(e.what());
    } catch (...) {
      reply->reject("задача прервана");
    }
  });
}

}  // namespace zelt::app
