/*
 * Starts the first desktop opener command found on PATH with the target as its last argument and
 * returns without waiting for it to finish.
 */
#include "host/opener.hpp"

#include <glib.h>
#include <vector>

#include "host/gobject_ptr.hpp"

namespace qm::host {

std::string open_with_default_handler(const std::string& target)
{
    static const std::vector<std::vector<const char*>> kOpeners = {
        {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}};
    for (const auto& opener : kOpeners) {
        // A null result means the program is not on PATH and the next one is tried; the first one
        // found decides the outcome.
        GCharPtr program(g_find_program_in_path(opener.front()));
        if (!program)
            continue;
        std::vector<gchar*> argv;
        argv.push_back(program.get());
        for (size_t i = 1; i < opener.size(); ++i)
            argv.push_back(const_cast<gchar*>(opener[i]));
        argv.push_back(const_cast<gchar*>(target.c_str()));
        // g_spawn_async finds the end of argv by this null.
        argv.push_back(nullptr);
        GError* error = nullptr;
        // Without DO_NOT_REAP the child is reaped by GLib: no zombie is left behind.
        if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
            return {};
        std::string message = error->message;
        g_error_free(error);
        return "could not open " + target + ": " + message;
    }
    return "could not open " + target + ": no opener program found";
}

} // namespace qm::host
