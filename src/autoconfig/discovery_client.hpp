#pragma once

#include <mutex>
#include <optional>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace qm::autoconfig {

// The one HTTP client of the discovery requests and the endpoints they go to. The client is built
// at its first successful use and kept; a failed build keeps nothing, so the next use tries again.
// Concurrent requests share it. The process has one (`process_discovery`); tests make their own.
class DiscoveryHttp {
public:
    explicit DiscoveryHttp(Endpoints endpoints);

    DiscoveryHttp(const DiscoveryHttp&) = delete;
    DiscoveryHttp& operator=(const DiscoveryHttp&) = delete;

    const Endpoints& endpoints() const { return m_endpoints; }

    // The client (a cheap handle to the shared one), or Other "HTTP client: {}".
    Result<http::Client> discovery_http_client();

private:
    Endpoints m_endpoints;
    std::mutex m_mutex;
    std::optional<http::Client> m_client;
};

// The process's discovery holder, over the build's endpoints; lives until the process ends.
DiscoveryHttp& process_discovery();

} // namespace qm::autoconfig
