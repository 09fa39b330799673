/*
 * Receives the browser's redirect at the end of a sign-in on a loopback socket and turns it into
 * an authorisation code. A caller opens the listener, reads its port for the redirect address and
 * awaits wait_for_code, which accepts connections and spawns a serve_connection for each. That
 * reader takes the request target, decodes its query, sends a page and may leave an outcome in the
 * LoopbackWait it shares with the accepting loop. Cancelling the timer in that shared state makes
 * the loop look again, either for the outcome or for a free reader's place.
 */
#include "oauth/loopback.hpp"

#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.hpp"
#include "core/async/runtime.hpp"
#include "core/utf8.hpp"
#include "http/url.hpp"

namespace qm::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Makes operations return their error code as a value, so a lost connection is handled in place
// and not thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kOk = "200 OK";

// With use_tuple a cancelled operation looks like an ordinary failed one. This check, made after
// such waits, turns the caller's cancel back into an exception, so that it is not taken for a
// timeout or a wake.
async::Awaitable<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

async::Awaitable<void> sleep_until_limit(std::chrono::steady_clock::duration limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(use_tuple);
}

// The path and the raw query of "http://127.0.0.1" + target; none when that is no URL.
std::optional<std::pair<std::string, std::string>> split_target(const std::string& target)
{
    const http::UrlPtr url = http::parse_url("http://127.0.0.1" + target);
    if (!url)
        return std::nullopt;
    return std::pair {http::url_part(url.get(), CURLUPART_PATH).value_or(""), http::url_part(url.get(), CURLUPART_QUERY).value_or("")};
}

// "a%2Fb+c" becomes "a/b c", and a "%" without two hex digits after it stays as it is. UTF-8 is
// repaired after decoding, since one character may span several escapes, as in "%C3%A9".
std::string form_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return repair_utf8(bytes);
}

// The request line of a head: up to the first LF, without one CR before it.
std::optional<std::string> target_of(std::string_view head)
{
    std::string text = repair_utf8(head);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos)
        line = line.substr(0, lf);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    const auto first = line.find(' ');
    if (first == std::string_view::npos || line.substr(0, first) != "GET")
        return std::nullopt;
    // "GET /?code=x HTTP/1.1" gives "/?code=x"; the version after the second space is not looked
    // at.
    std::string_view rest = line.substr(first + 1);
    return std::string(rest.substr(0, rest.find(' ')));
}

} // namespace

Result<LoopbackAcceptor> open_loopback_listener(async::Executor executor)
{
    LoopbackAcceptor listener(executor);
    error_code ec;
    // Each step runs only if the one before succeeded, so the single check at the end reports the
    // first error.
    listener.open(tcp::v4(), ec);
    if (!ec)
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec)
        listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(AppError::network(ec.message()));
    return listener;
}

Result<std::uint16_t> loopback_port(const LoopbackAcceptor& listener)
{
    error_code ec;
    auto endpoint = listener.local_endpoint(ec);
    if (ec)
        return std::unexpected(AppError::network(ec.message()));
    return endpoint.port();
}

async::Awaitable<std::optional<std::string>> read_request_target(
    LoopbackSocket& connection, std::chrono::steady_clock::duration read_limit)
{
    std::vector<char> buffer(kRequestHeadLimit);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // The whole buffer is searched after each read because the blank line may arrive split
        // over two reads.
        if (filled >= 4 && std::string_view(buffer.data(), filled).find("\r\n\r\n") != std::string_view::npos)
            break;
        // The limit starts anew with each read, so it bounds a silent connection, not the time for
        // the whole head.
        auto outcome = co_await (
            connection.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), use_tuple)
            || sleep_until_limit(read_limit));
        co_await throw_if_cancelled();
        if (outcome.index() == 1)
            co_return std::nullopt;
        auto [ec, n] = std::get<0>(outcome);
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::nullopt;
        filled += n;
    }
    co_return target_of(std::string_view(buffer.data(), filled));
}

std::map<std::string, std::string> decode_query(std::string_view query)
{
    std::map<std::string, std::string> pairs;
    while (true) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            std::string name = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            pairs.insert_or_assign(std::move(name), std::move(value));
        }
        // Leaving here is also what ends the loop: npos + 1 is 0, so removing that prefix would
        // repeat the last piece forever. In "a=b=c&&d" the value of "a" is "b=c", the empty piece
        // is skipped and "d" gets an empty value.
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string loopback_response(std::string_view status_line, std::string_view message)
{
    // The message enters the page unescaped, so it must already be valid HTML; the callers here
    // pass fixed texts. The length header counts the bytes of the finished page, which is why the
    // page is built first.
    std::string page = "<!doctype html><meta charset=utf-8><title>Quillmere</title>"
                       "<body style=\"font-family:sans-serif;display:grid;place-items:center;height:90vh\">"
                       "<p style=\"font-size:18px\">";
    page += message;
    page += "</p></body>";
    std::string out = "HTTP/1.1 ";
    out += status_line;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size())
        + "\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

async::Awaitable<void> send_loopback_page(LoopbackSocket& connection, std::string_view status_line, std::string_view message)
{
    // Held in the coroutine's frame, because the write refers to these bytes until it completes.
    const std::string response = loopback_response(status_line, message);
    // A browser that went away, or one that stops reading, only loses its page.
    co_await asio::async_write(connection, asio::buffer(response), use_tuple);
    error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

// What the wait and the readers of its connections share. All of them run on the strand of the
// sign-in's task, so none of this is touched by two threads at once.
struct LoopbackWait {
    LoopbackWait(async::Executor executor, std::string state, std::chrono::steady_clock::duration limit)
        : expected_state(std::move(state))
        , read_limit(limit)
        , wake(executor, asio::steady_timer::time_point::max())
    {
    }

    std::string expected_state;
    std::chrono::steady_clock::duration read_limit;
    // The accepted connections whose readers have not finished; its size is what counts against
    // kLoopbackReaders.
    std::vector<std::shared_ptr<LoopbackSocket>> reading;
    std::optional<Result<std::string>> outcome;
    bool finished = false;
    // Cancelled to wake the wait: an outcome arrived, or a reader's place came free.
    asio::steady_timer wake;

    void forget(const std::shared_ptr<LoopbackSocket>& connection)
    {
        std::erase(reading, connection);
        wake.cancel();
    }
    // Ends every reader: their reads fail at once and they answer nothing more.
    void finish()
    {
        // Set before the sockets close, so that a reader resuming later, even with a complete
        // request in hand, leaves no outcome.
        finished = true;
        error_code ignored;
        for (auto& connection : reading)
            connection->close(ignored);
        wake.cancel();
    }
};

// Reads one connection and answers it. A redirect of this sign-in, with a code or an error,
// becomes the wait's outcome unless another connection gave one first.
async::Awaitable<void> serve_connection(std::shared_ptr<LoopbackWait> wait, std::shared_ptr<LoopbackSocket> connection)
{
    // Each way of returning calls this. A reader that skipped it would keep its place, and with
    // all places taken the wait would accept nothing more.
    auto done = [&] {
        error_code ignored;
        connection->close(ignored);
        wait->forget(connection);
    };
    auto target = co_await read_request_target(*connection, wait->read_limit);
    auto url = target && !wait->finished ? split_target(*target) : std::nullopt;
    if (!url) {
        done();
        co_return;
    }
    const auto& [path, query] = *url;
    const auto pairs = decode_query(query);
    // Other requests a browser makes on its own, such as one for an icon, get a 404 and leave the
    // wait running.
    if (path != "/" || (!pairs.contains("code") && !pairs.contains("error"))) {
        co_await send_loopback_page(*connection, kNotFound, "Not found.");
        done();
        co_return;
    }
    auto state = pairs.find("state");
    // A redirect with a missing or different state is refused without ending the wait, so a stale
    // tab cannot finish or fail the current sign-in.
    if (state == pairs.end() || state->second != wait->expected_state) {
        co_await send_loopback_page(
            *connection, kBadRequest, "This sign-in doesn't belong to Quillmere's current one. Start it again in the app.");
        done();
        co_return;
    }
    // Stands for access_denied; another error or a code replaces it below. A redirect carrying
    // both an error and a code counts as an error.
    Result<std::string> outcome = std::unexpected(AppError::other("Google sign-in was cancelled."));
    if (auto error = pairs.find("error"); error != pairs.end()) {
        co_await send_loopback_page(*connection, kOk, "Sign-in cancelled. You can close this tab.");
        if (error->second != "access_denied")
            outcome = std::unexpected(AppError::other("Google sign-in failed: " + error->second));
    } else {
        // The page goes out before the outcome is stored: once the loop takes an outcome it closes
        // the remaining connections, which could cut this page off.
        co_await send_loopback_page(*connection, kOk, "Signed in. You can close this tab and go back to Quillmere.");
        outcome = pairs.at("code");
    }
    // Checked after the send, since the wait may have ended or another reader may have answered in
    // the meantime. The outcome must be in place before done() wakes the loop.
    if (!wait->finished && !wait->outcome)
        wait->outcome = std::move(outcome);
    done();
}

} // namespace

async::Awaitable<Result<std::string>> wait_for_code(
    LoopbackAcceptor& listener, const std::string& expected_state, std::chrono::steady_clock::duration read_limit)
{
    auto executor = co_await asio::this_coro::executor;
    // Shared with the readers, which may still be unwinding after this coroutine has returned.
    auto wait = std::make_shared<LoopbackWait>(executor, expected_state, read_limit);
    // However the wait ends (an outcome, a failure, or the caller's time limit or cancel), the
    // connections still being read are closed with it.
    struct Finish {
        LoopbackWait& wait;
        ~Finish() { wait.finish(); }
    } finish_on_exit {*wait};

    while (true) {
        if (wait->outcome)
            co_return std::move(*wait->outcome);
        // This expiry is never reached, so a wait on the timer ends through a cancel.
        wait->wake.expires_at(asio::steady_timer::time_point::max());
        if (wait->reading.size() >= kLoopbackReaders) {
            // Further connections stay in the system's queue until a reader's place comes free.
            co_await wait->wake.async_wait(use_tuple);
            co_await throw_if_cancelled();
            continue;
        }
        auto connection = std::make_shared<LoopbackSocket>(executor);
        auto accepted = co_await (listener.async_accept(*connection, use_tuple) || wait->wake.async_wait(use_tuple));
        co_await throw_if_cancelled();
        // An accept that completed just as the wake came still holds its connection.
        if (!connection->is_open()) {
            // The wake won and no connection was accepted: go round to check the outcome and the
            // places again.
            if (accepted.index() == 1)
                continue;
            auto [ec] = std::get<0>(accepted);
            // An accept that was interrupted or not ready is simply tried again; other errors end
            // the sign-in.
            if (!ec || ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::operation_aborted)
                continue;
            co_return std::unexpected(AppError::network(ec.message()));
        }
        // Registered before its reader is spawned, so the place is already counted and finish()
        // can close the socket.
        wait->reading.push_back(connection);
        asio::co_spawn(executor, serve_connection(wait, std::move(connection)), [](std::exception_ptr error) {
            if (error)
                async::fail_fast(error, "loopback connection");
        });
    }
}

} // namespace qm::oauth
