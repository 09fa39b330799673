/*
 * Checks that a backend whose first connection failed is not stuck with that failure. One backend
 * object is used throughout: its first read sees a bus address that leads nowhere, and the later
 * calls see the real one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/async/runtime.hpp"
#include "secrets/keyring.hpp"

// A program of its own: the session bus connection must not have been made before the test.

namespace qm::secrets {
namespace {

using Secret = Result<std::optional<std::string>>;

Secret get(const std::string& key, KeyringBackend& backend) { return async::block_on(get_secret(key, backend)); }
Result<void> set(const std::string& key, const std::string& secret, KeyringBackend& backend)
{
    return async::block_on(set_secret(key, secret, backend));
}

TEST(SecretServiceReconnect, FailedConnectionIsTriedAgainLater)
{
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto backend = make_secret_service_backend();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-test-bus", 1);
    auto first = get("retry@example.com", *backend);
    // Restored before the assertions, so a failing one cannot leave the wrong address behind.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), AppError::Kind::Keyring);
    EXPECT_FALSE(first.error().text().empty());

    EXPECT_EQ(get("retry@example.com", *backend), Secret(std::nullopt));
    ASSERT_TRUE(set("retry@example.com", "s", *backend).has_value());
    EXPECT_EQ(get("retry@example.com", *backend), Secret("s"));
}

} // namespace
} // namespace qm::secrets
