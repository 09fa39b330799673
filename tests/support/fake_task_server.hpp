#pragma once

// Starts tests/support/fake-task-server (Debian's python3) as a child process, talks to its
// /_fake/ control interface and ends it by its pid. Over TLS, the control requests trust the CA
// named by SSL_CERT_FILE, as the code under test does.

#include <filesystem>
#include <fstream>
#include <optional>
#include <strings.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "http/client.hpp"
#include "support/peer_process.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

// One API request as the fake saw it.
struct FakeRequest {
    std::string method;
    std::string target; // raw, as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_length = 0;
    std::string body_sha256;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
                return value;
        return std::nullopt;
    }
};

class FakeTaskServer {
public:
    struct Options {
        std::string bind = "127.0.0.1";
        std::string token = "test-token";
        std::string prefix; // path prefix of the API, "" or "/base"
        // Certificate and key in PEM; plain HTTP when empty.
        std::string cert_pem;
        std::string key_pem;
    };

    explicit FakeTaskServer(Options options)
        : m_options(std::move(options))
    {
        char pattern[] = "/tmp/qm-fake-tasks-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::vector<std::string> args {"/usr/bin/python3", script().string(), "--bind", m_options.bind, "--token",
            m_options.token, "--prefix", m_options.prefix};
        if (!m_options.cert_pem.empty()) {
            std::ofstream(m_dir / "cert.pem") << m_options.cert_pem;
            std::ofstream(m_dir / "key.pem") << m_options.key_pem;
            args.insert(args.end(), {"--cert", (m_dir / "cert.pem").string(), "--key", (m_dir / "key.pem").string()});
        }
        auto peer = start_peer(std::move(args), "fake task server");
        m_pid = peer.pid;
        m_port = std::stoi(peer.first_line);
        auto client = http::Client::create({.user_agent = "fake-task-server-control"});
        if (!client)
            throw std::runtime_error("control client: " + client.error().text);
        m_control.emplace(std::move(*client));
    }
    FakeTaskServer(const FakeTaskServer&) = delete;
    FakeTaskServer& operator=(const FakeTaskServer&) = delete;
    ~FakeTaskServer()
    {
        stop_peer(m_pid);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int port() const { return m_port; }
    // scheme://host:port, without the prefix.
    std::string origin() const
    {
        return std::string(m_options.cert_pem.empty() ? "http" : "https") + "://" + m_options.bind + ":"
            + std::to_string(m_port);
    }
    // The address to configure: the origin and the prefix.
    std::string base_url() const { return origin() + m_options.prefix; }
    const std::string& token() const { return m_options.token; }

    // A control request; throws when it fails, so that a broken fixture cannot pass as a result.
    nlohmann::json control(const std::string& method, const std::string& name, const nlohmann::json& body = nullptr)
    {
        http::Request request {.method = method, .url = origin() + "/_fake/" + name};
        if (!body.is_null())
            request.body = http::JsonBody {body.dump()};
        auto response = m_control->send_blocking(request);
        if (!response || response->status != 200)
            throw std::runtime_error("fake control " + name + " failed");
        return response->body.empty() ? nlohmann::json() : nlohmann::json::parse(response->body);
    }

    void reset() { control("POST", "reset"); }
    nlohmann::json seed(const nlohmann::json& data) { return control("POST", "seed", data); }
    nlohmann::json state() { return control("GET", "state"); }
    void fault(const nlohmann::json& rule) { control("POST", "faults", rule); }
    void release() { control("POST", "release"); }
    void clear_log() { control("DELETE", "log"); }
    int connections() { return control("GET", "connections")["accepted"].get<int>(); }

    std::vector<FakeRequest> log()
    {
        std::vector<FakeRequest> out;
        for (const auto& entry : control("GET", "log")) {
            FakeRequest request {entry["method"], entry["target"], {}, entry["body_length"], entry["body_sha256"]};
            for (const auto& header : entry["headers"])
                request.headers.emplace_back(header[0], header[1]);
            out.push_back(std::move(request));
        }
        return out;
    }

private:
    // The build passes the script's absolute path; __FILE__ may be relative to the build directory.
    static std::filesystem::path script()
    {
#ifdef QM_FAKE_TASK_SERVER
        return QM_FAKE_TASK_SERVER;
#else
        return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / "fake-task-server");
#endif
    }

    Options m_options;
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    std::optional<http::Client> m_control;
};

} // namespace qm::test
