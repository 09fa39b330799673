#pragma once

namespace qm::message {

// Initialises GMime once for the process; safe to call from any thread, any number of times.
void ensure_gmime();

} // namespace qm::message
