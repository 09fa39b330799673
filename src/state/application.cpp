/*
 * Hands out the shared state under a mutex and keeps one process-wide gate.
 */
#include "state/application.hpp"

namespace qm {

void Application::manage(std::shared_ptr<AppState> state)
{
    std::lock_guard lock(m_state_mutex);
    if (!m_state)
        m_state = std::move(state);
}

std::shared_ptr<AppState> Application::state() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

async::ReadyGate& ready_gate()
{
    // Never deleted, so the gate stays usable during static destruction.
    static auto* gate = new async::ReadyGate;
    return *gate;
}

bool mark_ready() { return ready_gate().open(); }

} // namespace qm
