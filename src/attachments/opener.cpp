#include "attachments/opener.hpp"

#include <array>
#include <unistd.h>
#include <vector>

#include <glib.h>

namespace qm::attachments {
namespace {

struct OpenerCommand {
    std::vector<const char*> argv; // before the target
    bool end_of_options; // passes "--" instead of guarding a leading "-" with "./"
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void detach_child(gpointer) { ::setsid(); }

} // namespace

Result<void> start_desktop_opener(const std::string& target)
{
    static const std::array<OpenerCommand, 4> kOpeners = {{
        {{"xdg-open"}, false},
        {{"gio", "open"}, false},
        {{"gnome-open"}, false},
        {{"kde-open", "--"}, true},
    }};
    std::string last_error = "no opener";
    for (const auto& opener : kOpeners) {
        // A target that starts with "-" would be read as an option.
        const std::string argument = !opener.end_of_options && target.starts_with('-') ? "./" + target : target;
        std::vector<gchar*> argv;
        for (const char* word : opener.argv)
            argv.push_back(const_cast<gchar*>(word));
        argv.push_back(const_cast<gchar*>(argument.c_str()));
        argv.push_back(nullptr);
        // Without DO_NOT_REAP_CHILD GLib forks twice and reaps the intermediate child, so the
        // opener leaves no zombie; standard input is /dev/null by default.
        const auto flags = static_cast<GSpawnFlags>(
            G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES);
        GError* error = nullptr;
        if (g_spawn_async(nullptr, argv.data(), nullptr, flags, detach_child, nullptr, nullptr, &error))
            return {};
        last_error = error->message;
        g_error_free(error);
    }
    return std::unexpected(AppError::other(last_error));
}

} // namespace qm::attachments
