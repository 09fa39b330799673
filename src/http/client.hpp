#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/runtime.hpp"
#include "http/form.hpp"

namespace qm::http {

// What a failed exchange reports. Texts never carry header values or body bytes.
struct HttpError {
    enum class Kind {
        Setup,       // the transfer could not be prepared
        Transport,   // connection, TLS, time limit, redirect refused, transfer broken off
        BodyTooLarge, // the answer's body passed the request's cap
        SinkStopped, // the body sink asked to stop
    };
    Kind kind;
    std::string text;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// How redirects are handled, chosen per client.
struct RedirectPolicy {
    // 0: a redirect answer is returned as it is.
    int max_follow = 0;
    // A redirect that is not followed (not https, or past max_follow) is the answer, instead of a
    // Transport error. Every hop repeats the request with its headers, and the total time limit
    // covers the whole chain. A body sink would also get the bodies of followed redirects.
    bool return_unfollowed = false;

    static RedirectPolicy never() { return {}; }
    // Follows at most `n` redirects, each to an https address only.
    static RedirectPolicy https_only(int n) { return {n}; }
    // The same, and any other redirect answer is returned as it is.
    static RedirectPolicy https_only_else_return(int n) { return {n, true}; }
};

struct ClientOptions {
    std::string user_agent;
    // Zero means no limit.
    std::chrono::milliseconds total_timeout {0};
    std::chrono::milliseconds connect_timeout {0};
    // The transfer fails when no byte arrives for this long (whole seconds; zero: no limit).
    std::chrono::seconds idle_timeout {0};
    RedirectPolicy redirects = RedirectPolicy::never();
    // libcurl CURLOPT_CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": the
    // connection for HOST:PORT goes to the other address, while TLS still checks HOST.
    std::vector<std::string> connect_to;
};

struct JsonBody {
    std::string text;
};

// Bytes sent as they are; copies of a request share them (a retried upload chunk is held once).
using SharedBytes = std::shared_ptr<const std::string>;

using Body = std::variant<std::monostate, Form, JsonBody, std::string, SharedBytes>;

// Receives the body in pieces as it arrives, on the blocking thread of the transfer; returns false
// to stop it.
using BodySink = std::function<bool(std::string_view chunk)>;

// Where the body of an answer goes, chosen by the head hook.
enum class BodyRoute {
    Collect, // into Response::body, within max_body_bytes
    Sink,    // to the request's sink, without the byte cap
};

// Sees the status and headers of the final answer once, before its first body byte (also when the
// body is empty), on the blocking thread of the transfer. A client that follows redirects by hand
// (return_unfollowed) repeats the transfer per hop, and the hook sees each hop's answer.
using HeadHook = std::function<BodyRoute(long status, const std::vector<Header>& headers)>;

struct Request {
    std::string method = "GET";
    std::string url;
    // A value holding a control character other than tab fails the request before anything is sent.
    std::vector<Header> headers;
    // A form sets Content-Type application/x-www-form-urlencoded and JSON application/json,
    // unless `headers` names one.
    Body body;
    // The largest body accepted, in bytes.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // When set, the body goes here instead of into Response::body.
    BodySink sink;
    // When set, it decides per answer whether the body is collected or goes to `sink`.
    HeadHook on_head;
    // Replaces the client's total time limit for this request; zero means none.
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
    long status = 0;
    // The headers of the final answer, in their order.
    std::vector<Header> headers;
    std::string body;
    // For a redirect answer, the absolute address it points to; empty otherwise.
    std::string redirect_url;

    // The first header of that name, compared without ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// An HTTP(S) client over libcurl. Each request runs on the blocking pool. Certificate and
// host-name checks are always on; when SSL_CERT_FILE is set it names the trusted CA file.
// Proxies follow libcurl's defaults (the usual environment variables). Nothing is logged.
// Copies of a client share one cache of connections, TLS sessions and name lookups, so
// consecutive and concurrent requests to one server reuse idle connections.
class Client {
public:
    static HttpResult<Client> create(ClientOptions options);

    async::Awaitable<HttpResult<Response>> send(Request request) const;
    // The blocking form, for callers already on a blocking thread.
    HttpResult<Response> send_blocking(const Request& request) const;

    const ClientOptions& options() const { return *m_options; }

private:
    struct Shared;

    Client(ClientOptions options, std::shared_ptr<Shared> shared)
        : m_options(std::make_shared<const ClientOptions>(std::move(options)))
        , m_shared(std::move(shared))
    {
    }

    std::shared_ptr<const ClientOptions> m_options;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qm::http
