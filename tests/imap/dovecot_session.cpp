// A real session against the Dovecot that tests/support/dovecot-fixture starts for this program,
// seeded with tests/fixtures/imap-seed. QM_DOVECOT_HIDDEN names the capabilities it hides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/async/task.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "support/dovecot_admin.hpp"

namespace qm::imap {
namespace {

using namespace std::chrono_literals;
using test::capability_hidden;
using test::dovecot_user;
using test::env_text;

// The port comes from the environment as text; stoi throws when it is not a number, which fails
// the test early.
std::uint16_t port() { return static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))); }
Credential password() { return {Credential::Kind::Password, env_text("QM_DOVECOT_PASSWORD")}; }

// Binary mode keeps the line endings as they are on disk, because callers compare size and content
// byte for byte with what the server returns.
std::string seed_file(const std::string& name)
{
    std::ifstream in(std::string(QM_SEED_DIR) + "/" + name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// gtest's ASSERT_* return void, which a coroutine cannot; these end the coroutine instead.
#define CO_ASSERT_EQ(a, b)                                                                         \
    do {                                                                                           \
        EXPECT_EQ(a, b);                                                                           \
        if (!((a) == (b)))                                                                         \
            co_return;                                                                             \
    } while (0)
// The condition is evaluated twice, once for the report and once for the exit, so pass a plain
// value and not a co_await or a call with side effects. The bare co_return limits its use to
// coroutines that return no value.
#define CO_ASSERT_TRUE(c)                                                                          \
    do {                                                                                           \
        EXPECT_TRUE(c);                                                                            \
        if (!(c))                                                                                  \
            co_return;                                                                             \
    } while (0)

// Unwraps a result or throws its display text, which ends the calling coroutine at the first
// failed step. Use it where failure is not what the test is about; where the error itself is
// checked, keep the Result.
template <class T>
T ok(Result<T> r)
{
    if (!r)
        throw std::runtime_error(app_error_display(r.error()));
    // A void result has nothing to move out, so this branch is compiled only for the other types.
    if constexpr (!std::is_void_v<T>)
        return std::move(*r);
}

// Connects and logs in with the right password; a failure throws through ok().
Awaitable<std::unique_ptr<Session>> open_session()
{
    co_return ok(co_await connect_imap(dovecot_user(), "localhost", port(), password()));
}

// Returns a login failure as a value instead of throwing, so the caller can look at its kind.
// Success means that both the login and the logout worked.
Awaitable<Result<void>> try_login(Credential credential)
{
    QM_CO_TRY(auto session, co_await connect_imap(dovecot_user(), "localhost", port(), credential));
    co_return co_await logout(*session);
}

TEST(Dovecot, LoginAcceptedAndRejected)
{
    EXPECT_TRUE(async::block_on(try_login(password())));
    auto wrong = async::block_on(try_login({Credential::Kind::Password, "wrong"}));
    ASSERT_FALSE(wrong);
    // A wrong password must be told apart from network trouble, so the kind matters here and not
    // just the failure.
    EXPECT_EQ(wrong.error().kind(), AppError::Kind::Auth) << wrong.error();
    // Dovecot offers no XOAUTH2 here: the refusal is a rejected login too.
    auto oauth = async::block_on(try_login({Credential::Kind::OAuth, "token"}));
    ASSERT_FALSE(oauth);
    EXPECT_EQ(oauth.error().kind(), AppError::Kind::Auth) << oauth.error();
}

Awaitable<void> read_seeded_inbox()
{
    auto session = co_await open_session();
    auto status = ok(co_await select_folder(*session, "INBOX"));
    EXPECT_EQ(status.exists, 3u);
    EXPECT_NE(status.uid_validity, 0u);

    auto headers = ok(co_await fetch_headers(*session, "INBOX", "1:*", false));
    CO_ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].summary.from_name, "Ann Example");
    EXPECT_EQ(headers[0].summary.to_display, "Bob, carl@example.org");
    // This is 1 July 2003, 08:52:37 UTC, in seconds since 1970.
    EXPECT_EQ(headers[0].summary.date, 1057049557);
    EXPECT_EQ(headers[0].summary.message_id, "first@example.org");
    // The size the server reports must equal the seed file's length in bytes.
    EXPECT_EQ(headers[0].size, seed_file("1.eml").size());
    EXPECT_EQ(headers[1].summary.subject, "Second, really");
    EXPECT_EQ(headers[1].summary.from_name, "J\xc3\xb6rg");
    EXPECT_EQ(headers[1].summary.to_display, "");
    // Dates before 1970 are negative: this one is 20 July 1969, 20:17:40 UTC.
    EXPECT_EQ(headers[1].summary.date, -14182940);
    // Absent, unlike the empty text of the message before: the summary keeps a missing To apart
    // from one that names nobody.
    EXPECT_EQ(headers[2].summary.to_display, std::nullopt);
    EXPECT_TRUE(headers[0].summary.unread);
    EXPECT_TRUE(headers[1].summary.unread);
    EXPECT_FALSE(headers[2].summary.unread); // seeded with \Seen

    std::uint32_t first = headers[0].summary.uid, second = headers[1].summary.uid;
    // Named lists: GCC 12 cannot take an initializer list inside a co_await expression.
    std::vector<std::uint32_t> wanted {first, second, 4000000000u};
    auto bodies = ok(co_await fetch_body(*session, wanted));
    // Three UIDs were asked for, but the mailbox has no 4000000000. The unknown one is left out
    // without an error, so callers must match results by UID and not by position.
    CO_ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], std::make_pair(first, seed_file("1.eml")));
    EXPECT_EQ(bodies[1], std::make_pair(second, seed_file("2.eml")));

    std::vector<std::uint32_t> all {first, second, headers[2].summary.uid};
    auto ids = ok(co_await fetch_envelope_ids(*session, all));
    CO_ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].second, "first@example.org");
    EXPECT_EQ(ids[1].second, "second@example.org");
    EXPECT_EQ(ids[2].second, std::nullopt);

    ok(co_await store_flags_uid(*session, first, "\\Seen"));
    // With true as the last argument the set holds UIDs; the earlier "1:*" with false counted
    // positions in the mailbox.
    auto after = ok(co_await fetch_headers(*session, "INBOX", std::to_string(first), true));
    CO_ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].summary.unread);
    // Puts the flag back, so the inbox is unread again for whatever runs next on the same server.
    ok(co_await remove_flags_uid(*session, first, "\\Seen"));
    // An open range from the first UID covers the whole mailbox, so all three messages come back.
    after = ok(co_await fetch_headers(*session, "INBOX", std::to_string(first) + ":*", true));
    EXPECT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[0].summary.unread);

    auto folders = ok(co_await list_all(*session));
    bool trash = false;
    // Both the name and the special-use attribute must belong to the same folder.
    for (const auto& f : folders)
        trash = trash || (f.name == "Trash" && f.has_attribute("\\Trash"));
    EXPECT_TRUE(trash);
    ok(co_await logout(*session));
}

TEST(Dovecot, ReadsTheSeededInbox) { async::block_on(read_seeded_inbox()); }

// Runs as a spawned task next to the waiting session, so it owns its arguments by value and
// reports trouble through the shared string instead of throwing. An empty string after the join
// means that it worked.
Awaitable<void> flag_from_another_session(std::uint32_t uid, std::shared_ptr<std::string> error)
{
    auto r = co_await connect_imap(dovecot_user(), "localhost", port(), password());
    if (!r) {
        *error = app_error_display(r.error());
        co_return;
    }
    auto& other = **r;
    // The flag is stored only when the folder could be selected; each failure leaves its own text.
    if (auto s = co_await select_folder(other, "INBOX"); !s)
        *error = app_error_display(s.error());
    else if (auto f = co_await store_flags_uid(other, uid, "\\Flagged"); !f)
        *error = app_error_display(f.error());
}

Awaitable<void> idle_sees_another_sessions_change()
{
    auto session = co_await open_session();
    ok(co_await select_folder(*session, "INBOX"));
    auto headers = ok(co_await fetch_headers(*session, "INBOX", "1", false));
    CO_ASSERT_EQ(headers.size(), 1u);

    ok(co_await idle_start(*session));
    // Nothing changes yet, so the short wait must time out. It also shows that a timeout leaves
    // IDLE running: the second wait below follows without a new start.
    EXPECT_EQ(ok(co_await idle_wait(*session, 100ms, IdleInterrupt {})), IdleEvent::TimedOut);
    auto error = std::make_shared<std::string>();
    auto other = async::spawn(flag_from_another_session(headers[0].summary.uid, error));
    // The 20 s are just an upper bound; the other session's flag change should end the wait much
    // sooner.
    auto event = ok(co_await idle_wait(*session, 20s, IdleInterrupt {}));
    // Join before reading the error, as the other task may still be writing it.
    co_await other.join();
    EXPECT_EQ(*error, "");
    EXPECT_EQ(event, IdleEvent::NewData);
    // IDLE has to be ended before the session can send another command, here the one that removes
    // the flag again.
    ok(co_await idle_done(*session));
    ok(co_await remove_flags_uid(*session, headers[0].summary.uid, "\\Flagged"));
}

TEST(Dovecot, IdleSeesAnotherSessionsChange) { async::block_on(idle_sees_another_sessions_change()); }

// Takes one message out of the inbox for good. The seeded inbox test expects three messages, so it
// has to run before this one on the same server, as it does in the order of definition.
Awaitable<void> delete_through_trash()
{
    auto session = co_await open_session();
    auto caps = ok(co_await capabilities(*session));
    // The server may be started with capabilities hidden, so the expectation follows the
    // environment and both ways of deleting below can be exercised.
    EXPECT_EQ(has_capability(caps, "MOVE"), !capability_hidden("MOVE"));
    EXPECT_EQ(has_capability(caps, "UIDPLUS"), !capability_hidden("UIDPLUS"));

    auto before = ok(co_await select_folder(*session, "INBOX"));
    auto headers = ok(co_await fetch_headers(*session, "INBOX", "1:*", false));
    CO_ASSERT_TRUE(!headers.empty());
    auto uid = headers.back().summary.uid;
    if (has_capability(caps, "MOVE")) {
        ok(co_await move_uid(*session, uid, "Trash"));
    } else {
        // Without MOVE the copy comes first: if it fails, ok() throws and the original is still in
        // the inbox.
        ok(co_await copy_uid(*session, uid, "Trash"));
        ok(co_await expunge_uid(*session, uid));
    }
    // Selecting the folder again gives a fresh count to compare with the one taken before.
    auto inbox = ok(co_await select_folder(*session, "INBOX"));
    EXPECT_EQ(inbox.exists, before.exists - 1);

    auto trash = ok(co_await select_folder(*session, "Trash"));
    CO_ASSERT_EQ(trash.exists, 1u);
    // UIDs belong to one folder, so the message has to be looked up again in Trash; its inbox UID
    // means nothing there.
    auto in_trash = ok(co_await fetch_headers(*session, "Trash", "1:*", false));
    CO_ASSERT_EQ(in_trash.size(), 1u);
    ok(co_await expunge_uid(*session, in_trash[0].summary.uid));
    EXPECT_EQ(ok(co_await select_folder(*session, "Trash")).exists, 0u);

    // Kept as a Result without ok(), because the failure is what is checked. The server's NO must
    // come back as an ordinary error of kind Other, and the session must still be able to log out
    // afterwards.
    auto missing = co_await select_folder(*session, "No such folder");
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(missing.error().text().starts_with("no response: ")) << missing.error();
    ok(co_await logout(*session));
}

TEST(Dovecot, DeletesThroughTrash) { async::block_on(delete_through_trash()); }

} // namespace
} // namespace qm::imap
