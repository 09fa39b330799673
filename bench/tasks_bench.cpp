// Latency the proxy adds to a task-server call: QM_BENCH_CALLS (500) sequential tasks_api GET
// "/api/v1/me" through the dispatcher with the session's keyring, against the fake task server
// over loopback TLS, beside one curl run of as many GETs on one connection to the same fake.
// Target: median added latency at most 3 ms per call, and one TLS connection for the whole run.
//
//   tests/support/with-keyring build/bench/tasks_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/identity.hpp"
#include "secrets/keyring.hpp"
#include "support/fake_keyring.hpp"
#include "tasks/proxy.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_task_server.hpp"
#include "support/scoped_xdg.hpp"
#include "support/test_pki.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value ? static_cast<std::size_t>(std::stoul(value)) : fallback;
}

nlohmann::json call(app::AppHandle app, const std::string& name, nlohmann::json args)
{
    std::promise<std::string> promise;
    auto future = promise.get_future();
    commands::Invocation invocation {name, std::move(args), app,
        commands::Responder([&promise](std::string envelope) { promise.set_value(std::move(envelope)); })};
    if (!commands::invoke_handler(invocation))
        throw std::runtime_error(name + " is not wired");
    return nlohmann::json::parse(future.get());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Per-transfer seconds of one curl process that fetches `url` `count` times on one connection.
std::vector<double> curl_times(const std::string& url, const std::string& token, const std::string& ca, std::size_t count)
{
    const std::string config = "/tmp/qm-tasks-bench-curl.cfg";
    {
        std::ofstream out(config);
        out << "silent\ncacert = \"" << ca << "\"\nheader = \"Authorization: Bearer " << token << "\"\n";
        for (std::size_t i = 0; i < count; ++i)
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\nwrite-out = \"%{time_total}\\n\"\n";
    }
    FILE* pipe = ::popen(("curl --config " + config).c_str(), "r");
    if (!pipe)
        throw std::runtime_error("could not run curl");
    std::vector<double> times;
    char line[64];
    while (std::fgets(line, sizeof line, pipe))
        times.push_back(std::stod(line));
    ::pclose(pipe);
    std::remove(config.c_str());
    return times;
}

} // namespace

int main()
{
    const std::size_t calls = setting("QM_BENCH_CALLS", 500);
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"127.0.0.1"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    test::ScopedXdg xdg;
    test::FakeTaskServer fake({.cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});

    auto saved = call(app, "save_tasks_settings", {{"serverUrl", fake.base_url()}, {"token", fake.token()}});
    if (!saved.contains("ok")) {
        std::fprintf(stderr, "save_tasks_settings: %s\n", saved.dump().c_str());
        return 1;
    }

    std::vector<double> ours;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        auto answer = call(app, "tasks_api", {{"method", "GET"}, {"path", "/api/v1/me"}});
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!answer.contains("ok") || answer["ok"]["status"] != 200) {
            std::fprintf(stderr, "tasks_api: %s\n", answer.dump().c_str());
            return 1;
        }
    }
    const int connections = fake.connections();

    // The proxy alone: the same calls with the token in memory.
    test::FakeKeyring memory;
    memory.entries[{std::string(kAppId), std::string(secrets::kTasksTokenKey)}] = fake.token();
    tasks::HttpClientSlot slot;
    const tasks::TasksDeps deps {memory, slot, "https://tasks.example.com", {}};
    std::vector<double> in_memory;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        auto answer = async::block_on(tasks::tasks_api("GET", "/api/v1/me", std::nullopt, nullptr, deps));
        in_memory.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "tasks_api with an in-memory keyring failed\n");
            return 1;
        }
    }

    // The keyring read each call makes, alone: the largest part of the added time.
    std::vector<double> keyring;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        auto token = async::block_on(secrets::get_tasks_token());
        keyring.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!token || !*token) {
            std::fprintf(stderr, "the keyring lost the token\n");
            return 1;
        }
    }
    fake.reset();
    auto baseline = curl_times(fake.base_url() + "/api/v1/me", fake.token(), pki.ca_file, calls);
    if (baseline.size() != calls) {
        std::fprintf(stderr, "curl answered %zu of %zu\n", baseline.size(), calls);
        return 1;
    }

    const double ours_ms = median(ours) * 1000;
    const double curl_ms = median(baseline) * 1000;
    const double added = ours_ms - curl_ms;
    std::printf("tasks_api median %.3f ms, curl median %.3f ms, added %.3f ms (target <= 3 ms)\n", ours_ms, curl_ms, added);
    std::printf("of which the keyring read: median %.3f ms\n", median(keyring) * 1000);
    std::printf("tasks_api with an in-memory keyring, no dispatcher: median %.3f ms\n", median(in_memory) * 1000);
    std::printf("connections for %zu calls: %d (target 1)\n", calls, connections);
    return added <= 3.0 && connections == 1 ? 0 : 2;
}
