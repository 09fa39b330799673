#pragma once

#include <optional>
#include <string>

#include "autoconfig/discovery_client.hpp"
#include "autoconfig/document.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "http/form.hpp"

namespace qm::autoconfig {

// GETs an autoconfiguration document (the pairs, when any, as the URL's form-encoded query) and
// reads it for `domain`. A status outside 200 to 299 (an unfollowed redirect too), a body over
// kMaxAutoconfigBytes (the read stops there) or an unusable document give none; a request that
// cannot be completed is Network, a client that cannot be built Other "HTTP client: {}".
async::Awaitable<Result<std::optional<ServerSettings>>> fetch_autoconfig(
    DiscoveryHttp& discovery, std::string url, http::Form query, std::string domain);

// Asks "https://autoconfig.{domain}/mail/config-v1.1.xml", then
// "https://{domain}/.well-known/autoconfig/mail/config-v1.1.xml", each with emailaddress =
// `email`; the first settings found are the answer, otherwise none. Fails only the domain check.
async::Awaitable<Result<std::optional<ServerSettings>>> lookup_domain_config(
    DiscoveryHttp& discovery, std::string domain, std::string email);

// Asks the ISP database for the domain: none for an unknown domain, Network when it cannot be
// reached.
async::Awaitable<Result<std::optional<ServerSettings>>> lookup_ispdb(DiscoveryHttp& discovery, std::string domain);

} // namespace qm::autoconfig
