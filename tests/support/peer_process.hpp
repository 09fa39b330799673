#pragma once

// A test peer run as a child process that prints one line (where it listens) once it is ready.

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qm::test {

struct StartedPeer {
    pid_t pid = 0;
    std::string first_line;
};

// Starts args[0] with the test's environment and its standard output on a pipe, and waits for the
// first line. `what` names the peer in the errors.
inline StartedPeer start_peer(std::vector<std::string> args, const std::string& what)
{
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
    StartedPeer peer;
    const int spawned = posix_spawn(&peer.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("could not start the " + what);
    }
    FILE* stdout_file = ::fdopen(out[0], "r");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, stdout_file) != nullptr;
    std::fclose(stdout_file);
    if (!got) {
        ::kill(peer.pid, SIGTERM);
        ::waitpid(peer.pid, nullptr, 0);
        throw std::runtime_error("the " + what + " ended before it listened");
    }
    peer.first_line = line;
    return peer;
}

// Ends a peer that start_peer started and waits for it.
inline void stop_peer(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace qm::test
