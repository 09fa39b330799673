// The envelope backfill of Message-IDs against the Dovecot of tests/support/dovecot-fixture.
#include <gtest/gtest.h>

#include <unistd.h>

#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "sync/dovecot_support.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/message_ids.hpp"

namespace qm::sync {
namespace {

using namespace testing;

// The log is attached after the session is open, so it holds the commands of the backfill and not
// those of the login. The caller's log must live until the coroutine ends.
async::Awaitable<Result<std::uint64_t>> backfill_once(db::Pool pool, std::string folder, FetchLog* log)
{
    QM_CO_TRY(auto session, co_await open_session());
    log->attach(*session);
    QM_CO_TRY(auto count, co_await backfill_envelope_ids(*session, pool, test::dovecot_user(), folder, 4294967295u));
    // Without this the LOGOUT would be traced too, and the run with nothing to do could not expect
    // an empty command list.
    session->set_trace({});
    (void)co_await imap::logout(*session);
    co_return count;
}

// Counts commas and adds one, so "450,449" gives 2. It fits plain lists only: a range such as
// "1:5" would count as one.
std::vector<std::size_t> set_sizes(const std::vector<std::string>& sets)
{
    std::vector<std::size_t> sizes;
    for (const auto& set : sets)
        sizes.push_back(static_cast<std::size_t>(std::count(set.begin(), set.end(), ',')) + 1);
    return sizes;
}

TEST(DovecotEnvelopeBackfill, ChunksOf200NewestFirstAndGoneMessagesStayUnknown)
{
    // The process id keeps runs at the same time out of each other's cache.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-envelope-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pool = db::open_cache_pool(dir / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();

    std::vector<std::string> raws;
    for (int n = 1; n <= 450; ++n)
        raws.push_back(small_message(n));
    raws[9] = "From: a@example.org\r\nSubject: no id\r\n\r\nBody\r\n"; // UID 10: NIL in its envelope
    import_messages("Ids", raws);
    import_messages("Known", {small_message(1), small_message(2)});
    ASSERT_TRUE(async::block_on(sync_once(*pool, "Ids")));
    ASSERT_TRUE(async::block_on(sync_once(*pool, "Known")));
    {
        auto lease = pool->acquire();
        // The synchronisation has already stored the IDs, so they are forgotten again to give the
        // backfill work. The folder 'Known' keeps its own, which is the case tested at the end.
        ASSERT_TRUE((*lease)->exec("UPDATE message SET message_id = NULL WHERE mailbox = 'Ids'"));
    }
    // Expunged after the synchronisation, so the cache still has a row for UID 300 and the
    // backfill asks for a message that the server cannot return.
    test::doveadm("expunge " + test::user_arg() + "mailbox Ids uid 300");

    FetchLog log("(UID ENVELOPE)");
    auto count = async::block_on(backfill_once(*pool, "Ids", &log));
    ASSERT_TRUE(count) << app_error_display(count.error());
    // All 450 are asked for, in sets of 200, 200 and 50, but 300 gets no answer. UID 10 counts
    // although its envelope has no ID, because '' is stored for it.
    EXPECT_EQ(*count, 449u);
    EXPECT_EQ(set_sizes(log.sets()), (std::vector<std::size_t> {200, 200, 50}));
    ASSERT_EQ(log.sets().size(), 3u);
    EXPECT_TRUE(log.sets()[0].starts_with("450,449,")) << log.sets()[0];
    EXPECT_TRUE(log.sets()[2].ends_with(",2,1")) << log.sets()[2];

    auto lease = pool->acquire();
    // IS NOT also compares NULL, where <> would give NULL and hide a row that was never filled. So
    // any row without its expected ID shows up here, beside the two named ones.
    auto statement = (*lease)->prepare("SELECT group_concat(uid || '=' || COALESCE(message_id, 'NULL'), ' ') FROM message "
                                       "WHERE mailbox = 'Ids' AND (uid IN (10, 300) OR message_id IS NOT 'm' || uid || '@example.org')");
    auto odd = statement->query_one<std::string>([](const db::Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(odd && *odd);
    EXPECT_EQ(**odd, "10= 300=NULL");

    // Nothing unknown: not even the folder is selected.
    FetchLog quiet("(UID ENVELOPE)");
    auto none = async::block_on(backfill_once(*pool, "Known", &quiet));
    ASSERT_TRUE(none) << app_error_display(none.error());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(quiet.commands(), std::vector<std::string> {});
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace qm::sync
