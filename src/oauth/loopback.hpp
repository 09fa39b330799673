#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"

namespace qm::oauth {

// The listener that the browser is redirected to at the end of a sign-in: HTTP/1.1 on
// 127.0.0.1; connections are read side by side, each answered with a small page and closed.

using LoopbackAcceptor = boost::asio::ip::tcp::acceptor;
using LoopbackSocket = boost::asio::ip::tcp::socket;

// A request head is judged on at most this many bytes; nothing beyond is read.
inline constexpr std::size_t kRequestHeadLimit = 8192;

// Connections read at once. A browser leaves a connection it opened ahead idle, and a client may
// send a byte at a time: neither holds up the redirect while a place is free.
inline constexpr std::size_t kLoopbackReaders = 8;

// A listener on 127.0.0.1 (IPv4 only) with a port chosen by the system. Network with the
// system's text when it cannot be bound.
Result<LoopbackAcceptor> open_loopback_listener(async::Executor executor);

// The listener's port; Network with the system's text when it cannot be read.
Result<std::uint16_t> loopback_port(const LoopbackAcceptor& listener);

// The target of a GET request, read from one request head. Each read may take up to
// `read_limit`; a failed or overdue read, a method other than exactly "GET" and a request line
// without a target give none. End of stream ends the head, and what came before it counts.
async::Awaitable<std::optional<std::string>> read_request_target(
    LoopbackSocket& connection, std::chrono::steady_clock::duration read_limit);

// The pairs of a URL query, decoded as application/x-www-form-urlencoded ("+" is a space, %XX one
// byte, ill-formed UTF-8 replaced). A later pair of the same name replaces an earlier one.
std::map<std::string, std::string> decode_query(std::string_view query);

// The whole response: status line, headers, the page around `message`.
std::string loopback_response(std::string_view status_line, std::string_view message);

// Writes the response and shuts down the sending side. Failures are ignored: the browser's tab
// is all that would show them.
async::Awaitable<void> send_loopback_page(LoopbackSocket& connection, std::string_view status_line, std::string_view message);

// Accepts connections and reads up to kLoopbackReaders of them side by side, each read within
// `read_limit`, answers each, and returns the authorisation code of the first redirect of this
// sign-in. Every connection still open is closed when the wait ends, however it ends (the caller's
// time limit and cancel included). Errors: Network when accepting fails; Other when the provider
// sent an error ("Google sign-in was cancelled." for access_denied).
async::Awaitable<Result<std::string>> wait_for_code(
    LoopbackAcceptor& listener, const std::string& expected_state, std::chrono::steady_clock::duration read_limit);

} // namespace qm::oauth
