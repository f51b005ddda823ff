// A stand-in for the minutes service behind the portal: it answers the
// portal double's "stand" requests as the service would (create, chunks,
// the final call, the minutes document, renaming, summary types), records
// every call with its decoded body, answers scripted statuses where a test
// asks for them, and can hold answers back until the test releases them.
#pragma once

#include "support/portal_double.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

class MinutesDouble {
 public:
  struct Call {
    std::string type;  // the portal request type: "stand", "open_protocol", …
    std::string method;
    std::string path;
    nlohmann::json content_type;
    std::string body;  // decoded
    nlohmann::json request;  // the whole request line
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Installs itself as the portal's answerer.
  explicit MinutesDouble(PortalDouble& portal);

  // The next calls whose method matches and whose path contains the text get
  // these answers, one each, before the service's own behaviour resumes.
  void script(std::string method, std::string path_part, std::vector<Answer> answers);
  // The link-level answer ({"error": text} or {"ok": value}) of the next
  // request of a non-"stand" type.
  void script_request(std::string type, nlohmann::json answer);
  // Calls matching method and path part get no answer until released.
  void hold(std::string method, std::string path_part);
  // Answers the held calls as the service would and stops holding.
  void release();
  // Whether the service takes the participant list with the final call.
  void set_accepts_participants(bool accepts);
  // The minutes document served for the id (GET /lrvn/api/v1/lorvane/{id}).
  void set_minutes(const std::string& lorvane_id, nlohmann::json document);
  // The document served for ids without minutes of their own; by default
  // {"status": "IN_PROGRESS"}, the minutes are still being made.
  void set_default_minutes(nlohmann::json document);
  void set_summary_types(nlohmann::json types);

  std::vector<Call> calls();
  // The calls whose method matches and whose path contains the text.
  std::vector<Call> calls(const std::string& method, const std::string& path_part);
  PortalDouble& portal() { return m_portal; }

 private:
  std::optional<nlohmann::json> answer(const nlohmann::json& request);
  Answer serve(const Call& call);

  struct Scripted {
    std::string method;
    std::string path_part;
    std::deque<Answer> answers;
  };

  PortalDouble& m_portal;
  std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<Scripted> m_scripted;
  std::map<std::string, std::deque<nlohmann::json>> m_requests;
  std::vector<std::pair<std::string, std::string>> m_holds;
  std::vector<std::pair<nlohmann::json, Call>> m_held;
  bool m_accepts = false;
  std::map<std::string, nlohmann::json> m_minutes;
  nlohmann::json m_summary_types;
  nlohmann::json m_default_minutes = {{"status", "IN_PROGRESS"}};
};

}  // namespace zelt::testing
