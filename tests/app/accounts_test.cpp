#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/accounts.hpp"
#include "core/build_settings.hpp"
#include "support/scoped_xdg.hpp"

using qm::app::AccountConfig;
using qm::app::AuthKind;

namespace {

const std::string& default_smtp() { return qm::build_endpoints().default_smtp_host; }

} // namespace

TEST(Accounts, MissingFileReadsEmptyAndIsNotCreated)
{
    qm::test::ScopedXdg xdg;
    auto accounts = qm::app::load_accounts();
    ASSERT_TRUE(accounts) << accounts.error();
    EXPECT_TRUE(accounts->empty());
    EXPECT_EQ(qm::app::find_account("a@b.c").error(), qm::AppError::needs_setup("No account a@b.c"));
    EXPECT_FALSE(std::filesystem::exists(xdg.config_dir()));

    // Writing the empty list creates the directory and writes exactly "[]".
    ASSERT_TRUE(qm::app::save_accounts({}));
    EXPECT_EQ(xdg.read_config("accounts.json"), "[]");
    EXPECT_TRUE(qm::app::load_accounts().value().empty());
}

TEST(Accounts, ReadDefaultsAndRewriteExactBytes)
{
    qm::test::ScopedXdg xdg;
    xdg.write_config("accounts.json", R"( [
      {"imap_port": 993, "email": "min@x.org", "imap_host": "imap.x.org", "extra": 1, "extra": [true]},
      {"email": "Full@Y.org", "display_name": "Fü \"Q\"\n", "imap_host": "i.y", "imap_port": 143,
       "smtp_host": "s.y", "smtp_port": 587, "watched": ["b", "a", "b"], "auth": {"google": null}},
      {"email": "e@z", "imap_host": "i.z", "imap_port": 0, "watched": [], "auth": "google"},
      {"email": "n@z", "imap_host": "i.z", "imap_port": 65535, "watched": null, "auth": "password"}
    ]  )"
                                          "\n");
    auto accounts = qm::app::load_accounts();
    ASSERT_TRUE(accounts) << accounts.error();
    ASSERT_EQ(accounts->size(), 4u);

    const auto& min = (*accounts)[0];
    EXPECT_EQ(min, (AccountConfig {"min@x.org", "", "imap.x.org", 993, default_smtp(), 465, std::nullopt, AuthKind::Password}));
    EXPECT_EQ((*accounts)[1].watched, (std::set<std::string> {"a", "b"}));
    EXPECT_EQ((*accounts)[1].auth, AuthKind::Google);
    EXPECT_EQ((*accounts)[2].watched, std::set<std::string> {});
    EXPECT_EQ((*accounts)[3].watched, std::nullopt);

    ASSERT_TRUE(qm::app::save_accounts(*accounts));
    const std::string expected = "[\n"
                                 "  {\n"
                                 "    \"email\": \"min@x.org\",\n"
                                 "    \"display_name\": \"\",\n"
                                 "    \"imap_host\": \"imap.x.org\",\n"
                                 "    \"imap_port\": 993,\n"
                                 "    \"smtp_host\": \""
        + default_smtp()
        + "\",\n"
          "    \"smtp_port\": 465,\n"
          "    \"auth\": \"password\"\n"
          "  },\n"
          "  {\n"
          "    \"email\": \"Full@Y.org\",\n"
          "    \"display_name\": \"Fü \\\"Q\\\"\\n\",\n"
          "    \"imap_host\": \"i.y\",\n"
          "    \"imap_port\": 143,\n"
          "    \"smtp_host\": \"s.y\",\n"
          "    \"smtp_port\": 587,\n"
          "    \"watched\": [\n"
          "      \"a\",\n"
          "      \"b\"\n"
          "    ],\n"
          "    \"auth\": \"google\"\n"
          "  },\n"
          "  {\n"
          "    \"email\": \"e@z\",\n"
          "    \"display_name\": \"\",\n"
          "    \"imap_host\": \"i.z\",\n"
          "    \"imap_port\": 0,\n"
          "    \"smtp_host\": \""
        + default_smtp()
        + "\",\n"
          "    \"smtp_port\": 465,\n"
          "    \"watched\": [],\n"
          "    \"auth\": \"google\"\n"
          "  },\n"
          "  {\n"
          "    \"email\": \"n@z\",\n"
          "    \"display_name\": \"\",\n"
          "    \"imap_host\": \"i.z\",\n"
          "    \"imap_port\": 65535,\n"
          "    \"smtp_host\": \""
        + default_smtp()
        + "\",\n"
          "    \"smtp_port\": 465,\n"
          "    \"auth\": \"password\"\n"
          "  }\n"
          "]";
    EXPECT_EQ(xdg.read_config("accounts.json"), expected);
    EXPECT_EQ(qm::app::load_accounts().value(), *accounts);

    // Lookup is exact, letter case included.
    EXPECT_EQ(qm::app::find_account("Full@Y.org").value().smtp_port, 587);
    EXPECT_EQ(qm::app::find_account("full@y.org").error(), qm::AppError::needs_setup("No account full@y.org"));
}

TEST(Accounts, BrokenFilesFailWithPathAndPosition)
{
    qm::test::ScopedXdg xdg;
    struct Case {
        const char* text;
        const char* error; // after "{path}: "
    };
    const Case cases[] = {
        {R"([{"email":"a","email":"b","imap_host":"h","imap_port":1}])", "duplicate field `email` at line 1 column 21"},
        {R"([{"email":"a","imap_host":"h","imap_port":70000}])", "invalid value: integer `70000`, expected u16 at line 1 column 47"},
        {R"([{"email":"a","imap_host":"h","imap_port":-1}])", "invalid value: integer `-1`, expected u16 at line 1 column 44"},
        {R"([{"imap_port":1}])", "missing field `email` at line 1 column 16"},
        {R"([{"email":"a","imap_port":1}])", "missing field `imap_host` at line 1 column 28"},
        {R"([{"email":"a","imap_host":"h"}])", "missing field `imap_port` at line 1 column 30"},
        {R"([{"email":"a","imap_host":"h","imap_port":1,"auth":"Google"}])",
            "unknown variant `Google`, expected `password` or `google` at line 1 column 59"},
        {R"([{"email":"a","imap_host":"h","imap_port":1,"auth":null}])", "invalid type: null, expected enum AuthKind at line 1 column 55"},
        {R"([{"email":"a","imap_host":"h","imap_port":1,"auth":{"google":1}}])",
            "invalid type: integer `1`, expected unit variant at line 1 column 62"},
        {R"([{"email":"a","imap_host":"h","imap_port":1,"display_name":null}])",
            "invalid type: null, expected a string at line 1 column 63"},
        {R"([{"email":"a","imap_host":"h","imap_port":1,"watched":["x",2]}])",
            "invalid type: integer `2`, expected a string at line 1 column 60"},
        {R"({"email":"a","imap_host":"h","imap_port":1})", "invalid type: map, expected a sequence at line 1 column 43"},
        {"[]\n x", "trailing characters at line 2 column 2"},
        {"[\n  {\"email\": \"a\",\n", "EOF while parsing an object at line 3 column 0"},
    };
    const auto path = (xdg.config_dir() / "accounts.json").string();
    for (const auto& c : cases) {
        xdg.write_config("accounts.json", c.text);
        auto accounts = qm::app::load_accounts();
        ASSERT_FALSE(accounts) << c.text;
        EXPECT_EQ(accounts.error(), qm::AppError::other(path + ": " + c.error)) << c.text;
        EXPECT_EQ(qm::app::find_account("a").error(), accounts.error());
        // The reader never repairs the file.
        EXPECT_EQ(xdg.read_config("accounts.json"), c.text);
    }

    xdg.write_config("accounts.json", "[\"\xff\"]");
    EXPECT_EQ(qm::app::load_accounts().error(), qm::AppError::other("stream did not contain valid UTF-8"));
}

TEST(Accounts, FailedWriteKeepsOldFileAndLeavesNoTemporary)
{
    qm::test::ScopedXdg xdg;
    ASSERT_TRUE(qm::app::save_accounts({{"a@b", "", "h", 993, "s", 465, std::nullopt, AuthKind::Password}}));
    const auto before = xdg.read_config("accounts.json");

    // A directory in the file's place makes the final rename fail.
    std::filesystem::rename(xdg.config_dir() / "accounts.json", xdg.root() / "saved.json");
    std::filesystem::create_directories(xdg.config_dir() / "accounts.json" / "child");
    auto saved = qm::app::save_accounts({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), qm::AppError::Kind::Other);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(xdg.config_dir()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "the temporary file must be removed";

    std::filesystem::remove_all(xdg.config_dir() / "accounts.json");
    std::filesystem::rename(xdg.root() / "saved.json", xdg.config_dir() / "accounts.json");
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
}

TEST(Accounts, ConcurrentUpdatesLoseNothing)
{
    qm::test::ScopedXdg xdg;
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                auto done = qm::app::update_accounts([&](std::vector<AccountConfig>& accounts) -> qm::Result<void> {
                    accounts.push_back({std::to_string(t) + "-" + std::to_string(i) + "@x", "", "h", 1, "s", 2, std::nullopt,
                        AuthKind::Password});
                    return {};
                });
                ASSERT_TRUE(done) << done.error();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(qm::app::load_accounts().value().size(), static_cast<std::size_t>(kThreads * kEach));

    // A change that fails writes nothing.
    const auto before = xdg.read_config("accounts.json");
    auto failed = qm::app::update_accounts([](std::vector<AccountConfig>& accounts) -> qm::Result<void> {
        accounts.clear();
        return std::unexpected(qm::AppError::other("no"));
    });
    EXPECT_EQ(failed.error(), qm::AppError::other("no"));
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
}
