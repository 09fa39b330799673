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

#include "app/accounts.hpp"
#include "app/application.hpp"
#include "db/cache.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::test {

// Standard error as text, for the diagnostic lines of background tasks on other threads.
class CapturedStderr : private std::streambuf {
public:
    CapturedStderr()
        : m_old(std::cerr.rdbuf(this))
    {
    }
    ~CapturedStderr() { std::cerr.rdbuf(m_old); }

    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

private:
    int overflow(int c) override
    {
        std::lock_guard lock(m_mutex);
        m_text += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard lock(m_mutex);
        m_text.append(s, static_cast<std::size_t>(n));
        return n;
    }

    std::streambuf* m_old;
    std::mutex m_mutex;
    std::string m_text;
};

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

// An application with its own settings directory and cache, and fake desktop ports.
class WatcherApp {
public:
    WatcherApp()
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        if (!pool)
            throw std::runtime_error(pool.error().text());
        app = ports.make_app({"quillmere"});
        app->manage(std::make_shared<app::AppState>(std::move(*pool)));
        // Notifications need the window to lack the focus; with it only the sound is tried.
        ports.window.focused = true;
    }

    app::AppState& state() { return *app->state(); }
    db::Pool& pool() { return app->state()->pool; }

    void save(const std::vector<app::AccountConfig>& accounts)
    {
        auto saved = app::save_accounts(accounts);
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

    void sql(const std::string& text)
    {
        auto lease = pool().acquire();
        ASSERT_TRUE(lease);
        auto done = (*lease)->exec(text);
        ASSERT_TRUE(done) << done.error().text();
    }
    std::int64_t scalar(const std::string& text)
    {
        auto lease = pool().acquire();
        auto statement = (*lease)->prepare(text);
        EXPECT_TRUE(statement) << text;
        if (!statement)
            return -1;
        auto rows = statement->query<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); });
        EXPECT_TRUE(rows && rows->size() == 1) << text;
        return rows && !rows->empty() ? rows->front() : -1;
    }

    ScopedXdg xdg;
    FakePorts ports;
    app::AppHandle app;
};

inline app::AccountConfig account_at(std::string email, std::string host, std::uint16_t port)
{
    app::AccountConfig account;
    account.email = std::move(email);
    account.imap_host = std::move(host);
    account.imap_port = port;
    return account;
}

} // namespace qm::test
