#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/mix.hpp"

namespace zelt::recordings {

result<Mixed> mix(const std::filesystem::path& folder, const nlohmann::json& meta) {
  return mix_tracks(folder, tracks(folder, meta));
}

}  // namespace zelt::recordings
