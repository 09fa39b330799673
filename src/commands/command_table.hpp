#pragma once

#include <span>
#include <string_view>

namespace qm::commands {

// Inline commands answer on the thread that delivered them (the GUI main thread) before the
// dispatcher returns; spawned ones run as tasks on the async runtime.
enum class Run { Inline, Spawned };

struct CommandSpec {
    std::string_view name;
    Run run;
};

// Every command the page may invoke, with how it runs. Names match exactly, letter case included.
std::span<const CommandSpec> command_specs();

// The spec with exactly this name, or null.
const CommandSpec* find_command_spec(std::string_view name);

} // namespace qm::commands
