#pragma once

// Starts tests/support/smtp-fixture (Debian's python3 with aiosmtpd) as a child process, reads what
// it recorded and ends it by its pid. The fixture writes each record before it answers the command
// that caused it, so whatever a finished client operation caused is on file when it returns.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.hpp"
#include "support/test_pki.hpp"

extern char** environ;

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

        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("could not start the SMTP fixture");
        }
        FILE* stdout_file = ::fdopen(out[0], "r");
        char line[128] = {};
        const bool got = std::fgets(line, sizeof line, stdout_file) != nullptr;
        std::fclose(stdout_file);
        if (!got)
            throw std::runtime_error("the SMTP fixture ended before it listened");
        std::istringstream fields(line);
        fields >> m_host >> m_port;
    }
    SmtpFixture(const SmtpFixture&) = delete;
    SmtpFixture& operator=(const SmtpFixture&) = delete;
    ~SmtpFixture()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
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
