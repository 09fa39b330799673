// The watcher's IDLE wait against a scripted server: a keep-alive line does not end it, a change
// of the mailbox does, the limit ends it with DONE, and a refused IDLE is the error.
#include <gtest/gtest.h>

#include "imap/connect.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "watcher/folder_watcher.hpp"

namespace qm::watcher {
namespace {

using namespace std::chrono_literals;

// Logs in over a fresh connection and runs one IDLE wait, so a login failure and a wait failure
// come back through the same Result. The session is a local of this coroutine and stays alive
// until the wait has finished. In the returned bool, true means the limit ran out and false means
// the mailbox changed.
async::Awaitable<Result<bool>> log_in_and_idle(std::uint16_t port, Duration limit)
{
    const imap::Credential credential {imap::Credential::Kind::Password, "secret"};
    QM_CO_TRY(auto session, co_await imap::connect_imap("me@example.org", "localhost", port, credential));
    co_return co_await idle_until_change(*session, limit);
}

TEST(Idle, EndsOnAChangeOrOnTheLimitButNotOnAKeepAlive)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    // Must be set before the client connects, because the server presents a certificate issued by
    // this test CA.
    env.set("SSL_CERT_FILE", pki.ca_file);

    struct IdleCase {
        std::string name;
        std::vector<std::string> exchange;
        std::string result;
    };
    // LOGIN takes tag A1, so each exchange starts at A2. In the first case a wait ended by the
    // keep-alive would give "new data" instead of "timed out".
    const std::vector<IdleCase> cases = {
        {"keep-alive, then the limit", {"C: A2 IDLE", "S: + idling", "S: * OK Still here", "C: DONE", "S: A2 OK done"}, "timed out"},
        {"new message", {"C: A2 IDLE", "S: + idling", "S: * OK Still here", "S: * 4 EXISTS", "C: DONE", "S: A2 OK done"}, "new data"},
        {"expunge", {"C: A2 IDLE", "S: + idling", "S: * 2 EXPUNGE", "C: DONE", "S: A2 OK done"}, "new data"},
        {"refused", {"C: A2 IDLE", "S: A2 BAD unknown command"}, "bad response: code: none, info: some(\"unknown command\")"},
        {"connection lost", {"C: A2 IDLE", "S: + idling", "X"}, "network error: connection lost"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK in"};
        script.insert(script.end(), c.exchange.begin(), c.exchange.end());
        test::FakeImapServer server(pki, script);
        auto result = async::block_on(log_in_and_idle(server.port(), 400ms));
        const std::string shown = !result ? app_error_display(result.error()) : *result ? "timed out" : "new data";
        EXPECT_EQ(shown, c.result) << c.name;
        // Catches a wait that returns the right result but skips a scripted step such as DONE.
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
    }
}

} // namespace
} // namespace qm::watcher
