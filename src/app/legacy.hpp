#pragma once

#include <iosfwd>

namespace qm::app {

// Moves each XDG base's directory of the earlier identifier to the current one when only the old
// one exists. Failures are reported on `diagnostics` and start-up goes on.
void move_legacy_dirs(std::ostream& diagnostics);

// Deletes the earlier desktop entry; every failure is ignored.
void delete_legacy_desktop_entry();

} // namespace qm::app
