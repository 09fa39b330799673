/*
 * Pins the two renderings of an AppError, the display text and the JSON object for commands, and
 * then the early return that the QM_TRY macros perform on a failed Result.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

using qm::AppError;

TEST(AppError, DisplayAndCommandObject)
{
    struct Case {
        AppError error;
        const char* display;
        const char* json;
    };
    const Case cases[] = {
        {AppError::needs_setup("No password stored for a@b.c"), "account not set up",
            R"({"kind":"needs_setup","message":"No password stored for a@b.c"})"},
        {AppError::auth("[AUTHENTICATIONFAILED] nope"), "login rejected: [AUTHENTICATIONFAILED] nope",
            R"({"kind":"auth","message":"[AUTHENTICATIONFAILED] nope"})"},
        {AppError::network("connection lost"), "network error: connection lost",
            R"({"kind":"network","message":"connection lost"})"},
        {AppError::keyring("locked"), "keyring error: locked", R"({"kind":"keyring","message":"locked"})"},
        {AppError::other(""), "", R"({"kind":"other","message":""})"},
        {AppError::other("say \"hi\"\\\n\x01 é"), "say \"hi\"\\\n\x01 é",
            R"({"kind":"other","message":"say \"hi\"\\\n\u0001 é"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::app_error_display(c.error), c.display);
        EXPECT_EQ(qm::command_error_json(c.error).dump(), c.json);
    }
}

namespace {
qm::Result<int> parse_positive(int v)
{
    if (v <= 0)
        return std::unexpected(AppError::other("not positive"));
    return v;
}

qm::Result<int> doubled(int v)
{
    // On failure the macro returns the error from doubled at once, so the multiplication runs only
    // with a positive x: 4 gives 8, and -1 gives "not positive".
    QM_TRY(int x, parse_positive(v));
    return x * 2;
}

qm::Result<void> check(int v)
{
    // Checks for failure and discards the int, which lets a function returning Result<void> pass
    // on the error of a Result<int>.
    QM_TRY_VOID(parse_positive(v));
    return {};
}
} // namespace

TEST(AppError, TryPropagatesTheFirstError)
{
    EXPECT_EQ(doubled(4), 8);
    EXPECT_EQ(doubled(-1).error(), AppError::other("not positive"));
    EXPECT_TRUE(check(1).has_value());
    EXPECT_EQ(check(0).error().text(), "not positive");
}
