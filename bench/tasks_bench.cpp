// Latency the proxy adds to a task-server call: QM_BENCH_CALLS (500) sequential tasks_api GET
// "/api/v1/me" through the dispatcher with the session's keyring, against the fake task server
// over loopback TLS, beside one curl run of as many GETs on one connection to the same fake.
// Target: median added latency at most 3 ms per call, and one TLS connection for the whole run.
//
//   tests/support/with-keyring build/bench/tasks_bench
//
// With the argument "transfer": attachment transfers of a 100 MiB random file on the cache's file
// system, the fake's chunk_size 8 MiB, the keyring in memory.
// - upload: tasks_upload_attachment vs a floor of SHA-256 over the file plus one curl run sending
//   the same session POST, chunk PUTs (pre-split files) and complete on one connection; target
//   at most 1.25 times the floor;
// - download: tasks_download_attachment (open, fake opener) vs curl -o into the same directory;
//   target at most 1.3 times;
// - memory: each transfer in a child process at 10 and 100 MiB, its peak RSS; target: the
//   100 MiB peak above the 10 MiB one by less than one chunk (upload) and 4 MiB (download); each
//   child reports its own VmHWM.
//
//   build/bench/tasks_bench transfer
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "secrets/keyring.hpp"
#include "support/fake_keyring.hpp"
#include "tasks/download.hpp"
#include "tasks/proxy.hpp"
#include "tasks/settings.hpp"
#include "tasks/sha256.hpp"
#include "tasks/upload.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_task_server.hpp"
#include "support/scoped_xdg.hpp"
#include "support/test_pki.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

// The fallback applies only when the variable is unset. Text that does not start with a number
// makes stoul throw instead.
std::size_t setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value ? static_cast<std::size_t>(std::stoul(value)) : fallback;
}

// Turns the dispatcher's callback into a blocking call: the responder fulfils the promise and
// get() waits for it. The responder has to run exactly once, since a second set_value throws and
// none at all would leave get() waiting.
nlohmann::json call(AppHandle app, const std::string& name, nlohmann::json args)
{
    std::promise<std::string> promise;
    auto future = promise.get_future();
    commands::Invocation invocation {name, std::move(args), app,
        commands::Responder([&promise](std::string envelope) { promise.set_value(std::move(envelope)); })};
    // A name without a handler would never answer, so this throws before the wait.
    if (!commands::invoke_handler(invocation))
        throw std::runtime_error(name + " is not wired");
    return nlohmann::json::parse(future.get());
}

// With an even count this takes the upper of the middle two: {1, 2, 3, 4} gives 3. No values give
// 0.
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
        // The inner scope closes the file, so curl reads it complete.
        std::ofstream out(config);
        // Bodies go to /dev/null, which leaves only the times on the pipe. The doubled backslash
        // passes \n on for curl to turn into a line end, giving one number per line.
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The time includes starting the shell and curl. The transfer configurations set "fail", so an
// HTTP error can show up as a non-zero status here.
double run_curl(const std::string& config)
{
    const auto start = Clock::now();
    const int status = std::system(("curl --config " + config + " > /dev/null").c_str());
    if (status != 0)
        throw std::runtime_error("curl failed");
    return seconds_since(start);
}

void write_random_file(const std::filesystem::path& path, std::size_t bytes)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // Reads whole 1 MiB blocks and cuts only the last write: 2.5 MiB is written as 1, 1 and 0.5
    // MiB.
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        random.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

std::string file_sha256(const std::filesystem::path& path)
{
    tasks::Sha256 digest;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(64 * 1024);
    // A short last block sets the stream's fail state, but gcount still reports its bytes, so it
    // is hashed too. For 100 KiB the loop takes 64 KiB, then 36 KiB, then stops at a count of 0.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    return digest.hex();
}

// Stands in for the session's keyring and keeps the HTTP slot beside it, so transfers that use the
// same instance also share the slot.
struct Memory {
    test::FakeKeyring keyring;
    tasks::HttpClientSlot slot;
    tasks::TasksDeps deps() { return {keyring, slot, "https://tasks.example.com", {}}; }
};

// VmHWM of this process in KiB.
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value follows the six characters of the label; stol skips the blanks before the number
    // and stops at the unit. Without such a line the result is -1.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// The child of the memory figures: one transfer, exit status 0 when it succeeded.
int transfer_child(const std::string& kind, const std::string& target, const std::string& token)
{
    // A new process starts with an empty in-memory keyring, so the token comes as an argument and
    // is entered under the application's id. Other settings reach the child through the
    // environment it inherits. The target is a file path for an upload and an attachment id for a
    // download.
    Memory memory;
    memory.keyring.entries[{std::string(kAppId), std::string(secrets::kTasksTokenKey)}] = token;
    if (kind == "upload") {
        auto result = async::block_on(tasks::tasks_upload_attachment(
            "t1", tasks::UploadFile {target}, "bench", memory.deps(), tasks::UploadPorts {}));
        // The peak is printed whether or not the transfer succeeded; the parent learns about
        // success from the exit status.
        std::printf("%ld\n", peak_kib());
        return result && result->status == 201 ? 0 : 1;
    }
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    auto result = async::block_on(tasks::tasks_download_attachment(target, "child.dat", false, memory.deps(), app));
    std::printf("%ld\n", peak_kib());
    return result && result->status == 200 ? 0 : 1;
}

// Peak resident size in MiB of a child running one transfer. The child reports its own VmHWM:
// the rusage of wait4 would carry the spawning parent's high-water mark across the exec.
double child_peak_mib(const std::string& kind, const std::string& target, const std::string& token)
{
    // The path names this process by number because the shell that popen starts would resolve
    // /proc/self to itself.
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe transfer-child " + kind + " '" + target + "' '" + token + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("could not start the child");
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    // pclose returns the child's wait status, so a transfer that failed is caught here even though
    // it printed a figure.
    if (!got || status != 0)
        throw std::runtime_error("the " + kind + " child failed");
    return std::stod(line) / 1024.0;
}

// Prepares the fake server, the file and curl's input first, then times uploads and the download,
// and measures memory last. Returns 0 when the four targets are met, 2 when one is missed and 1
// when a step failed.
int transfer_bench()
{
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kChunk = 8 * kMiB;
    const std::size_t size = setting("QM_BENCH_MIB", 100) * kMiB;
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"127.0.0.1"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    // An inherited proxy setting would route the loopback requests through another hop.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    test::ScopedXdg xdg;
    test::FakeTaskServer fake({.cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
    // The uploads go to task t1. The chunk size given to the fake must be the one used below to
    // split the file, or the two sides would send different requests.
    fake.seed({{"tasks", nlohmann::json::array({{{"id", "t1"}}})}, {"chunk_size", kChunk}});
    Memory memory;
    if (!async::block_on(tasks::save_tasks_settings(fake.base_url(), fake.token(), memory.deps()))) {
        std::fprintf(stderr, "save_tasks_settings failed\n");
        return 1;
    }
    auto cache = *app_cache_dir();
    std::filesystem::create_directories(cache);
    const auto file = cache / "bench-upload.bin";
    write_random_file(file, size);
    const double mib = static_cast<double>(size) / kMiB;

    // Upload: the curl run's session, chunk files and configuration first.
    const auto pieces = cache / "bench-pieces";
    std::filesystem::create_directories(pieces);
    // Rounds up: 100 MiB in chunks of 8 MiB makes 13 pieces, the last of 4 MiB.
    const std::size_t count = (size + kChunk - 1) / kChunk;
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> block(kChunk);
        for (std::size_t i = 0; i < count; ++i) {
            in.read(block.data(), static_cast<std::streamsize>(kChunk));
            // gcount is the length actually read, so the last piece gets no padding.
            std::ofstream(pieces / std::to_string(i), std::ios::binary).write(block.data(), in.gcount());
        }
        // Holds the digest in advance, so curl's own run does no hashing; that cost is timed
        // separately in each round.
        std::ofstream(pieces / "session.json")
            << nlohmann::json {{"content_type", "application/octet-stream"}, {"file_name", "bench-upload.bin"},
                   {"sha256", file_sha256(file)}, {"size", size}}.dump();
    }
    const std::string upload_config = (dir.path() / "upload.cfg").string();
    {
        std::ofstream out(upload_config);
        // Repeated after each "next", because curl then starts a new set of options and would drop
        // the certificate, the header and the output.
        auto common = [&] {
            out << "silent\nshow-error\nfail\ncacert = \"" << pki.ca_file << "\"\nheader = \"Authorization: Bearer " << fake.token()
                << "\"\noutput = \"/dev/null\"\n";
        };
        common();
        out << "url = \"" << fake.base_url() << "/api/v1/tasks/t1/uploads\"\nheader = \"Content-Type: application/json\"\n"
            << "data-binary = \"@" << (pieces / "session.json").string() << "\"\n";
        for (std::size_t i = 0; i < count; ++i) {
            out << "next\n";
            common();
            // The configuration is written before any session exists, so its URLs use the fixed id
            // "curl". The upload_id in the fault set in each round has to be the same.
            out << "url = \"" << fake.base_url() << "/api/v1/uploads/curl/chunks/" << i << "\"\nrequest = \"PUT\"\n"
                << "header = \"Content-Type: application/octet-stream\"\nupload-file = \"" << (pieces / std::to_string(i)).string() << "\"\n";
        }
        out << "next\n";
        common();
        out << "url = \"" << fake.base_url() << "/api/v1/uploads/curl/complete\"\nrequest = \"POST\"\n";
    }
    // Interleaved rounds, the best of each side: the first transfers of the fake's process also
    // pay for its memory growing.
    double ours_up = 1e9, hashing = 1e9, curl_up = 1e9;
    // Keeps the id from the last round's upload, which the download below fetches.
    std::string attachment;
    for (std::size_t round = 0; round < setting("QM_BENCH_ROUNDS", 3); ++round) {
        // The reset comes before the seed, which puts the task and the chunk size back for the
        // round.
        fake.reset();
        fake.seed({{"tasks", nlohmann::json::array({{{"id", "t1"}}})}, {"chunk_size", kChunk}});
        auto start = Clock::now();
        auto uploaded = async::block_on(
            tasks::tasks_upload_attachment("t1", tasks::UploadFile {file.string()}, "bench", memory.deps(), tasks::UploadPorts {}));
        ours_up = std::min(ours_up, seconds_since(start));
        if (!uploaded || uploaded->status != 201) {
            std::fprintf(stderr, "upload failed: %s\n", uploaded ? uploaded->body.dump().c_str() : uploaded.error().text().c_str());
            return 1;
        }
        attachment = uploaded->body["id"];

        start = Clock::now();
        (void)file_sha256(file);
        // Each minimum is kept on its own, so the best hashing and the best curl run may come from
        // different rounds.
        hashing = std::min(hashing, seconds_since(start));
        // Set only after our own upload, whose session request matches the same method and path
        // pattern, and just before the curl run that needs it.
        fake.fault({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"session", {{"upload_id", "curl"}}}});
        curl_up = std::min(curl_up, run_curl(upload_config));
    }
    // Our upload both hashes the file and sends it, so its floor is the sum of the two.
    const double floor_up = hashing + curl_up;
    std::filesystem::remove_all(pieces);

    // Download.
    auto start = Clock::now();
    // The clock is already running, so making the ports and the app counts towards our download
    // time.
    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    auto downloaded = async::block_on(tasks::tasks_download_attachment(attachment, "bench.dat", false, memory.deps(), app));
    const double ours_down = seconds_since(start);
    if (!downloaded || downloaded->status != 200) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    // The reported path tells where our download landed, so that curl can write next to it.
    const std::filesystem::path local = downloaded->body["path"].get<std::string>();
    const std::string download_config = (dir.path() / "download.cfg").string();
    {
        std::ofstream out(download_config);
        out << "silent\nshow-error\nfail\ncacert = \"" << pki.ca_file << "\"\nheader = \"Authorization: Bearer " << fake.token()
            << "\"\nurl = \"" << fake.base_url() << "/api/v1/attachments/" << attachment << "\"\noutput = \""
            << (local.parent_path() / "curl.dat").string() << "\"\n";
    }
    const double curl_down = run_curl(download_config);

    // Memory: the same transfers at 10 MiB and at the full size, each in a child.
    const auto small = cache / "bench-small.bin";
    // 10 MiB already spans two chunks, 8 and 2 MiB, so the small case goes through the chunked
    // path as well.
    write_random_file(small, 10 * kMiB);
    // The upload children run first: the attachments they leave in the fake are looked up by size
    // for the download children.
    const double up_small = child_peak_mib("upload", small.string(), fake.token());
    const double up_large = child_peak_mib("upload", file.string(), fake.token());
    const auto attachments = fake.state()["attachments"];
    std::string small_id, large_id;
    // With several attachments of one size the last one wins, which is enough because the memory
    // figures depend only on the size.
    for (const auto& a : attachments) {
        if (a["size"] == 10 * kMiB)
            small_id = a["id"];
        else if (a["size"] == size)
            large_id = a["id"];
    }
    const double down_small = child_peak_mib("download", small_id, fake.token());
    const double down_large = child_peak_mib("download", large_id, fake.token());

    // Rates are in decimal megabytes while sizes are in MiB: 100 MiB in 0.5 s prints as 209.7
    // MB/s.
    std::printf("upload %.0f MiB: %.1f MB/s, floor (SHA-256 %.2f s + curl %.2f s) %.1f MB/s, ratio %.2f (target <= 1.25)\n", mib,
        size / 1e6 / ours_up, hashing, curl_up, size / 1e6 / floor_up, ours_up / floor_up);
    std::printf("download %.0f MiB: %.1f MB/s, curl -o %.1f MB/s, ratio %.2f (target <= 1.3)\n", mib, size / 1e6 / ours_down,
        size / 1e6 / curl_down, ours_down / curl_down);
    std::printf("upload peak RSS: 10 MiB %.1f MiB, %.0f MiB %.1f MiB, difference %.1f MiB (target < 8)\n", up_small, mib, up_large,
        up_large - up_small);
    std::printf("download peak RSS: 10 MiB %.1f MiB, %.0f MiB %.1f MiB, difference %.1f MiB (target < 4)\n", down_small, mib,
        down_large, down_large - down_small);
    // The 8 is one chunk in MiB and has to follow kChunk if that changes.
    const bool met = ours_up <= 1.25 * floor_up && ours_down <= 1.3 * curl_down && up_large - up_small < 8
        && down_large - down_small < 4;
    return met ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Handled before any fixture is made, so a child starts no server of its own and keeps the
    // environment its parent prepared. The count of 5 is the program name plus the four arguments
    // from child_peak_mib.
    if (argc == 5 && std::string(argv[1]) == "transfer-child")
        return transfer_child(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::string(argv[1]) == "transfer")
        return transfer_bench();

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

    // Goes through the dispatcher like the timed calls, and stores the token that the keyring
    // reads further down expect to find.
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
        // "ok" says that the command itself succeeded; the HTTP status inside it is the server's
        // answer and is checked separately.
        if (!answer.contains("ok") || answer["ok"]["status"] != 200) {
            std::fprintf(stderr, "tasks_api: %s\n", answer.dump().c_str());
            return 1;
        }
    }
    // Read before the later measurements, whose own clients would add connections to the count.
    const int connections = fake.connections();

    // The proxy alone: the same calls with the token in memory.
    test::FakeKeyring memory;
    memory.entries[{std::string(kAppId), std::string(secrets::kTasksTokenKey)}] = fake.token();
    // A new slot, so these calls do not reuse the HTTP client behind the dispatcher.
    tasks::HttpClientSlot slot;
    const tasks::TasksDeps deps {memory, slot, "https://tasks.example.com", {}};
    std::vector<double> in_memory;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        // Calls the proxy function directly. Against the first series, the difference is the
        // dispatcher together with the session's keyring.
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
        // The outer check catches a failed read, the inner one a read that found no token.
        if (!token || !*token) {
            std::fprintf(stderr, "the keyring lost the token\n");
            return 1;
        }
    }
    fake.reset();
    auto baseline = curl_times(fake.base_url() + "/api/v1/me", fake.token(), pki.ca_file, calls);
    // curl prints one time per transfer, so a different count means the two series are not
    // comparable.
    if (baseline.size() != calls) {
        std::fprintf(stderr, "curl answered %zu of %zu\n", baseline.size(), calls);
        return 1;
    }

    const double ours_ms = median(ours) * 1000;
    const double curl_ms = median(baseline) * 1000;
    // A difference of medians, not a median of differences: 2.4 ms against 0.9 ms gives 1.5 ms
    // added. The two series run one after the other, so single calls have no counterpart.
    const double added = ours_ms - curl_ms;
    std::printf("tasks_api median %.3f ms, curl median %.3f ms, added %.3f ms (target <= 3 ms)\n", ours_ms, curl_ms, added);
    std::printf("of which the keyring read: median %.3f ms\n", median(keyring) * 1000);
    std::printf("tasks_api with an in-memory keyring, no dispatcher: median %.3f ms\n", median(in_memory) * 1000);
    std::printf("connections for %zu calls: %d (target 1)\n", calls, connections);
    // Status 2 means a target was missed, while the returns of 1 above mean that a call failed.
    return added <= 3.0 && connections == 1 ? 0 : 2;
}
