/*
 * Starts the error log with HOME set to a temporary folder and reads back what was written there.
 */
#include "support/error_log_capture.hpp"

#include "error_log/error_log.hpp"

namespace zelt::testing {

ErrorLogCapture::ErrorLogCapture() : m_env(std::make_unique<ScopedEnv>("HOME", m_home.path().c_str())) {
  error_log::init();
}

ErrorLogCapture::~ErrorLogCapture() = default;

std::string ErrorLogCapture::text() const {
  const auto dir = error_log::log_dir();
  // No log folder reads as empty text, so count() gives 0.
  return dir ? read_file(*dir / "errors.log") : std::string();
}

int ErrorLogCapture::count(std::string_view category) const {
  const std::string all = text();
  // The brackets and spaces make the match exact: "net" does not count " [network] ".
  const std::string tag = " [" + std::string(category) + "] ";
  int n = 0;
  for (size_t pos = 0; (pos = all.find(tag, pos)) != std::string::npos; pos += tag.size()) ++n;
  return n;
}

}  // namespace zelt::testing
