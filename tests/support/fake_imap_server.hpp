#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace qm::test {

// A scripted IMAP server over implicit TLS on 127.0.0.1 at a port chosen by the system, for one
// connection at a time. Script lines, in order:
//   "S: text"  send text and CRLF
//   "R: text"  send text as it is, with \r and \n written as escapes (for a cut literal)
//   "C: text"  read one line from the client; a different line is recorded as a mismatch
//   "P: ms"    pause for that many milliseconds
//   "X"        close the connection now
//   "A"        close the connection and go on with the next one the client opens
//   "W"        stay silent until the client goes away
//   "T"        the TLS handshake now (for a server that started in plain text)
//   "D"        read a mail body up to its line "."; recorded as "<data: N bytes>" with N counting
//              the bytes before the final ".\r\n", and kept for data()
//   "E"        send "x" without end until the client goes away
// At the end of the script the connection is closed. Every line received is recorded exactly.
// The engine speaks any line protocol; SMTP tests use it too.
class FakeImapServer {
public:
    // Implicit TLS, or a plain start that a "T" line upgrades.
    enum class Start { Tls, Plain };

    // Listens on `address`:`port` (0: chosen by the system); throws when it cannot bind.
    FakeImapServer(const TestPki& pki, std::vector<std::string> script, Start start = Start::Tls,
        const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // Waits until the script has been played (or the client went away), then reports.
    std::vector<std::string> received();
    std::vector<std::string> mismatches();
    // Whether the TLS handshake failed on the server's side (the client refused the certificate).
    bool handshake_failed();
    // The bodies read by "D" lines, as they arrived.
    std::vector<std::string> data();

private:
    void run();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<std::string> m_script;
    Start m_start;
    std::vector<std::string> m_data;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::vector<std::string> m_mismatches;
    bool m_handshake_failed = false;
    std::thread m_thread;
};

} // namespace qm::test
