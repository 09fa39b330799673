// Folder synchronisation against a scripted server that ends the connection at an exact byte:
// inside a header literal, between the last reply and the completion, inside a flag reply; and a
// peer that never starts its TLS handshake.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "imap/connect.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "support/test_pki.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::sync {
namespace {

const std::string kAccount = "me@example.org";

// Connects, logs in and synchronises INBOX once. It sends no LOGOUT afterwards, so a script can
// end with the last command of the synchronisation itself.
async::Awaitable<Result<void>> sync_inbox(std::uint16_t port, db::Pool pool)
{
    // The password and kAccount appear word for word in the LOGIN line of the script, so they
    // change together.
    const imap::Credential credential {imap::Credential::Kind::Password, "secret"};
    QM_CO_TRY(auto session, co_await imap::connect_imap(kAccount, "localhost", port, credential));
    co_return co_await sync_mailbox(*session, pool, kAccount, "INBOX");
}

// The server's reply with the header of message `uid`, for an "R:" line (CR and LF written as
// escapes); with `cut`, only the start of the literal follows its announced length.
std::string header_reply(int uid, const std::string& cut = "")
{
    const std::string header = "Subject: Message " + std::to_string(uid) + "\\r\\n\\r\\n";
    // For uid 1 the string has 18 characters of subject and 8 of escapes, 26 in all; 26 - 4 gives
    // the 22 bytes announced in the braces.
    const std::size_t length = header.size() - 4; // each two-character escape is one byte
    const std::string head = "R: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid)
        + " FLAGS () RFC822.SIZE 100 BODY[HEADER] {" + std::to_string(length) + "}\\r\\n";
    // A cut reply gets neither the closing parenthesis nor a line end, so the client is still
    // inside the literal when the connection goes.
    return cut.empty() ? head + header + ")\\r\\n" : head + cut;
}

TEST(ScriptedCuts, ACutAtAnExactByteWritesNothingOfTheCutStep)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    // Set before the first connection, so that the client accepts the test authority that signed
    // the server's certificate for localhost.
    env.set("SSL_CERT_FILE", pki.ca_file);

    // Shared by all cases. The 3 in EXISTS gives the range 1:3 of the first fill, and UIDVALIDITY
    // 7 equals the value stored for the cached case, which keeps its cached UIDs valid.
    const std::vector<std::string> opening = {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK",
        "C: A2 SELECT \"INBOX\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: A2 OK [READ-WRITE] done"};
    const std::string first_fill = "C: A3 FETCH 1:3 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])";
    struct Case {
        const char* name;
        bool cached; // messages 1 to 3 are in the cache, unread
        std::vector<std::string> rest;
        bool completes = false;
    };
    // The uncut case shows that the client accepts these very replies, so an empty cache in the
    // next two comes from the cut. In the third, all three messages have arrived whole and still
    // must not be stored without the tagged OK. In the last, the \Seen of message 1 arrives
    // complete before the cut falls inside the reply for message 3.
    const Case cases[] = {
        {"no cut: the replies as the cut cases send them", false,
            {first_fill, header_reply(1), header_reply(2), header_reply(3), "S: A3 OK done"}, true},
        {"inside the second header literal", false, {first_fill, header_reply(1), header_reply(2, "Subject: Mes"), "X"}},
        {"after the last reply, before the completion", false,
            {first_fill, header_reply(1), header_reply(2), header_reply(3), "X"}},
        {"inside a flag reply", true,
            {"C: A3 UID FETCH 4:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "S: A3 OK done",
                "C: A4 UID FETCH 1:3 (UID FLAGS)", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "R: * 3 FETCH (UID 3 FLA", "X"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir cache;
        auto pool = db::open_cache_pool(cache.path() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        // The rows start unread, with the subjects the final comparison expects. The lease ends
        // with this block, before the synchronisation uses the pool.
        if (c.cached) {
            auto lease = pool->acquire();
            ASSERT_TRUE((*lease)->exec("INSERT INTO mailbox (account, name, uid_validity) VALUES ('me@example.org', 'INBOX', 7);"
                                       "INSERT INTO message (account, mailbox, uid, size, unread, subject) VALUES "
                                       "('me@example.org', 'INBOX', 1, 1, 1, 'Message 1'), ('me@example.org', 'INBOX', 2, 1, 1, 'Message 2'), "
                                       "('me@example.org', 'INBOX', 3, 1, 1, 'Message 3')"));
        }
        auto script = opening;
        script.insert(script.end(), c.rest.begin(), c.rest.end());
        test::FakeImapServer server(pki, script);

        auto done = async::block_on(sync_inbox(server.port(), *pool));
        if (c.completes)
            EXPECT_TRUE(done) << app_error_display(done.error());
        else
            EXPECT_EQ(done, Result<void>(std::unexpected(AppError::network("connection lost"))));
        // Without this check, a client that strayed from the script could fail for another reason
        // and still look like a cut case.
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});

        auto lease = pool->acquire();
        // Folds the table into one string such as "1:1:Message 1 2:1:Message 2". Over no rows
        // group_concat yields NULL, hence the optional column type.
        auto statement = (*lease)->prepare("SELECT group_concat(uid || ':' || unread || ':' || subject, ' ') FROM message");
        ASSERT_TRUE(statement);
        auto rows = statement->query_one<std::optional<std::string>>(
            [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
        ASSERT_TRUE(rows);
        // The cached case expects message 1 still unread: the one complete flag reply must not be
        // applied from an unfinished list.
        const std::string expected = c.cached || c.completes ? "1:1:Message 1 2:1:Message 2 3:1:Message 3" : "";
        EXPECT_EQ(rows->value_or(std::nullopt).value_or(""), expected);
    }
}

// A peer that takes the connection and then says nothing, not even its TLS handshake.
TEST(SilentPeer, TheHandshakeHasTheReadDeadlineToo)
{
    boost::asio::io_context io;
    // Listening is enough for the system to complete the TCP connection, so the client gets as far
    // as its TLS handshake and waits there. Port 0 lets the system choose a free one.
    boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0}); // never accepts
    net::ConnectOptions quick;
    quick.read_timeout = std::chrono::seconds(1);
    const imap::Credential credential {imap::Credential::Kind::Password, "x"};
    const auto started = std::chrono::steady_clock::now();
    auto session = async::block_on(imap::connect_imap("me@example.org", "localhost", mute.local_endpoint().port(), credential, quick));
    ASSERT_FALSE(session);
    // The "TLS:" prefix tells that the deadline expired in the handshake and not in a later IMAP
    // read.
    EXPECT_EQ(session.error(), AppError::network("TLS: no answer from the server within 1 s"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick.read_timeout);
}

} // namespace
} // namespace qm::sync
