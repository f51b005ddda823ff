/*
 * Looks a variable up only to log its name as ignored; the value itself is neither logged nor
 * returned.
 */
#include "dev_env/dev_env.hpp"

#include "base/text.hpp"
#include "error_log/error_log.hpp"

#include <cstdlib>

namespace dev_env {

std::optional<std::string> var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A value that is not UTF-8 is ignored without a warning.
  if (value && zelt::text::is_utf8(value)) {
    error_log::report("shell", name + " игнорируется: в релизной сборке переопределения отключены");
  }
  return std::nullopt;
}

}  // namespace dev_env
