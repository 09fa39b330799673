/*
 * Plays a sound by handing the first existing candidate file to an external player and returning
 * at once. Problems go to the diagnostics stream and are not reported to the caller.
 */
#include "notify/sound.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <glib.h>

namespace qm::notify {

namespace {

// Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the player itself (it forks twice), so no zombie is
// left and nothing needs to watch it.
bool start_player(const char* program, const std::string& file)
{
    std::string name = program;
    std::string argument = file;
    char* argv[] = {name.data(), argument.data(), nullptr};
    GError* error = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
    if (g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error))
        return true;
    g_clear_error(&error);
    return false;
}

} // namespace

void play_first_sound(std::span<const std::string_view> candidates, std::ostream& diagnostics)
{
    const std::string_view* chosen = nullptr;
    for (const auto& candidate : candidates) {
        // The error_code form keeps a path that cannot be examined from throwing; it is skipped
        // like an absent one.
        std::error_code ec;
        auto status = std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::exists(status)) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) {
        diagnostics << "no new-mail sound file found\n";
        return;
    }
    std::string file(*chosen);
    // Success means the process started, so a player that starts and then fails does not lead to
    // the second one.
    if (start_player("pw-play", file) || start_player("paplay", file))
        return;
    diagnostics << "could not play new-mail sound (no pw-play/paplay)\n";
}

void play_new_mail_sound() { play_first_sound(kNewMailSoundFiles, std::cerr); }

} // namespace qm::notify
