#include "support/fake_imap_server.hpp"

#include <sys/socket.h>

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

FakeImapServer::FakeImapServer(const TestPki& pki, std::vector<std::string> script)
    : m_impl(std::make_unique<Impl>())
    , m_script(std::move(script))
{
    m_impl->context.use_certificate_chain(asio::buffer(pki.cert_pem));
    m_impl->context.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    m_thread = std::thread([this] { run(); });
}

FakeImapServer::~FakeImapServer()
{
    // Wake a blocked accept or read: shutdown(2) ends both on Linux.
    ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stream)
            ::shutdown(m_impl->stream->lowest_layer().native_handle(), SHUT_RDWR);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void FakeImapServer::run()
{
    boost::system::error_code ec;
    tcp::socket socket(m_impl->io);
    m_impl->acceptor.accept(socket, ec);
    if (ec)
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), m_impl->context);
    }
    auto& stream = *m_impl->stream;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
        std::lock_guard lock(m_mutex);
        m_handshake_failed = true;
        return;
    }
    asio::streambuf input;
    for (const auto& line : m_script) {
        if (line.starts_with("S: ")) {
            asio::write(stream, asio::buffer(line.substr(3) + "\r\n"), ec);
        } else if (line.starts_with("R: ")) {
            asio::write(stream, asio::buffer(unescape(line.substr(3))), ec);
        } else if (line.starts_with("C: ")) {
            asio::read_until(stream, input, "\r\n", ec);
            if (ec)
                break;
            std::string got(asio::buffers_begin(input.data()), asio::buffers_end(input.data()));
            auto end = got.find("\r\n");
            got.resize(end);
            input.consume(end + 2);
            std::lock_guard lock(m_mutex);
            m_received.push_back(got);
            if (got != line.substr(3))
                m_mismatches.push_back("expected \"" + line.substr(3) + "\", got \"" + got + "\"");
        } else if (line.starts_with("P: ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(3))));
        } else if (line == "X") {
            break;
        } else if (line == "W") {
            char byte;
            while (!ec) {
                stream.read_some(asio::buffer(&byte, 1), ec);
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
    stream.lowest_layer().close(ec);
}

std::vector<std::string> FakeImapServer::received()
{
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

bool FakeImapServer::handshake_failed()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_handshake_failed;
}

} // namespace qm::test
