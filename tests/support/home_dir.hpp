// A temporary HOME for one test, with the error log started in it, so that
// tests can read what the code under test recorded.
#pragma once

#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace zelt::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();

  const std::filesystem::path& path() const { return m_dir.path(); }
  // The error log's text so far.
  std::string error_log() const;

 private:
  TempDir m_dir;
  std::unique_ptr<ScopedEnv> m_env;
};

}  // namespace zelt::testing
