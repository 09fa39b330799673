/*
 * Checks how the account list is read from and written to accounts.json, using real files in a
 * private config tree. Loading turns text into AccountConfig values or into an error with a
 * position; saving writes one fixed layout through a temporary file and a rename; updating runs a
 * caller's change between the two. The first tests fix the format and its error texts. The later
 * ones attack the write itself with a blocked rename, parallel threads, killed processes and a
 * directory without permissions. The last two fork, and their children must never return into the
 * test runner.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/setup.hpp"
#include "core/endpoints.hpp"
#include "core/files.hpp"
#include "settings/accounts.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

using qm::settings::AccountConfig;
using qm::settings::AuthKind;

namespace {

// Taken from the build's endpoints and not spelled out, so the expected text follows whatever host
// the build is configured with.
const std::string& default_smtp() { return qm::build_endpoints().default_smtp_host; }

} // namespace

TEST(Accounts, MissingFileReadsEmptyAndIsNotCreated)
{
    qm::test::ScopedXdg xdg;
    auto accounts = qm::settings::load_accounts();
    ASSERT_TRUE(accounts) << accounts.error();
    EXPECT_TRUE(accounts->empty());
    // With no file, a lookup says that setup is needed and not that reading failed.
    EXPECT_EQ(qm::settings::find_account("a@b.c").error(), qm::AppError::needs_setup("No account a@b.c"));
    // Neither load nor lookup may create so much as the directory.
    EXPECT_FALSE(std::filesystem::exists(xdg.config_dir()));

    // Writing the empty list creates the directory and writes exactly "[]".
    ASSERT_TRUE(qm::settings::save_accounts({}));
    EXPECT_EQ(xdg.read_config("accounts.json"), "[]");
    EXPECT_TRUE(qm::settings::load_accounts().value().empty());
}

TEST(Accounts, ReadDefaultsAndRewriteExactBytes)
{
    qm::test::ScopedXdg xdg;
    // The first entry has the three required fields, in another order, plus an unknown one that
    // appears twice and is ignored. The second repeats "b" in watched and gives auth as a map with
    // a null value, which reads like the plain string. The other two try both ends of the port
    // range and tell an empty watched list from null.
    xdg.write_config("accounts.json", R"( [
      {"imap_port": 993, "email": "min@x.org", "imap_host": "imap.x.org", "extra": 1, "extra": [true]},
      {"email": "Full@Y.org", "display_name": "Fü \"Q\"\n", "imap_host": "i.y", "imap_port": 143,
       "smtp_host": "s.y", "smtp_port": 587, "watched": ["b", "a", "b"], "auth": {"google": null}},
      {"email": "e@z", "imap_host": "i.z", "imap_port": 0, "watched": [], "auth": "google"},
      {"email": "n@z", "imap_host": "i.z", "imap_port": 65535, "watched": null, "auth": "password"}
    ]  )"
                                          "\n");
    auto accounts = qm::settings::load_accounts();
    ASSERT_TRUE(accounts) << accounts.error();
    ASSERT_EQ(accounts->size(), 4u);

    const auto& min = (*accounts)[0];
    // What was left out becomes an empty display name, the build's SMTP host, port 465, no watched
    // set and password login.
    EXPECT_EQ(min, (AccountConfig {"min@x.org", "", "imap.x.org", 993, default_smtp(), 465, std::nullopt, AuthKind::Password}));
    EXPECT_EQ((*accounts)[1].watched, (std::set<std::string> {"a", "b"}));
    EXPECT_EQ((*accounts)[1].auth, AuthKind::Google);
    EXPECT_EQ((*accounts)[2].watched, std::set<std::string> {});
    EXPECT_EQ((*accounts)[3].watched, std::nullopt);

    ASSERT_TRUE(qm::settings::save_accounts(*accounts));
    // Fields come in a fixed order, "ü" stays unescaped and no newline ends the text. An absent
    // watched set is left out while an empty one is written as [], which keeps the two apart when
    // the file is read again.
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
    // The rewrite changes the text but not the values: null and a missing field both come back as
    // no set.
    EXPECT_EQ(qm::settings::load_accounts().value(), *accounts);

    // Lookup is exact, letter case included.
    EXPECT_EQ(qm::settings::find_account("Full@Y.org").value().smtp_port, 587);
    EXPECT_EQ(qm::settings::find_account("full@y.org").error(), qm::AppError::needs_setup("No account full@y.org"));
}

TEST(Accounts, BrokenFilesFailWithPathAndPosition)
{
    qm::test::ScopedXdg xdg;
    struct Case {
        const char* text;
        const char* error; // after "{path}: "
    };
    // Columns count from 1 and point at the end of the offending token. In the first text the
    // second "email" key fills columns 15 to 21, hence 21; in the second, 70000 fills 43 to 47. A
    // missing field is reported at the closing brace, and the first one missing is named:
    // {"imap_port":1} lacks two but complains about email. Text that ends right after a newline
    // gives column 0 of the next line.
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
        {R"({"email":"a","imap_host":"h","imap_port":1})", "invalid type: map, expected a sequence at line 1 column 1"},
        {"[]\n x", "trailing characters at line 2 column 2"},
        {"[\n  {\"email\": \"a\",\n", "EOF while parsing an object at line 3 column 0"},
    };
    const auto path = (xdg.config_dir() / "accounts.json").string();
    for (const auto& c : cases) {
        xdg.write_config("accounts.json", c.text);
        auto accounts = qm::settings::load_accounts();
        ASSERT_FALSE(accounts) << c.text;
        EXPECT_EQ(accounts.error(), qm::AppError::other(path + ": " + c.error)) << c.text;
        // A lookup hands on the load error unchanged, so a broken file is never mistaken for an
        // unknown account.
        EXPECT_EQ(qm::settings::find_account("a").error(), accounts.error());
        // The reader never repairs the file.
        EXPECT_EQ(xdg.read_config("accounts.json"), c.text);
    }

    // The byte 0xff cannot occur in UTF-8. This error carries neither path nor position.
    xdg.write_config("accounts.json", "[\"\xff\"]");
    EXPECT_EQ(qm::settings::load_accounts().error(), qm::AppError::other("stream did not contain valid UTF-8"));
}

TEST(Accounts, FailedWriteKeepsOldFileAndLeavesNoTemporary)
{
    qm::test::ScopedXdg xdg;
    ASSERT_TRUE(qm::settings::save_accounts({{"a@b", "", "h", 993, "s", 465, std::nullopt, AuthKind::Password}}));
    const auto before = xdg.read_config("accounts.json");

    // A directory in the file's place makes the final rename fail.
    std::filesystem::rename(xdg.config_dir() / "accounts.json", xdg.root() / "saved.json");
    // A file cannot be renamed over a directory, so the write gets as far as its last step and
    // fails there, with the temporary file already made.
    std::filesystem::create_directories(xdg.config_dir() / "accounts.json" / "child");
    auto saved = qm::settings::save_accounts({});
    ASSERT_FALSE(saved);
    // Just the kind is compared, as the text comes from the system.
    EXPECT_EQ(saved.error().kind(), qm::AppError::Kind::Other);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(xdg.config_dir()))
        ++entries;
    // The one entry is the blocking directory itself.
    EXPECT_EQ(entries, 1u) << "the temporary file must be removed";

    std::filesystem::remove_all(xdg.config_dir() / "accounts.json");
    std::filesystem::rename(xdg.root() / "saved.json", xdg.config_dir() / "accounts.json");
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
}

TEST(Accounts, ConcurrentUpdatesLoseNothing)
{
    qm::test::ScopedXdg xdg;
    // 8 threads with 10 updates each must leave 80 accounts. Two updates that read the same list
    // would each write it back with only their own entry added, and one would be lost, so reading,
    // changing and writing have to be one step for all threads.
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                auto done = qm::settings::update_accounts([&](std::vector<AccountConfig>& accounts) -> qm::Result<void> {
                    // Thread and turn make each e-mail unique, for example "3-7@x".
                    accounts.push_back({std::to_string(t) + "-" + std::to_string(i) + "@x", "", "h", 1, "s", 2, std::nullopt,
                        AuthKind::Password});
                    return {};
                });
                ASSERT_TRUE(done) << done.error();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(qm::settings::load_accounts().value().size(), static_cast<std::size_t>(kThreads * kEach));

    // A change that fails writes nothing.
    const auto before = xdg.read_config("accounts.json");
    auto failed = qm::settings::update_accounts([](std::vector<AccountConfig>& accounts) -> qm::Result<void> {
        // The list is emptied before the error is returned, so a write made in spite of the error
        // would show up as a changed file.
        accounts.clear();
        return std::unexpected(qm::AppError::other("no"));
    });
    EXPECT_EQ(failed.error(), qm::AppError::other("no"));
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
}

namespace {

// The index goes into e-mail, name and one folder. A longer list starts with the same accounts as
// a shorter one, so lists of 150 and 151 differ by the last entry alone and their texts differ in
// length.
std::vector<AccountConfig> numbered_accounts(int count)
{
    std::vector<AccountConfig> out;
    for (int i = 0; i < count; ++i)
        out.push_back({"user" + std::to_string(i) + "@x.org", "User " + std::to_string(i), "imap.x.org", 993, "smtp.x.org", 465,
            std::set<std::string> {"Archive", "Lists/" + std::to_string(i)}, AuthKind::Password});
    return out;
}

// Everything beside accounts.json counts as a temporary, whatever its name.
std::vector<std::string> temporaries(const std::filesystem::path& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "accounts.json")
            out.push_back(entry.path().filename().string());
    return out;
}

} // namespace

// A writer killed at any moment of a rewrite leaves the old or the new text, never a mixture, and
// the temporary files of killed writers do not accumulate.
TEST(Accounts, AWriterKilledAtRandomMomentsLeavesTheOldOrTheNewFile)
{
    qm::test::ScopedXdg xdg;
    const std::vector<std::vector<AccountConfig>> lists = {numbered_accounts(150), numbered_accounts(151)};
    // Made before the first fork, so each child inherits both texts ready to write and the parent
    // compares with the same bytes.
    const std::string texts[] = {qm::settings::accounts_file_text(lists[0]), qm::settings::accounts_file_text(lists[1])};
    ASSERT_TRUE(qm::settings::save_accounts(lists[0]));

    // The fixed seed repeats the same delays in each run, but where a kill lands still depends on
    // scheduling. Delays lie between 0 and 20 ms.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    constexpr int kKills = 80;
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < kKills; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rewrites the file for ever, flipping between the two texts.
            const auto path = xdg.config_dir() / "accounts.json";
            // Starts at the round number: even rounds write the old text first, odd rounds the new
            // one. The loop has no exit, so the child can end by the signal alone and never runs
            // the rest of the test.
            for (std::size_t i = round;; ++i)
                (void)qm::write_file_atomic(path, texts[i % 2]);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, no write can still be under way while the file is read below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Shows that the child was ended by a signal and did not leave by itself.
        ASSERT_TRUE(WIFSIGNALED(status));

        const auto text = xdg.read_config("accounts.json");
        // Both texts are compared whole, so a cut or mixed file matches neither. On failure its
        // size hints at where it was cut.
        ASSERT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes";
        (text == texts[0] ? old_seen : new_seen)++;
        auto loaded = qm::settings::load_accounts();
        ASSERT_TRUE(loaded) << loaded.error();
    }
    EXPECT_GT(old_seen + new_seen, 0);
    // Each kill may leave the file it was writing; the next writer clears those of dead writers.
    EXPECT_LE(temporaries(xdg.config_dir()).size(), 2u) << testing::PrintToString(temporaries(xdg.config_dir()));
    ASSERT_TRUE(qm::settings::save_accounts(lists[0]));
    EXPECT_TRUE(temporaries(xdg.config_dir()).empty()) << testing::PrintToString(temporaries(xdg.config_dir()));
}

// A config directory that cannot be searched is an error that names the file, not an empty list
// (which would start the program without its accounts); writing fails and keeps the file.
TEST(Accounts, AnUnreadableConfigDirectoryIsAClearError)
{
    qm::test::ScopedXdg xdg;
    ASSERT_TRUE(qm::settings::save_accounts(numbered_accounts(1)));
    const auto before = xdg.read_config("accounts.json");
    // Opens the two directories above for everyone, because the child may run as another user and
    // has to get through them. Then the config directory alone is what refuses it.
    std::filesystem::permissions(xdg.root(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(xdg.root() / "config", std::filesystem::perms::all, std::filesystem::perm_options::add);
    // Replaces all bits, where the two calls above only add some.
    std::filesystem::permissions(xdg.config_dir(), std::filesystem::perms::none);

    // Permission bits do not bind root: the checks run in a child that is not.
    int pipe_fds[2];
    // A failed assertion in the child would not reach the parent's test result, so the child sends
    // its findings as text and the parent compares them.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. If either call fails, exit status 2 makes the parent's status check fail, so the
        // test does not pass with root's rights.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        std::string report;
        auto loaded = qm::settings::load_accounts();
        report += loaded ? "loaded " + std::to_string(loaded->size()) : "load: " + qm::app_error_display(loaded.error());
        auto found = qm::settings::find_account("user0@x.org");
        report += found ? "\nfound" : "\nfind: " + qm::app_error_display(found.error());
        auto saved = qm::settings::save_accounts({});
        report += saved ? "\nsaved" : "\nsave: " + qm::app_error_display(saved.error());
        // The start ends with that error before the cache is opened.
        qm::test::FakePorts ports;
        auto started = qm::app::setup_app(ports.make_app({"quillmere"}));
        report += started ? "\nstarted" : "\nsetup: " + qm::app_error_display(started.error());
        // Adds a line only if the directory exists. The expected text has no such line, so an
        // opened cache fails the comparison.
        report += std::filesystem::exists(xdg.root() / "cache") ? "\ncache opened" : "";
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    // Ends when the last write end of the pipe is closed. The parent had to close its own copy
    // above, or this read would wait for ever. Reading comes before waitpid so that a long report
    // could not block the child on a full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Given back before the assertion that may leave the test, so that the tree can be read and
    // removed in any case.
    std::filesystem::permissions(xdg.config_dir(), std::filesystem::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto file = (xdg.config_dir() / "accounts.json").string();
    const auto denied = file + ": Permission denied";
    // Load, lookup and setup name the file, and setup passes on the load error as it is. The save
    // error is the bare system text.
    EXPECT_EQ(report, "load: " + denied + "\nfind: " + denied + "\nsave: Permission denied\nsetup: " + denied);
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
}
