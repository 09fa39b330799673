/*
 * Runs the HTTP client end to end against local stub servers and checks both sides of each
 * exchange: what came back to the caller and what the stub recorded. A test sets the stub's reply
 * first, builds a client, sends through a blocking helper, and only then reads the recorded
 * requests. The record grows with each request until it is cleared, so tests that index it from
 * zero again clear it in between. Failures are told apart by error kind, such as a refused header,
 * an oversized body or a broken transport. The last tests check status phrases and form encoding
 * without a server.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/async/runtime.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "support/http_stub.hpp"

namespace qm::http {
namespace {

using test::HttpStub;

// Fills in the user agent only when the caller left it empty, so a test can override other options
// and still send the agent the first test expects. A gtest ASSERT_* needs a void function, hence
// the EXPECT_TRUE on the result of create.
Client make_client(ClientOptions options = {})
{
    if (options.user_agent.empty())
        options.user_agent = "Quillmere/0.3.1";
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Blocks the test thread until the coroutine finishes, so hooks and sinks that capture a test's
// locals by reference stay valid during the whole transfer. The request is taken by value: callers
// move it in, or pass a copy when they want to send it again.
HttpResult<Response> send(const Client& client, Request request)
{
    return async::block_on(client.send(std::move(request)));
}

// A port nobody listens on: bound and closed again.
std::string dead_url()
{
    int port;
    {
        // The stub dies at the end of this inner scope, before the URL is built, while the port
        // number declared outside survives.
        HttpStub stub;
        port = stub.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

TEST(HttpClient, PostsAFormInOrderWithUserAgentAndReadsTheAnswer)
{
    HttpStub stub;
    stub.set_reply({.status = 201, .headers = {{"X-Thing", "yes"}}, .body = "done"});
    auto client = make_client();

    Request request {.method = "POST", .url = stub.url("/token?x=1")};
    // The form keeps insertion order, so b comes before a in the expected body. The space becomes
    // +, & becomes %26, é becomes its two UTF-8 bytes %C3%A9, and a literal + becomes %2B so that
    // it is not read back as a space.
    request.body = Form {{"b", "x y&z"}, {"a", "é/+"}};
    auto response = send(client, std::move(request));

    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "done");
    // The stub sent the name as X-Thing; the lookup must ignore case.
    EXPECT_EQ(response->header("x-thing"), "yes");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/token?x=1");
    EXPECT_EQ(seen[0].body, "b=x+y%26z&a=%C3%A9%2F%2B");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("User-Agent"), "Quillmere/0.3.1");
    // An Expect: 100-continue header would ask the server for an interim answer before the body is
    // sent, which costs a round trip or a wait.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, JsonBodyCustomMethodAndHeaders)
{
    HttpStub stub;
    auto client = make_client();
    Request request {.method = "PATCH", .url = stub.url("/x"), .headers = {{"Authorization", "Bearer abc"}}};
    request.body = JsonBody {R"({"k":1})"};
    auto response = send(client, std::move(request));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].body, R"({"k":1})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");

    // Requests pile up in the stub, so without clearing, at(0) below would still be the PATCH.
    stub.clear_requests();
    ASSERT_TRUE(send(client, {.method = "GET", .url = stub.url("/y")}).has_value());
    EXPECT_EQ(stub.requests().at(0).method, "GET");
    EXPECT_EQ(stub.requests().at(0).body, "");

    // Without a body there is no Content-Type, whatever the method.
    for (std::string method : {"POST", "DELETE"}) {
        stub.clear_requests();
        ASSERT_TRUE(send(client, {.method = method, .url = stub.url("/z")}).has_value());
        EXPECT_EQ(stub.requests().at(0).method, method);
        EXPECT_EQ(stub.requests().at(0).header("Content-Type"), std::nullopt) << method;
    }
}

TEST(HttpClient, HeadHookRoutesEachAnswer)
{
    HttpStub stub;
    auto client = make_client();
    // One answer and the route the head hook picks for it. With a cap of 32 bytes, the 64-byte
    // body routed to the sink succeeds, while the 64-byte body routed to Collect fails with
    // BodyTooLarge.
    struct Case {
        int status;
        std::string body;
        BodyRoute route;
    };
    // A streamed body has no cap; a collected one keeps it. An empty body still shows its head.
    for (const Case& c : {Case {200, std::string(64, 'x'), BodyRoute::Sink}, Case {200, "", BodyRoute::Sink},
             Case {404, std::string(64, 'y'), BodyRoute::Collect}}) {
        SCOPED_TRACE(c.status);
        // The header value is padded with spaces on purpose: the hook must see it trimmed to
        // "abc".
        stub.set_reply({.status = c.status, .headers = {{"X-Sum", " abc "}}, .body = c.body, .chunk_bytes = 16});
        int heads = 0;
        std::string streamed;
        Request request {.url = stub.url(), .max_body_bytes = 32};
        // The hook must run exactly once per answer and before the first piece reaches the sink,
        // because its return value decides where the body goes. The empty streamed string checked
        // inside proves that order.
        request.on_head = [&](long status, const std::vector<Header>& headers) {
            ++heads;
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(std::ranges::find(headers, Header {"X-Sum", "abc"}) != headers.end());
            EXPECT_TRUE(streamed.empty());
            return c.route;
        };
        request.sink = [&](std::string_view piece) {
            streamed += piece;
            return true;
        };
        auto response = send(client, std::move(request));
        EXPECT_EQ(heads, 1);
        if (c.route == BodyRoute::Sink) {
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(streamed, c.body);
            // A body that went to the sink is not collected a second time in the response.
            EXPECT_EQ(response->body, "");
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, HttpError::Kind::BodyTooLarge);
            // With Collect the sink is bypassed even though one is set, so a caller can keep error
            // pages out of its stream.
            EXPECT_EQ(streamed, "");
        }
    }
}

TEST(HttpClient, SharedBodyIsSentWhole)
{
    HttpStub stub;
    auto client = make_client();
    // The explicit length of 11 (5 + 1 + 5) keeps the NUL byte inside the string; without it the
    // literal would end after "chunk".
    auto bytes = std::make_shared<const std::string>("chunk\0bytes", 11);
    Request request {.method = "PUT", .url = stub.url("/c"), .headers = {{"Content-Type", "application/octet-stream"}}};
    request.body = SharedBytes(bytes);
    // The same request is sent twice by copy. Both copies share the bytes, so this also shows that
    // the first send does not use the body up.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(send(client, request).has_value());
    ASSERT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(stub.requests().at(1).body, *bytes);

    // No bytes at all: an empty PUT, never a body read from elsewhere.
    stub.clear_requests();
    request.body = SharedBytes(std::make_shared<const std::string>());
    ASSERT_TRUE(send(client, request).has_value());
    EXPECT_EQ(stub.requests().at(0).body, "");
    // The length must be stated as 0 rather than left out, so the server knows the PUT is
    // complete.
    EXPECT_EQ(stub.requests().at(0).header("Content-Length"), "0");
}

TEST(HttpClient, RefusesHeadersThatCouldSplitTheRequest)
{
    HttpStub stub;
    auto client = make_client();
    // Covers a line break in the value and in the name, an empty name, NUL, another control byte
    // and DEL. The NUL case needs the explicit length 3, or the value would be just "v".
    for (Header bad : {Header {"X-A", "v\r\nX-Injected: 1"}, Header {"X-A\n", "v"}, Header {"", "v"},
             Header {"X-A", std::string("v\0w", 3)}, Header {"X-A", "v\x01w"}, Header {"X-A", "v\x7fw"},
             Header {"X-A", "v\nw"}}) {
        auto response = send(client, {.url = stub.url(), .headers = {bad}});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::Setup);
    }
    // The refusal has to come before anything is sent, so the stub has recorded nothing at all.
    EXPECT_TRUE(stub.requests().empty());
}

TEST(HttpClient, RedirectPolicyIsPerClient)
{
    // Redirector and target are separate stubs, so the target's own record tells whether a
    // redirect was followed.
    HttpStub target;
    target.set_reply({.body = "moved here"});
    HttpStub stub;
    stub.set_reply({.status = 302, .headers = {{"Location", target.url("/new")}}});

    // With this policy a 302 is an ordinary successful answer, and its Location is left for the
    // caller to read.
    auto never = make_client({.redirects = RedirectPolicy::never()});
    auto response = send(never, {.url = stub.url()});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), target.url("/new"));
    EXPECT_TRUE(target.requests().empty());

    // A plain-http target is refused by a client that follows https only.
    auto https_only = make_client({.redirects = RedirectPolicy::https_only(3)});
    // The target's URL is plain http, so this policy turns the redirect into a Transport error
    // instead of handing back the 302.
    response = send(https_only, {.url = stub.url()});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, UnfollowedRedirectIsTheAnswerAndConnectToReroutes)
{
    HttpStub target;
    HttpStub stub;
    stub.set_reply({.status = 301, .headers = {{"Location", target.url("/new")}}});

    // A plain-http target is not followed; the redirect itself is the answer.
    auto client = make_client({.redirects = RedirectPolicy::https_only_else_return(4),
        .connect_to = {"named.test:80:127.0.0.1:" + std::to_string(stub.port())}});
    // The connect_to entry reads host:port:connect-host:connect-port, so a request for named.test
    // on port 80 goes to the stub's port on 127.0.0.1. The name is not resolved, yet it still
    // appears in the Host header.
    auto response = send(client, {.url = "http://named.test/old"});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 301);
    // The address that was not followed is reported on the response, so the caller can decide
    // about it.
    EXPECT_EQ(response->redirect_url, target.url("/new"));
    EXPECT_TRUE(target.requests().empty());
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].header("Host"), "named.test");
}

TEST(HttpClient, BodyCapAndStreamingSink)
{
    HttpStub stub;
    stub.set_reply({.body = std::string(5000, 'x')});
    auto client = make_client();

    // The cap is one byte below the 5000-byte body, so the very last byte makes the request fail.
    // The error text names the limit, not the actual size.
    auto capped = send(client, {.url = stub.url(), .max_body_bytes = 4999});
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().kind, HttpError::Kind::BodyTooLarge);
    EXPECT_EQ(capped.error().text, "response body larger than 4999 bytes");

    std::string streamed;
    Request request {.url = stub.url(), .max_body_bytes = 5000};
    // No head hook is set here; a sink alone is enough to stream the body and leave the response's
    // own body empty.
    request.sink = [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    };
    auto response = send(client, std::move(request));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(streamed, std::string(5000, 'x'));
    EXPECT_TRUE(response->body.empty());

    Request stopping {.url = stub.url()};
    // Returning false from the sink aborts the transfer. It gets its own error kind, so a caller
    // can tell its own stop from a network failure.
    stopping.sink = [](std::string_view) { return false; };
    auto stopped = send(client, std::move(stopping));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, HttpError::Kind::SinkStopped);
}

TEST(HttpClient, SilentPeerHitsTheIdleLimit)
{
    HttpStub stub;
    // The stub stays silent for 3 s against an idle limit of 1 s, so the limit runs out before any
    // byte arrives.
    stub.set_reply({.body = "late", .stall = std::chrono::milliseconds(3000)});
    auto client = make_client({.idle_timeout = std::chrono::seconds(1)});
    auto response = send(client, {.url = stub.url()});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
}

TEST(HttpClient, ARequestsOwnTotalLimitReplacesTheClients)
{
    HttpStub stub;
    stub.set_reply({.body = "late", .stall = std::chrono::milliseconds(3000)});
    auto client = make_client();
    Request request {.url = stub.url()};
    // The limit of 300 ms is far below the 3 s stall, and the client itself was built without one,
    // so only the request's value can end this in time.
    request.total_timeout = std::chrono::milliseconds(300);
    auto response = send(client, std::move(request));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);

    // A tab is a legal header value byte.
    stub.set_reply({.body = "ok"});
    // The reply was replaced just before, which also removes the stall. The tab must pass the same
    // header check that refuses other control bytes.
    auto tabbed = send(client, {.url = stub.url(), .headers = {{"X-A", "v\tw"}}});
    ASSERT_TRUE(tabbed.has_value()) << tabbed.error().text;
}

TEST(HttpClient, ErrorTextsCarryNoHeadersOrBodies)
{
    auto client = make_client({.connect_timeout = std::chrono::seconds(5)});
    Request request {.method = "POST", .url = dead_url(), .headers = {{"Authorization", "Bearer SECRET-HEADER"}}};
    // Header and form value both contain the marker SECRET, so the one search below covers both
    // ways a credential could leak into a message.
    request.body = Form {{"refresh_token", "SECRET-BODY"}};
    auto response = send(client, std::move(request));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    EXPECT_FALSE(response.error().text.empty());
    EXPECT_EQ(response.error().text.find("SECRET"), std::string::npos) << response.error().text;
}

// Sets an environment variable for one scope and puts the former state back on leaving it. An
// empty m_old means the variable was not set, so the destructor removes it instead of leaving an
// empty value. The name is kept as a bare pointer and must outlive the object, which string
// literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards.
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(HttpClient, TrustsTheCaOfSslCertFileAndNothingElse)
{
    test::TestCa ca;
    test::TestCa other;
    HttpStub stub(&ca);
    stub.set_reply({.body = "secure"});
    // The client is created before the variable is first set and then serves all three blocks. The
    // CA file must therefore take effect per request, and a connection verified in the first block
    // must not carry the second one.
    auto client = make_client();
    {
        ScopedEnv env("SSL_CERT_FILE", ca.ca_file());
        auto response = send(client, {.url = stub.url()});
        ASSERT_TRUE(response.has_value()) << response.error().text;
        EXPECT_EQ(response->body, "secure");
    }
    {
        ScopedEnv env("SSL_CERT_FILE", other.ca_file());
        auto response = send(client, {.url = stub.url()});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    }
    {
        // The certificate is for 127.0.0.1; another name for the same host must fail.
        ScopedEnv env("SSL_CERT_FILE", ca.ca_file());
        // The name localhost leads to the same stub and the CA is the right one, so only the host
        // name check can make this fail.
        auto response = send(client, {.url = "https://localhost:" + std::to_string(stub.port()) + "/"});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    }
}

TEST(HttpStatus, ReasonPhrases)
{
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(400), "400 Bad Request");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    // Unknown codes keep their number and get a fixed phrase, both inside a known class such as
    // 2xx and far outside.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

TEST(HttpForm, Encoding)
{
    EXPECT_EQ(form_urlencode({}), "");
    // The equals sign stays even when the name or the value is empty.
    EXPECT_EQ(form_urlencode({{"a", ""}, {"", "b"}}), "a=&=b");
    // Of the punctuation only * - . _ pass unchanged. The tilde is encoded as %7E, unlike in plain
    // URL percent-encoding, and hex digits are upper case.
    EXPECT_EQ(form_urlencode_component("AZaz09*-._ ~!'()=&%+"), "AZaz09*-._+%7E%21%27%28%29%3D%26%25%2B");
}

} // namespace
} // namespace qm::http
