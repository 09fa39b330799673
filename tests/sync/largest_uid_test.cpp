// sync_mailbox against the scripted server, for what a real server cannot be made to hold.

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "db/cache_fixture.hpp"
#include "imap/connect.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::sync {
namespace {

async::Awaitable<Result<void>> sync_top(std::uint16_t port, db::Pool pool)
{
    const imap::Credential credential {imap::Credential::Kind::Password, "secret"};
    QM_CO_TRY(auto session, co_await imap::connect_imap("me@example.org", "localhost", port, credential));
    co_return co_await sync_mailbox(*session, pool, "me@example.org", "Top");
}

// With the largest UID cached there is nothing above it to ask for (and "4294967296:*" is not a
// valid set): the cycle goes straight to the flag refresh.
TEST(LargestUid, EndsTheSearchForNewMail)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    auto pool = db::open_cache_pool(dir.path() / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();
    {
        auto lease = pool->acquire();
        db::testing::exec(**lease, "INSERT INTO mailbox VALUES ('me@example.org', 'Top', 7);"
                                   "INSERT INTO message (account, mailbox, uid, size, unread) "
                                   "VALUES ('me@example.org', 'Top', 4294967295, 1, 1)");
    }
    test::FakeImapServer server(pki, {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK in",
        "C: A2 SELECT \"Top\"", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: A2 OK [READ-WRITE] done",
        "C: A3 UID FETCH 4294967295:4294967295 (UID FLAGS)", "S: * 1 FETCH (UID 4294967295 FLAGS (\\Seen))",
        "S: A3 OK done"});
    auto done = async::block_on(sync_top(server.port(), *pool));
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    auto lease = pool->acquire();
    EXPECT_EQ(db::testing::scalar<std::int64_t>(**lease, "SELECT unread FROM message WHERE uid = 4294967295"), 0);
}

} // namespace
} // namespace qm::sync
