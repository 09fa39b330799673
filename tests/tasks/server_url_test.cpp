/*
 * Checks which typed server addresses are accepted and in what form, when two addresses count as
 * the same origin, and which API paths are let through. Most checks are tables of input and
 * outcome: a row is run through the function, and either the normalised value or the whole error
 * is compared. The three functions are called on their own, with no settings file, keyring or
 * network behind them, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include "tasks/server_url.hpp"

namespace qm::tasks {
namespace {

const std::string kHttps = "The server URL must start with https://";

std::string invalid(const std::string& text) { return "\"" + text + "\" is not a valid server URL."; }

struct UrlCase {
    std::string input;
    std::string expected; // the normalised address, or the error text
    bool ok;
};

TEST(NormalizeServerUrl, AcceptsAndRefuses)
{
    const UrlCase cases[] = {
        // Trimmed by Unicode white space (NBSP, ideographic space), every trailing slash removed,
        // letter case, port and prefix kept as typed.
        {" \t\u00A0https://Tasks.Example.com:8443/Base///\u3000\n", "https://Tasks.Example.com:8443/Base", true},
        {"https://tasks.example.com", "https://tasks.example.com", true},
        {"HTTPS://X.EXAMPLE", "HTTPS://X.EXAMPLE", true},
        // Plain http only to the loopback names, with or without a port.
        {"http://localhost", "http://localhost", true},
        {"http://LOCALHOST:8080/", "http://LOCALHOST:8080", true},
        {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
        {"http://127.1", "http://127.1", true},
        {"http://[::1]", "http://[::1]", true},
        {"http://[::1]:8080/p", "http://[::1]:8080/p", true},
        {"http://127.0.0.2", kHttps, false},
        {"http://tasks.example.com", kHttps, false},
        {"http://localhost.example.com", kHttps, false},
        {"ftp://tasks.example.com", kHttps, false},
        {"foo://tasks.example.com", kHttps, false},
        // Blanks, a bare scheme, no scheme.
        {"", invalid(""), false},
        {"   ", invalid(""), false},
        {"///", invalid(""), false},
        {"https://", invalid("https:"), false},
        {"tasks.example.com", invalid("tasks.example.com"), false},
        // A user or password, even empty; a backslash the parser reads as part of the user.
        {"https://user@tasks.example.com", invalid("https://user@tasks.example.com"), false},
        {"https://:pw@tasks.example.com", invalid("https://:pw@tasks.example.com"), false},
        {"https://@tasks.example.com", invalid("https://@tasks.example.com"), false},
        {"https://good.example\\@evil.example", invalid("https://good.example\\@evil.example"), false},
        // A query or fragment, even empty.
        {"https://tasks.example.com?", invalid("https://tasks.example.com?"), false},
        {"https://tasks.example.com/?a=1", invalid("https://tasks.example.com/?a=1"), false},
        {"https://tasks.example.com#", invalid("https://tasks.example.com#"), false},
        {"https://tasks.example.com/#/x", invalid("https://tasks.example.com/#/x"), false},
        // Control characters and inner blanks.
        {"https://tasks.example.com\r\nX: y", invalid("https://tasks.example.com\r\nX: y"), false},
        {"https://tasks.example.com/a b", invalid("https://tasks.example.com/a b"), false},
        {"https://tasks. example.com", invalid("https://tasks. example.com"), false},
    };
    for (const auto& c : cases) {
        auto result = normalize_server_url(c.input);
        if (c.ok) {
            // The result is checked before it is dereferenced, because reading the value of a
            // failed result is undefined. A failing ASSERT leaves the test, so later rows are not
            // run.
            ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().text();
            EXPECT_EQ(*result, c.expected) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
            // Compares the error as a whole, so a change of its kind fails here just as a change
            // of its text does.
            EXPECT_EQ(result.error(), AppError::other(c.expected)) << c.input;
        }
    }
}

TEST(ServerOrigin, SchemeHostAndPortWithoutCaseOrDefaultPort)
{
    // 443 is the default port of https, so writing it out makes no difference, and neither do the
    // differing paths /a and /b.
    EXPECT_EQ(server_origin("HTTPS://Tasks.Example.com/a"), server_origin("https://tasks.example.com:443/b"));
    EXPECT_NE(server_origin("https://tasks.example.com"), server_origin("https://tasks.example.com:8443"));
    EXPECT_NE(server_origin("https://tasks.example.com"), server_origin("http://tasks.example.com"));
    EXPECT_NE(server_origin("https://a.example.com"), server_origin("https://b.example.com"));
    // Text that cannot be read as an address has no origin at all, which callers must tell apart
    // from a real one.
    EXPECT_EQ(server_origin("not a url"), std::nullopt);
}

TEST(CheckApiPath, OnlyPlainPiecesBelowTheVersionPrefix)
{
    for (std::string ok : {"/api/v1/me", "/api/v1/tasks/lookup-by-message-ids", "/api/v1/uploads/up_1/chunks/0"})
        EXPECT_TRUE(check_api_path(ok).has_value()) << ok;
    // The string with the NUL is built with its length, 12: ten characters of "/api/v1/me", the
    // NUL and the x. Built without it, the text would end at the NUL and become "/api/v1/me",
    // which is allowed.
    const std::string refused[] = {"/api/v1/", "/api/v1/me/", "/api/v1//me", "/api/v1/./me", "/api/v1/../me",
        "/api/v1/%2e%2e/me", "/api/v1/a%2Fb", "/api/v1/a\\b", "/api/v1/me?x", "/api/v1/me#f", "/api/v1/a b", "",
        "/api/v1/me\r\n", std::string("/api/v1/me\0x", 12), "/api/v1/caf\u00e9", "/API/v1/me", "/api/v2/me",
        "//evil/api/v1/me", "api/v1/me", "/api/v1"};
    for (const auto& path : refused) {
        auto result = check_api_path(path);
        ASSERT_FALSE(result.has_value()) << path;
        // The path is repeated unchanged in the error, control characters included.
        EXPECT_EQ(result.error(), AppError::other("Path not allowed: " + path));
    }
}

} // namespace
} // namespace qm::tasks
