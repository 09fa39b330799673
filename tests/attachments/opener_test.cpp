// The desktop opener against recording scripts on a private PATH: each script writes its
// arguments, its session and where its standard streams go into a file named after it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "attachments/opener.hpp"
#include "support/env.hpp"

namespace qm::attachments {
namespace {

namespace fs = std::filesystem;

class Opener : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin());
        env.set("PATH", bin().string());
    }

    fs::path bin() const { return dir.path() / "bin"; }
    fs::path record(const std::string& program) const { return dir.path() / (program + ".record"); }

    // A script that records its argv (one a line), then "sid {session} pid {pid}", then the
    // targets of its fds 0 to 2 (read before anything of its own is redirected).
    void install(const std::string& program, const std::string& shebang = "#!/bin/sh")
    {
        const fs::path script = bin() / program;
        std::ofstream(script) << shebang << "\n"
                              << "out=" << record(program) << ".tmp\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n"
                              << "read -r stat < /proc/$$/stat; set -- $stat\n"
                              << "echo \"sid $6 pid $1\" >> \"$out\"\n"
                              << "for fd in 0 1 2; do t=$(/bin/readlink /proc/$$/fd/$fd); echo \"$t\" >> \"$out\"; done\n"
                              << "/bin/mv \"$out\" " << record(program) << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    // The record once the script wrote it (it runs detached, so the test polls).
    std::string wait_for_record(const std::string& program) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(record(program)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record(program));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::TempDir dir;
    test::ScopedEnv env;
};

std::string detached_tail()
{
    return "/dev/null\n/dev/null\n/dev/null\n";
}

// The "sid S pid P" line with S == P: the script leads a session of its own.
void expect_own_session(const std::string& record)
{
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line) && !line.starts_with("sid "))
        ;
    std::istringstream words(line);
    std::string sid_word, sid, pid_word, pid;
    words >> sid_word >> sid >> pid_word >> pid;
    EXPECT_FALSE(sid.empty()) << record;
    EXPECT_EQ(sid, pid) << record;
    EXPECT_NE(sid, std::to_string(::getsid(0))) << record;
}

std::string without_session(const std::string& record)
{
    std::istringstream lines(record);
    std::string out, line;
    while (std::getline(lines, line))
        if (!line.starts_with("sid "))
            out += line + "\n";
    return out;
}

TEST_F(Opener, EachOpenerAloneGetsItsArguments)
{
    struct Case {
        std::string program;
        std::string target;
        std::string argv; // one a line
    };
    const Case cases[] = {
        {"xdg-open", "/tmp/a b.pdf", "/tmp/a b.pdf\n"},
        {"xdg-open", "-x", "./-x\n"},
        {"gio", "-x", "open\n./-x\n"},
        {"gnome-open", "-x", "./-x\n"},
        {"gnome-open", "https://example.org/", "https://example.org/\n"},
        {"kde-open", "-x", "--\n-x\n"},
        {"kde-open", "/tmp/f", "--\n/tmp/f\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(bin());
        fs::create_directories(bin());
        fs::remove(record(c.program));
        install(c.program);
        ASSERT_TRUE(start_desktop_opener(c.target)) << c.program;
        // The opener is no child of ours, so it can never be left as a zombie.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        const std::string got = wait_for_record(c.program);
        EXPECT_EQ(without_session(got), c.argv + detached_tail()) << c.program << " " << c.target;
        expect_own_session(got);
    }
}

TEST_F(Opener, OneThatCannotStartGivesWayToTheNext)
{
    install("xdg-open", "#!/nonexistent/interpreter");
    install("gnome-open");
    install("kde-open");
    ASSERT_TRUE(start_desktop_opener("/tmp/f"));
    EXPECT_EQ(without_session(wait_for_record("gnome-open")), "/tmp/f\n" + detached_tail());
    EXPECT_FALSE(fs::exists(record("kde-open"))); // the search ended with gnome-open
}

TEST_F(Opener, NoneStartsGivesTheLastError)
{
    install("xdg-open", "#!/nonexistent/interpreter");
    auto result = start_desktop_opener("/tmp/f");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Other);
    EXPECT_NE(result.error().text().find("kde-open"), std::string::npos) << result.error().text();

    DesktopOpener port;
    EXPECT_EQ(port.open_path("/tmp/f"), result);
}

} // namespace
} // namespace qm::attachments
