// The INBOX maintenance pass against a scripted server: a folder the server refuses is a line and
// the pass goes on; a lost connection ends the pass at once; a failing final SELECT of INBOX ends
// it without "mail-changed".
#include <gtest/gtest.h>

#include "imap/client_error.hpp"
#include "imap/connect.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/folder_sync.hpp"
#include "watcher/maintenance.hpp"
#include "watcher_fixture.hpp"

namespace qm::watcher {
namespace {

// Used for the login, the saved account and the folder list alike; the scripted LOGIN line and the
// expected stderr lines repeat it literally, so they must change together.
const std::string kAccount = "me@example.org";

// Hands the pass a session that has already used tag A1, which is why the scripted exchanges begin
// at A2.
async::Awaitable<Result<void>> log_in_and_maintain(AppHandle app, std::uint16_t port)
{
    const imap::Credential credential {imap::Credential::Kind::Password, "secret"};
    QM_CO_TRY(auto session, co_await imap::connect_imap(kAccount, "localhost", port, credential));
    co_return co_await inbox_maintenance(app, *session, kAccount);
}

std::string show(const Result<void>& r) { return r ? "ok" : app_error_display(r.error()); }

struct MaintenanceCase {
    std::string name;
    std::vector<std::string> exchange; // after the greeting and the login
    std::string result;
    // Expected stderr output, compared whole and in order, so an extra line fails the case too.
    std::vector<std::string> lines;
};

// Checks the rule that decides whether a pass may go on: after NO, BAD or a name rejected by
// validation the session can still be used, while after an I/O error, a lost connection or a parse
// error it cannot.
TEST(Maintenance, OnlyARefusalOrAFailureOutsideTheSessionLeavesItInStep)
{
    using imap::ClientError;
    const std::vector<std::pair<ClientError, bool>> cases = {
        {ClientError {ClientError::Kind::No, "code: none, info: none"}, true},
        {ClientError {ClientError::Kind::Bad, "code: none, info: none"}, true},
        {ClientError::validate("CR in a name"), true},
        {ClientError::io("reset by peer"), false},
        {ClientError::lost(), false},
        {ClientError::parse("unexpected ')'"), false},
    };
    for (const auto& [error, in_step] : cases)
        EXPECT_EQ(session_in_step(imap::imap_error(error)), in_step) << error;
    // An error that did not come from the IMAP client, such as a locked cache, says nothing
    // against the session.
    EXPECT_TRUE(session_in_step(AppError::other("cache: database is locked")));
}

TEST(Maintenance, RefusedFoldersAreLinesButOutOfStepSessionsEndThePass)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);

    // In the first case A is refused and gives a line, B syncs as empty without one, and the
    // refused SELECT of INBOX becomes the result rather than a line. In the second, the loss is
    // both a line and the result, and no SELECT of B follows.
    const std::vector<MaintenanceCase> cases = {
        {"a refused folder, then a failing SELECT of INBOX",
            {"C: A2 SELECT \"A\"", "S: A2 NO [NONEXISTENT] gone", "C: A3 SELECT \"B\"", "S: * 0 EXISTS",
                "S: * OK [UIDVALIDITY 3] v", "S: A3 OK done", "C: A4 SELECT \"INBOX\"", "S: A4 NO broken"},
            "no response: code: none, info: some(\"broken\")",
            {"sync of me@example.org/A failed: no response: code: some(\"NONEXISTENT\"), info: some(\"gone\")"}},
        {"the connection lost in the first folder", {"C: A2 SELECT \"A\"", "X"}, "network error: connection lost",
            {"sync of me@example.org/A failed: network error: connection lost"}},
    };
    for (const auto& c : cases) {
        test::WatcherApp app;
        app.save({test::account_at(kAccount, "localhost", 993)});
        {
            // The lease is confined to this block, so it is released before the pass runs.
            auto lease = app.pool().acquire();
            ASSERT_TRUE(lease);
            // INBOX is listed first, yet the script expects it to be selected last, after A and B.
            ASSERT_TRUE(sync::replace_folder_list(**lease, kAccount,
                {{"INBOX", "Inbox", "inbox", 0, 0}, {"A", "A", std::nullopt, 0, 1}, {"B", "B", std::nullopt, 0, 2}}));
        }
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK in"};
        script.insert(script.end(), c.exchange.begin(), c.exchange.end());
        test::FakeImapServer server(pki, script);
        // Has to exist before the pass starts, or its lines would be missed.
        test::CapturedStderr err;
        auto result = async::block_on(log_in_and_maintain(app.app, server.port()));
        EXPECT_EQ(show(result), c.result) << c.name;
        EXPECT_EQ(err.lines(), c.lines) << c.name;
        EXPECT_EQ(app.count("mail-changed"), 0) << c.name;
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
    }
}

} // namespace
} // namespace qm::watcher
