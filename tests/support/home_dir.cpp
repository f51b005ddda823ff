/*
 * Points HOME at the test's own temporary folder before starting the error log, whose text can
 * then be read back.
 */
#include "support/home_dir.hpp"

#include "error_log/error_log.hpp"

namespace zelt::testing {

TempHome::TempHome() : m_env(std::make_unique<ScopedEnv>("HOME", m_dir.path().c_str())) {
  error_log::init();
}

TempHome::~TempHome() = default;

std::string TempHome::error_log() const {
  const auto dir = error_log::log_dir();
  return dir ? read_file(*dir / "errors.log") : std::string();
}

}  // namespace zelt::testing
