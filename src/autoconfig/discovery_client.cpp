/*
 * Builds the discovery HTTP client on demand and hands out copies of it. The mutex guards only the
 * stored client; the endpoints are set in the constructor and read without it.
 */
#include "autoconfig/discovery_client.hpp"

#include <chrono>
#include <utility>

#include "core/identity.hpp"

namespace qm::autoconfig {

using namespace std::chrono_literals;

DiscoveryHttp::DiscoveryHttp(Endpoints endpoints)
    : m_endpoints(std::move(endpoints))
{
}

Result<http::Client> DiscoveryHttp::discovery_http_client()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_client)
            return *m_client;
    }
    // Built outside the lock; when two first uses race, the first one stored wins.
    auto built = http::Client::create({
        .user_agent = std::string(kUserAgent),
        .total_timeout = 5s,
        .connect_timeout = 3s,
        .redirects = http::RedirectPolicy::https_only_else_return(4),
        .connect_to = m_endpoints.connect_to,
    });
    if (!built)
        return std::unexpected(AppError::other("HTTP client: " + built.error().text));
    std::lock_guard lock(m_mutex);
    if (!m_client)
        m_client = std::move(*built);
    // The lock is still held while the returned copy is made, so no other thread can be storing a
    // client meanwhile.
    return *m_client;
}

DiscoveryHttp& process_discovery()
{
    // Constructed on the first call; the language makes concurrent first calls wait for that one
    // construction.
    static DiscoveryHttp discovery(build_endpoints());
    return discovery;
}

} // namespace qm::autoconfig
