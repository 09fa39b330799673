/*
 * Drives reading, saving, changing the workspace and disconnecting, then checks what each call
 * returned and what it left in tasks.json and the keyring. The address and the last workspace live
 * in the file, the token only in the keyring, so a change of server has to update two stores that
 * cannot be written in one step. Many tests therefore look at the order of the steps and at the
 * state after a failure between them. The starting state is written straight into both stores, not
 * through the functions being tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tasks/settings.hpp"
#include "tasks_fixture.hpp"

namespace qm::tasks {
namespace {

using test::kDefaultUrl;

// Wraps the asynchronous calls so that a test can compare their results directly. The temporary
// from deps() lives until the end of the full expression, so it outlasts the call that block_on
// waits for.
class TasksSettingsTest : public ::testing::Test, public test::TasksFixture {
protected:
    Result<TasksSettings> get() { return async::block_on(get_tasks_settings(deps())); }
    // A missing token and a blank one mean the same: keep the token already stored, if the address
    // allows it.
    Result<TasksSettings> save(const std::string& url, std::optional<std::string> token)
    {
        return async::block_on(save_tasks_settings(url, std::move(token), deps()));
    }
    Result<TasksSettings> disconnect() { return async::block_on(disconnect_tasks(deps())); }
    std::string path() const { return (xdg.config_dir() / "tasks.json").string(); }
};

TEST_F(TasksSettingsTest, WithoutAFileTheDefaultsAndNoFileIsMade)
{
    EXPECT_EQ(get(), (TasksSettings {std::string(kDefaultUrl), false, std::nullopt}));
    EXPECT_FALSE(xdg.config_exists("tasks.json"));
    // The JSON says only whether a token exists, so the token itself does not reach whoever
    // receives these settings.
    EXPECT_EQ(tasks_settings_json({"https://x", true, "w1"}).dump(),
        R"({"server_url":"https://x","has_token":true,"last_workspace_id":"w1"})");
}

TEST_F(TasksSettingsTest, WritesTheExactFileAndNeverTheToken)
{
    auto saved = save("  https://Tasks.Example.com/base//  ", "  tok-123\n");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, (TasksSettings {"https://Tasks.Example.com/base", true, std::nullopt}));
    // The comparison is byte for byte: two spaces of indentation, a null workspace written out
    // instead of left out, and no newline at the end.
    EXPECT_EQ(xdg.read_config("tasks.json"), "{\n  \"server_url\": \"https://Tasks.Example.com/base\",\n"
                                             "  \"last_workspace_id\": null\n}");
    // The token is trimmed like the address, so the line break from a paste is not stored.
    EXPECT_EQ(stored_token(), "tok-123");

    ASSERT_TRUE(set_tasks_workspace("w 1", deps()));
    EXPECT_EQ(xdg.read_config("tasks.json"), "{\n  \"server_url\": \"https://Tasks.Example.com/base\",\n"
                                             "  \"last_workspace_id\": \"w 1\"\n}");
    EXPECT_EQ(xdg.read_config("tasks.json").find("tok-123"), std::string::npos);
}

TEST_F(TasksSettingsTest, ReadsLeniencyAndStrictness)
{
    struct Case {
        std::string text;
        std::optional<TasksConfig> config; // none: refused
    };
    const std::string d(kDefaultUrl);
    // A missing server_url takes the default, but an explicit null is refused, while
    // last_workspace_id may be missing or null. An unknown key may even appear twice, a known one
    // may not.
    const Case cases[] = {
        {"{}", TasksConfig {d, std::nullopt}},
        {" {\"last_workspace_id\": \"w\", \"other\": [1, {\"x\": 2}], \"other\": 3} \n", TasksConfig {d, "w"}},
        {"{\"server_url\": \"https://a\", \"last_workspace_id\": null}", TasksConfig {"https://a", std::nullopt}},
        {"{\"server_url\": null}", std::nullopt},
        {"{\"server_url\": 5}", std::nullopt},
        {"{\"last_workspace_id\": 5}", std::nullopt},
        {"{\"server_url\": \"https://a\", \"server_url\": \"https://b\"}", std::nullopt},
        {"{} {}", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = parse_tasks_config_text(c.text, kDefaultUrl);
        if (c.config)
            EXPECT_EQ(config, *c.config) << c.text;
        else
            EXPECT_FALSE(config.has_value()) << c.text;
    }
    // The repeated key sits on the second line of the text, yet message() holds only the bare
    // reason, without a position.
    auto duplicate = parse_tasks_config_text("{\"server_url\": \"https://a\",\n\"server_url\": \"x\"}", kDefaultUrl);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "duplicate field `server_url`");
    auto wrong = parse_tasks_config_text("[1]", kDefaultUrl);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("struct TasksConfig"), std::string::npos) << wrong.error().message();
}

TEST_F(TasksSettingsTest, AnExtraKeyIsDroppedAtTheNextSave)
{
    // The workspace argument is pasted into the file as raw JSON, which lets this one carry a
    // further key.
    write_settings("https://a.example", "\"w\", \"extra\": true");
    // Changing the workspace rewrites the whole file from the two known fields, so the address
    // survives and the extra key does not.
    ASSERT_TRUE(set_tasks_workspace("w2", deps()));
    EXPECT_EQ(xdg.read_config("tasks.json"), "{\n  \"server_url\": \"https://a.example\",\n"
                                             "  \"last_workspace_id\": \"w2\"\n}");
}

TEST_F(TasksSettingsTest, ABrokenFileStopsEveryReaderAndIsLeftAsItIs)
{
    // The last text repeats the key with the same value: a duplicate is refused even when both
    // agree.
    for (std::string broken : {"{\"server_url\": null}", "{} {}", "{\"server_url\": \"a\", \"server_url\": \"a\"}"}) {
        xdg.write_config("tasks.json", broken);
        // Stored anew for each text, because the disconnect at the end of the previous round
        // removed it.
        store_token("tok");
        auto settings = get();
        ASSERT_FALSE(settings) << broken;
        EXPECT_EQ(settings.error().kind(), AppError::Kind::Other);
        EXPECT_TRUE(settings.error().text().starts_with(path() + ": ")) << settings.error().text();
        // Saving reads the old file before it touches the keyring. If that read fails, the new
        // token must not be stored, which the check of "tok" below confirms.
        EXPECT_EQ(save("https://a.example", "new"), Result<TasksSettings>(std::unexpected(settings.error())));
        EXPECT_EQ(set_tasks_workspace("w", deps()), Result<void>(std::unexpected(settings.error())));
        EXPECT_EQ(stored_token(), "tok");
        // Disconnecting deletes the token first, then fails the same way.
        EXPECT_EQ(disconnect(), Result<TasksSettings>(std::unexpected(settings.error())));
        EXPECT_EQ(stored_token(), std::nullopt);
        EXPECT_EQ(xdg.read_config("tasks.json"), broken);
    }
    // Not UTF-8: the reader's own text.
    xdg.write_config("tasks.json", "{\"server_url\": \"\xff\"}");
    auto settings = get();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), AppError::Kind::Other);
}

TEST_F(TasksSettingsTest, OnlyAMissingFileMeansTheDefaults)
{
    // The config "directory" is a file: ENOTDIR counts as missing.
    std::filesystem::create_directories(xdg.config_dir().parent_path());
    { std::ofstream(xdg.config_dir()) << "x"; }
    EXPECT_EQ(get(), (TasksSettings {std::string(kDefaultUrl), false, std::nullopt}));
    // The plain file has to go before a directory of the same name can be made.
    std::filesystem::remove(xdg.config_dir());

    // A path that cannot be examined is an error, not the defaults (which would send the token to
    // the default server).
    std::filesystem::create_directories(xdg.config_dir());
    // The link points to itself, since a relative target is looked up in the link's own directory.
    // Following it fails with ELOOP, which is not the same as a missing file.
    std::filesystem::create_symlink("tasks.json", xdg.config_dir() / "tasks.json");
    store_token("tok");
    EXPECT_EQ(get(), Result<TasksSettings>(std::unexpected(AppError::other(path() + ": Too many levels of symbolic links"))));
}

TEST_F(TasksSettingsTest, TheWorkspaceStaysOnlyForTheSameAddress)
{
    write_settings("https://a.example/base", "\"w1\"");
    store_token("tok");
    // The slash is removed before the addresses are compared, so "base/" equals the stored "base"
    // and the workspace w1 stays.
    EXPECT_EQ(save("https://a.example/base/", std::nullopt), (TasksSettings {"https://a.example/base", true, "w1"}));
    EXPECT_EQ(save("https://a.example/base", ""), (TasksSettings {"https://a.example/base", true, "w1"}));
    // Another path on the same origin keeps the token but not the workspace.
    EXPECT_EQ(save("https://a.example/other", "  "), (TasksSettings {"https://a.example/other", true, std::nullopt}));
    EXPECT_EQ(stored_token(), "tok");
}

TEST_F(TasksSettingsTest, ARefusedAddressChangesNothing)
{
    write_settings("https://a.example", "\"w1\"");
    store_token("tok");
    // Taken before the refused saves, so that the file can be compared byte for byte afterwards.
    const std::string before = xdg.read_config("tasks.json");
    EXPECT_EQ(save("http://a.example", "new"),
        Result<TasksSettings>(std::unexpected(AppError::other("The server URL must start with https://"))));
    EXPECT_EQ(save("https://a.example?", "new"),
        Result<TasksSettings>(std::unexpected(AppError::other("\"https://a.example?\" is not a valid server URL."))));
    EXPECT_EQ(xdg.read_config("tasks.json"), before);
    EXPECT_EQ(stored_token(), "tok");
    // The address is checked before the keyring is used. The list is empty at the start too,
    // because store_token fills the entries directly and records no call.
    EXPECT_TRUE(keyring.calls.empty());
}

TEST_F(TasksSettingsTest, TheTokenStaysBoundToItsOrigin)
{
    write_settings("https://a.example", "\"w1\"");
    store_token("tok");
    const std::string before = xdg.read_config("tasks.json");
    const auto refusal = Result<TasksSettings>(
        std::unexpected(AppError::other("Paste the API token again to use a different server.")));
    // These differ from the stored origin in the host, in the port alone, and in scheme and host
    // together. Each is enough to require a new token.
    for (std::string other : {"https://b.example", "https://a.example:8443", "http://localhost"}) {
        EXPECT_EQ(save(other, std::nullopt), refusal) << other;
        EXPECT_EQ(save(other, " "), refusal) << other;
    }
    EXPECT_EQ(xdg.read_config("tasks.json"), before);
    EXPECT_EQ(stored_token(), "tok");

    // With a new token the old one goes first, then the file, then the new token.
    keyring.calls.clear();
    // The workspace w1 is gone from the result, as it belonged to the old address.
    EXPECT_EQ(save("https://b.example", "tok-b"), (TasksSettings {"https://b.example", true, std::nullopt}));
    EXPECT_EQ(stored_token(), "tok-b");
    EXPECT_EQ(keyring.calls.front(), "remove com.vandrel.brovan");

    // Without a stored token a new origin needs none.
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(save("https://c.example", std::nullopt), (TasksSettings {"https://c.example", false, std::nullopt}));
}

// Runs a step after each removal, to break the file between the keyring calls.
class KeyringWithHook final : public secrets::KeyringBackend {
public:
    // Keeps a reference to the inner keyring, so that one must outlive this object.
    KeyringWithHook(qm::test::FakeKeyring& inner, std::function<void()> after_remove)
        : m_inner(inner)
        , m_after_remove(std::move(after_remove))
    {
    }
    Result<void> connect() override { return m_inner.connect(); }
    Result<std::optional<std::string>> read(const std::string& s, const std::string& u) override { return m_inner.read(s, u); }
    Result<void> write(const std::string& s, const std::string& u, const std::string& v) override { return m_inner.write(s, u, v); }
    Result<bool> remove(const std::string& s, const std::string& u) override
    {
        // The step runs after the entry is gone and before the caller sees the result, so the
        // caller's next action already meets the changed file.
        auto removed = m_inner.remove(s, u);
        m_after_remove();
        return removed;
    }

private:
    qm::test::FakeKeyring& m_inner;
    std::function<void()> m_after_remove;
};

TEST_F(TasksSettingsTest, AFailedWriteWhileChangingOriginLeavesNoToken)
{
    write_settings("https://a.example");
    store_token("tok");
    // Once the old token is gone, a directory takes the file's place: the rename over it fails.
    KeyringWithHook hooked(keyring, [&] {
        // remove() also deletes an empty directory, so running this step a second time would do no
        // harm.
        std::filesystem::remove(xdg.config_dir() / "tasks.json");
        std::filesystem::create_directories(xdg.config_dir() / "tasks.json");
    });
    // Only the keyring is replaced. The removal still reaches the fixture's own keyring, so
    // stored_token() sees it.
    TasksDeps with_hook {hooked, slot, kDefaultUrl, limits};
    auto saved = async::block_on(save_tasks_settings("https://b.example", "tok-b", with_hook));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Other);
    // Neither token may remain: the old one was removed first, and the new one is written only
    // after the file.
    EXPECT_EQ(stored_token(), std::nullopt);
}

// Changes of the workspace keep coming while the server and its token are replaced: the file ends
// with the server that the stored token belongs to, every time.
TEST_F(TasksSettingsTest, AWorkspaceChangeDuringASaveNeverBringsTheOldServerBack)
{
    // The two threads interleave differently from round to round, so the race is repeated, each
    // time from the old server and the old token.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        write_settings("https://old.example", "\"w\"");
        store_token("old-token");
        // Declared before the future, so it is destroyed after it. If an ASSERT leaves the loop
        // early, the future's destructor waits for the thread, which may still set this flag.
        std::atomic<bool> done {false};
        // std::launch::async is needed: a deferred task would start only at get(), and the loop
        // below would wait for the flag forever.
        auto saving = std::async(std::launch::async, [&] {
            auto saved = save("https://new.example", "new-token");
            done = true;
            return saved;
        });
        int changes = 0;
        // The body runs before the flag is tested, so there is at least one change even when the
        // save finishes first.
        do
            ASSERT_TRUE(set_tasks_workspace("w" + std::to_string(++changes), deps()));
        while (!done);
        auto saved = saving.get();
        ASSERT_TRUE(saved) << saved.error().text();
        auto config = load_tasks_config(deps());
        ASSERT_TRUE(config) << config.error().text();
        // A change that had read the old file and wrote it back after the save would show up here
        // as the old address beside the new token.
        EXPECT_EQ(config->server_url, "https://new.example");
        EXPECT_EQ(stored_token(), "new-token");
    }
}

TEST_F(TasksSettingsTest, KeyringFailuresAreReturned)
{
    write_settings("https://a.example");
    keyring.fail_write = std::string(kAppId);
    EXPECT_EQ(save("https://a.example", "tok"), Result<TasksSettings>(std::unexpected(AppError::keyring("write refused"))));
    // has_token comes from reading the keyring, so a failed read must be returned as an error and
    // not as "no token".
    keyring.fail_read = std::string(kAppId);
    EXPECT_EQ(get(), Result<TasksSettings>(std::unexpected(AppError::keyring("read refused"))));
}

TEST_F(TasksSettingsTest, DisconnectWithoutATokenAndAWorkspaceOnAFreshInstall)
{
    // Having nothing to remove is not an error, and disconnecting does not create the file either.
    EXPECT_EQ(disconnect(), (TasksSettings {std::string(kDefaultUrl), false, std::nullopt}));
    EXPECT_FALSE(xdg.config_exists("tasks.json"));
    // An empty workspace id is kept as "" and not turned into null. This first write also puts the
    // default address into the file.
    ASSERT_TRUE(set_tasks_workspace("", deps()));
    EXPECT_EQ(xdg.read_config("tasks.json"),
        "{\n  \"server_url\": \"" + std::string(kDefaultUrl) + "\",\n  \"last_workspace_id\": \"\"\n}");
}

} // namespace
} // namespace qm::tasks
