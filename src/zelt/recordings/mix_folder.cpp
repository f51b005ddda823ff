#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/store.hpp"

namespace zelt::recordings {

result<Mixed> mix(const std::filesystem::path& folder, const nlohmann::json& meta) {
  // No conversion replaces or deletes a track while the mix reads it.
  const ConversionPause settled(folder);
  return mix_tracks(folder, tracks(folder, meta));
}

}  // namespace zelt::recordings
