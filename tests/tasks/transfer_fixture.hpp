/*
 * Starts one TLS server per test suite and resets it before each test, then stores its address and
 * token where the transfer code looks for them. Tests read back the server's request log and the
 * recorded pauses to see what was sent and how long each wait would have been.
 */
#pragma once

// The attachment transfers against one fake task server over TLS, with the desktop ports, the
// pauses between attempts and the XDG directories of each test faked.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "support/env.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_task_server.hpp"
#include "support/test_pki.hpp"
#include "tasks/sha256.hpp"
#include "tasks/upload.hpp"
#include "tasks_fixture.hpp"

namespace qm::tasks::test {

// The order of the members matters: the certificates are made in dir, so dir comes first, and on
// destruction the server goes before the environment and the directory.
struct TransferFake {
    qm::test::TempDir dir;
    qm::test::TestPki pki = qm::test::make_test_pki(dir.path().string(), {"127.0.0.1"});
    qm::test::ScopedEnv env;
    std::unique_ptr<qm::test::FakeTaskServer> server;

    TransferFake()
    {
        env.set("SSL_CERT_FILE", pki.ca_file);
        // Proxy settings of the machine running the tests could send the loopback requests
        // elsewhere.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.set(name, std::nullopt);
        server = std::make_unique<qm::test::FakeTaskServer>(
            qm::test::FakeTaskServer::Options {.bind = "127.0.0.1", .cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
    }
};

// Records the pauses and returns at once.
class RecordedPauses : public Pauses {
public:
    async::Awaitable<void> pause(std::chrono::seconds duration) override
    {
        // The lock lets a test read the list while a transfer on another thread is still adding to
        // it.
        std::lock_guard lock(m_mutex);
        m_seconds.push_back(static_cast<int>(duration.count()));
        co_return;
    }
    std::vector<int> seconds()
    {
        std::lock_guard lock(m_mutex);
        return m_seconds;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_seconds;
};

class TransferTest : public ::testing::Test, public TasksFixture {
protected:
    static void SetUpTestSuite() { s_fake = new TransferFake; }
    static void TearDownTestSuite()
    {
        delete s_fake;
        s_fake = nullptr;
    }

    void SetUp() override
    {
        // The address and token are read after the reset, so the stored ones match the server's
        // state for this test.
        fake().reset();
        write_settings(fake().base_url());
        store_token(fake().token());
    }

    static qm::test::FakeTaskServer& fake() { return *s_fake->server; }

    // "METHOD target" of every API request so far, an upload session's id written as "U".
    static std::vector<std::string> requests()
    {
        static constexpr std::string_view kUploads = "/api/v1/uploads/";
        std::vector<std::string> out;
        for (const auto& request : fake().log()) {
            std::string target = request.target;
            if (target.starts_with(kUploads)) {
                const auto end = target.find('/', kUploads.size());
                // The prefix is 16 characters long. In "/api/v1/uploads/up_1/chunks/0" the next
                // slash is at 20, so four characters are replaced, giving
                // "/api/v1/uploads/U/chunks/0". Without a further slash the rest of the target is
                // replaced.
                target.replace(kUploads.size(), end == std::string::npos ? std::string::npos : end - kUploads.size(), "U");
            }
            out.push_back(request.method + " " + target);
        }
        return out;
    }

    // Polls the request log until `count` requests arrived (the fake holds the next answer).
    static void wait_for_requests(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fake().log().size() < count) {
            // A timeout ends only this helper, not the test that called it.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fake never saw the request";
            std::this_thread::yield();
        }
    }

    std::filesystem::path write_file(const std::string& name, std::string_view bytes)
    {
        auto path = xdg.root() / name;
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static inline TransferFake* s_fake = nullptr;
    qm::test::FakePorts ports;
    // Made from ports, so it must stay declared after it.
    AppHandle app = ports.make_app({});
};

} // namespace qm::tasks::test
