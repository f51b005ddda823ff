// Catches what the code under test writes to the error log: HOME points to a
// temporary folder and the error log starts afresh there, so the records can
// be read back from "errors.log".
#pragma once

#include "support/temp_dir.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zelt::testing {

class ErrorLogCapture {
 public:
  ErrorLogCapture();
  ~ErrorLogCapture();

  // Everything written to "errors.log" so far.
  std::string text() const;
  bool contains(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }
  // The number of records (head lines) of the category.
  int count(std::string_view category) const;
  const TempDir& home() const { return m_home; }

 private:
  TempDir m_home;
  std::unique_ptr<ScopedEnv> m_env;
};

}  // namespace zelt::testing
