#pragma once

// Helpers for tests that run under tests/support/dovecot-fixture: raw messages put in place "by
// another client" (doveadm, from support/dovecot_admin.hpp), and sessions logged in as the test user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "imap/session.hpp"
#include "support/cache_sql.hpp"
#include "support/dovecot_admin.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::sync::testing {

// Appends the raw messages to `folder` (created when missing) in one import, UIDs continuing
// from the folder's last. The source is a Maildir++ tree holding a folder of the same name.
inline void import_messages(const std::string& folder, const std::vector<std::string>& raws)
{
    static int imports = 0;
    const std::filesystem::path source = std::filesystem::path(test::env_text("QM_DOVECOT_DIR")) / ("import-" + std::to_string(++imports));
    const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    for (std::size_t i = 0; i < raws.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%08zu.m%zu:2,", i + 1, i + 1);
        std::ofstream(box / "cur" / name, std::ios::binary) << raws[i];
    }
    ASSERT_EQ(std::system(("chmod -R a+rwX " + test::shell_quoted(source.string())).c_str()), 0);
    test::doveadm("import " + test::user_arg() + "maildir:" + test::shell_quoted(source.string()) + " '' mailbox "
        + test::shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// A small plain-text message numbered n.
inline std::string small_message(int n)
{
    return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.org>\r\nTo: me@example.org\r\n"
        + "Subject: Message " + std::to_string(n) + "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n"
        + "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

inline async::Awaitable<Result<std::unique_ptr<imap::Session>>> open_session()
{
    // Named: a braced temporary inside the co_await would be destroyed twice by GCC 12.
    const imap::Credential credential {imap::Credential::Kind::Password, test::env_text("QM_DOVECOT_PASSWORD")};
    co_return co_await imap::connect_imap(
        test::dovecot_user(), "localhost", static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT"))), credential);
}

// One synchronisation of `folder` in a session of its own.
inline async::Awaitable<Result<void>> sync_once(db::Pool pool, std::string folder)
{
    QM_CO_TRY(auto session, co_await open_session());
    QM_CO_TRY_VOID(co_await sync_mailbox(*session, pool, test::dovecot_user(), folder));
    (void)co_await imap::logout(*session);
    co_return Result<void> {};
}

// A test with a cache of its own in a fresh directory, removed afterwards.
class DovecotCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir);
        auto pool = db::open_cache_pool(m_dir / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        m_pool.emplace(std::move(*pool));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void sync(const std::string& folder)
    {
        auto done = async::block_on(sync_once(*m_pool, folder));
        ASSERT_TRUE(done) << app_error_display(done.error());
    }

    void sql(const std::string& text) { test::sql(*m_pool, text); }
    std::int64_t scalar(const std::string& text) { return test::scalar(*m_pool, text); }

    std::filesystem::path m_dir = std::filesystem::temp_directory_path() / ("qm-dovecot-" + std::to_string(::getpid()) + "-"
        + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::optional<db::Pool> m_pool;
};

// The UID sets of the UID FETCH commands a session sends with `items`, from its trace.
class FetchLog {
public:
    explicit FetchLog(std::string items)
        : m_items(" " + std::move(items))
    {
    }
    void attach(imap::Session& session)
    {
        session.set_trace([this](char direction, std::string_view line) {
            if (direction == 'C')
                m_commands.emplace_back(line);
            const auto at = line.find(" UID FETCH ");
            if (direction != 'C' || at == std::string_view::npos || !line.ends_with(m_items))
                return;
            const auto start = at + 11;
            m_sets.emplace_back(line.substr(start, line.size() - m_items.size() - start));
        });
    }
    const std::vector<std::string>& sets() const { return m_sets; }
    // Every line the client sent.
    const std::vector<std::string>& commands() const { return m_commands; }

private:
    std::string m_items;
    std::vector<std::string> m_sets;
    std::vector<std::string> m_commands;
};

} // namespace qm::sync::testing
