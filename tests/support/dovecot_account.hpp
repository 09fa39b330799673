#pragma once

// The Dovecot that tests/support/dovecot-fixture starts, seen as the program sees an account:
// "accounts.json" in a private XDG tree names it, its password is in the keyring (the test runs
// under tests/support/with-keyring), and the cache is open as the application state. Mail is put
// in place, changed and looked at "by another client" with doveadm (support/dovecot_admin.hpp).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "db/cache.hpp"
#include "secrets/keyring.hpp"
#include "state/app_state.hpp"
#include "support/cache_sql.hpp"
#include "support/dovecot_admin.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::test {

// Polls until `done` holds or ten seconds passed; the result of the last look.
inline bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class DovecotAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_account(dovecot_user(), "localhost", static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))));
        store_password(env_text("QM_DOVECOT_PASSWORD"));
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        app->manage(std::make_shared<AppState>(std::move(*pool)));
        // Write-backs close their session soon after the last change, so that a test ends with
        // no session open, and try again soon after a failure.
        app->state()->change_drains.set_timers({std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::seconds(1)});
    }
    // Background work a test started (write-backs, a prefetch) ends with a LOGOUT; waiting for it
    // keeps it out of the next test.
    void TearDown() override { EXPECT_TRUE(eventually([] { return !user_logged_in(); })) << "a session outlived the test"; }

    void write_account(const std::string& email, const std::string& host, std::uint16_t port)
    {
        nlohmann::json account {{"email", email}, {"imap_host", host}, {"imap_port", port}, {"smtp_host", host}};
        xdg.write_config("accounts.json", nlohmann::json::array({account}).dump());
    }

    static void store_password(const std::string& password)
    {
        auto stored = async::block_on(secrets::set_secret(dovecot_user(), password));
        ASSERT_TRUE(stored) << app_error_display(stored.error());
    }

    static std::string account() { return dovecot_user(); }
    db::Pool& pool() { return app->state()->pool; }

    // Invokes a command and waits for its one answer, the envelope parsed.
    nlohmann::json call(const std::string& name, nlohmann::json args)
    {
        auto future = start(name, std::move(args));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return nullptr;
        }
        return nlohmann::json::parse(future.get());
    }
    std::future<std::string> start(const std::string& name, nlohmann::json args)
    {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        commands::Invocation invocation {name, std::move(args), app,
            commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        EXPECT_TRUE(commands::invoke_handler(invocation)) << name;
        return future;
    }

    void sql(const std::string& text) { test::sql(pool(), text); }
    std::int64_t scalar(const std::string& text) { return test::scalar(pool(), text); }
    // The cached UIDs of the folder matching `where`, ascending.
    std::vector<std::uint32_t> cached_uids(const std::string& folder, const std::string& where = "1")
    {
        auto lease = pool().acquire();
        auto statement
            = (*lease)->prepare("SELECT uid FROM message WHERE account = ? AND mailbox = ? AND " + where + " ORDER BY uid");
        EXPECT_TRUE(statement);
        if (!statement)
            return {};
        auto rows = statement->query<std::uint32_t>(
            [](const db::Row& row) { return row.get<std::uint32_t>(0); }, account(), folder);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::uint32_t> {};
    }

    ScopedXdg xdg;
    FakePorts ports;
    AppHandle app = ports.make_app({"quillmere"});
};

inline std::vector<std::uint32_t> uid_range(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::uint32_t> out;
    for (auto uid = from; uid <= to; ++uid)
        out.push_back(uid);
    return out;
}

} // namespace qm::test
