/*
 * Plays a script against a client, one blocking connection at a time, on a thread of its own. The
 * constructor binds and listens, then starts run(), which accepts a client and takes the script
 * line by line until it ends or an I/O error stops it. What the client sent is gathered under
 * `m_mutex`, and the getters join the thread before reading it. A second mutex in Impl covers the
 * stream pointer, because the destructor shuts the socket down from another thread to end a
 * blocked call.
 */
#include "support/fake_imap_server.hpp"

#include <sys/socket.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace qm::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct FakeImapServer::Impl {
    asio::io_context io;
    ssl::context context {ssl::context::tls_server};
    tcp::acceptor acceptor {io};
    std::unique_ptr<ssl::stream<tcp::socket>> stream;
    std::mutex mutex; // guards `stream` against the destructor
};

namespace {

// Converts a backslash followed by r or n; another backslash, also one at the very end, stays as
// it is. The six characters a\r\nb come out as four: a, CR, LF, b.
std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'r' ? '\r' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

FakeImapServer::FakeImapServer(
    const TestPki& pki, std::vector<std::string> script, Start start, const std::string& address, std::uint16_t port)
    : m_impl(std::make_unique<Impl>())
    , m_script(std::move(script))
    , m_start(start)
{
    m_impl->context.use_certificate_chain(asio::buffer(pki.cert_pem));
    m_impl->context.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    // With port 0 the system picks the port at bind, so the real number is read back here.
    m_port = m_impl->acceptor.local_endpoint().port();
    // Started last, since run() uses the acceptor, script and start mode at once. A client that
    // connects before the first accept waits in the listen queue.
    m_thread = std::thread([this] { run(); });
}

FakeImapServer::~FakeImapServer()
{
    // Wake a blocked accept or read: shutdown(2) ends both on Linux.
    ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
    {
        // The lock keeps run() from replacing or closing the stream between the test and the
        // shutdown.
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stream)
            ::shutdown(m_impl->stream->lowest_layer().native_handle(), SHUT_RDWR);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void FakeImapServer::run()
{
    // Shared by the helpers below; an error left in it ends the script at the bottom of the loop.
    boost::system::error_code ec;
    bool secure = false;
    asio::streambuf input;
    auto handshake = [&] {
        m_impl->stream->handshake(ssl::stream_base::server, ec);
        if (ec) {
            std::lock_guard lock(m_mutex);
            m_handshake_failed = true;
            return false;
        }
        secure = true;
        return true;
    };
    // Takes the next connection in place of the current one.
    auto accept = [&] {
        tcp::socket socket(m_impl->io);
        m_impl->acceptor.accept(socket, ec);
        if (ec)
            return false;
        {
            std::lock_guard lock(m_impl->mutex);
            // The old connection is closed only now, once the next has been accepted.
            if (m_impl->stream)
                m_impl->stream->lowest_layer().close(ec);
            m_impl->stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), m_impl->context);
        }
        // An error from closing the old socket must not count against the new connection.
        ec.clear();
        secure = false;
        // Bytes left over from the old connection would otherwise be read as the new client's
        // first line.
        input.consume(input.size());
        return m_start != Start::Tls || handshake();
    };
    auto write = [&](std::string_view bytes) {
        if (secure)
            asio::write(*m_impl->stream, asio::buffer(bytes), ec);
        else
            asio::write(m_impl->stream->next_layer(), asio::buffer(bytes), ec);
    };
    auto read_until = [&](std::string_view delimiter) -> std::optional<std::string> {
        if (secure)
            asio::read_until(*m_impl->stream, input, delimiter, ec);
        else
            asio::read_until(m_impl->stream->next_layer(), input, delimiter, ec);
        if (ec)
            return std::nullopt;
        // The read may fetch more than one line, so just the part through the delimiter is
        // consumed and the rest waits for the next read. With "a\r\nb" buffered, "a" is returned
        // and "b" stays.
        std::string got(asio::buffers_begin(input.data()), asio::buffers_end(input.data()));
        auto end = got.find(delimiter);
        got.resize(end);
        input.consume(end + delimiter.size());
        return got;
    };
    if (!accept())
        return;
    for (const auto& line : m_script) {
        if (line.starts_with("S: ")) {
            write(line.substr(3) + "\r\n");
        } else if (line.starts_with("R: ")) {
            write(unescape(line.substr(3)));
        } else if (line.starts_with("C: ")) {
            auto got = read_until("\r\n");
            if (!got)
                break;
            std::lock_guard lock(m_mutex);
            m_received.push_back(*got);
            if (*got != line.substr(3))
                m_mismatches.push_back("expected \"" + line.substr(3) + "\", got \"" + *got + "\"");
        } else if (line.starts_with("P: ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(3))));
        } else if (line == "X") {
            break;
        } else if (line == "A") {
            if (!accept())
                break;
        } else if (line == "T") {
            if (!handshake())
                break;
        } else if (line == "D") {
            // The body may be empty, so its end is looked for with the line end before it.
            auto got = read_until("\r\n.\r\n");
            if (!got)
                break;
            std::lock_guard lock(m_mutex);
            // The 2 is the line end that the delimiter took: for "a\r\n.\r\n" `got` is "a", the
            // record says 3 bytes and data() gets "a\r\n".
            m_received.push_back("<data: " + std::to_string(got->size() + 2) + " bytes>");
            m_data.push_back(*got + "\r\n");
        } else if (line == "E") {
            // The loop ends when a write fails, and that same error then ends the script.
            const std::string chunk(16384, 'x');
            while (!ec)
                write(chunk);
        } else if (line == "W") {
            char byte;
            while (!ec) {
                if (secure)
                    m_impl->stream->read_some(asio::buffer(&byte, 1), ec);
                else
                    m_impl->stream->next_layer().read_some(asio::buffer(&byte, 1), ec);
                if (!ec) {
                    // Record what arrives meanwhile, byte by byte is enough for a silent server.
                    std::lock_guard lock(m_mutex);
                    if (m_received.empty() || m_received.back().ends_with("\r\n"))
                        m_received.emplace_back();
                    m_received.back() += byte;
                }
            }
        }
        if (ec)
            break;
    }
    std::lock_guard lock(m_impl->mutex);
    m_impl->stream->lowest_layer().close(ec);
}

std::vector<std::string> FakeImapServer::received()
{
    // After the join no lock is needed, and the joinable test allows repeated calls. This blocks
    // until run() returns, so the client has to finish its part or leave first.
    if (m_thread.joinable())
        m_thread.join();
    return m_received;
}

std::vector<std::string> FakeImapServer::mismatches()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_mismatches;
}

std::vector<std::string> FakeImapServer::data()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_data;
}

bool FakeImapServer::handshake_failed()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_handshake_failed;
}

} // namespace qm::test
