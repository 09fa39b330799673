/*
 * Tests reading, writing and deleting secrets, including the move of entries from a legacy service
 * identifier to the current one. The KeyringLogic tests use an in-memory fake that records calls
 * and can refuse chosen operations, which pins down the order of steps and the handling of
 * failures. The SecretService tests use the real service of the session, with secret-tool and
 * gdbus acting as other programs that plant, inspect and change entries. Those tests share one
 * store, so each works on keys of its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/wait.h>
#include <thread>

#include "core/async/runtime.hpp"
#include "secrets/keyring.hpp"
#include "support/fake_keyring.hpp"

namespace qm::secrets {
namespace {

// New secrets are written under this identifier, and reads try it first. The legacy one below is
// consulted only when this has no entry.
const std::string kCurrent = "com.vandrel.quillmere";
const std::string kLegacy = "com.vandrel.brovan";

using Secret = Result<std::optional<std::string>>;

// Runs the coroutine to completion so that tests can compare plain results. Logic tests pass their
// fake; the others fall back to the system keyring.
Secret get(const std::string& key, KeyringBackend& backend = system_keyring())
{
    return async::block_on(get_secret(key, backend));
}
Result<void> set(const std::string& key, const std::string& secret, KeyringBackend& backend = system_keyring())
{
    return async::block_on(set_secret(key, secret, backend));
}
Result<void> remove(const std::string& key, KeyringBackend& backend = system_keyring())
{
    return async::block_on(delete_secret(key, backend));
}

using test::FakeKeyring;

TEST(KeyringLogic, LegacyEntryIsMovedOnFirstRead)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    EXPECT_EQ(get("a@x", fake), Secret("old"));
    // Comparing the whole map shows both halves of the move: the entry exists under the current
    // identifier and is gone from the legacy one.
    EXPECT_EQ(fake.entries, (std::map<FakeKeyring::Key, std::string> {{{kCurrent, "a@x"}, "old"}}));

    fake.calls.clear();
    EXPECT_EQ(get("a@x", fake), Secret("old"));
    // Once moved, an entry costs a single read. The calls were cleared above, so the first read's
    // steps do not count here.
    EXPECT_EQ(fake.calls, std::vector<std::string> {"read " + kCurrent});

    // An entry missing under both identifiers is a successful result holding nullopt, not an
    // error.
    EXPECT_EQ(get("nobody@x", fake), Secret(std::nullopt));
}

TEST(KeyringLogic, FailedMoveKeepsTheLegacyEntryAndReturnsNothing)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    // The copy is written before the legacy entry is removed, so a refused write must leave the
    // only copy of the secret where it was.
    fake.fail_write = kCurrent;
    EXPECT_EQ(get("a@x", fake), Secret(std::unexpected(AppError::keyring("write refused"))));
    EXPECT_EQ(fake.entries.at({kLegacy, "a@x"}), "old");

    // The next read tries again.
    fake.fail_write.reset();
    EXPECT_EQ(get("a@x", fake), Secret("old"));
    EXPECT_FALSE(fake.entries.contains({kLegacy, "a@x"}));
}

TEST(KeyringLogic, FailedCleanupAfterTheMoveIsIgnored)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    fake.fail_remove = kLegacy;
    // The secret is already stored under the current identifier, so a refused removal does not
    // fail the read. Both copies remain, and later reads find the current one first.
    EXPECT_EQ(get("a@x", fake), Secret("old"));
    EXPECT_EQ(fake.entries.size(), 2u);
}

TEST(KeyringLogic, ReadFailuresAreKeyringErrors)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    fake.fail_read = kCurrent;
    EXPECT_EQ(get("a@x", fake), Secret(std::unexpected(AppError::keyring("read refused"))));
    // A refused read is not the same as a missing entry: the search stops here instead of going on
    // to the legacy identifier, which could return an outdated secret.
    EXPECT_EQ(fake.calls, std::vector<std::string> {"read " + kCurrent});

    // Now the current identifier is readable but empty, so the read goes on to the legacy one and
    // must report that failure.
    fake.fail_read = kLegacy;
    EXPECT_EQ(get("a@x", fake), Secret(std::unexpected(AppError::keyring("read refused"))));

    fake.fail_read.reset();
    fake.fail_connect = true;
    EXPECT_EQ(get("a@x", fake), Secret(std::unexpected(AppError::keyring("no bus"))));
}

TEST(KeyringLogic, DeleteRemovesBothAndIgnoresOnlyTheLegacyOutcome)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    fake.entries[{kCurrent, "a@x"}] = "new";
    EXPECT_TRUE(remove("a@x", fake).has_value());
    EXPECT_TRUE(fake.entries.empty());
    // Deleting again with nothing left still succeeds, so callers need not check for the entry
    // first.
    EXPECT_TRUE(remove("a@x", fake).has_value());

    fake.entries[{kCurrent, "a@x"}] = "new";
    fake.fail_remove = kLegacy;
    EXPECT_TRUE(remove("a@x", fake).has_value());
    EXPECT_TRUE(fake.entries.empty());

    fake.entries[{kCurrent, "a@x"}] = "new";
    // Refusing to remove the current entry must be reported, because the secret would still be
    // readable afterwards.
    fake.fail_remove = kCurrent;
    EXPECT_EQ(remove("a@x", fake), Result<void>(std::unexpected(AppError::keyring("remove refused"))));

    fake.fail_remove.reset();
    fake.fail_connect = true;
    fake.calls.clear();
    EXPECT_EQ(remove("a@x", fake), Result<void>(std::unexpected(AppError::keyring("no bus"))));
    // With no connection, neither removal may be attempted.
    EXPECT_TRUE(fake.calls.empty());
}

TEST(KeyringLogic, WriteTouchesOnlyTheCurrentIdentifier)
{
    FakeKeyring fake;
    fake.entries[{kLegacy, "a@x"}] = "old";
    EXPECT_TRUE(set("a@x", "new", fake).has_value());
    EXPECT_EQ(fake.calls, std::vector<std::string> {"write " + kCurrent});
    EXPECT_EQ(get("a@x", fake), Secret("new"));
    // The write leaves the legacy entry behind. It stays hidden as long as the current one exists,
    // and a delete removes both.
    EXPECT_EQ(fake.entries.at({kLegacy, "a@x"}), "old");
}

// --- against the Secret Service of the test session -------------------------------------------

int run_with_input(const std::string& command, const std::string& input)
{
    // The input goes to the command's standard input, which is where secret-tool store reads the
    // secret when it is not at a terminal.
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe)
        return -1;
    fwrite(input.data(), 1, input.size(), pipe);
    // pclose flushes and closes the pipe, so the command sees the end of its input, then waits for
    // it and yields the status.
    return WEXITSTATUS(pclose(pipe));
}

// Plants an entry the way another program (or an earlier release) would.
void plant(const std::string& service, const std::string& key, const std::string& secret)
{
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // calling test.
    ASSERT_EQ(run_with_input("secret-tool store --label=planted service '" + service + "' username '" + key + "'", secret), 0);
}

// Reads an entry without going through the code under test, so a mistake made alike in its writing
// and reading cannot hide. A non-zero exit from secret-tool becomes nullopt.
std::optional<std::string> lookup(const std::string& service, const std::string& key)
{
    FILE* pipe = popen(("secret-tool lookup service '" + service + "' username '" + key + "'").c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (WEXITSTATUS(pclose(pipe)) != 0)
        return std::nullopt;
    return out;
}

TEST(SecretService, StoreReadDelete)
{
    const std::string key = "round.trip@example.com";
    EXPECT_EQ(get(key), Secret(std::nullopt));
    // The space and the non-ASCII letter check that the secret is stored byte for byte.
    ASSERT_TRUE(set(key, "pässword 1").has_value());
    EXPECT_EQ(get(key), Secret("pässword 1"));
    EXPECT_EQ(lookup(kCurrent, key), "pässword 1");
    ASSERT_TRUE(set(key, "second").has_value());
    EXPECT_EQ(get(key), Secret("second"));

    // Keys are taken as they are: no trimming, no case folding.
    EXPECT_EQ(get("Round.Trip@example.com"), Secret(std::nullopt));
    EXPECT_EQ(get(key + " "), Secret(std::nullopt));

    ASSERT_TRUE(remove(key).has_value());
    EXPECT_EQ(get(key), Secret(std::nullopt));
    EXPECT_EQ(lookup(kCurrent, key), std::nullopt);
    EXPECT_TRUE(remove(key).has_value());
}

TEST(SecretService, LegacyEntryMovesOnFirstRead)
{
    const std::string key = "legacy.only@example.com";
    plant(kLegacy, key, "from before");
    EXPECT_EQ(get(key), Secret("from before"));
    EXPECT_EQ(lookup(kCurrent, key), "from before");
    EXPECT_EQ(lookup(kLegacy, key), std::nullopt);
    EXPECT_EQ(get(key), Secret("from before"));
}

TEST(SecretService, BothIdentifiersReadCurrentDeleteBoth)
{
    const std::string key = "both@example.com";
    plant(kLegacy, key, "old");
    plant(kCurrent, key, "current");
    EXPECT_EQ(get(key), Secret("current"));
    // Finding a current entry ends the read, so the legacy one is neither moved nor removed.
    EXPECT_EQ(lookup(kLegacy, key), "old");
    ASSERT_TRUE(remove(key).has_value());
    EXPECT_EQ(lookup(kLegacy, key), std::nullopt);
    EXPECT_EQ(lookup(kCurrent, key), std::nullopt);
}

TEST(SecretService, WriteWinsOverAnOlderLegacyEntry)
{
    const std::string key = "rewritten@example.com";
    plant(kLegacy, key, "older");
    ASSERT_TRUE(set(key, "newer").has_value());
    EXPECT_EQ(get(key), Secret("newer"));
    EXPECT_EQ(lookup(kLegacy, key), "older");
}

// Collects the command's output and drops its exit status; a failed command shows up as output
// without the expected text.
std::string run_output(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The D-Bus path of the first unlocked item holding (service, key), as another program finds it.
std::string item_path(const std::string& service, const std::string& key)
{
    const std::string out = run_output("gdbus call --session --dest org.freedesktop.secrets --object-path "
                                       "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems "
                                       "\"{'service': '" + service + "', 'username': '" + key + "'}\"");
    // The reply prints object paths in single quotes. With '/a/b' starting at position 10, end is
    // 15, and taking 4 characters from position 11 gives /a/b. If no path is found, the result is
    // empty.
    const auto start = out.find("'/");
    const auto end = out.find('\'', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string() : out.substr(start + 1, end - start - 1);
}

// A read after the first one reuses what it learnt about the entry; each change another program
// makes in between must still show, and no other entry's secret may come back for the key.
TEST(SecretService, ReadsSeeWhatOtherProgramsChanged)
{
    const std::string key = "changed.elsewhere@example.com";
    const std::string other = "someone.else@example.com";
    ASSERT_TRUE(set(key, "first").has_value());
    EXPECT_EQ(get(key), Secret("first"));
    EXPECT_EQ(get(key), Secret("first"));

    plant(kCurrent, key, "replaced");
    EXPECT_EQ(get(key), Secret("replaced"));

    // After the entry is cleared and planted again, anything remembered about the old item must
    // not be relied on.
    ASSERT_EQ(std::system(("secret-tool clear service '" + kCurrent + "' username '" + key + "'").c_str()), 0);
    EXPECT_EQ(get(key), Secret(std::nullopt));
    plant(kCurrent, key, "stored anew");
    EXPECT_EQ(get(key), Secret("stored anew"));
    EXPECT_EQ(get(key), Secret("stored anew"));

    // The item the entry was read from now belongs to another key: it is not the entry any more.
    const std::string path = item_path(kCurrent, key);
    ASSERT_FALSE(path.empty());
    // Only the attributes change: the item keeps its path and its secret. A read that went
    // straight to the remembered path would return a secret now belonging to the other key.
    const std::string retag = "gdbus call --session --dest org.freedesktop.secrets --object-path '" + path
        + "' --method org.freedesktop.DBus.Properties.Set org.freedesktop.Secret.Item Attributes \"<{'service': '"
        + kCurrent + "', 'username': '" + other + "'}>\" > /dev/null";
    ASSERT_EQ(std::system(retag.c_str()), 0);
    EXPECT_EQ(get(key), Secret(std::nullopt));
    EXPECT_EQ(get(other), Secret("stored anew"));

    // The retagged item no longer matches this key, so planting creates a second item, and each
    // key must read back its own secret.
    plant(kCurrent, key, "its own again");
    EXPECT_EQ(get(key), Secret("its own again"));
    EXPECT_EQ(get(other), Secret("stored anew"));
    ASSERT_TRUE(remove(key).has_value());
    ASSERT_TRUE(remove(other).has_value());
    EXPECT_EQ(get(key), Secret(std::nullopt));
}

TEST(SecretService, TasksToken)
{
    EXPECT_EQ(async::block_on(get_tasks_token()), Secret(std::nullopt));
    // Storing under this plain key shows which entry get_tasks_token reads.
    ASSERT_TRUE(set("tasks-api-token", "tok").has_value());
    EXPECT_EQ(async::block_on(get_tasks_token()), Secret("tok"));
    ASSERT_TRUE(remove("tasks-api-token").has_value());
}

TEST(SecretService, SecretThatIsNotUtf8IsAKeyringError)
{
    const std::string key = "binary@example.com";
    // The bytes 0xff and 0xfe never occur in UTF-8. The read must fail, while the delete below
    // still has to work on such an entry.
    plant(kCurrent, key, "\xff\xfe\x80");
    auto secret = get(key);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().kind(), AppError::Kind::Keyring);
    ASSERT_TRUE(remove(key).has_value());
}

TEST(SecretService, ConcurrentOperationsFromManyThreads)
{
    std::vector<std::thread> threads;
    // Each thread increments only its own element and the vector is never resized, so the counters
    // need no lock.
    std::vector<int> good(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &good] {
            std::string key = "parallel" + std::to_string(i) + "@example.com";
            for (int round = 0; round < 5; ++round) {
                std::string secret = "s" + std::to_string(round);
                // A round counts only if the read returns the secret just written, not that of an
                // earlier round or another thread.
                if (set(key, secret).has_value() && get(key) == Secret(secret))
                    ++good[i];
            }
            (void)remove(key);
        });
    }
    // Joining comes before the comparison, so all the counters are final: eight threads with five
    // good rounds each.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, std::vector<int>(8, 5));
}

} // namespace
} // namespace qm::secrets
