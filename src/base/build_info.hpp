// Constants of this build, written into the log banners and the start record.
#pragma once

namespace zelt::build {

inline constexpr const char* kVersion = "0.5.3";
inline constexpr const char* kStamp = "2026-12-12 14:54";

// The bundle identifier: names the client's own data folder and its settings.
inline constexpr const char* kBundleId = "ru.kimur.zelt";

}  // namespace zelt::build
