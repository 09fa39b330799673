#include "autoconfig/lookup.hpp"

#include <vector>

#include "autoconfig/domain.hpp"

namespace qm::autoconfig {

async::Awaitable<Result<std::optional<ServerSettings>>> fetch_autoconfig(
    DiscoveryHttp& discovery, std::string url, http::Form query, std::string domain)
{
    QM_CO_TRY(auto client, discovery.discovery_http_client());
    if (!query.empty())
        url += "?" + http::form_urlencode(query);
    // A named request: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
    http::Request request {.url = std::move(url), .max_body_bytes = kMaxAutoconfigBytes};
    auto response = co_await client.send(std::move(request));
    if (!response) {
        if (response.error().kind == http::HttpError::Kind::BodyTooLarge)
            co_return std::nullopt;
        co_return std::unexpected(AppError::network(response.error().text));
    }
    if (response->status < 200 || response->status > 299)
        co_return std::nullopt;
    co_return read_autoconfig_document(response->body, domain);
}

async::Awaitable<Result<std::optional<ServerSettings>>> lookup_domain_config(
    DiscoveryHttp& discovery, std::string domain_argument, std::string email)
{
    QM_CO_TRY(auto domain, normalize_domain(domain_argument));
    std::vector<std::string> urls;
    urls.push_back("https://autoconfig." + domain + "/mail/config-v1.1.xml");
    urls.push_back("https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml");
    // One after the other: the second is asked only when the first gives nothing.
    for (const auto& url : urls) {
        // Built outside the co_await: g++ 12 cannot keep an initializer list's array in a coroutine frame.
        http::Form query;
        query.emplace_back("emailaddress", email);
        auto settings = co_await fetch_autoconfig(discovery, url, std::move(query), domain);
        if (settings && *settings)
            co_return std::move(*settings);
    }
    co_return std::nullopt;
}

async::Awaitable<Result<std::optional<ServerSettings>>> lookup_ispdb(DiscoveryHttp& discovery, std::string domain_argument)
{
    QM_CO_TRY(auto domain, normalize_domain(domain_argument));
    co_return co_await fetch_autoconfig(discovery, discovery.endpoints().ispdb_base_url + domain, {}, domain);
}

} // namespace qm::autoconfig
