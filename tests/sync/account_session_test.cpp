// Opening a session from an account's settings.

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/account_session.hpp"

namespace qm::sync {
namespace {

// Runs a whole login against a scripted server, with the address as login name and the host and
// port from the settings.
TEST(AccountSession, SettingsGiveLoginNameAndHost)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    // Set before connecting, so that the client can trust the test CA. The certificate names
    // "localhost", which must match imap_host below.
    env.set("SSL_CERT_FILE", pki.ca_file);
    test::FakeImapServer server(pki, {"S: * OK hi", "C: A1 LOGIN \"ann@example.org\" \"pw\"", "S: A1 OK"});
    settings::AccountConfig account;
    account.email = "ann@example.org";
    account.imap_host = "localhost";
    account.imap_port = server.port();
    account.auth = settings::AuthKind::Google; // the credential's kind decides: LOGIN
    auto session = async::block_on(connect_imap(account, Credential::password("pw")));
    EXPECT_TRUE(session) << session.error();
    // Overwriting the result destroys the session it held before the server's mismatches are read.
    session = std::unexpected(AppError::other("dropped"));
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
}

TEST(AccountSession, UnknownAccountNeedsSetupBeforeAnyConnection)
{
    test::TempDir config;
    test::ScopedEnv env;
    // The fresh directory holds no settings, so the lookup finds no account whatever the
    // developer's own configuration contains.
    env.set("XDG_CONFIG_HOME", config.path().string());
    auto session = async::block_on(session_for_account("nobody@example.org"));
    // An assertion that stops the test here, since error() below may be called only when there is
    // no session.
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), AppError::needs_setup("No account nobody@example.org"));
}

} // namespace
} // namespace qm::sync
