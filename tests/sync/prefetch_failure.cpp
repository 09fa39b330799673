// The body prefetch when the server fails part-way, against the scripted IMAP peer.
#include <gtest/gtest.h>

#include "db/cache.hpp"
#include "db/cache_fixture.hpp"
#include "imap/connect.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/prefetch.hpp"

namespace qm::sync {
namespace {

// Counts down and includes both ends: uid_list(15, 6) gives "15,14,13,12,11,10,9,8,7,6". The lower
// end must be at least 1, as an unsigned number never falls below 0 and the loop would not stop.
std::string uid_list(std::uint32_t from, std::uint32_t to)
{
    std::string out;
    for (auto uid = from; uid >= to; --uid)
        out += (out.empty() ? "" : ",") + std::to_string(uid);
    return out;
}

std::string body_reply(int sequence, std::uint32_t uid)
{
    const std::string raw = "Message-ID: <x" + std::to_string(uid) + "@y>\r\n\r\nhi\r\n";
    std::string escaped;
    for (char c : raw)
        escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    // The length in braces counts the bytes of raw, not of the escaped text in the script. For UID
    // 25 that is 27, while each line break takes four characters once escaped.
    return "R: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size())
        + "}\\r\\n" + escaped + ")\\r\\n";
}

// No folder is selected here, so the script goes from the login straight to the first fetch. The
// limit of 50 is above the 25 rows and cuts nothing off.
async::Awaitable<Result<void>> prefetch_on(std::uint16_t port, db::Pool pool)
{
    const imap::Credential credential {imap::Credential::Kind::Password, "secret"};
    QM_CO_TRY(auto session, co_await imap::connect_imap("me@example.org", "localhost", port, credential));
    co_return co_await prefetch_bodies(*session, pool, "a", "INBOX", 50);
}

TEST(PrefetchFailure, AFailedFetchEndsTheCallAndKeepsWhatWasStored)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv cert;
    cert.set("SSL_CERT_FILE", pki.ca_file);
    auto pool = db::open_cache_pool(dir.path() / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();
    {
        auto lease = pool->acquire();
        // Without bodies, the 25 rows make batches of UIDs 25 to 16, 15 to 6 and 5 to 1.
        db::testing::exec(**lease, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
                                   "INSERT INTO message (account, mailbox, uid, size, unread) SELECT 'a', 'INBOX', i, 10, 1 FROM n");
    }
    // The first fetch succeeds but brings only 25 and 24 of the ten asked for, which is no error.
    // The second is refused with NO, and that ends the call.
    test::FakeImapServer server(pki, {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK",
        "C: A2 UID FETCH " + uid_list(25, 16) + " (UID BODY.PEEK[])", body_reply(1, 25), body_reply(2, 24), "S: A2 OK done",
        "C: A3 UID FETCH " + uid_list(15, 6) + " (UID BODY.PEEK[])", "S: A3 NO broken"});

    auto done = async::block_on(prefetch_on(server.port(), *pool));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("broken"), std::string::npos) << done.error().text();
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    // The third batch is never asked for; the bodies of the first stay stored.
    EXPECT_EQ(server.received().size(), 3u);
    auto lease = pool->acquire();
    // The rows started with no Message-ID, so the IDs show that each body was parsed and stored
    // with its own row.
    EXPECT_EQ(db::testing::scalar<std::string>(**lease, "SELECT group_concat(uid || '=' || message_id, ' ') FROM "
                                                        "(SELECT * FROM message WHERE raw IS NOT NULL ORDER BY uid)"),
        "24=x24@y 25=x25@y");
}

} // namespace
} // namespace qm::sync
