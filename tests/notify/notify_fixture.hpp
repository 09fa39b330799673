/*
 * These helpers let the notification tests run a real application object against fakes and then
 * look at what it did. NotifyApp writes the account file, opens a cache in a private directory
 * tree and hands the fake ports to the application. Tests fill the cache through exec and
 * add_message and read it back through unread_of. FakeNotifier and RecordingWriteBack collect what
 * the code under test sends out, under a mutex, so calls may come from other threads. The free
 * functions poll for such late effects and read or write small files.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/cache.hpp"
#include "notify/announce.hpp"
#include "settings/accounts.hpp"
#include "state/application.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::test {

// Waits up to five seconds for `done`; false when it never held.
inline bool eventually(const std::function<bool()>& done)
{
    // A steady clock keeps the limit right even when the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        // The deadline is looked at only after done() has said no, so a condition that already
        // holds returns at once without sleeping, and done() runs at least once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that can't be opened gives an empty string, the same as an empty file. Callers that must
// tell the two apart have to test for existence first.
inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file that is already there. The stream is a temporary, so it is flushed and closed
// before the function returns and another process can read the whole text.
inline void put_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What std::cerr receives while it lives.
class CaptureStderr {
public:
    // m_text has to be declared before m_old: members are built in that order, and the initialiser
    // of m_old already uses the buffer of m_text.
    CaptureStderr()
        : m_old(std::cerr.rdbuf(m_text.rdbuf()))
    {
    }
    // The old buffer goes back before m_text is destroyed; otherwise std::cerr would keep a
    // pointer to a dead buffer.
    ~CaptureStderr() { std::cerr.rdbuf(m_old); }
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// Records every notification; the test settles them through `outcomes`.
class FakeNotifier : public ports::Notifier {
public:
    void show(ports::DesktopNotification notification, Outcome outcome) override
    {
        // Both vectors grow under one lock, so shown[i] and outcomes[i] belong to the same call. A
        // test that reads them while show may still run takes the same mutex.
        std::lock_guard lock(mutex);
        shown.push_back(std::move(notification));
        outcomes.push_back(std::move(outcome));
    }

    std::mutex mutex;
    std::vector<ports::DesktopNotification> shown;
    std::vector<Outcome> outcomes;
};

// An application with fake desktop ports, its own XDG tree and a cache. Accounts a@x.org (and,
// with `two_accounts`, b@x.org) are configured.
class NotifyApp {
public:
    // `notifier_port` replaces the recording notifier.
    explicit NotifyApp(bool two_accounts = false, ports::Notifier* notifier_port = nullptr)
    {
        std::vector<settings::AccountConfig> accounts {{.email = "a@x.org", .imap_host = "imap.x.org", .imap_port = 993}};
        if (two_accounts)
            accounts.push_back({.email = "b@x.org", .imap_host = "imap.x.org", .imap_port = 993});
        xdg.write_config("accounts.json", settings::accounts_file_text(accounts));
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        EXPECT_TRUE(pool) << pool.error().text();
        // The application gets plain pointers to members of this object. They are declared before
        // app, so on destruction this object's handle goes first and the ports after it.
        app = std::make_shared<Application>(
            Application::Ports {&ports.events, &ports.window, nullptr, nullptr, notifier_port ? notifier_port : &notifier},
            std::vector<std::string> {"quillmere"});
        app->manage(std::make_shared<AppState>(std::move(*pool)));
        // Only the first account gets mailbox and folder rows; the second one, when present,
        // exists in the settings file alone.
        exec("INSERT INTO mailbox VALUES ('a@x.org', 'INBOX', 1), ('a@x.org', 'Receipts', 1);"
             "INSERT INTO folder VALUES ('a@x.org', 'INBOX', 'Inbox', 'inbox', 0, 0),"
             "  ('a@x.org', 'Receipts', 'My receipts', NULL, 0, 1)");
    }

    // Returns void because the ASSERT macros leave the function with a plain return. The lease
    // lives until the end of the call, so each call takes and gives back its own connection.
    void exec(const std::string& sql)
    {
        auto lease = app->state()->pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text();
        auto done = (*lease)->exec(sql);
        ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
    }

    // A cached message; `raw` empty means its body is not downloaded.
    void add_message(const std::string& folder, std::uint32_t uid, bool unread, const std::string& raw = {})
    {
        auto lease = app->state()->pool.acquire();
        ASSERT_TRUE(lease);
        auto statement = (*lease)->prepare(
            "INSERT INTO message (account, mailbox, uid, from_name, subject, size, unread, raw) VALUES (?, ?, ?, ?, ?, 1, ?, ?)");
        ASSERT_TRUE(statement) << statement.error().text();
        // Left unset, this binds NULL, which is how the table marks a message without a body. An
        // empty raw can therefore not stand for a downloaded but empty body.
        std::optional<db::Bytes> body;
        if (!raw.empty())
            body = db::Bytes(raw.begin(), raw.end());
        auto done = statement->execute(std::string("a@x.org"), folder, uid, "Sender " + std::to_string(uid),
            "Subject " + std::to_string(uid), unread, body);
        ASSERT_TRUE(done) << done.error().text();
    }

    // The result is nullopt when no row matches and also when the query fails, so a test can use
    // it to check that a message is gone but not why.
    std::optional<std::int64_t> unread_of(const std::string& folder, std::uint32_t uid)
    {
        auto lease = app->state()->pool.acquire();
        auto statement = (*lease)->prepare("SELECT unread FROM message WHERE account = 'a@x.org' AND mailbox = ? AND uid = ?");
        auto value = statement->query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); },
            folder, uid);
        return value ? *value : std::nullopt;
    }

    ScopedXdg xdg;
    FakePorts ports;
    FakeNotifier notifier;
    AppHandle app;
};

// Records the \Seen write-backs for the life of the object.
class RecordingWriteBack {
public:
    RecordingWriteBack()
    {
        // The callback holds a pointer to this object, so the destructor must put an empty
        // function in its place before the members go.
        notify::set_seen_write_back([this](const AppHandle&, const notify::NotificationTarget& target) {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        });
    }
    ~RecordingWriteBack() { notify::set_seen_write_back({}); }

    // Hands out a copy made under the lock, so the caller can walk through it while further
    // write-backs arrive.
    std::vector<notify::NotificationTarget> targets()
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    std::mutex m_mutex;
    std::vector<notify::NotificationTarget> m_targets;
};

} // namespace qm::test
