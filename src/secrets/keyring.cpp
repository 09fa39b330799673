#include "secrets/keyring.hpp"

#include "core/async/blocking.hpp"
#include "core/identity.hpp"

// The jobs are named locals before they go to run_blocking: g++ 12 destroys a temporary that is
// passed by value to a coroutine inside a co_await expression twice.

namespace qm::secrets {
namespace {

const std::string& current_service()
{
    static const std::string service(kAppId);
    return service;
}

const std::string& legacy_service()
{
    static const std::string service(kLegacyAppId);
    return service;
}

} // namespace

Result<std::optional<std::string>> keyring_read_task(KeyringBackend& backend, const std::string& key)
{
    QM_TRY_VOID(backend.connect());
    QM_TRY(auto current, backend.read(current_service(), key));
    if (current)
        return current;

    QM_TRY_VOID(backend.connect());
    QM_TRY(auto legacy, backend.read(legacy_service(), key));
    if (!legacy)
        return std::nullopt;
    // Until the copy is written the earlier entry stays, so a failed move is tried again next time.
    QM_TRY_VOID(keyring_write(backend, key, *legacy));
    // A leftover earlier entry is harmless: the current one is found first from now on.
    (void)backend.remove(legacy_service(), key);
    return legacy;
}

Result<void> keyring_write(KeyringBackend& backend, const std::string& key, const std::string& secret)
{
    QM_TRY_VOID(backend.connect());
    return backend.write(current_service(), key, secret);
}

Result<void> keyring_delete_task(KeyringBackend& backend, const std::string& key)
{
    QM_TRY_VOID(backend.connect());
    (void)backend.remove(legacy_service(), key);
    QM_TRY_VOID(backend.connect());
    QM_TRY_VOID(backend.remove(current_service(), key));
    return {};
}

async::Awaitable<Result<std::optional<std::string>>> get_secret(std::string key, KeyringBackend& backend)
{
    auto job = [key = std::move(key), &backend] { return keyring_read_task(backend, key); };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<void>> set_secret(std::string key, std::string secret, KeyringBackend& backend)
{
    auto job = [key = std::move(key), secret = std::move(secret), &backend] {
        return keyring_write(backend, key, secret);
    };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<void>> delete_secret(std::string key, KeyringBackend& backend)
{
    auto job = [key = std::move(key), &backend] { return keyring_delete_task(backend, key); };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<bool>> delete_current_secret(std::string key, KeyringBackend& backend)
{
    auto job = [key = std::move(key), &backend]() -> Result<bool> {
        QM_TRY_VOID(backend.connect());
        return backend.remove(current_service(), key);
    };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<std::optional<std::string>>> get_tasks_token(KeyringBackend& backend)
{
    std::string key(kTasksTokenKey);
    co_return co_await get_secret(std::move(key), backend);
}

} // namespace qm::secrets
