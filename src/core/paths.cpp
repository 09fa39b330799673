/*
 * Works out per-user base directories from environment variables and, for some callers, from the
 * account database. The xdg_base_dir functions use the environment alone, while app_base_dir and
 * home_dir turn to the account entry when HOME is unset or empty. The app_*_dir functions all go
 * through app_dir, which appends kAppId to the base.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/identity.hpp"

namespace qm {
namespace {

struct BaseInfo {
    const char* variable;
    const char* fallback;
};

BaseInfo info(XdgBase base)
{
    switch (base) {
    case XdgBase::Config:
        return {"XDG_CONFIG_HOME", ".config"};
    case XdgBase::Cache:
        return {"XDG_CACHE_HOME", ".cache"};
    case XdgBase::Data:
        return {"XDG_DATA_HOME", ".local/share"};
    }
    return {"XDG_DATA_HOME", ".local/share"};
}

std::optional<std::filesystem::path> home_from_account_entry()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, so a fixed starting size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small for the entry's strings; it doubles until they fit.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A missing entry leaves `found` null without being an error, so it is tested along with an
    // absent or empty directory.
    if (!found || !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    // pw_dir points into the local buffer, so the path has to copy it before returning.
    return std::filesystem::path(found->pw_dir);
}

} // namespace

std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback)
{
    if (const char* value = std::getenv(variable); value && *value)
        return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"))
        return std::filesystem::path(home) / fallback;
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_dir(XdgBase base)
{
    auto [variable, fallback] = info(base);
    return xdg_base_dir(variable, fallback);
}

Result<std::filesystem::path> app_base_dir(XdgBase base)
{
    auto [variable, fallback] = info(base);
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / fallback;
    if (auto home = home_from_account_entry())
        return *home / fallback;
    return std::unexpected(AppError::other("could not determine the home directory"));
}

std::optional<std::filesystem::path> home_dir()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    return home_from_account_entry();
}

namespace {
Result<std::filesystem::path> app_dir(XdgBase base)
{
    // A failure to find the base is passed on before the identifier is appended.
    QM_TRY(auto dir, app_base_dir(base));
    return dir / kAppId;
}
} // namespace

Result<std::filesystem::path> app_config_dir() { return app_dir(XdgBase::Config); }
Result<std::filesystem::path> app_cache_dir() { return app_dir(XdgBase::Cache); }
Result<std::filesystem::path> app_data_dir() { return app_dir(XdgBase::Data); }

} // namespace qm
