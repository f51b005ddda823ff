// Outside input of the minutes work: the portal's answer to a "stand"
// request (status and Base64 body) and the minutes document that speaker
// naming reads and changes.
#include "base/json_input.hpp"
#include "zelt/api/api.hpp"
#include "zelt/recordings/minutes_api.hpp"
#include "zelt/recordings/speakers.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)zelt::api::base64_lite::decode(input);

  // Read as the client reads the service's answers.
  const auto answer = zelt::json_input::parse(input);
  if (!answer.is_discarded()) {
    (void)zelt::recordings::stand_answer(answer);
    (void)zelt::recordings::stand_answer({{"status", size % 600}, {"body", input}});
    // The same text as a minutes document against a fixed speech description,
    // and as a speech description against a fixed document.
    static const auto speech = nlohmann::json::parse(
        R"([{"name":"Анна","participantId":"a","speech":[[0,8],[20,30]]},{"name":"Борис","speech":[[8,20]]}])");
    auto document = answer;
    (void)zelt::recordings::assign_speakers(document, speech);
    auto fixed = nlohmann::json::parse(
        R"({"status":"DONE","protocol":[{"speaker":"A","start":0,"end":10},{"speaker":"B","start":10,"end":30}],)"
        R"("speakers":[{"speaker":"A","name":"1"},{"speaker":"B","name":"2"}]})");
    (void)zelt::recordings::assign_speakers(fixed, answer);
  }
  return 0;
}
