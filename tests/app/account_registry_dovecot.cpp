// Adding an account with the live IMAP check against the Dovecot that
// tests/support/dovecot-fixture starts, reached through a fault proxy that counts connections.
// The SMTP check and the keyring are fakes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "app/account_registry.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "db/cache.hpp"
#include "support/dovecot_admin.hpp"
#include "support/fake_keyring.hpp"
#include "support/fault_proxy.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class LiveImapOnly final : public ServerChecks {
public:
    async::Awaitable<Result<void>> imap(AccountConfig config, Credential login) override
    {
        co_return co_await live_server_checks().imap(std::move(config), std::move(login));
    }
    async::Awaitable<Result<void>> smtp(AccountConfig, Credential) override { co_return Result<void> {}; }
};

class RegistryDovecot : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        state = std::make_shared<AppState>(std::move(*pool));
    }

    AccountConfig dovecot_account()
    {
        AccountConfig config;
        config.email = test::dovecot_user();
        config.imap_host = "localhost";
        config.imap_port = proxy.port();
        config.smtp_host = "localhost";
        return config;
    }
    Result<void> add(AccountConfig config, std::string password)
    {
        auto login = Credential::password(password);
        return async::block_on(add_account(state, std::move(config), std::move(password), std::nullopt, std::move(login),
            RegistryDeps {keyring, checks}));
    }

    test::ScopedXdg xdg;
    test::FakeKeyring keyring;
    LiveImapOnly checks;
    test::FaultProxy proxy {static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT")))};
    std::shared_ptr<AppState> state;
};

TEST_F(RegistryDovecot, TheImapCheckLogsInAndOut)
{
    ASSERT_TRUE(add(dovecot_account(), test::env_text("QM_DOVECOT_PASSWORD")));
    EXPECT_EQ(proxy.connections_accepted(), 1u);
    EXPECT_EQ(load_accounts().value(), (std::vector<AccountConfig> {dovecot_account()}));
    EXPECT_EQ(keyring.entries.at({std::string(kAppId), test::dovecot_user()}), test::env_text("QM_DOVECOT_PASSWORD"));
    EXPECT_TRUE(eventually([] { return !test::user_logged_in(); }));
}

TEST_F(RegistryDovecot, ARefusedImapLoginIsAuthAndChangesNothing)
{
    auto added = add(dovecot_account(), "wrong password");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), AppError::Kind::Auth) << added.error();
    EXPECT_FALSE(xdg.config_exists("accounts.json"));
    EXPECT_TRUE(keyring.calls.empty());
    EXPECT_TRUE(state->take_stale().empty());
}

TEST_F(RegistryDovecot, ADuplicateContactsNoServer)
{
    auto listed = dovecot_account();
    ASSERT_TRUE(save_accounts({listed}));
    auto again = listed;
    for (auto& c : again.email)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto added = add(again, test::env_text("QM_DOVECOT_PASSWORD"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), AppError::other(again.email + " is already added."));
    EXPECT_EQ(proxy.connections_accepted(), 0u);
}

} // namespace
} // namespace qm::app
