#pragma once

#include <array>
#include <iosfwd>
#include <span>
#include <string_view>

namespace qm::notify {

// The new-mail sound: the first of these files that exists is played.
inline constexpr std::array<std::string_view, 3> kNewMailSoundFiles = {
    "/usr/share/sounds/ocean/stereo/message-new-instant.oga",
    "/usr/share/sounds/freedesktop/stereo/message-new-instant.oga",
    "/usr/share/sounds/Oxygen-Im-New-Mail.ogg",
};

// Starts "pw-play", else "paplay" (from the search path, standard streams inherited) on the first
// existing file of `candidates`, without waiting for it; the player is reaped by GLib and its exit
// status never read. What could not be done is one line on `diagnostics`.
void play_first_sound(std::span<const std::string_view> candidates, std::ostream& diagnostics);

// play_first_sound over kNewMailSoundFiles, diagnostics on standard error.
void play_new_mail_sound();

} // namespace qm::notify
