/*
 * Holds the fixed list of command names with their run modes and looks names up in it by linear
 * search. The span and pointers handed out refer to constant static data, so they stay valid for
 * the whole program and need no locking.
 */
#include "commands/command_table.hpp"

#include <array>

namespace qm::commands {
namespace {

constexpr auto I = Run::Inline;
constexpr auto S = Run::Spawned;

// The same names and modes stand in kWired in dispatcher.cpp, so a change here belongs there too.
// The size is written out: one entry too many fails to compile, but one too few leaves a blank
// Inline entry that a lookup of the empty name would match.
constexpr std::array<CommandSpec, 40> kCommands = {{
    // application core
    {"app_ready", S},
    {"list_accounts", I},
    {"google_available", I},
    {"google_sign_in_cancel", I},
    {"set_unread_count", I},
    // mail cache and synchronisation
    {"list_folders", S},
    {"list_cached", S},
    {"search_messages", S},
    {"find_message", S},
    {"notification_target", I},
    {"set_read", S},
    {"mark_all_read", S},
    {"delete_message", S},
    {"sync_folder", S},
    // reading and sending
    {"peek_message", S},
    {"open_message", S},
    {"save_attachment", S},
    {"open_attachment", S},
    {"pick_files", S},
    {"describe_files", I},
    {"get_image_trust", I},
    {"set_image_trust", I},
    {"send_message", S},
    // accounts and sign-in
    {"save_account", S},
    {"sign_out", S},
    {"set_display_name", I},
    {"get_watched_folders", S},
    {"set_folder_watched", S},
    {"google_sign_in", S},
    {"lookup_mx", S},
    {"lookup_domain_config", S},
    {"lookup_ispdb", S},
    // task server
    {"get_tasks_settings", S},
    {"save_tasks_settings", S},
    {"disconnect_tasks", S},
    {"set_tasks_workspace", I},
    {"tasks_test_connection", S},
    {"tasks_api", S},
    {"tasks_upload_attachment", S},
    {"tasks_download_attachment", S},
}};

} // namespace

std::span<const CommandSpec> command_specs() { return kCommands; }

// Compares the whole name, so "App_Ready" or "app" finds nothing. The result points into kCommands
// and must not be freed.
const CommandSpec* find_command_spec(std::string_view name)
{
    for (const auto& spec : kCommands)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

} // namespace qm::commands
