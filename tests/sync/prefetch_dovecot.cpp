// The body prefetch against the Dovecot that tests/support/dovecot-fixture starts for this program.
#include <gtest/gtest.h>

#include <unistd.h>

#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "sync/dovecot_support.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"

namespace qm::sync {
namespace {

using namespace testing;
using test::doveadm;
using test::dovecot_user;
using test::user_arg;

class DovecotPrefetch : public DovecotCache {
protected:
    static async::Awaitable<Result<void>> prefetch_once(db::Pool pool, std::string folder, std::uint32_t limit, FetchLog* log)
    {
        QM_CO_TRY(auto session, co_await open_session());
        QM_CO_TRY_VOID(co_await imap::select_folder(*session, folder));
        log->attach(*session);
        QM_CO_TRY_VOID(co_await prefetch_bodies(*session, pool, dovecot_user(), folder, limit));
        (void)co_await imap::logout(*session);
        co_return Result<void> {};
    }

    // The UID sets of the prefetch's body fetches.
    std::vector<std::string> prefetch(const std::string& folder, std::uint32_t limit)
    {
        FetchLog log("(UID BODY.PEEK[])");
        auto done = async::block_on(prefetch_once(*m_pool, folder, limit, &log));
        EXPECT_TRUE(done) << app_error_display(done.error());
        return log.sets();
    }

    std::string uids_with_body(const std::string& folder)
    {
        auto lease = m_pool->acquire();
        auto statement = (*lease)->prepare("SELECT COALESCE(group_concat(uid, ','), '') FROM (SELECT uid FROM message "
                                           "WHERE account = ? AND mailbox = ? AND raw IS NOT NULL ORDER BY uid)");
        auto value = statement->query_one<std::string>([](const db::Row& row) { return row.get<std::string>(0); }, dovecot_user(), folder);
        return value && *value ? **value : "?";
    }
};

TEST_F(DovecotPrefetch, FetchesNewestFirstInBatchesOfTenThenNothing)
{
    std::vector<std::string> raws;
    for (int n = 1; n <= 23; ++n)
        raws.push_back(small_message(n));
    import_messages("Batches", raws);
    sync("Batches");
    sql("UPDATE message SET message_id = NULL WHERE uid = 7");

    EXPECT_EQ(prefetch("Batches", 50), (std::vector<std::string> {
        "23,22,21,20,19,18,17,16,15,14", "13,12,11,10,9,8,7,6,5,4", "3,2,1"}));
    EXPECT_EQ(uids_with_body("Batches"), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Batches' AND uid = 7 "
                     "AND search_body = 'body 7' || char(13, 10) AND message_id = 'm7@example.org' "
                     "AND CAST(raw AS TEXT) LIKE 'From: Sender 7 %' AND unread = 1"),
        1);

    // Every message has its body: the cache is asked, the server is not.
    EXPECT_EQ(prefetch("Batches", 50), std::vector<std::string> {});
}

TEST_F(DovecotPrefetch, SizeCapLimitAndMessagesGoneFromTheServer)
{
    std::vector<std::string> raws;
    for (int n = 1; n <= 6; ++n)
        raws.push_back(small_message(n));
    import_messages("Sizes", raws);
    sync("Sizes");
    sql("UPDATE message SET size = 5242881 WHERE mailbox = 'Sizes' AND uid = 1;"
        "UPDATE message SET size = 5242880 WHERE mailbox = 'Sizes' AND uid = 2;"
        "UPDATE message SET size = 0 WHERE mailbox = 'Sizes' AND uid = 3;");
    doveadm("expunge " + user_arg() + "mailbox Sizes uid 5");

    EXPECT_EQ(prefetch("Sizes", 2), std::vector<std::string> {"6,5"});
    EXPECT_EQ(uids_with_body("Sizes"), "6");
    // The gone message is asked for again (its row stays until the next synchronisation); the
    // one above the cap never is.
    EXPECT_EQ(prefetch("Sizes", 50), std::vector<std::string> {"5,4,3,2"});
    EXPECT_EQ(uids_with_body("Sizes"), "2,3,4,6");
}

TEST_F(DovecotPrefetch, AFailedStoreKeepsEarlierBodiesAndLeavesTheConnectionsAsTheyWere)
{
    std::vector<std::string> raws;
    for (int n = 1; n <= 35; ++n)
        raws.push_back(small_message(n));
    // A message that takes long to parse, in the batch with the refused row: the next batch is
    // parsed first, and is still stored after it (here: not at all).
    std::string html = "From: s@example.org\r\nMessage-ID: <m25@example.org>\r\nContent-Type: text/html\r\n\r\n<html><body>";
    while (html.size() < (1u << 20))
        html += "<div><p>paragraph <b>of</b> <i>slow</i> text</p></div>\r\n";
    raws[24] = html + "</body></html>\r\n";
    import_messages("Refused", raws);
    sync("Refused");
    sql("CREATE TRIGGER refuse BEFORE UPDATE OF raw ON message WHEN NEW.uid = 17 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    FetchLog log("(UID BODY.PEEK[])");
    auto done = async::block_on(prefetch_once(*m_pool, "Refused", 50, &log));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("refused"), std::string::npos) << done.error().text();
    // Batch by batch newest first, each in the order the server answers (Dovecot: ascending): what
    // came before the refused row stays, nothing after it is stored, however the batches were
    // grouped into transactions.
    EXPECT_EQ(uids_with_body("Refused"), "16,26,27,28,29,30,31,32,33,34,35");

    {
        // The store's connection checkpoints in its commits again, as every other one does.
        std::vector<db::Pool::Lease> leases;
        for (int i = 0; i < 4; ++i) {
            auto lease = m_pool->acquire();
            ASSERT_TRUE(lease) << lease.error().text();
            leases.push_back(std::move(*lease));
        }
        for (auto& lease : leases) {
            auto pragma = lease->prepare("PRAGMA wal_autocheckpoint");
            auto pages = pragma->query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); });
            EXPECT_EQ(pages && *pages ? **pages : -1, 1000);
        }
    }

    sql("DROP TRIGGER refuse");
    EXPECT_EQ(prefetch("Refused", 50).front(), "25,24,23,22,21,20,19,18,17,15");
    std::string all;
    for (int n = 1; n <= 35; ++n)
        all += (all.empty() ? "" : ",") + std::to_string(n);
    EXPECT_EQ(uids_with_body("Refused"), all);
}

} // namespace
} // namespace qm::sync
