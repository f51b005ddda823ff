// The client binary as tests start it: in a home folder of the test's own,
// either where the build put it or copied into a portal bundle.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace zelt::testing {

// The environment of a client run in this home: HOME, PATH, LANG, a data
// folder inside the home, and no leak report from the sanitizer build.
std::map<std::string, std::string> client_env(const std::filesystem::path& home);

// A copy of the client inside a portal bundle's Helpers folder in the home
// ("Кимур.app/Contents/Helpers/kimur-zelt"), where it runs embedded.
std::filesystem::path bundled_client(const std::filesystem::path& home);

}  // namespace zelt::testing
