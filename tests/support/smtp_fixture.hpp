#pragma once

// Starts tests/support/smtp-fixture (Debian's python3 with aiosmtpd) as a child process, reads what
// it recorded and ends it by its pid. The fixture writes each record before it answers the command
// that caused it, so whatever a finished client operation caused is on file when it returns.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.hpp"
#include "support/peer_process.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

class SmtpFixture {
public:
    struct Options {
        std::string tls = "implicit"; // or "starttls"
        std::string host = "127.0.0.1"; // or "random-loopback"
        int port = 0;
        std::string auth = "plain,login,xoauth2"; // or "none"
        std::string user = "me@example.org";
        std::string password = "secret";
        std::string token = "token";
        bool xoauth2_error = false;
        bool hide_starttls = false;
        std::vector<std::string> replies; // "VERB=TEXT"
        double greeting_delay = 0;
        bool keep_nothing = false;
    };

    // The certificate must name the address or name the client will use.
    SmtpFixture(const TestPki& pki, Options options)
    {
        std::ofstream(m_dir.path() / "cert.pem") << pki.cert_pem;
        std::ofstream(m_dir.path() / "key.pem") << pki.key_pem;
        std::vector<std::string> args {"/usr/bin/python3", script().string(), "--cert", (m_dir.path() / "cert.pem").string(),
            "--key", (m_dir.path() / "key.pem").string(), "--dir", (m_dir.path() / "spool").string(), "--tls", options.tls,
            "--host", options.host, "--port", std::to_string(options.port), "--auth", options.auth, "--user", options.user,
            "--password", options.password, "--token", options.token};
        if (options.xoauth2_error)
            args.push_back("--xoauth2-error");
        if (options.hide_starttls)
            args.push_back("--hide-starttls");
        for (const auto& reply : options.replies)
            args.insert(args.end(), {"--reply", reply});
        if (options.greeting_delay > 0)
            args.insert(args.end(), {"--greeting-delay", std::to_string(options.greeting_delay)});
        if (options.keep_nothing)
            args.push_back("--keep-nothing");

        auto peer = start_peer(std::move(args), "SMTP fixture");
        m_pid = peer.pid;
        std::istringstream fields(peer.first_line);
        fields >> m_host >> m_port;
    }
    SmtpFixture(const SmtpFixture&) = delete;
    SmtpFixture& operator=(const SmtpFixture&) = delete;
    ~SmtpFixture()
    {
        stop_peer(m_pid);
    }

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }

    // Every record of sessions.jsonl so far.
    std::vector<nlohmann::json> log() const
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_dir.path() / "spool" / "sessions.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The records of one event kind ("command", "auth", "message", "connect").
    std::vector<nlohmann::json> events(const std::string& kind) const
    {
        std::vector<nlohmann::json> out;
        for (auto& entry : log())
            if (entry["event"] == kind)
                out.push_back(entry);
        return out;
    }
    // "VERB arg" of every command, with "+" before those protected by TLS.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const auto& entry : events("command")) {
            std::string text = entry["tls"].get<bool>() ? "+" : "";
            text += entry["verb"].get<std::string>();
            if (entry["arg"].is_string())
                text += " " + entry["arg"].get<std::string>();
            out.push_back(text);
        }
        return out;
    }
    // The messages received: {"session", "mail_from", "rcpt_tos", "size", "parsed"}.
    std::vector<nlohmann::json> messages() const
    {
        std::vector<nlohmann::json> out;
        for (const auto& entry : events("message")) {
            std::ifstream in(m_dir.path() / "spool" / entry["file"].get<std::string>());
            out.push_back(nlohmann::json::parse(in));
        }
        return out;
    }
    // The bytes of message `n` (from 1) as the server received them, after un-stuffing.
    std::string raw_message(int n) const
    {
        std::ifstream in(m_dir.path() / "spool" / ("msg-" + std::to_string(n) + ".eml"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // The build passes the script's absolute path; __FILE__ may be relative to the build directory.
    static std::filesystem::path script()
    {
#ifdef QM_SMTP_FIXTURE
        return QM_SMTP_FIXTURE;
#else
        return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / "smtp-fixture");
#endif
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_host;
    std::uint16_t m_port = 0;
};

} // namespace qm::test
