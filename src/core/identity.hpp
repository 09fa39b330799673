#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kVersion = "0.3.1";
inline constexpr std::string_view kAppId = "com.vandrel.quillmere";
// The identifier of the earlier releases, still found in users' directories and keyrings.
inline constexpr std::string_view kLegacyAppId = "com.vandrel.brovan";
inline constexpr std::string_view kUserAgent = "Quillmere/0.3.1";

} // namespace qm
