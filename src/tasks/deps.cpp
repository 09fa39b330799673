#include "tasks/deps.hpp"

#include "core/endpoints.hpp"
#include "core/identity.hpp"

namespace qm::tasks {

Result<http::Client> HttpClientSlot::get(const TasksLimits& limits)
{
    std::lock_guard lock(m_mutex);
    if (m_client)
        return *m_client;
    // Redirects stay unfollowed: a 3xx answer goes to the page as it is, and the token never
    // travels to the address it names.
    auto client = http::Client::create({
        .user_agent = std::string(kUserAgent),
        .connect_timeout = limits.connect,
        .idle_timeout = limits.idle,
        .redirects = http::RedirectPolicy::never(),
    });
    if (!client)
        return std::unexpected(AppError::other("HTTP client: " + client.error().text));
    m_client = std::move(*client);
    return *m_client;
}

TasksDeps default_tasks_deps()
{
    static HttpClientSlot slot;
    return {secrets::system_keyring(), slot, build_endpoints().default_tasks_url, {}};
}

} // namespace qm::tasks
