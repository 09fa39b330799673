#pragma once

#include <span>

namespace qm::app {

// The built-in images as RGBA PNG files, drawn and encoded at build time. The bytes live for the
// whole process.

// 256 × 256: the desktop icon ("icon.png"), the same picture as the normal tray icon.
std::span<const unsigned char> builtin_desktop_icon();
// 64 × 64: the tray's normal icon and its unread form (with a red dot top right).
std::span<const unsigned char> builtin_tray_icon();
std::span<const unsigned char> builtin_tray_unread_icon();

} // namespace qm::app
