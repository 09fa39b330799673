#pragma once

#include <span>
#include <string_view>

namespace qm::commands {

// Inline commands answer on the thread that delivered them (the GUI main thread) before the
// dispatcher returns; spawned ones run as tasks on the async runtime.
enum class Run { Inline, Spawned };

struct CommandInfo {
    std::string_view name;
    Run run;
};

// Every command the page may invoke, with how it runs. Names match exactly, letter case included.
std::span<const CommandInfo> command_table();

// The command with exactly this name, or null.
const CommandInfo* find_command(std::string_view name);

} // namespace qm::commands
