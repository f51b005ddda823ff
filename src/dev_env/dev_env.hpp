// Developer overrides: environment variables that are recognised and ignored
// in this build; each consultation of a present one leaves a warning.
#pragma once

#include <optional>
#include <string>

namespace dev_env {

// Always answers that the variable is not set.
std::optional<std::string> var(const std::string& name);

}  // namespace dev_env
