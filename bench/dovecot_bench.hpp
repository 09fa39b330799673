#pragma once

// What the benchmarks that run under tests/support/dovecot-fixture share: the server's variables,
// seeding through doveadm, sessions of the program's own client, and a minimal raw TLS client that
// sends a command and only reads until its tagged completion (the protocol floor).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "imap/connect.hpp"
#include "secrets/keyring.hpp"

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline std::string env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) {
        std::fprintf(stderr, "%s is not set: run under tests/support/dovecot-fixture run -- PROGRAM\n", name);
        std::exit(2);
    }
    return value;
}

inline std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A count the bench's environment sets, or `fallback`.
inline std::size_t setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value ? static_cast<std::size_t>(std::stoul(value)) : fallback;
}

inline std::string account() { return env("QM_DOVECOT_USER"); }

[[noreturn]] inline void die(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

template <class T>
T check(Result<T> result, const char* what)
{
    if (!result)
        die(std::string(what) + ": " + app_error_display(result.error()));
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

inline void doveadm(const std::string& arguments)
{
    const std::string command = "doveadm -c " + quoted(env("QM_DOVECOT_CONFIG")) + " " + arguments;
    if (std::system(command.c_str()) != 0)
        die("failed: " + command);
}

// Appends the messages that `make(i)` gives for i in [0, count) to `folder` of `user` (\Seen where
// `read` says so) through a Maildir++ import, written and imported in slices so that the disk never holds them all twice.
template <class Make>
void seed_folder(const std::string& folder, std::size_t count, Make make, const std::vector<bool>* read = nullptr,
    const std::string& user = account())
{
    constexpr std::size_t slice = 20'000;
    for (std::size_t first = 0; first < count; first += slice) {
        const std::filesystem::path source = std::filesystem::path(env("QM_DOVECOT_DIR")) / ("bench-import-" + std::to_string(first));
        const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
        for (auto sub : {"cur", "new", "tmp"}) {
            std::filesystem::create_directories(source / sub);
            std::filesystem::create_directories(box / sub);
        }
        const std::size_t end = std::min(count, first + slice);
        for (std::size_t i = first; i < end; ++i) {
            // Maildir "S" info is \Seen; the import keeps it.
            const bool seen = read && (*read)[i];
            char name[64];
            std::snprintf(name, sizeof name, "%010zu.b%zu:2,%s", i + 1, i + 1, seen ? "S" : "");
            std::ofstream(box / "cur" / name, std::ios::binary) << make(i);
        }
        if (std::system(("chmod -R a+rwX " + quoted(source.string())).c_str()) != 0)
            die("chmod");
        doveadm("import -u " + quoted(user) + " maildir:" + quoted(source.string()) + " '' mailbox " + quoted(folder));
        std::filesystem::remove_all(source);
    }
}

// A home of the bench's own under the temporary folder: "accounts.json" names the fixture's user
// (with an outgoing server, so the account is complete), XDG_CONFIG_HOME and XDG_CACHE_HOME point
// into it and the keyring holds the user's password.
inline std::filesystem::path program_home(const std::string& name)
{
    const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "config" / "com.vandrel.quillmere");
    std::ofstream(dir / "config" / "com.vandrel.quillmere" / "accounts.json")
        << "[{\"email\": \"" << account() << "\", \"imap_host\": \"localhost\", \"imap_port\": " << env("QM_DOVECOT_PORT")
        << ", \"smtp_host\": \"localhost\"}]";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    check(async::block_on(secrets::set_secret(account(), env("QM_DOVECOT_PASSWORD"))), "keyring");
    return dir;
}

inline async::Awaitable<Result<std::unique_ptr<imap::Session>>> open_session()
{
    const imap::Credential credential {imap::Credential::Kind::Password, env("QM_DOVECOT_PASSWORD")};
    co_return co_await imap::connect_imap(
        account(), "localhost", static_cast<std::uint16_t>(std::stoi(env("QM_DOVECOT_PORT"))), credential);
}

// Runs the program again inside tests/support/with-keyring (the watchers read their passwords
// from a keyring) unless it already runs there.
inline void run_inside_keyring(int argc, char** argv, const std::string& source_dir)
{
    if (std::getenv("QM_WITH_KEYRING_INNER"))
        return;
    const std::string wrapper = source_dir + "/tests/support/with-keyring";
    std::vector<char*> args {const_cast<char*>(wrapper.c_str())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(wrapper.c_str(), args.data());
    die("cannot run " + wrapper);
}

inline double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto n = samples.size();
    return n == 0 ? 0 : n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: TLS, LOGIN, then commands whose responses are read as bytes until the tagged line,
// nothing parsed. Blocking, one thread, certificate and host name checked like the program does.
class RawClient {
public:
    RawClient()
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_default_verify_paths(m_ctx);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(env("QM_DOVECOT_PORT"))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            die("raw client: connect");
        m_ssl = SSL_new(m_ctx);
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        SSL_set1_host(m_ssl, "localhost");
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1)
            die("raw client: TLS handshake");
        read_line_starting("* ");
        std::string password;
        for (char c : env("QM_DOVECOT_PASSWORD")) {
            if (c == '"' || c == '\\')
                password += '\\';
            password += c;
        }
        command("LOGIN \"" + account() + "\" \"" + password + "\"");
    }
    ~RawClient()
    {
        SSL_free(m_ssl);
        ::close(m_fd);
        SSL_CTX_free(m_ctx);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends the command and reads until its tagged completion; the number of bytes read.
    std::size_t command(const std::string& text)
    {
        const std::string tag = "R" + std::to_string(++m_tag);
        const std::string line = tag + " " + text + "\r\n";
        if (SSL_write(m_ssl, line.data(), static_cast<int>(line.size())) <= 0)
            die("raw client: write");
        const std::string marker = "\r\n" + tag + " ";
        std::size_t total = 0;
        std::string tail; // the last bytes, so a marker across two reads is seen
        char buffer[1 << 16];
        for (;;) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0)
                die("raw client: read");
            total += static_cast<std::size_t>(n);
            tail.append(buffer, static_cast<std::size_t>(n));
            const auto at = (total == tail.size() && tail.starts_with(tag + " ")) ? 0 : tail.find(marker);
            if (at != std::string::npos && tail.find("\r\n", at + (at == 0 ? 0 : 2)) != std::string::npos) {
                if (tail.find(" OK", at) == std::string::npos)
                    die("raw client: " + text + " failed");
                return total;
            }
            if (tail.size() > marker.size() + 512)
                tail.erase(0, tail.size() - marker.size() - 512);
        }
    }

private:
    void read_line_starting(const std::string& prefix)
    {
        std::string line;
        char c;
        while (SSL_read(m_ssl, &c, 1) == 1) {
            line += c;
            if (line.ends_with("\r\n"))
                break;
        }
        if (!line.starts_with(prefix))
            die("raw client: greeting " + line);
    }

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    unsigned m_tag = 0;
};

} // namespace qm::bench
