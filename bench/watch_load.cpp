// Twenty watchers under load: five accounts on one loopback Dovecot, each with INBOX and three
// watched folders, run by the program's own watcher supervisor; one INBOX holds 100,000 messages.
// Then another client delivers one message a second for a minute, spread over the twenty folders.
// Reports the time from each delivery to its cache row, the process's RSS sampled every second,
// and the server's connection count per account (its limit per user and address is 10).
//
//   tests/support/dovecot-fixture run -- build/bench/watch_load
//
// The program runs itself again under tests/support/with-keyring, which holds the passwords.
// QM_BENCH_MESSAGES sets the large INBOX's size (100000), QM_BENCH_SECONDS the deliveries (60).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "core/async/task.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "secrets/keyring.hpp"
#include "state/app_state.hpp"
#include "state/application.hpp"
#include "sync/folder_sync.hpp"
#include "tests/support/captured_stderr.hpp"
#include "watcher/supervisor.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

const std::vector<std::string> k_folders = {"INBOX", "Watch1", "Watch2", "Watch3"};
constexpr std::size_t k_accounts = 5;
constexpr std::size_t k_small_inbox = 300;
constexpr std::size_t k_small_folder = 60;

// The fixture's user first, then users the bench adds to the server's password file.
std::vector<std::string> accounts()
{
    std::vector<std::string> out {account()};
    for (std::size_t i = 1; i < k_accounts; ++i)
        out.push_back("load" + std::to_string(i) + "@example.org");
    return out;
}

class Events : public ports::EventSink {
public:
    void emit(std::string_view event, std::string) override { count += event == "mail-changed"; }
    std::atomic<long> count = 0;
};

class Window : public ports::WindowPort {
public:
    void show_main_window() override { }
    // Focused: a new message plays the sound only, as when the user reads mail meanwhile.
    bool main_window_focused() override { return true; }
};

std::size_t rss_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoul(line.substr(6));
    return 0;
}

std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The server's open IMAP connections per user, from its own count ("doveadm who": user, count, ...).
std::map<std::string, int> connections_per_user()
{
    std::map<std::string, int> out;
    std::istringstream in(command_output("doveadm -c " + quoted(env("QM_DOVECOT_CONFIG")) + " who 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string user, count;
        if (fields >> user >> count && std::all_of(count.begin(), count.end(), ::isdigit) && !count.empty())
            out[user] = std::stoi(count);
    }
    return out;
}

std::int64_t scalar(db::Pool& pool, const std::string& sql)
{
    auto lease = check(pool.acquire(), "pool");
    auto statement = check(lease->prepare(sql), "prepare");
    auto value = check(statement.query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); }), "query");
    return value ? *value : -1;
}

std::string sql_text(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The cache as an earlier run left it: every account's folder list, so that the supervisor's
// first pass starts all twenty watchers.
async::Awaitable<Result<void>> cache_folder_lists(db::Pool pool, std::vector<std::string> users)
{
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env("QM_DOVECOT_PORT")));
    const imap::Credential credential {imap::Credential::Kind::Password, env("QM_DOVECOT_PASSWORD")};
    for (const auto& user : users) {
        QM_CO_TRY(auto session, co_await imap::connect_imap(user, "localhost", port, credential));
        QM_CO_TRY_VOID(co_await sync::sync_folder_list(*session, pool, user));
        (void)co_await imap::logout(*session);
    }
    co_return Result<void> {};
}

std::string delivered_message(std::size_t n, const std::string& user)
{
    const std::string id = std::to_string(n);
    return "From: Load Sender " + id + " <load" + id + "@example.net>\r\nTo: <" + user + ">\r\nSubject: Load message " + id
        + "\r\nMessage-ID: <load-" + id + "@bench.example>\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
        + "Content-Type: text/plain; charset=utf-8\r\n\r\nDelivered during the load check, number " + id + ".\r\n";
}

struct Delivery {
    std::string user, folder, message_id;
    Clock::time_point delivered;
    std::optional<double> latency_ms;
};

} // namespace

int main(int argc, char** argv)
{
    run_inside_keyring(argc, argv, QM_SOURCE_DIR);

    const std::size_t large = setting("QM_BENCH_MESSAGES", 100'000);
    const std::size_t seconds = setting("QM_BENCH_SECONDS", 60);
    const auto users = accounts();
    const std::string password = env("QM_DOVECOT_PASSWORD");
    const std::filesystem::path server_dir = env("QM_DOVECOT_DIR");

    // The other four users, with the fixture user's password.
    {
        std::ofstream file(server_dir / "users", std::ios::app);
        for (std::size_t i = 1; i < users.size(); ++i)
            file << users[i] << ":{PLAIN}" << password << "::::::\n";
    }

    const MailCorpus corpus;
    const auto seeding = Clock::now();
    for (std::size_t a = 0; a < users.size(); ++a) {
        for (const auto& folder : k_folders) {
            if (folder != "INBOX")
                doveadm("mailbox create -u " + quoted(users[a]) + " " + quoted(folder));
            const std::size_t count = folder != "INBOX" ? k_small_folder : a == 0 ? large : k_small_inbox;
            std::vector<bool> read(count);
            for (std::size_t i = 0; i < count; ++i)
                read[i] = i % 2 == 0;
            seed_folder(folder, count, [&](std::size_t i) { return corpus.message(i); }, &read, users[a]);
        }
    }
    std::printf("seeded %zu accounts (INBOX of %s: %zu messages, other INBOXes %zu, watched folders %zu) in %.1f s\n",
        users.size(), users[0].c_str(), large, k_small_inbox, k_small_folder, ms_since(seeding) / 1000);

    const auto dir = std::filesystem::temp_directory_path() / ("qm-watch-load-" + std::to_string(::getpid()));
    const auto config_dir = dir / "config" / "com.vandrel.quillmere";
    std::filesystem::create_directories(config_dir);
    {
        auto list = nlohmann::json::array();
        for (const auto& user : users)
            list.push_back({{"email", user}, {"imap_host", "localhost"}, {"imap_port", std::stoi(env("QM_DOVECOT_PORT"))},
                {"smtp_host", "localhost"}, {"watched", {"Watch1", "Watch2", "Watch3"}}});
        std::ofstream(config_dir / "accounts.json") << list.dump(2);
    }
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    for (const auto& user : users)
        check(async::block_on(secrets::set_secret(user, password)), "keyring");

    auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
    check(async::block_on(cache_folder_lists(pool, users)), "folder lists");
    // The bench's own reads go through a pool of their own, so they never wait for the watchers'.
    auto reader = check(db::Pool::open(dir / "cache.sqlite"), "reader");

    Events events;
    Window window;
    auto app = std::make_shared<Application>(Application::Ports {.events = &events, .window = &window},
        std::vector<std::string> {"quillmere"});
    app->manage(std::make_shared<AppState>(pool));
    test::CapturedStderr diagnostics;

    // The samplers: RSS and the server's connections, every second from the start.
    std::atomic<bool> sampling = true;
    std::mutex samples_mutex;
    std::vector<std::pair<double, std::size_t>> rss; // seconds since start, KiB
    std::map<std::string, int> max_connections;
    std::map<std::string, int> last_connections;
    const auto started = Clock::now();
    std::thread sampler([&] {
        while (sampling) {
            const auto kib = rss_kib();
            auto counts = connections_per_user();
            {
                std::lock_guard lock(samples_mutex);
                rss.emplace_back(ms_since(started) / 1000, kib);
                for (const auto& user : users) {
                    last_connections[user] = counts[user];
                    max_connections[user] = std::max(max_connections[user], counts[user]);
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    auto supervisor = async::spawn(watcher::run_watchers(app));

    // The initial fill: every folder holds its newest messages (at most the first fill's 500) and
    // every account has its four sessions open.
    const auto expected_rows = [&](std::size_t a, const std::string& folder) -> std::int64_t {
        const std::size_t count = folder != "INBOX" ? k_small_folder : a == 0 ? large : k_small_inbox;
        return static_cast<std::int64_t>(std::min<std::size_t>(count, 500));
    };
    const auto filled = [&] {
        for (std::size_t a = 0; a < users.size(); ++a)
            for (const auto& folder : k_folders)
                if (scalar(reader, "SELECT COUNT(*) FROM message WHERE account = " + sql_text(users[a]) + " AND mailbox = "
                               + sql_text(folder))
                    < expected_rows(a, folder))
                    return false;
        std::lock_guard lock(samples_mutex);
        for (const auto& user : users)
            if (last_connections[user] < static_cast<int>(k_folders.size()))
                return false;
        return true;
    };
    while (!filled()) {
        if (ms_since(started) > 600'000)
            die("the initial fill did not finish within 10 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double fill_seconds = ms_since(started) / 1000;
    // The INBOX maintenance passes and the first body downloads end shortly after.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("initial fill of 20 folders in %.1f s (plus 10 s to settle)\n", fill_seconds);
    std::size_t settled_samples;
    {
        std::lock_guard lock(samples_mutex);
        settled_samples = rss.size();
    }

    // Another client delivers one message a second; a poller looks for each in the cache.
    std::vector<Delivery> deliveries(seconds);
    std::mutex deliveries_mutex;
    std::atomic<std::size_t> delivered = 0;
    std::atomic<bool> polling = true;
    std::thread poller([&] {
        while (polling) {
            const std::size_t known = delivered;
            for (std::size_t i = 0; i < known; ++i) {
                Delivery copy;
                {
                    std::lock_guard lock(deliveries_mutex);
                    if (deliveries[i].latency_ms)
                        continue;
                    copy = deliveries[i];
                }
                const auto found = scalar(reader, "SELECT COUNT(*) FROM message WHERE account = " + sql_text(copy.user)
                        + " AND mailbox = " + sql_text(copy.folder) + " AND message_id = " + sql_text(copy.message_id));
                if (found > 0) {
                    std::lock_guard lock(deliveries_mutex);
                    deliveries[i].latency_ms = ms_since(copy.delivered);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto appending = Clock::now();
    const auto message_file = dir / "delivery.eml";
    for (std::size_t i = 0; i < seconds; ++i) {
        std::this_thread::sleep_until(appending + std::chrono::seconds(i));
        const auto& user = users[i % users.size()];
        const auto& folder = k_folders[(i / users.size()) % k_folders.size()];
        std::ofstream(message_file, std::ios::binary | std::ios::trunc) << delivered_message(i + 1, user);
        doveadm("save -u " + quoted(user) + " -m " + quoted(folder) + " < " + quoted(message_file.string()));
        {
            std::lock_guard lock(deliveries_mutex);
            deliveries[i] = {user, folder, "load-" + std::to_string(i + 1) + "@bench.example", Clock::now(), std::nullopt};
        }
        ++delivered;
    }
    // Stragglers get the longest IDLE of the program (a pass at its end would find them).
    const auto waiting = Clock::now();
    for (;;) {
        bool all = true;
        {
            std::lock_guard lock(deliveries_mutex);
            for (const auto& d : deliveries)
                all = all && d.latency_ms.has_value();
        }
        if (all || ms_since(waiting) > 30'000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    polling = false;
    poller.join();
    sampling = false;
    sampler.join();

    supervisor.abort();
    supervisor.join_blocking();

    // Report.
    std::vector<double> latencies;
    std::size_t missing = 0;
    for (const auto& d : deliveries) {
        if (d.latency_ms)
            latencies.push_back(*d.latency_ms);
        else
            ++missing;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("\n%zu deliveries over %zu s to 20 watched folders of %zu accounts\n", seconds, seconds, users.size());
    std::printf("cached: %zu, not cached within 30 s after the last: %zu\n", latencies.size(), missing);
    if (!latencies.empty())
        std::printf("delivery to cache row: median %.0f ms, max %.0f ms, min %.0f ms\n", median(latencies),
            latencies.back(), latencies.front());

    std::size_t peak = 0, settled_peak = 0, settled_low = SIZE_MAX, first_after = 0, last = 0;
    for (std::size_t i = 0; i < rss.size(); ++i) {
        peak = std::max(peak, rss[i].second);
        if (i >= settled_samples) {
            settled_peak = std::max(settled_peak, rss[i].second);
            settled_low = std::min(settled_low, rss[i].second);
            if (!first_after)
                first_after = rss[i].second;
            last = rss[i].second;
        }
    }
    std::printf("RSS: peak %.1f MiB overall; during the deliveries %.1f .. %.1f MiB (first %.1f, last %.1f)\n", peak / 1024.0,
        settled_low / 1024.0, settled_peak / 1024.0, first_after / 1024.0, last / 1024.0);
    std::printf("RSS samples (s: MiB):");
    for (std::size_t i = 0; i < rss.size(); i += std::max<std::size_t>(1, rss.size() / 20))
        std::printf(" %.0f:%.1f", rss[i].first, rss[i].second / 1024.0);
    std::printf("\n");
    for (const auto& user : users)
        std::printf("connections of %-22s max %d (server limit per user and address: 10)\n", user.c_str(), max_connections[user]);

    std::size_t retries = 0;
    std::map<std::string, int> other;
    for (const auto& line : diagnostics.lines()) {
        if (line.starts_with("watcher of "))
            ++retries;
        else
            ++other[line];
    }
    std::printf("watcher retries: %zu\n", retries);
    for (const auto& [line, count] : other)
        std::printf("diagnostic x%d: %s\n", count, line.c_str());
    std::fflush(stdout);

    // The seeded mail goes; the cache and settings with the bench's directory.
    for (const auto& user : users)
        doveadm("expunge -u " + quoted(user) + " mailbox '*' all");
    std::filesystem::remove_all(dir);
    return missing == 0 ? 0 : 1;
}
