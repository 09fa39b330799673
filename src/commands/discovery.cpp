/*
 * Looks up mail server details for a domain and answers them as JSON. The actual work sits in the
 * variants that take the HTTP holder as a parameter; the plain commands only supply the
 * process-wide holder and ignore their context.
 */
#include "commands/discovery.hpp"

#include "autoconfig/document.hpp"
#include "autoconfig/lookup.hpp"
#include "autoconfig/mx.hpp"

namespace qm::commands {

// The holder is kept by reference across the suspension, so it must outlive the returned task; the
// arguments are owned by the coroutine and may be moved from.
async::Awaitable<Result<Json>> lookup_mx_with(autoconfig::DiscoveryHttp& discovery, DomainArgs args)
{
    QM_CO_TRY(auto hosts, co_await autoconfig::lookup_mx(discovery, std::move(args.domain)));
    co_return Json(hosts);
}

async::Awaitable<Result<Json>> lookup_domain_config_with(autoconfig::DiscoveryHttp& discovery, DomainConfigArgs args)
{
    // The email goes along with the domain, unlike in the other two lookups.
    QM_CO_TRY(auto settings,
        co_await autoconfig::lookup_domain_config(discovery, std::move(args.domain), std::move(args.email)));
    co_return autoconfig::server_settings_json(settings);
}

async::Awaitable<Result<Json>> lookup_ispdb_with(autoconfig::DiscoveryHttp& discovery, DomainArgs args)
{
    QM_CO_TRY(auto settings, co_await autoconfig::lookup_ispdb(discovery, std::move(args.domain)));
    co_return autoconfig::server_settings_json(settings);
}

async::Awaitable<Result<Json>> lookup_mx(CommandContext, DomainArgs args)
{
    // Awaiting here instead of using the context means that the lookup also works before the
    // application state exists.
    co_return co_await lookup_mx_with(autoconfig::process_discovery(), std::move(args));
}

async::Awaitable<Result<Json>> lookup_domain_config(CommandContext, DomainConfigArgs args)
{
    co_return co_await lookup_domain_config_with(autoconfig::process_discovery(), std::move(args));
}

async::Awaitable<Result<Json>> lookup_ispdb(CommandContext, DomainArgs args)
{
    co_return co_await lookup_ispdb_with(autoconfig::process_discovery(), std::move(args));
}

} // namespace qm::commands
