#include "base/json_input.hpp"

#include <vector>

namespace zelt::json_input {
namespace {

using nlohmann::json;
using Event = json::parse_event_t;

// Builds the value from the parser's events, as nlohmann's own builder
// does, with the depth limit, and shows each event to the caller's
// observer. (nlohmann's builder with a callback looks through the whole
// enclosing container at the end of every object, which makes a list of n
// objects cost n² steps: tens of seconds for an answer of a few MB.)
class Builder {
 public:
  explicit Builder(const Callback& observe) : m_observe(observe) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object, Event::object_start); }
  bool start_array(std::size_t) { return open(json::value_t::array, Event::array_start); }

  bool key(json::string_t& name) {
    if (m_observe) {
      json shown(name);
      m_observe(depth(), Event::key, shown);
    }
    // A repeated key keeps its last value, as with nlohmann's parser.
    m_slot = &(*m_open.back())[name];
    return true;
  }

  bool end_object() { return close(Event::object_end); }
  bool end_array() { return close(Event::array_end); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    m_error = error.what();
    return false;
  }

  json take() { return std::move(m_root); }
  bool too_deep() const { return m_too_deep; }
  const std::string& error() const { return m_error; }

 private:
  int depth() const { return static_cast<int>(m_open.size()); }

  // Places a new value: the whole document, the next element of the open
  // array, or the member of the open object whose key came last.
  json* place(json v) {
    if (m_open.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *m_slot = std::move(v);
    return m_slot;
  }

  template <class T>
  bool value(T&& v) {
    json* placed = place(json(std::forward<T>(v)));
    if (m_observe) m_observe(depth(), Event::value, *placed);
    return true;
  }

  bool open(json::value_t type, Event event) {
    if (depth() >= kMaxDepth) {
      m_too_deep = true;
      return false;
    }
    if (m_observe) {
      json shown(json::value_t::discarded);
      m_observe(depth(), event, shown);
    }
    // The new container's place stays put while it is open: only it grows.
    m_open.push_back(place(json(type)));
    return true;
  }

  bool close(Event event) {
    json* closed = m_open.back();
    m_open.pop_back();
    if (m_observe) m_observe(depth(), event, *closed);
    return true;
  }

  const Callback& m_observe;
  json m_root;
  std::vector<json*> m_open;  // the containers being filled, outermost first
  json* m_slot = nullptr;     // the member of the open object being read
  bool m_too_deep = false;
  std::string m_error;
};

}  // namespace

result<json> read(std::string_view text, const Callback& observe) {
  Builder builder(observe);
  try {
    if (json::sax_parse(text.begin(), text.end(), &builder)) return outcome::success(builder.take());
  } catch (const json::exception& error) {
    return fail(error.what());
  }
  if (builder.too_deep()) return fail("JSON: вложенность глубже " + std::to_string(kMaxDepth) + " уровней");
  return fail(builder.error().empty() ? std::string("JSON: разбор прерван") : builder.error());
}

json parse(std::string_view text) {
  auto value = read(text);
  if (!value) return json(json::value_t::discarded);
  return std::move(value).value();
}

}  // namespace zelt::json_input
