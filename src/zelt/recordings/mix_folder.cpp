#include "zelt/recordings/mix.hpp"

namespace zelt::recordings {

// The track list of the recordings list (own voice first, then by name).
// FIXME: include the recordings list's header once it is merged here.
nlohmann::json tracks(const std::filesystem::path& folder, const nlohmann::json& meta);

result<Mixed> mix(const std::filesystem::path& folder, const nlohmann::json& meta) {
  return mix_tracks(folder, tracks(folder, meta));
}

}  // namespace zelt::recordings
