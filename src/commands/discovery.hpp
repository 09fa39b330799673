/*
 * Declares each discovery lookup twice, once over a holder the caller chooses and once as a
 * command with the usual handler signature.
 */
#pragma once

#include "autoconfig/discovery_client.hpp"
#include "commands/args.hpp"
#include "commands/handler.hpp"

namespace qm::commands {

// The discovery commands over a given holder; the dispatcher passes the process's.
async::Awaitable<Result<Json>> lookup_mx_with(autoconfig::DiscoveryHttp& discovery, DomainArgs args);
// The holder must stay alive until the returned task has ended.
async::Awaitable<Result<Json>> lookup_domain_config_with(autoconfig::DiscoveryHttp& discovery, DomainConfigArgs args);
async::Awaitable<Result<Json>> lookup_ispdb_with(autoconfig::DiscoveryHttp& discovery, DomainArgs args);

// These three don't read the context, so the dispatcher starts them without requiring the
// application state.
async::Awaitable<Result<Json>> lookup_mx(CommandContext context, DomainArgs args);
async::Awaitable<Result<Json>> lookup_domain_config(CommandContext context, DomainConfigArgs args);
async::Awaitable<Result<Json>> lookup_ispdb(CommandContext context, DomainArgs args);

} // namespace qm::commands
