#include "base/json_input.hpp"

namespace zelt::json_input {
namespace {

using nlohmann::json;

// Thrown by the depth check to end the parse at the first level too deep,
// without reading the rest of the text.
struct TooDeep {};

}  // namespace

result<json> read(std::string_view text, const Callback& callback) {
  // nlohmann's parser keeps its own stack on the heap, so only what is built
  // needs the limit. The depth it reports for the start of a container is the
  // number of containers around it.
  const auto guarded = [&callback](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return outcome::success(json::parse(text.begin(), text.end(), guarded));
  } catch (const TooDeep&) {
    return fail("JSON: вложенность глубже " + std::to_string(kMaxDepth) + " уровней");
  } catch (const json::exception& error) {
    return fail(error.what());
  }
}

json parse(std::string_view text) {
  auto value = read(text);
  if (!value) return json(json::value_t::discarded);
  return std::move(value).value();
}

}  // namespace zelt::json_input
