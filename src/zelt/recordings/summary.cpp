#include "zelt/recordings/summary.hpp"

#include "base/build_info.hpp"
#include "base/json_input.hpp"
#include "kimur_services.h"
#include "zelt/kimur/link.hpp"
#include "zelt/recordings/minutes_api.hpp"
#include "zelt/recordings/recordings_window.hpp"

#include <nlohmann/json.hpp>

namespace zelt::recordings {

using nlohmann::json;

std::string portal_identifier(std::string own) {
  constexpr std::string_view kOwnEnding = ".zelt";
  if (own.size() >= kOwnEnding.size() && std::string_view(own).substr(own.size() - kOwnEnding.size()) == kOwnEnding) {
    own.resize(own.size() - kOwnEnding.size());
  }
  return own;
}

boost::asio::awaitable<void> summary_types(shell::App& app) {
  const auto answer =
      co_await api("GET", std::string(kMinutesPath) + "/summary/types", std::nullopt, std::vector<uint8_t>{});
  json value = nullptr;
  if (answer) {
    // An answer too deep to copy or print is no JSON to the page either.
    value = json_input::parse(
        std::string_view(reinterpret_cast<const char*>(answer.value().data()), answer.value().size()));
    if (value.is_discarded()) value = nullptr;
  } else {
    value = json::object();
    value["error"] = answer.error();
  }
  call_page(app, "kimurZeltSummaryTypes", std::move(value));
}

namespace {

void open_failed(shell::App& app, const std::string& recording_id, const std::string& error) {
  call_page(app, "kimurZeltRecordingStatus",
            json{{"id", recording_id}, {"error", "Не удалось открыть в Rodara: " + error}});
}

}  // namespace

boost::asio::awaitable<void> open_minutes(shell::App& app, std::string lorvane_id, std::string recording_id) {
  // The portal may come to the front only when the client hands it the
  // foreground; an identifier with a NUL in it cannot be handed over.
  const std::string portal = portal_identifier(build::kBundleId);
  if (portal.find('\0') == std::string::npos) kimur_yield_activation(portal.c_str());
  json payload = json::object();
  payload["protocol"] = lorvane_id;
  const auto answer = co_await kimur::request("open_protocol", std::move(payload));
  if (!answer) open_failed(app, recording_id, answer.error());
}

}  // namespace zelt::recordings
