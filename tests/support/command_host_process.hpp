#pragma once

// Starts the command host (tests/support/command_host.cpp) as a child process and talks to it.
// The child inherits the environment, so set the XDG directories (ScopedXdg) before starting it.

#include <csignal>
#include <cstdio>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace qm::test {

class CommandHostProcess {
public:
    // Starts the host with the extra arguments; the port is read from its first output line.
    // When the host ends before printing it (a failed setup step), port() is 0.
    explicit CommandHostProcess(const std::string& program, std::vector<std::string> args = {})
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start " + program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_stdout = ::fdopen(out[0], "r");
        m_stderr_fd = err[0];
        char line[64] = {};
        if (std::fgets(line, sizeof line, m_stdout))
            m_port = static_cast<unsigned short>(std::stoul(line));
    }
    CommandHostProcess(const CommandHostProcess&) = delete;
    CommandHostProcess& operator=(const CommandHostProcess&) = delete;
    ~CommandHostProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGTERM);
            wait();
        }
        if (m_stdout)
            std::fclose(m_stdout);
        if (m_stderr_fd >= 0)
            ::close(m_stderr_fd);
    }

    unsigned short port() const { return m_port; }

    // The exit status once the process has ended (waits for it).
    int wait()
    {
        if (!m_status) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return *m_status;
    }

    // Ends the host at once (SIGKILL), as a crash or a power cut would, and waits for it.
    void kill_now()
    {
        if (!m_status)
            ::kill(m_pid, SIGKILL);
        wait();
    }

    // Asks the host to end (SIGTERM) and gives its exit status.
    int terminate()
    {
        if (!m_status)
            ::kill(m_pid, SIGTERM);
        return wait();
    }

    // Everything the host wrote on standard error (waits for it to end).
    std::string error_output()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_stderr_fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // POST /invoke; the body of the answer (the envelope).
    std::string invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object())
    {
        nlohmann::json message {{"cmd", command}, {"args", args}};
        return request("POST", "/invoke", message.dump());
    }

    // One HTTP/1.1 request on a fresh connection; the response body.
    std::string request(const std::string& method, const std::string& target, const std::string& body = "")
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_port});
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(socket, boost::asio::buffer(text));
        boost::asio::streambuf buffer;
        std::size_t head_size = boost::asio::read_until(socket, buffer, "\r\n\r\n");
        std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + head_size);
        buffer.consume(head_size);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        if (buffer.size() < length)
            boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()));
        return std::string(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + length);
    }

private:
    pid_t m_pid = -1;
    FILE* m_stdout = nullptr;
    int m_stderr_fd = -1;
    unsigned short m_port = 0;
    std::optional<int> m_status;
};

} // namespace qm::test
