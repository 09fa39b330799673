/*
 * Runs small local servers for client tests: one that answers from a script and one that accepts
 * and stays silent. HttpStub's constructors set up optional TLS, bind the listener and start the
 * accepting thread. That thread hands each connection to a thread that reads one request, picks a
 * reply, records the request and writes the answer. Tests change replies and read requests from
 * their own thread, so a mutex guards that state, while the stop flag and byte counter are atomic.
 * Destruction raises the stop flag first and then joins the threads before it closes the listener.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 with a port chosen by the system, optionally over TLS
// with a certificate of a test CA made at run time (see TestCa, or a TestPki for named hosts).
// One request per connection, each connection on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/test_pki.hpp"

namespace qm::test {

// A CA and a server certificate for 127.0.0.1, made with the openssl command in a fresh
// temporary directory, removed again on destruction.
class TestCa {
public:
    TestCa()
    {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char pattern[] = "/tmp/qm-test-ca-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::string d = m_dir.string();
        // With set -e the first failing command ends the script with a non-zero status, which the
        // check below turns into an exception. The script is wrapped in double quotes for sh -c,
        // so it must use single quotes inside. The address goes into subjectAltName because
        // clients match an IP address against those entries.
        std::string script = "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj '/CN=Quillmere test CA' 2>/dev/null; "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj '/CN=127.0.0.1' 2>/dev/null; "
            "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf 2>/dev/null";
        if (std::system(("sh -c \"" + script + "\"").c_str()) != 0)
            throw std::runtime_error("could not make the test CA");
    }
    ~TestCa()
    {
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The paths stay usable while this object lives, since its destructor deletes the directory.
    std::string ca_file() const { return (m_dir / "ca.pem").string(); }
    std::string cert_file() const { return (m_dir / "server.pem").string(); }
    std::string key_file() const { return (m_dir / "server.key").string(); }

private:
    std::filesystem::path m_dir;
};

class HttpStub {
public:
    // handle() adds Connection: close itself, and Content-Length unless the reply is endless, so a
    // reply that also lists them in headers sends them twice.
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Wait this long before answering.
        std::chrono::milliseconds stall {0};
        // Streamed bodies: `body` is sent in pieces of `chunk_bytes` with `chunk_delay` before each;
        // an endless reply has no Content-Length and repeats `body` until the client goes away.
        std::size_t chunk_bytes = 0;
        // Applies to the streamed path, which needs a non-zero chunk_bytes or endless. Otherwise
        // head and body go out in one write without this delay.
        std::chrono::milliseconds chunk_delay {0};
        bool endless = false;
    };

    struct Seen {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // Names compare without regard to case, and the first match wins when a header is
        // repeated.
        std::optional<std::string> header(const std::string& name) const
        {
            for (const auto& [n, v] : headers) {
                if (strcasecmp(n.c_str(), name.c_str()) == 0)
                    return v;
            }
            return std::nullopt;
        }
    };

    // Chooses the reply for each request (by its Host and target, for example).
    using Handler = std::function<Reply(const Seen&)>;

    // With a CA, the stub speaks TLS with the CA's server certificate.
    explicit HttpStub(const TestCa* ca = nullptr)
    {
        // Without a CA m_tls stays null, and that null is what selects plain HTTP in url(),
        // serve_connection() and the destructor.
        if (ca) {
            m_tls = SSL_CTX_new(TLS_server_method());
            if (!m_tls || SSL_CTX_use_certificate_chain_file(m_tls, ca->cert_file().c_str()) != 1
                || SSL_CTX_use_PrivateKey_file(m_tls, ca->key_file().c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("stub TLS set-up failed");
        }
        start_listening();
    }

    // TLS with the PKI's server certificate (for the host names it was made for).
    explicit HttpStub(const TestPki& pki)
    {
        m_tls = SSL_CTX_new(TLS_server_method());
        // The memory BIOs read the strings in place without copying, so pki must stay alive until
        // both PEM blocks are parsed.
        BIO* cert_bio = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        // The context takes its own references to the certificate and key, so the frees below
        // release just the local ones. They run before the throw so that a failure does not leak
        // them, and they accept null.
        bool ok = m_tls && cert && key && SSL_CTX_use_certificate(m_tls, cert) == 1 && SSL_CTX_use_PrivateKey(m_tls, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok)
            throw std::runtime_error("stub TLS set-up failed");
        start_listening();
    }

private:
    void start_listening()
    {
        // This is process-wide. Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag, so
        // without this a client that closes early could kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system for a free port. getsockname below reads back the number it
        // picked, which url() needs.
        address.sin_port = 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0)
            throw std::runtime_error("stub bind failed");
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, because serve() uses the listener at once and connection threads read
        // m_tls.
        m_thread = std::thread([this] { serve(); });
    }

public:
    ~HttpStub()
    {
        // The order matters. Once the accepting thread has ended nothing adds to m_connections, so
        // the loop can walk it without a lock. A connection in a stall finishes its sleep first,
        // so destruction can take that long.
        m_stop = true;
        m_thread.join();
        for (auto& connection : m_connections)
            connection.join();
        ::close(m_listener);
        if (m_tls)
            SSL_CTX_free(m_tls);
    }

    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Every later request gets this answer.
    void set_reply(Reply reply)
    {
        // The handler is cleared because handle() prefers it to m_reply. Setting an empty handler
        // later brings m_reply back into use.
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_handler = nullptr;
    }

    void set_handler(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }

    // Body bytes written to clients so far (streamed replies count what got through).
    std::size_t body_bytes_sent() const { return m_body_bytes_sent; }

    // Returns a copy taken under the lock. A request is recorded before its answer is written, so
    // a client that has its response will find its request here.
    std::vector<Seen> requests() const
    {
        std::lock_guard lock(m_mutex);
        return {m_seen.begin(), m_seen.end()};
    }

    // Leaves body_bytes_sent() as it is, so a test that needs a fresh count must subtract the
    // earlier value.
    void clear_requests()
    {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }

private:
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;

        // Over TLS a close and an error both give -1, while recv gives 0 for a close. Callers
        // therefore treat any result of zero or less as the end.
        long read(char* buffer, size_t size)
        {
            if (ssl) {
                int n = SSL_read(ssl, buffer, static_cast<int>(size));
                return n > 0 ? n : -1;
            }
            return ::recv(fd, buffer, size, 0);
        }
        // False when the client went away.
        bool write(std::string_view data)
        {
            // One call may take just part of the data, so the loop continues from the first unsent
            // byte. Empty data succeeds without touching the socket.
            size_t sent = 0;
            while (sent < data.size()) {
                long n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                             : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }
    };

    void serve()
    {
        while (!m_stop) {
            // The 50 ms limit lets the loop notice m_stop soon even when no client connects.
            pollfd p {m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Each receive waits at most 5 seconds, including those of the TLS handshake. Without
            // this a client that connects and sends nothing would block the join in the
            // destructor.
            timeval timeout {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            m_connections.emplace_back([this, fd] { serve_connection(fd); });
        }
    }

    void serve_connection(int fd)
    {
        Connection connection {fd, nullptr};
        if (m_tls) {
            connection.ssl = SSL_new(m_tls);
            SSL_set_fd(connection.ssl, fd);
            if (SSL_accept(connection.ssl) != 1) {
                // A client that refused our certificate.
                ERR_clear_error();
                SSL_free(connection.ssl);
                ::close(fd);
                return;
            }
        }
        handle(connection);
        if (connection.ssl) {
            // Sends the TLS close notice, so the client can tell a finished body from a cut
            // connection. This matters for endless replies, which carry no length.
            SSL_shutdown(connection.ssl);
            SSL_free(connection.ssl);
        }
        ::close(fd);
    }

    void handle(Connection& connection)
    {
        std::string data;
        char buffer[4096];
        size_t header_end;
        // Searches everything received so far, so a blank line split across two reads is still
        // found. A client that leaves before it gets no answer and is not recorded.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            long n = connection.read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<size_t>(n));
        }
        Seen seen;
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
        // and the target is 6 - 3 - 1 = 2 characters, "/a".
        size_t space1 = request_line.find(' ');
        size_t space2 = request_line.find(' ', space1 + 1);
        seen.method = request_line.substr(0, space1);
        seen.target = request_line.substr(space1 + 1, space2 - space1 - 1);
        size_t content_length = 0;
        // A request without headers has no line break in head, so pos starts at the end and the
        // loop is skipped.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            // The last header line has no line break of its own, since head was cut just before
            // it.
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos)
                end = head.size();
            std::string line = head.substr(pos, end - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                if (strcasecmp(name.c_str(), "Content-Length") == 0)
                    content_length = std::stoul(value);
                // Must follow the Content-Length check, because the moves leave name and value
                // empty or unspecified.
                seen.headers.emplace_back(std::move(name), std::move(value));
            }
            pos = end + 2;
        }
        // The read that completed the headers may already hold part of the body. The 4 skips the
        // blank line's two CRLF pairs. If the client stops early, the short body is still recorded
        // and answered.
        seen.body = data.substr(header_end + 4);
        while (seen.body.size() < content_length) {
            long n = connection.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.body.append(buffer, static_cast<size_t>(n));
        }
        Reply reply;
        {
            // The handler runs with the mutex held, so handler calls never overlap, but a handler
            // that calls requests() or set_reply() on this stub would deadlock. The reply is a
            // copy, so the stall and the writes below happen unlocked and do not hold up other
            // connections.
            std::lock_guard lock(m_mutex);
            reply = m_handler ? m_handler(seen) : m_reply;
            m_seen.push_back(std::move(seen));
        }
        if (reply.stall.count() > 0)
            std::this_thread::sleep_for(reply.stall);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
        for (const auto& [name, value] : reply.headers)
            out += name + ": " + value + "\r\n";
        if (!reply.endless)
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // Here the bytes are counted all at once, and not at all if the write fails. The streamed
        // path counts piece by piece.
        if (reply.chunk_bytes == 0 && !reply.endless) {
            if (connection.write(out + reply.body))
                m_body_bytes_sent += reply.body.size();
            return;
        }
        if (!connection.write(out))
            return;
        // A body of 10 bytes with chunk_bytes 4 goes out as 4, 4 and 2. An endless reply without a
        // chunk size sends the whole body as one piece.
        std::size_t piece = reply.chunk_bytes ? reply.chunk_bytes : reply.body.size();
        // Runs once for a finite reply. The test for an empty body keeps an endless reply with
        // nothing to send from spinning, and m_stop ends both loops at shutdown.
        do {
            for (std::size_t at = 0; at < reply.body.size() && !m_stop; at += piece) {
                if (reply.chunk_delay.count() > 0)
                    std::this_thread::sleep_for(reply.chunk_delay);
                std::string_view part = std::string_view(reply.body).substr(at, piece);
                if (!connection.write(part))
                    return;
                m_body_bytes_sent += part.size();
            }
        } while (reply.endless && !m_stop && !reply.body.empty());
    }

    SSL_CTX* m_tls = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop {false};
    // Guards m_reply, m_handler and m_seen. It is mutable so that requests() can lock it while
    // const.
    mutable std::mutex m_mutex;
    Reply m_reply;
    Handler m_handler;
    std::deque<Seen> m_seen;
    std::atomic<std::size_t> m_body_bytes_sent {0};
    std::vector<std::thread> m_connections; // touched by the accepting thread only, until it ends
    std::thread m_thread;
};

// A TCP peer on 127.0.0.1 that accepts connections and never says a word (no TLS handshake).
class SilentPeer {
public:
    SilentPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 64) != 0)
            throw std::runtime_error("silent peer bind failed");
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Accepted sockets are kept open, so a client sees an established connection without data
        // and runs into its own timeout. Closing them would show it an end of stream.
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p {m_listener, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                if (int fd = ::accept(m_listener, nullptr, nullptr); fd >= 0)
                    m_accepted.push_back(fd);
            }
        });
    }
    ~SilentPeer()
    {
        // The thread fills m_accepted without a lock, so it must be joined before the descriptors
        // are walked and closed.
        m_stop = true;
        m_thread.join();
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_listener);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop {false};
    std::vector<int> m_accepted;
    std::thread m_thread;
};

} // namespace qm::test
