#pragma once

// A browser for sign-in tests: it is the Opener that the sign-in opens its address with. It
// records the address and then, from a thread of its own, connects to the address's redirect_uri
// and plays scripted visits (bytes, pauses, half-close, silence), keeping each response's bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ports/desktop.hpp"

namespace qm::test {

// The authorisation request as the browser saw it.
struct Authorisation {
    std::string address;
    std::map<std::string, std::string> query; // decoded; a later pair replaces an earlier one
    int port = 0; // of redirect_uri

    std::string at(const std::string& key) const
    {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    }
    std::string state() const { return at("state"); }
};

struct BrowserStep {
    enum class Kind { Send, Pause, HalfClose };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause {0};

    static BrowserStep send(std::string bytes) { return {Kind::Send, std::move(bytes)}; }
    static BrowserStep wait(std::chrono::milliseconds pause) { return {Kind::Pause, {}, pause}; }
    static BrowserStep half_close() { return {Kind::HalfClose}; }
};

// One connection: its steps, then silence until the listener closes it.
struct BrowserVisit {
    std::vector<BrowserStep> steps;
    // The next visit starts as soon as this one's steps are done, without waiting for its answer.
    bool background = false;
};

// "GET {target} HTTP/1.1" with a Host header and the blank line.
inline std::string get_request(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: fake\r\n\r\n";
}

inline BrowserVisit visit(std::string bytes) { return {{BrowserStep::send(std::move(bytes))}}; }

// A socket connected to 127.0.0.1:port, or -1 when the connection failed (errno says why).
inline int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether connecting to 127.0.0.1:port is refused.
inline bool connection_refused(int port)
{
    const int fd = connect_loopback(port);
    if (fd < 0)
        return errno == ECONNREFUSED;
    ::close(fd);
    return false;
}

// Connections waiting in the accept queue of the listener on 127.0.0.1:port (from /proc/net/tcp,
// whose rx_queue of a listening socket is that queue's length); -1 when there is no listener.
inline int accept_queue_length(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local == wanted && state == "0A")
            return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

class FakeBrowser final : public ports::Opener {
public:
    using Script = std::function<std::vector<BrowserVisit>(const Authorisation&)>;

    ~FakeBrowser() override { join(); }

    // The visits to play once the sign-in opens its address. With `first_before_return`, the first
    // visit's steps run inside open_path, before the sign-in waits for anything.
    void play(Script script, bool first_before_return = false)
    {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
        m_first_before_return = first_before_return;
    }

    Result<void> open_path(const std::string& address) override
    {
        Authorisation authorisation = parse(address);
        std::vector<BrowserVisit> visits;
        {
            std::lock_guard lock(m_mutex);
            m_authorisation = authorisation;
            if (!result)
                return result;
            if (m_script)
                visits = m_script(authorisation);
            m_responses.assign(visits.size(), std::string());
        }
        std::optional<int> first;
        if (m_first_before_return && !visits.empty())
            first = connect_and_play(authorisation.port, visits[0]);
        m_thread = std::thread([this, visits = std::move(visits), port = authorisation.port, first] {
            run(visits, port, first);
        });
        return result;
    }

    std::optional<Authorisation> authorisation()
    {
        std::lock_guard lock(m_mutex);
        return m_authorisation;
    }

    // Blocks until `count` visits have been answered (or closed), at most `limit`.
    bool wait_answered(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_answered >= count; });
    }
    // Blocks until `count` visits have played their steps.
    bool wait_played(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_played >= count; });
    }

    // The bytes each visit received, in visit order; call after the sign-in ended.
    std::vector<std::string> responses()
    {
        join();
        std::lock_guard lock(m_mutex);
        return m_responses;
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
        for (auto& t : m_background)
            if (t.joinable())
                t.join();
    }

    Result<void> result {};

private:
    static int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
    static std::string decode(const std::string& text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+')
                out += ' ';
            else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 2;
            } else
                out += text[i];
        }
        return out;
    }

    static Authorisation parse(const std::string& address)
    {
        Authorisation out;
        out.address = address;
        auto q = address.find('?');
        std::string query = q == std::string::npos ? std::string() : address.substr(q + 1);
        std::size_t start = 0;
        while (start <= query.size() && !query.empty()) {
            auto end = query.find('&', start);
            std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
            auto eq = piece.find('=');
            out.query[decode(piece.substr(0, eq))] = eq == std::string::npos ? "" : decode(piece.substr(eq + 1));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        const std::string redirect = out.at("redirect_uri");
        if (auto colon = redirect.rfind(':'); colon != std::string::npos && colon > 5)
            out.port = std::stoi(redirect.substr(colon + 1));
        return out;
    }

    // Connects and plays the steps; the socket, or -1 when the connection failed.
    static int connect_and_play(int port, const BrowserVisit& visit)
    {
        const int fd = connect_loopback(port);
        if (fd < 0)
            return -1;
        timeval timeout {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        for (const auto& step : visit.steps) {
            switch (step.kind) {
            case BrowserStep::Kind::Send:
                (void)::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                break;
            case BrowserStep::Kind::Pause:
                std::this_thread::sleep_for(step.pause);
                break;
            case BrowserStep::Kind::HalfClose:
                ::shutdown(fd, SHUT_WR);
                break;
            }
        }
        return fd;
    }

    // Reads until the listener closes the connection.
    void finish(std::size_t index, int fd)
    {
        std::string received;
        if (fd >= 0) {
            char buffer[4096];
            long n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        }
        std::lock_guard lock(m_mutex);
        m_responses[index] = std::move(received);
        ++m_answered;
        m_changed.notify_all();
    }

    void played()
    {
        std::lock_guard lock(m_mutex);
        ++m_played;
        m_changed.notify_all();
    }

    void run(const std::vector<BrowserVisit>& visits, int port, std::optional<int> first)
    {
        for (std::size_t i = 0; i < visits.size(); ++i) {
            int fd = i == 0 && first ? *first : connect_and_play(port, visits[i]);
            played();
            if (visits[i].background)
                m_background.emplace_back([this, i, fd] { finish(i, fd); });
            else
                finish(i, fd);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Script m_script;
    bool m_first_before_return = false;
    std::optional<Authorisation> m_authorisation;
    std::vector<std::string> m_responses;
    std::size_t m_answered = 0;
    std::size_t m_played = 0;
    std::thread m_thread;
    std::vector<std::thread> m_background; // touched by m_thread only, until it is joined
};

} // namespace qm::test
