/*
 * Sets up GMime lazily, on the first call.
 */
#include "message/gmime.hpp"

#include <mutex>

#include <gmime/gmime.h>

namespace qm::message {

void ensure_gmime()
{
    static std::once_flag once;
    // Concurrent callers wait here until initialisation has finished.
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace qm::message
