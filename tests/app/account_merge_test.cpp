/*
 * Writes single-account files into a scratch configuration directory, merges them into
 * "accounts.json" and reads the result back through load_accounts. One table holds accepted shapes
 * of the watched list, another malformed input with its exact error text. The remaining tests pin
 * down when the merge does nothing and that setup stops at an account list it cannot read.
 */
#include <gtest/gtest.h>

#include "app/account_merge.hpp"
#include "app/setup.hpp"
#include "settings/accounts.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace {

// The "watched" list in here must not survive the merge: without a "watched.json" the expected
// value is nullopt, not {"old"}.
constexpr const char* kAccount = R"({"email":"a@b.c","imap_host":"imap.b.c","imap_port":993,"watched":["old"]})";

using Folders = std::optional<std::set<std::string>>;

} // namespace

TEST(LegacyMerge, WatchedFolderForms)
{
    struct Case {
        const char* watched; // nullptr: no "watched.json"
        // nullopt and an empty set differ: select_watch_targets falls back to the top-level
        // "notification" folder for the first and adds nothing to INBOX for the second. So "{}"
        // and "[]" must give an empty set.
        Folders expected;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {R"({"folders": ["Work", "notification"]})", std::set<std::string> {"Work", "notification"}},
        {R"({"other": 1, "folders": ["b", "a", "b"]})", std::set<std::string> {"a", "b"}},
        {"{}", std::set<std::string> {}},
        {"[]", std::set<std::string> {}},
        {"[[]]", std::set<std::string> {}},
        {R"([["x"]])", std::set<std::string> {"x"}},
        // The oldest releases wrote a plain list of names.
        {R"(["x", "y"])", std::set<std::string> {"x", "y"}},
        {" \n{\"folders\": []}\r\n\t", std::set<std::string> {}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, since an "accounts.json" left by the case before would
        // make the merge do nothing.
        qm::test::ScopedXdg xdg;
        xdg.write_config("account.json", kAccount);
        if (c.watched)
            xdg.write_config("watched.json", c.watched);
        auto merged = qm::app::merge_legacy_accounts();
        ASSERT_TRUE(merged) << merged.error() << " for " << (c.watched ? c.watched : "(none)");
        auto accounts = qm::settings::load_accounts().value();
        ASSERT_EQ(accounts.size(), 1u);
        EXPECT_EQ(accounts[0].email, "a@b.c");
        EXPECT_EQ(accounts[0].imap_port, 993);
        EXPECT_EQ(accounts[0].watched, c.expected) << (c.watched ? c.watched : "(none)");
        // The earlier files stay as they were.
        EXPECT_EQ(xdg.read_config("account.json"), kAccount);
        if (c.watched) {
            EXPECT_EQ(xdg.read_config("watched.json"), c.watched);
        }
    }
}

TEST(LegacyMerge, BrokenFilesNameThePath)
{
    struct Case {
        const char* watched; // "watched.json", or nullptr for none
        const char* account; // "account.json", or nullptr for a valid one
        const char* file; // which file the error names
        const char* error;
    };
    // Columns count from 1 and mark where reading stopped: in the first case the second "folders"
    // key fills columns 20 to 28, and the error comes at its closing quote. The missing
    // `imap_port` is noticed at the closing brace, column 29.
    const Case cases[] = {
        {R"({"folders": ["a"], "folders": ["b"]})", nullptr, "watched.json", "duplicate field `folders` at line 1 column 28"},
        {R"([["a"], ["b"]])", nullptr, "watched.json", "invalid length 2, expected struct WatchedFolders with 1 element at line 1 column 14"},
        {R"({"folders": "a"})", nullptr, "watched.json", "invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {R"(["a", 1])", nullptr, "watched.json", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {"7", nullptr, "watched.json", "invalid type: integer `7`, expected struct WatchedFolders at line 1 column 1"},
        {nullptr, R"({"email":"a","imap_host":"h","imap_port":1} x)", "account.json", "trailing characters at line 1 column 45"},
        {nullptr, R"({"email":"a","imap_host":"h"})", "account.json", "missing field `imap_port` at line 1 column 29"},
    };
    for (const auto& c : cases) {
        qm::test::ScopedXdg xdg;
        xdg.write_config("account.json", c.account ? c.account : kAccount);
        if (c.watched)
            xdg.write_config("watched.json", c.watched);
        auto merged = qm::app::merge_legacy_accounts();
        ASSERT_FALSE(merged) << c.error;
        EXPECT_EQ(merged.error(), qm::AppError::other((xdg.config_dir() / c.file).string() + ": " + c.error));
        // A list left behind by a failed merge would keep the next run from merging at all.
        EXPECT_FALSE(xdg.config_exists("accounts.json"));
    }

    qm::test::ScopedXdg xdg;
    xdg.write_config("account.json", kAccount);
    // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows. This error carries no path,
    // unlike those in the table.
    xdg.write_config("watched.json", "[\"\xc3\"]");
    EXPECT_EQ(qm::app::merge_legacy_accounts().error(), qm::AppError::other("stream did not contain valid UTF-8"));
}

TEST(LegacyMerge, OnlyWhenAccountsFileIsMissing)
{
    {
        qm::test::ScopedXdg xdg;
        xdg.write_config("accounts.json", "[]");
        // Neither old file is JSON, so success shows that they are not parsed once a list exists,
        // even an empty one.
        xdg.write_config("account.json", "broken");
        xdg.write_config("watched.json", "broken");
        ASSERT_TRUE(qm::app::merge_legacy_accounts());
        EXPECT_EQ(xdg.read_config("accounts.json"), "[]");
    }
    {
        qm::test::ScopedXdg xdg;
        xdg.write_config("watched.json", "broken");
        ASSERT_TRUE(qm::app::merge_legacy_accounts());
        EXPECT_FALSE(xdg.config_exists("accounts.json"));
    }
}

TEST(SetupStep, BrokenAccountsFileEndsSetupBeforeTheStateExists)
{
    qm::test::ScopedXdg xdg;
    // Valid JSON of the wrong type: the list must be an array, so the error comes at column 1.
    xdg.write_config("accounts.json", "{}");
    qm::test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    auto result = qm::app::setup_app(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        qm::AppError::other((xdg.config_dir() / "accounts.json").string() + ": invalid type: map, expected a sequence at line 1 column 1"));
    EXPECT_EQ(app->state(), nullptr);
    EXPECT_EQ(ports.window.shown, 0);
}
