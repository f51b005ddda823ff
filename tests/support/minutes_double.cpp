/*
 * Plays an HTTP service behind the portal double. The constructor registers answer(), which gives
 * scripted link-level answers first, parks requests that match a hold and passes the rest to
 * serve(), where scripted HTTP answers come before the built-in routes. release() later answers
 * the parked requests through the portal itself. m_mutex guards the scripts, the documents and the
 * recorded calls, and the record is also used to decide whether a record was created.
 */
#include "support/minutes_double.hpp"

#include "zelt/api/api.hpp"

namespace zelt::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kBase = "/api/service-lorvane/api/v4/lorvane";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

MinutesDouble::MinutesDouble(PortalDouble& portal) : m_portal(portal) {
  m_summary_types = json::array({{{"id", "short"}, {"title", "Кратко"}}, {{"id", "full"}, {"title", "Подробно"}}});
  // The answerer captures this, so the object must live for as long as the portal may call it.
  m_portal.set_answerer([this](const json& request) { return answer(request); });
}

void MinutesDouble::script(std::string method, std::string path_part, std::vector<Answer> answers) {
  std::lock_guard lock(m_mutex);
  m_scripted.push_back({std::move(method), std::move(path_part), {answers.begin(), answers.end()}});
}

void MinutesDouble::script_request(std::string type, json answer) {
  std::lock_guard lock(m_mutex);
  m_requests[type].push_back(std::move(answer));
}

void MinutesDouble::hold(std::string method, std::string path_part) {
  std::lock_guard lock(m_mutex);
  // A hold is not used up by a match: it goes on parking matching requests until release() clears
  // all holds.
  m_holds.emplace_back(std::move(method), std::move(path_part));
}

void MinutesDouble::release() {
  std::vector<std::pair<json, Call>> held;
  {
    // Clearing the holds and taking the parked requests happen in one locked step, so no request
    // can be parked in between and left behind.
    std::lock_guard lock(m_mutex);
    m_holds.clear();
    held.swap(m_held);
  }
  for (const auto& [id, call] : held) {
    // The answer is worked out now, not when the request came, so scripts and documents set during
    // the hold count. The lock is released before send.
    Answer a;
    {
      std::lock_guard lock(m_mutex);
      a = serve(call);
    }
    m_portal.send({{"id", id}, {"ok", {{"status", a.status}, {"body", api::base64_lite::encode(a.body)}}}});
  }
}

void MinutesDouble::set_accepts_participants(bool accepts) {
  std::lock_guard lock(m_mutex);
  m_accepts = accepts;
}

void MinutesDouble::set_minutes(const std::string& lorvane_id, json document) {
  std::lock_guard lock(m_mutex);
  m_minutes[lorvane_id] = std::move(document);
}

void MinutesDouble::set_default_minutes(json document) {
  std::lock_guard lock(m_mutex);
  m_default_minutes = std::move(document);
}

void MinutesDouble::set_summary_types(json types) {
  std::lock_guard lock(m_mutex);
  m_summary_types = std::move(types);
}

std::vector<MinutesDouble::Call> MinutesDouble::calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<MinutesDouble::Call> MinutesDouble::calls(const std::string& method, const std::string& path_part) {
  std::vector<Call> out;
  // calls() returns a copy, so its entries can be moved out without touching the record. The path
  // part may match anywhere in the path.
  for (auto& call : calls()) {
    if (call.method == method && call.path.find(path_part) != std::string::npos) out.push_back(std::move(call));
  }
  return out;
}

std::optional<json> MinutesDouble::answer(const json& request) {
  const json id = request.value("id", json());
  Call call;
  call.type = request.value("type", "");
  call.request = request;
  if (call.type == "stand") {
    call.method = request.value("method", "");
    call.path = request.value("path", "");
    call.content_type = request.value("contentType", json());
  }
  {
    // A scripted link-level answer comes first, for any request type.
    std::lock_guard lock(m_mutex);
    auto& queue = m_requests[call.type];
    // A request of another type than "stand" always ends here, with "ok" null when nothing is
    // scripted. A "stand" request ends here only when an answer is queued for it.
    if (!queue.empty() || call.type != "stand") {
      m_calls.push_back(call);
      json out = {{"id", id}, {"ok", nullptr}};
      if (!queue.empty()) {
        // The scripted fields are laid over the default answer: {"error":"x"} adds a field beside
        // "ok" null, while an "ok" field replaces the null.
        for (const auto& [key, value] : queue.front().items()) out[key] = value;
        queue.pop_front();
      }
      return out;
    }
  }
  // A body that does not decode is answered with 400 and is not recorded among the calls.
  const auto body = api::base64_lite::decode(request.value("body", ""));
  if (!body) return json{{"id", id}, {"ok", {{"status", 400}, {"body", api::base64_lite::encode("bad base64")}}}};
  call.body = *body;

  std::lock_guard lock(m_mutex);
  // Recorded before the holds are checked, so a test can see that a request has arrived while it
  // is still parked.
  m_calls.push_back(call);
  for (const auto& [method, part] : m_holds) {
    if (call.method == method && call.path.find(part) != std::string::npos) {
      m_held.emplace_back(id, call);
      return std::nullopt;
    }
  }
  const Answer a = serve(call);
  return json{{"id", id}, {"ok", {{"status", a.status}, {"body", api::base64_lite::encode(a.body)}}}};
}

// The service's own behaviour, after any scripted answer. Called with the
// mutex held.
MinutesDouble::Answer MinutesDouble::serve(const Call& call) {
  // Scripts are tried in the order they were added, and each answer is used once. With the answers
  // 503 and 200, the first matching request gets 503, the second 200, and the third goes on to
  // later scripts and the routes below.
  for (auto& s : m_scripted) {
    if (s.answers.empty() || s.method != call.method || call.path.find(s.path_part) == std::string::npos) continue;
    Answer a = s.answers.front();
    s.answers.pop_front();
    return a;
  }
  const std::string_view path = call.path;
  if (call.method == "GET" && path == std::string(kBase) + "/summary/types") return {200, m_summary_types.dump()};
  if (call.method == "GET" && path.starts_with("/lrvn/api/v1/lorvane/")) {
    const auto id = std::string(path.substr(std::string_view("/lrvn/api/v1/lorvane/").size()));
    const auto it = m_minutes.find(id);
    // An id without a document of its own gets the default one with status 200, not a 404.
    if (it == m_minutes.end()) return {200, m_default_minutes.dump()};
    return {200, it->second.dump()};
  }
  if (call.method == "PUT" && path.starts_with(kBase)) {
    // The 1 skips the slash: kBase followed by "/42" gives the id "42".
    const auto id = std::string(path.substr(kBase.size() + 1));
    // With exceptions off, a broken body gives a discarded value, which is turned into a 400.
    const auto update = json::parse(call.body, nullptr, false);
    if (update.is_discarded()) return {400, R"({"message":"body"})"};
    // Creates the document when there is none, so later reads of this id no longer get the
    // default. Only these two fields are replaced, with null for one that the update lacks; the
    // others stay.
    auto& doc = m_minutes[id];
    doc["protocol"] = update.value("protocol", json());
    doc["speakers"] = update.value("speakers", json());
    return {200, "{}"};
  }
  // Nothing is stored for a creation; the check for /record/final finds it among the recorded
  // calls.
  if (call.method == "POST" && path == kBase) return {200, R"({"ok":true})"};
  if (call.method == "POST" && ends_with(path, "/record/final")) {
    const auto body = json::parse(call.body, nullptr, false);
    // Looks for a recorded creation whose "lorvaneId" is this id. The call's answer is not looked
    // at, so a creation that a script answered with an error counts too.
    const bool created = [&] {
      // Cuts the id out of the middle: the length leaves out kBase, one slash and the 13
      // characters of the tail, so "/42/record/final" after kBase gives "42".
      const auto id = path.substr(kBase.size() + 1, path.size() - kBase.size() - 1 - std::string_view("/record/final").size());
      for (const auto& c : m_calls) {
        if (c.method != "POST" || c.path != kBase) continue;
        const auto create = json::parse(c.body, nullptr, false);
        if (!create.is_discarded() && create.value("lorvaneId", "") == id) return true;
      }
      return false;
    }();
    if (!created || body.is_discarded()) {
      // The record does not exist: the service checks the body first, and
      // a service that knows participants complains about their speech.
      if (m_accepts) return {400, R"({"message":"speech: each segment needs a start and an end"})"};
      return {400, R"({"message":"Unrecognized field \"participants\""})"};
    }
    return {200, "{}"};
  }
  // The question mark is part of the match, so an upload without a query falls through to the 404.
  if (call.method == "POST" && path.find("/record?") != std::string_view::npos) return {200, "{}"};
  return {404, R"({"message":"not found"})"};
}

}  // namespace zelt::testing
