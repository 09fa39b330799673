// Secrets left behind by a save that was killed half-way, against the private keyring daemon of
// tests/support/with-keyring. A kill is stood for by a file write that stops add_account where the
// process would have died: before the file is written, or after it but before the replaced
// account's secret is deleted.
#include <gtest/gtest.h>

#include <sstream>

#include "app/account_registry.hpp"
#include "app/leftover_secrets.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "db/cache.hpp"
#include "secrets/keyring.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::app {
namespace {

class PassingChecks final : public ServerChecks {
public:
    async::Awaitable<Result<void>> imap(settings::AccountConfig, Credential) override { co_return Result<void> {}; }
    async::Awaitable<Result<void>> smtp(settings::AccountConfig, Credential) override { co_return Result<void> {}; }
};

Result<void> killed_before_the_write(const AccountsChange&) { return std::unexpected(AppError::other("killed")); }

Result<void> killed_after_the_write(const AccountsChange& change)
{
    if (auto written = settings::update_accounts(change); !written)
        return written;
    return std::unexpected(AppError::other("killed"));
}

settings::AccountConfig account(std::string email)
{
    settings::AccountConfig config;
    config.email = std::move(email);
    config.imap_host = "imap.example.org";
    config.imap_port = 993;
    return config;
}

std::optional<std::string> entry(std::string_view service, const std::string& key)
{
    auto read = secrets::system_keyring().read(std::string(service), key);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
}

void put(std::string_view service, const std::string& key, const std::string& secret)
{
    auto written = secrets::system_keyring().write(std::string(service), key, secret);
    ASSERT_TRUE(written) << written.error();
}

std::string clean_up()
{
    std::ostringstream log;
    async::block_on(remove_leftover_secrets(secrets::system_keyring(), log));
    return log.str();
}

TEST(LeftoverSecrets, AnInterruptedSaveLeavesNoSecretForAnAccountTheFileDoesNotName)
{
    struct Case {
        const char* name;
        std::optional<std::string> replaces;
        AccountsUpdater write;
        std::string leftover; // the key the file no longer or not yet names
        std::vector<std::string> listed; // what the file names afterwards
    };
    const std::vector<Case> cases {
        {"a new account, killed before the write", std::nullopt, &killed_before_the_write, "new@example.org", {"old@example.org"}},
        {"a replacement, killed before the write", "old@example.org", &killed_before_the_write, "new@example.org",
            {"old@example.org"}},
        {"a replacement, killed after the write", "old@example.org", &killed_after_the_write, "old@example.org",
            {"new@example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedXdg xdg;
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error();
        auto state = std::make_shared<AppState>(std::move(*pool));
        ASSERT_TRUE(settings::save_accounts({account("old@example.org")}));
        for (const auto* key : {"old@example.org", "new@example.org"})
            ASSERT_TRUE(secrets::system_keyring().remove(std::string(kAppId), key));
        put(kAppId, "old@example.org", "old-secret");
        put(kAppId, std::string(secrets::kTasksTokenKey), "tasks-token");
        // The earlier identifier's entries are the move on read's, whatever the file names.
        put(kLegacyAppId, c.leftover, "earlier-secret");

        PassingChecks checks;
        auto saved = async::block_on(add_account(state, account("new@example.org"), "new-secret", c.replaces,
            Credential::password("new-secret"), RegistryDeps {secrets::system_keyring(), checks, c.write}));
        ASSERT_FALSE(saved);
        std::vector<std::string> listed;
        const auto accounts = settings::load_accounts();
        ASSERT_TRUE(accounts) << accounts.error();
        for (const auto& a : *accounts)
            listed.push_back(a.email);
        ASSERT_EQ(listed, c.listed);
        ASSERT_TRUE(entry(kAppId, c.leftover));

        const auto printed = clean_up();
        EXPECT_EQ(printed, "removed the keyring entry of " + c.leftover + ", which no account names\n");
        EXPECT_EQ(printed.find("secret"), std::string::npos);
        EXPECT_EQ(entry(kAppId, c.leftover), std::nullopt);
        EXPECT_EQ(entry(kAppId, c.listed[0]), c.listed[0] == "new@example.org" ? "new-secret" : "old-secret");
        EXPECT_EQ(entry(kAppId, std::string(secrets::kTasksTokenKey)), "tasks-token");
        EXPECT_EQ(entry(kLegacyAppId, c.leftover), "earlier-secret");
        ASSERT_TRUE(secrets::system_keyring().remove(std::string(kLegacyAppId), c.leftover));

        // Once: the next start has nothing to do, and nothing noted is left.
        EXPECT_EQ(clean_up(), "");
        EXPECT_FALSE(pending_secrets_noted());
    }
}

TEST(LeftoverSecrets, ACompletedSaveLeavesNothingNotedAndTheCleanUpTouchesNoNamedAccount)
{
    test::ScopedXdg xdg;
    auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error();
    auto state = std::make_shared<AppState>(std::move(*pool));
    ASSERT_TRUE(settings::save_accounts({account("old@example.org")}));
    put(kAppId, "old@example.org", "old-secret");
    PassingChecks checks;
    auto saved = async::block_on(add_account(state, account("new@example.org"), "new-secret", "old@example.org",
        Credential::password("new-secret"), RegistryDeps {secrets::system_keyring(), checks}));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(pending_secrets_noted());
    EXPECT_EQ(entry(kAppId, "old@example.org"), std::nullopt);
    EXPECT_EQ(entry(kAppId, "new@example.org"), "new-secret");

    // A key noted for an account the file names (a save killed before its write, of an account
    // added since) is only dropped from the note.
    ASSERT_TRUE(note_pending_secrets({"new@example.org"}));
    EXPECT_EQ(clean_up(), "");
    EXPECT_EQ(entry(kAppId, "new@example.org"), "new-secret");
    EXPECT_FALSE(pending_secrets_noted());
}

} // namespace
} // namespace qm::app
