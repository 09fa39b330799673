#pragma once

// The Dovecot that tests/support/dovecot-fixture starts, administered from a test: its variables,
// doveadm as "another client" that puts mail in place and changes it, and the server's processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

inline std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Whether the fixture was started with this capability hidden (QM_DOVECOT_HIDDEN lists them).
inline bool capability_hidden(const std::string& name)
{
    return (" " + env_text("QM_DOVECOT_HIDDEN") + " ").find(" " + name + " ") != std::string::npos;
}

inline std::string dovecot_user() { return env_text("QM_DOVECOT_USER"); }

// Runs doveadm as the server's administrator for the test's user and gives its output.
inline std::string doveadm(const std::string& arguments)
{
    const std::string command = "doveadm -c " + shell_quoted(env_text("QM_DOVECOT_CONFIG")) + " " + arguments;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

inline std::string user_arg() { return "-u " + shell_quoted(dovecot_user()) + " "; }

inline void create_mailbox(const std::string& name) { doveadm("mailbox create " + user_arg() + shell_quoted(name)); }

// `count` small messages appended to `folder` in one import; UIDs continue from the folder's last.
inline void add_messages(const std::string& folder, int count, int first_number = 1)
{
    const std::filesystem::path source
        = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / ("import-" + std::to_string(first_number));
    const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    for (int i = 0; i < count; ++i) {
        const int n = first_number + i;
        char name[32];
        std::snprintf(name, sizeof name, "%08d.m%d:2,", n, n);
        std::ofstream(box / "cur" / name) << "From: Sender " << n << " <s" << n << "@example.org>\r\n"
                                          << "To: me@example.org\r\nSubject: Message " << n << "\r\n"
                                          << "Message-ID: <m" << n << "@example.org>\r\n"
                                          << "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nBody " << n << "\r\n";
    }
    ASSERT_EQ(std::system(("chmod -R a+rwX " + shell_quoted(source.string())).c_str()), 0);
    doveadm("import " + user_arg() + "maildir:" + shell_quoted(source.string()) + " '' mailbox " + shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// One message with exactly these bytes appended to `folder`; UIDs continue from the folder's last.
inline void add_raw_message(const std::string& folder, const std::string& raw)
{
    const std::filesystem::path source = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / "import-raw";
    const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    std::ofstream(box / "cur" / "00000001.raw:2,", std::ios::binary) << raw;
    ASSERT_EQ(std::system(("chmod -R a+rwX " + shell_quoted(source.string())).c_str()), 0);
    doveadm("import " + user_arg() + "maildir:" + shell_quoted(source.string()) + " '' mailbox " + shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// The UIDs the server holds in `folder` that match the search query, in ascending order.
inline std::vector<std::uint32_t> server_uids(const std::string& folder, const std::string& query = "ALL")
{
    std::vector<std::uint32_t> out;
    const auto text = doveadm("search " + user_arg() + "mailbox " + shell_quoted(folder) + " " + query);
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const auto line = text.substr(at, end - at);
        if (auto space = line.rfind(' '); space != std::string::npos)
            out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(space + 1))));
        at = end + 1;
    }
    return out;
}

// Whether the server has a session of the test's user open now.
inline bool user_logged_in()
{
    return doveadm("who " + shell_quoted(dovecot_user())).find(dovecot_user()) != std::string::npos;
}

// The process titles of the server's IMAP sessions of the test's user now (the fixture shows each
// session's command there), trailing blanks dropped.
inline std::vector<std::string> session_titles()
{
    const std::string title = "qm-test-" + env_text("QM_DOVECOT_PORT") + "/imap [" + dovecot_user() + " ";
    std::vector<std::string> titles;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "cmdline");
        std::string text;
        std::getline(in, text, '\0');
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (text.find(title) != std::string::npos)
            titles.push_back(std::move(text));
    }
    return titles;
}

// The sessions of the test's user that are in IDLE now.
inline int sessions_in_idle()
{
    const auto titles = session_titles();
    return static_cast<int>(std::count_if(titles.begin(), titles.end(), [](const std::string& t) { return t.ends_with(" IDLE]"); }));
}

// The logged-in sessions of the test's user now, whatever they are doing.
inline int open_sessions() { return static_cast<int>(session_titles().size()); }

// Whether something accepts connections on the server's port now.
inline bool server_port_open()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The command lines of the server's processes that still run (its master and its services).
inline std::vector<std::string> server_processes()
{
    const std::string instance = "qm-test-" + env_text("QM_DOVECOT_PORT") + "/";
    const std::string config = env_text("QM_DOVECOT_CONFIG");
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        // A process may end while it is read (other suites' servers come and go beside this one):
        // getline turns the failed read into an empty text instead of throwing.
        std::ifstream in(it->path() / "cmdline");
        std::string text;
        std::getline(in, text, '\x7f');
        // A zombie's command line reads empty.
        if (text.find(instance) != std::string::npos || (text.starts_with("/usr/sbin/dovecot") && text.find(config) != std::string::npos))
            out.push_back(it->path().filename().string() + " " + text.substr(0, text.find('\0')));
    }
    return out;
}

// Stops the whole server: the master first, which ends its services and sessions on the way out;
// whatever of them is still there after two seconds is killed. Waits until nothing of it is left.
inline void stop_server()
{
    const auto pid_file = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / "run" / "master.pid";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto start = std::chrono::steady_clock::now();
    while (!server_processes().empty() || server_port_open()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_LT(waited, std::chrono::seconds(10)) << "the server did not stop: " << testing::PrintToString(server_processes());
        if (waited > std::chrono::seconds(2))
            for (const auto& process : server_processes())
                ::kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A killed master leaves its pid file, and the server refuses to start while that pid names a
    // live process: under load the pid comes round again soon.
    std::filesystem::remove(pid_file);
}

// Starts the server again with its configuration (same port, same mail) and waits for its port.
inline void start_server()
{
    const std::string command = "dovecot -c " + shell_quoted(env_text("QM_DOVECOT_CONFIG"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_port_open()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline void add_server_flag(const std::string& folder, std::uint32_t uid, const std::string& flag)
{
    doveadm("flags add " + user_arg() + shell_quoted(flag) + " mailbox " + shell_quoted(folder) + " uid " + std::to_string(uid));
}

} // namespace qm::test
