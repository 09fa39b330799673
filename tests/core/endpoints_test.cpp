#include <gtest/gtest.h>

#include "core/endpoints.hpp"

// The values CMake configured, handed to this test under names of its own so a field wired to the
// wrong variable shows.
TEST(BuildEndpoints, EveryFieldHoldsItsConfiguredValue)
{
    const qm::Endpoints& e = qm::build_endpoints();
    EXPECT_EQ(e.default_smtp_host, EXPECT_DEFAULT_SMTP_HOST);
    EXPECT_EQ(e.google_auth_url, EXPECT_GOOGLE_AUTH_URL);
    EXPECT_EQ(e.google_token_url, EXPECT_GOOGLE_TOKEN_URL);
    EXPECT_EQ(e.google_revoke_url, EXPECT_GOOGLE_REVOKE_URL);
    EXPECT_EQ(e.google_userinfo_url, EXPECT_GOOGLE_USERINFO_URL);
    EXPECT_EQ(e.google_client_id, EXPECT_GOOGLE_CLIENT_ID);
    EXPECT_EQ(e.google_client_secret, EXPECT_GOOGLE_CLIENT_SECRET);
    EXPECT_EQ(e.google_imap_host, EXPECT_GOOGLE_IMAP_HOST);
    EXPECT_EQ(e.google_smtp_host, EXPECT_GOOGLE_SMTP_HOST);
    EXPECT_EQ(e.google_mail_scope, EXPECT_GOOGLE_MAIL_SCOPE);
    EXPECT_EQ(e.default_tasks_url, EXPECT_DEFAULT_TASKS_URL);
    EXPECT_EQ(e.doh_url, EXPECT_DOH_URL);
    EXPECT_EQ(e.ispdb_base_url, EXPECT_ISPDB_URL);
    EXPECT_TRUE(e.connect_to.empty());
    EXPECT_EQ(&e, &qm::build_endpoints());
}
