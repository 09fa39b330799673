/*
 * Supports watcher tests by building an application on a temporary cache with fake ports, then
 * letting a test seed accounts and SQL rows and read back what was emitted or shown. Event and
 * notification records sit behind mutexes and are handed out as copies, so a test can poll them
 * while other threads append. Polling through eventually() stands in for fixed sleeps.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "db/cache.hpp"
#include "settings/accounts.hpp"
#include "state/application.hpp"
#include "support/cache_sql.hpp"
#include "support/captured_stderr.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::test {

// The condition is tested before the clock, so one that already holds returns without sleeping,
// even with a zero limit. A call to done() that blocks is not interrupted by the limit.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Records the notifications shown; each is closed at once.
class RecordingNotifier : public ports::Notifier {
public:
    void show(ports::DesktopNotification notification, Outcome outcome) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_shown.push_back(std::move(notification));
        }
        // Called after the lock is released, so a callback that calls shown() does not deadlock on
        // the non-recursive mutex.
        outcome(std::optional<std::string> {});
    }
    std::vector<ports::DesktopNotification> shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    std::mutex m_mutex;
    std::vector<ports::DesktopNotification> m_shown;
};

// An application with its own settings directory and cache, and fake desktop ports.
class WatcherApp {
public:
    WatcherApp()
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        if (!pool)
            throw std::runtime_error(pool.error().text());
        app = std::make_shared<Application>(
            Application::Ports {.events = &ports.events, .window = &ports.window, .notifier = &notifier},
            std::vector<std::string> {"quillmere"});
        app->manage(std::make_shared<AppState>(std::move(*pool)));
        // Notifications need the window to lack the focus; with it only the sound is tried.
        ports.window.focused = true;
    }

    AppState& state() { return *app->state(); }
    db::Pool& pool() { return app->state()->pool; }

    void save(const std::vector<settings::AccountConfig>& accounts)
    {
        auto saved = settings::save_accounts(accounts);
        // ASSERT_TRUE needs a void function and leaves only save() on failure; the calling test
        // carries on unless it checks for the failure itself.
        ASSERT_TRUE(saved) << saved.error().text();
    }

    std::vector<std::pair<std::string, std::string>> events()
    {
        std::lock_guard lock(ports.events.mutex);
        return ports.events.events;
    }
    int count(const std::string& name)
    {
        int n = 0;
        for (const auto& [event, payload] : events())
            n += event == name;
        return n;
    }

    void sql(const std::string& text) { test::sql(pool(), text); }
    std::int64_t scalar(const std::string& text) { return test::scalar(pool(), text); }

    // Members are destroyed in reverse order, so this app handle goes before the notifier and
    // ports it was given pointers to, and the directory goes last.
    ScopedXdg xdg;
    FakePorts ports;
    RecordingNotifier notifier;
    AppHandle app;
};

inline settings::AccountConfig account_at(std::string email, std::string host, std::uint16_t port)
{
    // Fields not set here keep the defaults of AccountConfig.
    settings::AccountConfig account;
    account.email = std::move(email);
    account.imap_host = std::move(host);
    account.imap_port = port;
    return account;
}

} // namespace qm::test
