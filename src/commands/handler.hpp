#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "state/application.hpp"

namespace qm::commands {

using Json = nlohmann::ordered_json;

// What a handler gets besides its decoded arguments. `state` is set for handlers that need it
// (the dispatcher refuses the command before the setup step registered it) and may be null for
// the others.
struct CommandContext {
    AppHandle app;
    std::shared_ptr<AppState> state;
};

// Handler shapes: inline handlers run to completion on the main thread; spawned ones are
// coroutines on the runtime. Either gives the command's JSON value or its AppError.
template <class Args>
using InlineHandler = Result<Json> (*)(const CommandContext&, Args);
template <class Args>
using SpawnedHandler = async::Awaitable<Result<Json>> (*)(CommandContext, Args);

} // namespace qm::commands
