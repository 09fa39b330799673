// Adding and replacing accounts with fake server checks, an in-memory keyring, a private settings
// tree and a real cache; renaming accounts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/account_registry.hpp"
#include "commands/watched_folders.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "db/cache.hpp"
#include "support/cache_sql.hpp"
#include "support/captured_stderr.hpp"
#include "support/fake_keyring.hpp"
#include "support/scoped_xdg.hpp"
#include "support/fake_ports.hpp"
#include "sync/folder_sync.hpp"
#include "watcher/supervisor.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// Polls until done() holds and gives up after 10 s with false, so a stuck condition fails the
// test's assertion and does not hang it. done() is asked before the deadline is looked at, so it
// runs at least once. It runs on the test's thread while an add may be running on another one.
bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Records every check; answers with the set results. A held SMTP check waits until released.
class FakeChecks final : public ServerChecks {
public:
    async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) override
    {
        std::lock_guard lock(m_mutex);
        imap_seen.push_back(config.email + " " + login.secret);
        co_return imap_result;
    }
    async::Awaitable<Result<void>> smtp(settings::AccountConfig config, Credential login) override
    {
        {
            // The guard has its own block so that the mutex is free before the co_await below.
            // Held across the wait, it would block contacts() and other checks for as long as the
            // test holds this one.
            std::lock_guard lock(m_mutex);
            smtp_seen.push_back(config.email + " " + login.secret);
        }
        if (hold_smtp) {
            // Counted before the wait. A test that sees held == 1 therefore knows that the call is
            // already recorded and that the add has come past its IMAP check. Clearing hold_smtp
            // does not wake a check that already waits; that takes release.notify_one().
            ++held;
            co_await release.wait();
        }
        co_return smtp_result;
    }
    // Counts both kinds of check. Zero shows that an add was refused before it reached either
    // server.
    std::size_t contacts()
    {
        std::lock_guard lock(m_mutex);
        return imap_seen.size() + smtp_seen.size();
    }

    // A default Result<void> is a success, so both checks pass unless a test assigns an error.
    Result<void> imap_result;
    Result<void> smtp_result;
    std::vector<std::string> imap_seen;
    std::vector<std::string> smtp_seen;
    // Atomic because the test's thread sets and polls these while an add runs on the thread of
    // add_async().
    std::atomic<bool> hold_smtp = false;
    std::atomic<int> held = 0;
    async::Notify release;

private:
    std::mutex m_mutex;
};

// Runs the change on the list as read, then fails as a full disk would; nothing is written.
Result<void> failing_update(const AccountsChange& change)
{
    // An error from the change itself wins, since QM_TRY_VOID returns it first. Otherwise the
    // error below makes update_accounts drop the list it has just changed, so the caller sees a
    // write that failed after its change was accepted.
    return settings::update_accounts([&](std::vector<settings::AccountConfig>& accounts) -> Result<void> {
        QM_TRY_VOID(change(accounts));
        return std::unexpected(AppError::other("No space left on device"));
    });
}

// smtp_port, display_name, watched and auth keep their defaults. Two calls with the same arguments
// give equal configs, which the whole-list comparisons below rely on, and the IMAP host differs
// just where a test passes one.
settings::AccountConfig account(std::string email, std::string host = "imap.example.org")
{
    settings::AccountConfig config;
    config.email = std::move(email);
    config.imap_host = std::move(host);
    config.imap_port = 993;
    config.smtp_host = "smtp.example.org";
    return config;
}

// First half of the key of a keyring entry; the second half is the e-mail exactly as spelled.
const std::string kService(kAppId);

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        state = std::make_shared<AppState>(std::move(*pool));
    }

    // Built anew for each add, so a test that assigns updater changes what the next add writes
    // with.
    RegistryDeps deps() { return {keyring, checks, updater}; }

    Result<void> add(settings::AccountConfig config, std::string secret, std::optional<std::string> replaces = std::nullopt)
    {
        return async::block_on(add_started(std::move(config), std::move(secret), std::move(replaces)));
    }
    async::Awaitable<Result<void>> add_started(settings::AccountConfig config, std::string secret, std::optional<std::string> replaces)
    {
        // The login copies the secret before the call below moves it away. Made inside the
        // argument list, it could be evaluated after the move and carry an empty password, because
        // C++ leaves the order of arguments open.
        auto login = Credential::password(secret);
        return add_account(state, std::move(config), std::move(secret), std::move(replaces), std::move(login), deps());
    }
    std::future<Result<void>> add_async(settings::AccountConfig config, std::string secret, std::optional<std::string> replaces = std::nullopt)
    {
        // The lambda copies its arguments because it may outlive the caller's temporaries.
        // std::launch::async forces a thread of its own; a deferred start would run nothing until
        // get(), and the tests wait for progress before that. The future's destructor waits for
        // the add, so whatever holds the add back has to be released first.
        return std::async(std::launch::async, [this, config, secret, replaces] { return add(config, secret, replaces); });
    }

    void save(const std::vector<settings::AccountConfig>& accounts) { ASSERT_TRUE(settings::save_accounts(accounts)); }
    std::vector<settings::AccountConfig> accounts() { return settings::load_accounts().value(); }
    std::vector<std::string> emails()
    {
        std::vector<std::string> out;
        for (const auto& a : accounts())
            out.push_back(a.email);
        return out;
    }
    std::optional<std::string> secret(const std::string& email)
    {
        auto it = keyring.entries.find({kService, email});
        return it == keyring.entries.end() ? std::nullopt : std::optional(it->second);
    }
    void cache_folders(const std::string& email, const std::vector<std::string>& names)
    {
        std::vector<sync::ServerFolder> folders;
        // The last field counts up from 0, since size() is read before the push: for {"INBOX",
        // "Work"} it is 0 and then 1.
        for (const auto& name : names)
            folders.push_back({name, name, std::nullopt, 0, static_cast<std::uint32_t>(folders.size())});
        auto lease = state->pool.acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(sync::replace_folder_list(**lease, email, folders));
    }
    std::int64_t cached_folders(const std::string& email)
    {
        return test::scalar(state->pool, "SELECT count(*) FROM folder WHERE account = '" + email + "'");
    }
    std::set<std::string> stale()
    {
        // Gathered into a set so that the expectations depend neither on order nor on repeats.
        auto taken = state->take_stale();
        return {taken.begin(), taken.end()};
    }

    // Declared first and so destroyed last. The pool inside state has its database file in this
    // tree and must be gone before the tree is.
    test::ScopedXdg xdg;
    test::FakeKeyring keyring;
    FakeChecks checks;
    // The real writer by default. Tests put in failing_update or update_after_a_pass to act at the
    // moment the add writes the file.
    AccountsUpdater updater = &settings::update_accounts;
    std::shared_ptr<AppState> state;
};

TEST_F(Registry, NewAccountIsAppendedWithItsSecretAfterBothChecks)
{
    save({account("ann@example.org")});
    auto bob = account("bob@example.org");
    // An empty set is not the same as no set. The comparison with list[1] below shows that a new
    // account keeps the given value as it is.
    bob.watched = std::set<std::string> {};
    ASSERT_TRUE(add(bob, "pw-b"));

    auto list = accounts();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], bob);
    EXPECT_EQ(secret("bob@example.org"), "pw-b");
    EXPECT_EQ(checks.imap_seen, (std::vector<std::string> {"bob@example.org pw-b"}));
    EXPECT_EQ(checks.smtp_seen, (std::vector<std::string> {"bob@example.org pw-b"}));
    EXPECT_EQ(stale(), (std::set<std::string> {"bob@example.org"}));
}

TEST_F(Registry, DuplicatesAreRefusedBeforeAnyServerIsContacted)
{
    struct Case {
        const char* what;
        const char* email;
        std::optional<std::string> replaces;
    };
    // Traced in order. The first clashes with ann when case is ignored. In the second, replaces
    // matches no entry, so none is exempt and ann still clashes. The third has replaces in another
    // case than the entry, which also exempts none. The fourth exempts ann, but the new e-mail
    // then clashes with bob. The error repeats the e-mail as it was typed.
    const Case cases[] = {
        {"listed e-mail in other case", "ANN@example.ORG", std::nullopt},
        {"replaces names nobody", "Ann@example.org", "nobody@example.org"},
        {"replaces matches only exactly", "ann@example.org", "Ann@example.org"},
        {"A replaced by B's e-mail in other case", "BOB@example.org", "ann@example.org"},
    };
    save({account("ann@example.org"), account("bob@example.org")});
    const auto before = xdg.read_config("accounts.json");
    for (const auto& c : cases) {
        auto added = add(account(c.email), "pw", c.replaces);
        ASSERT_FALSE(added) << c.what;
        EXPECT_EQ(added.error(), AppError::other(std::string(c.email) + " is already added.")) << c.what;
    }
    EXPECT_EQ(checks.contacts(), 0u);
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
    EXPECT_TRUE(keyring.calls.empty());
    EXPECT_TRUE(stale().empty());

    // replaces naming nobody is a plain add.
    ASSERT_TRUE(add(account("cid@example.org"), "pw", "nobody@example.org"));
    EXPECT_EQ(emails(), (std::vector<std::string> {"ann@example.org", "bob@example.org", "cid@example.org"}));
}

// Two comparisons meet here. The duplicate check ignores case but leaves out the entry that
// replaces names exactly, so "Ann" may take the place of "ann". Whether the e-mail changed is
// decided exactly, so this is a replacement: rows and secret of the old spelling go, and its
// watched set {"Work"} is not carried over.
TEST_F(Registry, SameEmailInOtherCaseCountsAsAChangedEmail)
{
    auto ann = account("ann@example.org");
    ann.watched = std::set<std::string> {"Work"};
    save({ann, account("bob@example.org")});
    keyring.entries[{kService, "ann@example.org"}] = "old";
    cache_folders("ann@example.org", {"INBOX", "Work"});

    auto renamed = account("Ann@example.org");
    ASSERT_TRUE(add(renamed, "new", "ann@example.org"));
    EXPECT_EQ(accounts(), (std::vector<settings::AccountConfig> {renamed, account("bob@example.org")})); // watched as given
    EXPECT_EQ(cached_folders("ann@example.org"), 0);
    EXPECT_EQ(secret("ann@example.org"), std::nullopt);
    EXPECT_EQ(secret("Ann@example.org"), "new");
    // The two spellings are separate keys, so both are marked.
    EXPECT_EQ(stale(), (std::set<std::string> {"ann@example.org", "Ann@example.org"}));
}

TEST_F(Registry, ReSaveWithSameEmailAndHostKeepsRowsAndWatchedSet)
{
    // The second round starts with no watched set in the file. The {"Other"} passed in must not
    // fill that gap either.
    for (const auto& watched : {std::optional<std::set<std::string>> {{"Work"}}, std::optional<std::set<std::string>> {}}) {
        auto ann = account("ann@example.org");
        ann.watched = watched;
        save({ann});
        keyring.entries[{kService, "ann@example.org"}] = "old";
        cache_folders("ann@example.org", {"INBOX", "Work"});

        auto edited = ann;
        edited.smtp_port = 587;
        edited.display_name = "Ann";
        edited.watched = std::set<std::string> {"Other"};
        ASSERT_TRUE(add(edited, "new", "ann@example.org"));
        // Puts back what the file held before. The comparison then proves two things at once: port
        // and display name were taken from the argument, the watched set was not.
        edited.watched = watched;
        EXPECT_EQ(accounts(), (std::vector<settings::AccountConfig> {edited}));
        EXPECT_EQ(cached_folders("ann@example.org"), 2);
        EXPECT_EQ(secret("ann@example.org"), "new");
        EXPECT_EQ(stale(), (std::set<std::string> {"ann@example.org"}));
    }
}

TEST_F(Registry, ChangedImapHostClearsRowsOnceTheAccountLockIsFree)
{
    save({account("ann@example.org")});
    cache_folders("ann@example.org", {"INBOX", "Work"});
    auto moved = account("ann@example.org", "imap.elsewhere.org");
    moved.watched = std::set<std::string> {"Work"};

    // The test takes the account's lock as running work on that account would. The add has to
    // queue behind it before it may clear the rows.
    auto lock = state->account_lock("ann@example.org");
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    auto pending = add_async(moved, "pw", "ann@example.org");
    // One waiter means that the add has reached the lock. Without this wait, the two rows counted
    // next could merely mean that the add had not come that far.
    ASSERT_TRUE(eventually([&] { return lock->waiting() == 1; }));
    EXPECT_EQ(cached_folders("ann@example.org"), 2);
    // Has to come before pending.get(), which would otherwise wait for ever on an add that waits
    // for this lock.
    held->release();

    ASSERT_TRUE(pending.get());
    EXPECT_EQ(cached_folders("ann@example.org"), 0);
    EXPECT_EQ(accounts(), (std::vector<settings::AccountConfig> {moved})); // the argument's watched set
    EXPECT_EQ(stale(), (std::set<std::string> {"ann@example.org"}));
}

TEST_F(Registry, FailedChecksChangeNothing)
{
    save({account("ann@example.org")});
    const auto before = xdg.read_config("accounts.json");
    cache_folders("ann@example.org", {"INBOX"});

    checks.imap_result = std::unexpected(AppError::auth("[AUTHENTICATIONFAILED] Authentication failed."));
    // The host differs from the stored one, so an add that got further would clear ann's rows. The
    // one row still counted at the end shows that clearing comes after the checks.
    EXPECT_EQ(add(account("ann@example.org", "imap.new.org"), "pw", "ann@example.org").error(), checks.imap_result.error());
    EXPECT_TRUE(checks.smtp_seen.empty()); // not tried after the IMAP check failed

    // Assigning {} turns the result back into a success, so this round fails at SMTP alone.
    checks.imap_result = {};
    checks.smtp_result = std::unexpected(AppError::other("outgoing server smtp.example.org: permanent error (535): bad"));
    EXPECT_EQ(add(account("bob@example.org"), "pw").error(), checks.smtp_result.error());

    EXPECT_EQ(xdg.read_config("accounts.json"), before);
    EXPECT_EQ(cached_folders("ann@example.org"), 1);
    EXPECT_TRUE(keyring.calls.empty());
    EXPECT_TRUE(stale().empty());
}

// A replaced by C: every failure before the file names C leaves A working.
TEST_F(Registry, FailuresWhileReplacingKeepTheOldAccountWithItsSecret)
{
    struct Case {
        const char* what;
        bool fail_keyring_write;
        bool fail_file_write;
        AppError error;
    };
    // The two failures fall on either side of storing the new secret, which comes before the file
    // is written. The old secret is deleted only after that write, so "old" survives both.
    const Case cases[] = {
        {"keyring write", true, false, AppError::keyring("write refused")},
        {"file write", false, true, AppError::other("No space left on device")},
    };
    for (const auto& c : cases) {
        // Set anew in each round, because the file-write round leaves an entry for cid behind.
        keyring.entries = {{{kService, "ann@example.org"}, "old"}};
        keyring.fail_write = c.fail_keyring_write ? std::optional(kService) : std::nullopt;
        updater = c.fail_file_write ? &failing_update : &settings::update_accounts;
        save({account("ann@example.org")});
        cache_folders("ann@example.org", {"INBOX"});

        auto added = add(account("cid@example.org"), "new", "ann@example.org");
        ASSERT_FALSE(added) << c.what;
        EXPECT_EQ(added.error(), c.error) << c.what;
        EXPECT_EQ(emails(), (std::vector<std::string> {"ann@example.org"})) << c.what;
        EXPECT_EQ(secret("ann@example.org"), "old") << c.what;
        // Refused by the keyring, cid has no entry. With the failed file write its secret had
        // already been stored and stays, though no account in the file uses it.
        EXPECT_EQ(secret("cid@example.org"), c.fail_file_write ? std::optional<std::string>("new") : std::nullopt) << c.what;
        EXPECT_EQ(cached_folders("ann@example.org"), 0) << c.what; // cleared before; its watchers refill it
        EXPECT_TRUE(stale().empty()) << c.what;
    }
}

TEST_F(Registry, AFailingDeleteOfTheOldSecretIsReportedAndTheReplacementSucceeds)
{
    save({account("ann@example.org"), account("bob@example.org")});
    keyring.entries[{kService, "ann@example.org"}] = "old";
    // Makes removals for this service fail. By then the file already names cid, so the add cannot
    // be undone by this error: it goes to stderr and the add still returns success.
    keyring.fail_remove = kService;

    test::CapturedStderr captured;
    auto added = add(account("cid@example.org"), "new", "ann@example.org");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(captured.lines(),
        std::vector<std::string> {"deleting the keyring entry of ann@example.org failed: keyring error: remove refused"});
    EXPECT_EQ(emails(), (std::vector<std::string> {"cid@example.org", "bob@example.org"})); // A's position
    EXPECT_EQ(secret("cid@example.org"), "new");
    EXPECT_EQ(stale(), (std::set<std::string> {"ann@example.org", "cid@example.org"}));
}

// A supervisor pass that runs while a replacement is about to write the file, after the old
// account's watcher wrote rows again since its cache was cleared.
watcher::WatcherSupervisor* g_supervisor = nullptr;
// The updater is a plain function that receives nothing but the change, so the supervisor and this
// step reach it through globals. A test sets both before the add and clears them at its end, since
// they refer to its locals and its fixture.
std::function<void()> g_rows_written_meanwhile;

Result<void> update_after_a_pass(const AccountsChange& change)
{
    // The order matters: rows first, then the pass, which still reads the old account in the file,
    // and the real update last.
    g_rows_written_meanwhile();
    async::block_on(g_supervisor->pass());
    return settings::update_accounts(change);
}

// Ends at once and writes nothing, so the rows in the test that uses it come from cache_folders()
// alone.
async::Awaitable<void> idle_watcher(AppHandle, std::string, std::string) { co_return; }

TEST_F(Registry, RowsTheOldWatchersWroteAfterTheClearAreClearedOnceTheFileNoLongerListsThem)
{
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    // Gives the supervisor's app the same AppState as add(), so both work on one cache and one set
    // of account locks.
    app->manage(state);
    watcher::WatcherSupervisor supervisor(app, idle_watcher);
    g_supervisor = &supervisor;
    g_rows_written_meanwhile = [this] { cache_folders("ann@example.org", {"INBOX"}); };
    updater = &update_after_a_pass;

    save({account("ann@example.org")});
    // Lets the supervisor see ann as a listed account before she is replaced.
    async::block_on(supervisor.pass());
    ASSERT_TRUE(add(account("cid@example.org"), "new", "ann@example.org"));
    // The add cleared the rows before the updater put this one in, and it does not clear again
    // after the write. The pass below finds ann no longer listed and removes it.
    EXPECT_EQ(cached_folders("ann@example.org"), 1);
    async::block_on(supervisor.pass());
    EXPECT_EQ(cached_folders("ann@example.org"), 0);
    g_supervisor = nullptr;
    g_rows_written_meanwhile = nullptr;
}

// Stands for a watcher logged in to the server that "accounts.json" names when it starts: until
// aborted it keeps writing a row named after that server, under the account's lock.
async::Awaitable<void> server_row_writer(AppHandle app, std::string account, std::string)
{
    auto state = app->state();
    // Read once, at the start. After the file names a new host, this coroutine goes on writing the
    // old host's row until it is stopped, so clearing the rows without stopping it would not last.
    auto config = settings::find_account(account);
    if (!config)
        co_return;
    for (;;) {
        {
            // Taken anew in each turn and released before the sleep. Held throughout, it would
            // keep a replacement that waits for the account's lock from ever getting it.
            auto lock = state->account_lock(account);
            auto guard = co_await lock->lock();
            // OR IGNORE lets the endless repeats pass when the row is already there; a row that
            // was cleared comes back on the next turn.
            test::sql(state->pool, "INSERT OR IGNORE INTO mailbox (account, name, uid_validity) VALUES ('" + account + "', 'from "
                    + config->imap_host + "', 1)");
        }
        co_await async::sleep_for(1ms);
    }
}

TEST_F(Registry, ANewImapHostStopsTheOldServersWatchersBeforeItsRowsGo)
{
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    app->manage(state);
    auto rows_from = [this](const std::string& host) {
        return test::scalar(state->pool, "SELECT count(*) FROM mailbox WHERE name = 'from " + host + "'");
    };
    save({account("ann@example.org", "imap.old.org")});
    watcher::WatcherSupervisor supervisor(app, server_row_writer);
    async::block_on(supervisor.pass());
    // Proves that the old watcher is really writing before the replacement begins. Otherwise the
    // zero below could hold for want of any writer.
    ASSERT_TRUE(eventually([&] { return rows_from("imap.old.org") > 0; }));

    ASSERT_TRUE(add(account("ann@example.org", "imap.new.org"), "pw", "ann@example.org"));
    // A writer still alive would bring the row back about a millisecond after the clear.
    EXPECT_EQ(rows_from("imap.old.org"), 0);
    async::block_on(supervisor.pass());
    // The new pass starts a writer that reads the file again and so finds imap.new.org.
    ASSERT_TRUE(eventually([&] { return rows_from("imap.new.org") > 0; }));
    EXPECT_EQ(rows_from("imap.old.org"), 0);
}

// A supervisor pass while the old account's watchers are held starts none; they start once the
// replacement is recorded.
TEST_F(Registry, WatchersRefusedDuringAReplacementStartAfterIt)
{
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    app->manage(state);
    save({account("ann@example.org", "imap.old.org")});
    watcher::WatcherSupervisor supervisor(app, server_row_writer);
    g_supervisor = &supervisor;
    updater = &update_after_a_pass;
    // Nothing to write here, but update_after_a_pass() calls this without a test, and calling an
    // empty std::function throws.
    g_rows_written_meanwhile = [] {};

    ASSERT_TRUE(add(account("ann@example.org", "imap.new.org"), "pw", "ann@example.org"));
    // The one pass so far ran inside the add, just before the file was written, when ann's
    // watchers were held back.
    EXPECT_TRUE(supervisor.keys().empty());
    async::block_on(supervisor.pass());
    EXPECT_EQ(supervisor.keys(), (std::vector<watcher::WatcherKey> {{"ann@example.org", "INBOX"}}));
    g_supervisor = nullptr;
    g_rows_written_meanwhile = nullptr;
}

TEST_F(Registry, TwoAddsOfOneEmailAtOnceAddItOnce)
{
    checks.hold_smtp = true;
    auto first = add_async(account("ann@example.org"), "first");
    // The first add now stands in its SMTP check and holds the registry lock, so the second has to
    // queue on that lock.
    ASSERT_TRUE(eventually([&] { return checks.held == 1; }));
    auto second = add_async(account("Ann@example.org"), "second");
    ASSERT_TRUE(eventually([] { return account_registry_lock().waiting() == 1; }));
    EXPECT_EQ(checks.imap_seen.size(), 1u); // the second waits before its checks
    // Cleared before the wake-up so that no later SMTP check can be held again.
    checks.hold_smtp = false;
    checks.release.notify_one();

    EXPECT_TRUE(first.get());
    // The second add looks for duplicates only once it has the lock. It therefore sees the entry
    // that the first has just written and refuses the other spelling of it.
    EXPECT_EQ(second.get().error(), AppError::other("Ann@example.org is already added."));
    EXPECT_EQ(emails(), (std::vector<std::string> {"ann@example.org"}));
    EXPECT_EQ(secret("ann@example.org"), "first");
    EXPECT_EQ(secret("Ann@example.org"), std::nullopt);
}

TEST_F(Registry, AFolderTurnedOnDuringAReSaveSurvivesIt)
{
    auto ann = account("ann@example.org");
    ann.watched = std::set<std::string> {};
    save({ann});
    cache_folders("ann@example.org", {"INBOX", "Work"});

    checks.hold_smtp = true;
    // Passes the empty watched set read before the folder is turned on. Stored as given, it would
    // undo the change made meanwhile.
    auto resave = add_async(ann, "new", "ann@example.org");
    ASSERT_TRUE(eventually([&] { return checks.held == 1; }));
    commands::CommandContext context {nullptr, state};
    // Runs to its end while the add is held in its SMTP check, so turning on a folder must not
    // wait for the registry lock.
    auto turned_on = async::block_on(commands::set_folder_watched(context, {"ann@example.org", "Work", true}));
    ASSERT_TRUE(turned_on) << turned_on.error();
    checks.hold_smtp = false;
    checks.release.notify_one();

    ASSERT_TRUE(resave.get());
    // The re-save takes the watched set from the list as it stands when the file is written:
    // {"Work"}, not the empty one it was given.
    EXPECT_EQ(accounts().at(0).watched, (std::set<std::string> {"Work"}));
}

TEST_F(Registry, DisplayNameIsTrimmedAndNothingElseChanges)
{
    save({account("ann@example.org"), account("bob@example.org")});
    keyring.entries[{kService, "ann@example.org"}] = "pw";
    cache_folders("ann@example.org", {"INBOX"});

    struct Case {
        std::string account;
        std::string name;
        Result<void> result;
        std::string stored;
    };
    // Run in order on one file. The first shows that Unicode blanks at the ends go as well as
    // ASCII ones, while the space inside the name stays. A name of blanks alone becomes empty. The
    // last two find no account, since the lookup respects case, and leave the empty name of the
    // second round.
    const Case cases[] = {
        {"ann@example.org", "\u3000 Ann Example\t\u00a0\n", {}, "Ann Example"},
        {"ann@example.org", " \u2003 ", {}, ""},
        {"ANN@example.org", "Shout", std::unexpected(AppError::needs_setup("No account ANN@example.org")), ""},
        {"nobody@example.org", "X", std::unexpected(AppError::needs_setup("No account nobody@example.org")), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_display_name(c.account, c.name), c.result) << c.name;
        EXPECT_EQ(accounts().at(0).display_name, c.stored) << c.name;
        EXPECT_EQ(accounts().at(1).display_name, "") << c.name;
    }
    EXPECT_EQ(keyring.calls.size(), 0u);
    EXPECT_EQ(cached_folders("ann@example.org"), 1);
    EXPECT_TRUE(stale().empty());
}

TEST(EmailCase, OnlyAsciiLettersFold)
{
    EXPECT_TRUE(same_email_ignoring_case("Ann@Example.ORG", "ann@example.org"));
    // A trailing space counts: nothing is trimmed before comparing.
    EXPECT_FALSE(same_email_ignoring_case("ann@example.org", "ann@example.org "));
    // The second bytes, 0x84 and 0xa4, differ by 0x20 just as 'A' and 'a' do. Folding that bit in
    // every byte would make them equal.
    EXPECT_FALSE(same_email_ignoring_case("\xc3\x84nn@x", "\xc3\xa4nn@x")); // Ä and ä stay apart
    // '[' is 0x5b, right after 'Z', and '{' is 0x7b, again 0x20 apart. This pins the upper end of
    // the range that folds.
    EXPECT_FALSE(same_email_ignoring_case("a[@x", "a{@x"));
}

} // namespace
} // namespace qm::app
