/*
 * Drives google_oauth_flow from end to end with a fake browser and a local HTTPS stub in place of
 * the provider. The flow opens an authorisation address, the browser plays its visits against the
 * loopback listener, and a redirect with the right state leads to the token exchange, the user
 * info request and a cached token. The fixture's run and start carry out one sign-in and check
 * that its listener is closed afterwards. The tests vary what the browser sends, what the stub
 * replies, the time limits and the moment of a cancel, and the last one checks query decoding
 * alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/async/runtime.hpp"
#include "oauth/loopback.hpp"
#include "oauth/pkce.hpp"
#include "oauth/sign_in_flow.hpp"
#include "support/env.hpp"
#include "support/fake_browser.hpp"
#include "support/http_stub.hpp"

namespace qm::oauth {
namespace {

using namespace std::chrono_literals;
using test::Authorisation;
using test::BrowserStep;
using test::BrowserVisit;
using test::get_request;
using test::visit;

// Mixed case on purpose: it equals the address in the user info reply, so the comparisons fail if
// the flow changes its letters.
constexpr const char* kEmail = "Ann.Lee@Example.com";

// Builds the complete response, headers included, because the tests compare what the browser
// received byte for byte. Any change to the page's markup or to the order of its headers has to be
// made here too.
std::string page_response(const std::string& status, const std::string& message)
{
    const std::string page = "<!doctype html><meta charset=utf-8><title>Quillmere</title>"
                             "<body style=\"font-family:sans-serif;display:grid;place-items:center;height:90vh\">"
                             "<p style=\"font-size:18px\">" + message + "</p></body>";
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

const std::string k404 = page_response("404 Not Found", "Not found.");
const std::string k400 = page_response(
    "400 Bad Request", "This sign-in doesn't belong to Quillmere's current one. Start it again in the app.");
const std::string kSignedIn = page_response("200 OK", "Signed in. You can close this tab and go back to Quillmere.");
const std::string kCancelledPage = page_response("200 OK", "Sign-in cancelled. You can close this tab.");

// Splits at & and at the first =, without decoding percent signs or plus signs. A piece without =
// gets an empty value and a repeated name keeps its last one: "code=a&x&code=b" gives code "b" and
// x "". Callers that compare values therefore see them in their encoded form.
std::map<std::string, std::string> parse_form(const std::string& body)
{
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('&', start);
        std::string piece = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = piece.find('=');
        out[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The redirect that ends this sign-in well.
std::string good_target(const Authorisation& a) { return "/?state=" + a.state() + "&code=the-code&scope=x"; }

struct FakeClock {
    TokenCache::Clock::time_point now = TokenCache::Clock::time_point(std::chrono::hours(1000));
};

class SignInFlowTest : public ::testing::Test {
protected:
    SignInFlowTest()
    {
        // The stub's certificate comes from the test's own authority, which the client has to be
        // told to trust before its first HTTPS request.
        env.set("SSL_CERT_FILE", ca.ca_file());
        endpoints.google_auth_url = "https://accounts.test/o/oauth2/v2/auth";
        endpoints.google_token_url = google.url("/token");
        endpoints.google_userinfo_url = google.url("/v1/userinfo");
        endpoints.google_client_id = "client-id.apps.test";
        endpoints.google_client_secret = "client-secret";
        endpoints.google_mail_scope = "https://mail.test/";
        // Replies are worked out for each request, so a test may change token_reply or
        // userinfo_reply at any point before it starts the flow.
        google.set_handler([this](const test::HttpStub::Seen& seen) { return answer(seen); });
    }

    // Plays the provider. The token endpoint hands out token_reply only for the right code and a
    // fitting verifier and otherwise answers 400, so a flow that picks the wrong redirect can't
    // succeed by accident.
    test::HttpStub::Reply answer(const test::HttpStub::Seen& seen)
    {
        if (seen.target == "/token") {
            auto form = parse_form(seen.body);
            // PKCE: the verifier must hash to the challenge that one of the browsers was given.
            bool matches = false;
            {
                // Sign-ins may run side by side and a token request doesn't say which browser it
                // belongs to, so the challenges of all registered browsers are tried. The lock is
                // needed because use may add one from another thread.
                std::lock_guard lock(browsers_mutex);
                for (auto* b : browsers)
                    if (auto a = b->authorisation(); a && a->at("code_challenge") == code_challenge(form["code_verifier"]))
                        matches = true;
            }
            if (!matches || form["code"] != "the-code")
                return {.status = 400, .body = R"({"error":"invalid_grant","error_description":"wrong code"})"};
            return token_reply;
        }
        if (seen.target == "/v1/userinfo")
            return userinfo_reply;
        return {.status = 404};
    }

    void use(test::FakeBrowser& b)
    {
        std::lock_guard lock(browsers_mutex);
        browsers.push_back(&b);
    }

    // Registers the browser before the flow starts; otherwise the token handler would find no
    // challenge to compare with and refuse the code.
    Result<SignInResult> run(test::FakeBrowser& b, std::optional<std::string> hint = std::nullopt)
    {
        use(b);
        auto result = async::block_on(google_oauth_flow(&b, std::move(hint), cancel, SignInSources {endpoints, cache, limits}));
        // Whatever the ending, the listener is gone.
        if (auto a = b.authorisation()) {
            // The port is known only if the flow got as far as opening an address. When it did, a
            // refused connection shows the listener was closed on success, failure and cancel
            // alike.
            EXPECT_TRUE(test::connection_refused(a->port)) << a->port;
        }
        return result;
    }
    Result<SignInResult> run(std::optional<std::string> hint = std::nullopt) { return run(browser, std::move(hint)); }

    // The async policy forces a thread of its own, so the test can cancel or time the flow
    // meanwhile. The browser is captured by reference and has to live until the future is done.
    std::future<Result<SignInResult>> start(test::FakeBrowser& b)
    {
        return std::async(std::launch::async, [this, &b] { return run(b); });
    }

    // Returns a copy of the first request to that path, or nullopt when none was made.
    std::optional<test::HttpStub::Seen> request_to(const std::string& target)
    {
        for (auto& seen : google.requests())
            if (seen.target == target)
                return seen;
        return std::nullopt;
    }

    void play_good() { browser.play([](const Authorisation& a) { return std::vector {visit(get_request(good_target(a)))}; }); }

    // Order matters below: google takes the address of ca, and the cache reads the clock, so each
    // is declared after what it uses.
    test::TestCa ca;
    test::ScopedEnv env;
    test::HttpStub google {&ca};
    std::mutex browsers_mutex;
    std::vector<test::FakeBrowser*> browsers;
    test::FakeBrowser browser;
    FakeClock clock;
    TokenCache cache {[this] { return clock.now; }};
    async::Broadcast cancel;
    Endpoints endpoints;
    // Both limits are far longer than a normal test needs, so an ending by time-out happens only
    // where a test shortens one.
    SignInLimits limits {60s, 60s};
    test::HttpStub::Reply token_reply {.body = R"({"access_token":"ya29.access","expires_in":3599,"refresh_token":"1//refresh",)"
                                                R"("scope":"openid https://mail.test/ email","token_type":"Bearer"})"};
    test::HttpStub::Reply userinfo_reply {.body = R"({"sub":"1","email":"Ann.Lee@Example.com","name":"Ann Lee","email_verified":true})"};
};

TEST_F(SignInFlowTest, SignsInExchangesTheCodeAndCachesTheToken)
{
    play_good();
    // The hint holds the characters that form encoding must treat with care: & becomes %26, +
    // becomes %2B, the space becomes + and the two bytes of the accented letter become %C3%A9,
    // while @ stays as it is.
    auto result = run(std::string("a&b+c d\xC3\xA9@x.test"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (SignInResult {kEmail, "Ann Lee", "1//refresh", "ya29.access"}));
    EXPECT_EQ(browser.responses(), std::vector {kSignedIn});

    auto a = *browser.authorisation();
    const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(a.port);
    const std::string challenge = a.at("code_challenge");
    // The whole address is compared, so the order of the parameters is fixed too. Only the port,
    // the challenge and the state vary between runs and are taken from what the browser saw.
    EXPECT_EQ(a.address,
        "https://accounts.test/o/oauth2/v2/auth?client_id=client-id.apps.test&redirect_uri=" + redirect
            + "&response_type=code&scope=https%3A%2F%2Fmail.test%2F+openid+email+profile&code_challenge=" + challenge
            + "&code_challenge_method=S256&state=" + a.state()
            + "&access_type=offline&prompt=select_account+consent&login_hint=a%26b%2Bc+d%C3%A9%40x.test");
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(a.state().size(), 22u);

    auto exchange = request_to("/token");
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->method, "POST");
    // The verifier is random, so it is read from the request first and then put into the expected
    // body. The stub has already checked that it hashes to the challenge.
    const std::string verifier = parse_form(exchange->body)["code_verifier"];
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(exchange->body, "client_id=client-id.apps.test&client_secret=client-secret&code=the-code&code_verifier="
            + verifier + "&grant_type=authorization_code&redirect_uri=" + redirect);

    auto userinfo = request_to("/v1/userinfo");
    ASSERT_TRUE(userinfo);
    EXPECT_EQ(userinfo->method, "GET");
    EXPECT_EQ(userinfo->header("Authorization"), "Bearer ya29.access");

    EXPECT_EQ(cache.usable(kEmail), "ya29.access");
    // The token lives 3599 seconds. Moving the clock by 3539 leaves exactly 60, the point at which
    // the cache stops offering it.
    clock.now += std::chrono::seconds(3599 - 60);
    EXPECT_EQ(cache.usable(kEmail), std::nullopt);
}

TEST_F(SignInFlowTest, WithoutAHintTheAddressHasNinePairs)
{
    play_good();
    ASSERT_TRUE(run());
    auto a = *browser.authorisation();
    // The nine are client_id, redirect_uri, response_type, scope, code_challenge,
    // code_challenge_method, state, access_type and prompt; login_hint would be the tenth.
    EXPECT_EQ(a.query.size(), 9u);
    EXPECT_TRUE(a.address.ends_with("&state=" + a.state() + "&access_type=offline&prompt=select_account+consent"));
}

// Each row: what reaches the listener before (and including) the redirect that ends the sign-in,
// and what each connection gets back (none: not looked at).
TEST_F(SignInFlowTest, ListenerAnswersEachConnectionAndKeepsWaiting)
{
    using Visits = std::function<std::vector<BrowserVisit>(const Authorisation&)>;
    auto good = [](const Authorisation& a) { return visit(get_request(good_target(a))); };
    // Encodes every byte, even letters that don't need it: "A" becomes %41. The unsigned loop
    // variable keeps %02X at two digits for bytes above 127, and hex has room for the percent
    // sign, two digits and the final null.
    auto percent_encoded = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
        return out;
    };
    // An empty string in responses demands that the connection got no bytes at all, while nullopt
    // skips the comparison. Rows that name no limit read with 60 seconds.
    struct Row {
        const char* name;
        Visits visits;
        std::vector<std::optional<std::string>> responses;
        std::chrono::milliseconds read_limit {60s};
        bool in_backlog = false;
    };
    // In most rows a request that must not end the sign-in comes first and the good redirect
    // second. Success then proves that the listener answered or dropped the first and went on
    // waiting.
    const std::vector<Row> rows = {
        {"icon", [&](const Authorisation& a) { return std::vector {visit(get_request("/favicon.ico")), good(a)}; },
            {k404, kSignedIn}},
        {"code without state", [&](const Authorisation& a) { return std::vector {visit(get_request("/?code=the-code")), good(a)}; },
            {k400, kSignedIn}},
        {"state off by one byte",
            [&](const Authorisation& a) {
                std::string state = a.state();
                // Swaps the last character for a different one whatever it was: A turns into B,
                // and anything else into A. The length stays right, so only a full comparison
                // notices.
                state.back() = state.back() == 'A' ? 'B' : 'A';
                return std::vector {visit(get_request("/?code=the-code&state=" + state)), good(a)};
            },
            {k400, kSignedIn}},
        {"a foreign page cannot end the sign-in",
            [&](const Authorisation& a) {
                // The true state is contained in this value after a leading x, so a check that
                // merely searched for it would wrongly accept the error and end the sign-in.
                return std::vector {visit(get_request("/?error=access_denied&state=x" + a.state())), good(a)};
            },
            {k400, kSignedIn}},
        {"state percent-encoded",
            [&](const Authorisation& a) {
                // Passes only if the state is decoded before it is compared.
                return std::vector {visit(get_request("/?code=the-code&state=" + percent_encoded(a.state())))};
            },
            {kSignedIn}},
        {"lower-case get",
            [&](const Authorisation& a) {
                return std::vector {visit("get " + good_target(a) + " HTTP/1.1\r\n\r\n"), good(a)};
            },
            {"", kSignedIn}},
        {"post",
            [&](const Authorisation& a) {
                return std::vector {visit("POST " + good_target(a) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), good(a)};
            },
            {"", kSignedIn}},
        {"no space", [&](const Authorisation& a) { return std::vector {visit("GET\r\n\r\n"), good(a)}; }, {"", kSignedIn}},
        {"empty connection",
            [&](const Authorisation& a) { return std::vector {BrowserVisit {{BrowserStep::half_close()}}, good(a)}; },
            {"", kSignedIn}},
        {"other path",
            [&](const Authorisation& a) {
                return std::vector {visit(get_request("/cb?code=the-code&state=" + a.state())), good(a)};
            },
            {k404, kSignedIn}},
        {"code twice",
            [&](const Authorisation& a) {
                // The last value counts. Had the first been used, the stub would have refused the
                // code and the sign-in would have failed.
                return std::vector {visit(get_request("/?code=first&state=" + a.state() + "&code=the-code"))};
            },
            {kSignedIn}},
        // The head never ends; what fits in 8192 bytes decides.
        {"head over 8192 bytes",
            [&](const Authorisation& a) {
                return std::vector {visit("GET " + good_target(a) + " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'x'))};
            },
            {std::nullopt}},
        {"request line then end of stream",
            [&](const Authorisation& a) {
                // The blank line that ends a request head never comes, but the stream ends, and a
                // complete request line is enough for an answer.
                return std::vector {BrowserVisit {
                    {BrowserStep::send("GET " + good_target(a) + " HTTP/1.1\r\n"), BrowserStep::half_close()}}};
            },
            {kSignedIn}},
        // The silent one carries a code that the token endpoint refuses: it must not be used.
        {"request line then silence",
            [&](const Authorisation& a) {
                BrowserVisit silent = visit("GET /?state=" + a.state() + "&code=stale HTTP/1.1\r\n");
                silent.background = true;
                return std::vector {silent, good(a)};
            },
            {"", kSignedIn}, 300ms},
        {"redirect in the backlog", [&](const Authorisation& a) { return std::vector {good(a)}; }, {kSignedIn}, 60s, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeBrowser b;
        b.play(row.visits, row.in_backlog);
        // Set before run, which passes limits on to the flow.
        limits.read = row.read_limit;
        auto result = run(b);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->email, kEmail);
        auto responses = b.responses();
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(responses.size(), row.responses.size());
        for (std::size_t i = 0; i < responses.size(); ++i) {
            if (row.responses[i]) {
                EXPECT_EQ(responses[i], *row.responses[i]) << "visit " << i;
            }
        }
        // The token handler follows the registered pointers, so this row's browser is taken off
        // the list before it goes out of scope.
        std::lock_guard lock(browsers_mutex);
        browsers.clear();
    }
}

// A connection a browser opened ahead and left idle, and one that sends a byte now and then, reach
// the listener first. The limits are beyond any test run, so only reading connections side by
// side lets the redirect through; the 30 s bound only keeps a failure from hanging.
TEST_F(SignInFlowTest, IdleAndTricklingConnectionsDoNotHoldUpTheRedirect)
{
    limits.read = 1h;
    limits.wait = 1h;
    std::atomic<bool> stop {false};
    std::thread trickler;
    browser.play([&](const Authorisation& a) {
        // The connection is made before the visits are returned, so it reaches the listener ahead
        // of the redirect.
        const int fd = test::connect_loopback(a.port);
        trickler = std::thread([fd, &stop] {
            // No line end is ever sent: after these 20 characters the thread goes on with x, one
            // byte every 20 ms, so the request line stays incomplete for as long as the connection
            // lasts.
            const std::string head = "GET /?state=x&code=y";
            for (std::size_t i = 0; fd >= 0 && !stop; ++i) {
                const char c = i < head.size() ? head[i] : 'x';
                // The flow closes this connection when the sign-in ends. MSG_NOSIGNAL turns the
                // next send into an error that ends the loop; without it SIGPIPE could kill the
                // test process.
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(20ms);
            }
            if (fd >= 0)
                ::close(fd);
        });
        BrowserVisit idle {{}, true};
        return std::vector {idle, visit(get_request(good_target(a)))};
    });
    auto running = start(browser);
    const bool ended = running.wait_for(30s) == std::future_status::ready;
    // If the flow hangs, the cancel lets get() below return, so the test can fail instead of
    // blocking for an hour.
    if (!ended)
        cancel.notify_all();
    auto result = running.get();
    // The thread is stopped and joined before the first ASSERT. An early return with a joinable
    // std::thread would terminate the process, and the thread also refers to the local stop flag.
    // It isn't joinable if the browser was never opened.
    stop = true;
    if (trickler.joinable())
        trickler.join();
    ASSERT_TRUE(ended) << "the redirect waited behind the idle and the trickling connection";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->email, kEmail);
    // The idle connection is closed without an answer when the sign-in ends.
    EXPECT_EQ(browser.responses(), (std::vector<std::string> {"", kSignedIn}));
}

TEST_F(SignInFlowTest, AnErrorFromTheProviderEndsTheSignIn)
{
    // access_denied has a message of its own, while any other error value is named in the text.
    // The browser shows the same cancelled page for both.
    for (auto [value, text] : {std::pair {"access_denied", "Google sign-in was cancelled."},
             std::pair {"server_error", "Google sign-in failed: server_error"}}) {
        test::FakeBrowser b;
        b.play([value](const Authorisation& a) {
            return std::vector {visit(get_request("/?error=" + std::string(value) + "&state=" + a.state()))};
        });
        auto result = run(b);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), AppError::other(text));
        EXPECT_EQ(b.responses(), std::vector {kCancelledPage});
        // Without a code there is nothing to exchange, so the provider must not be contacted.
        EXPECT_TRUE(google.requests().empty());
    }
}

TEST_F(SignInFlowTest, ARefusedOrIncompleteGrantFailsAfterTheBrowserWasToldItWorked)
{
    const std::string gmail = "Quillmere needs access to your Gmail. Sign in again and tick the Gmail box.";
    struct Row {
        std::string token_body;
        int token_status;
        AppError error;
    };
    // The mail scope has to appear as a whole word in the granted list: a longer address that
    // merely begins with it is refused, and so is a reply without any scope.
    const std::vector<Row> rows = {
        {R"({"access_token":"t","expires_in":1,"scope":"https://mail.test/"})", 200,
            AppError::other("Google sent no refresh token. Try again.")},
        {R"({"access_token":"t","expires_in":1,"refresh_token":"r","scope":"openid email profile"})", 200, AppError::other(gmail)},
        {R"({"access_token":"t","expires_in":1,"refresh_token":"r","scope":"https://mail.test/x openid"})", 200, AppError::other(gmail)},
        {R"({"access_token":"t","expires_in":1,"refresh_token":"r"})", 200, AppError::other(gmail)},
        {R"({"error":"invalid_grant","error_description":"Bad Request"})", 400,
            AppError::auth("Google sign-in expired or was revoked (Bad Request)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.token_body);
        token_reply = {.status = row.token_status, .body = row.token_body};
        test::FakeBrowser b;
        b.play([](const Authorisation& a) { return std::vector {visit(get_request(good_target(a)))}; });
        auto result = run(b);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
        // The page is sent before the code is exchanged, so the browser reports success even
        // though the flow then fails.
        EXPECT_EQ(b.responses(), std::vector {kSignedIn});
        // The first four replies do carry an access token; it must not be cached when the grant is
        // incomplete.
        EXPECT_FALSE(cache.contains(kEmail));
    }
}

TEST_F(SignInFlowTest, UserInfoFailuresAreNetworkErrorsWithoutBodyBytes)
{
    // Only the beginning of the message is compared, which leaves room for further detail after
    // it.
    struct Row {
        test::HttpStub::Reply reply;
        std::string text_start;
    };
    const std::vector<Row> rows = {
        {{.status = 401, .body = R"({"error":"secret-ish body"})"}, "Google: HTTP 401 Unauthorized"},
        {{.body = R"({"email":"a@x","email":"b@x"})"}, "Google: duplicate field `email`"},
        {{.body = R"({"name":"Ann"})"}, "Google: missing field `email`"},
        {{.body = R"({"email":5})"}, "Google: invalid type: integer `5`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text_start);
        userinfo_reply = row.reply;
        test::FakeBrowser b;
        b.play([](const Authorisation& a) { return std::vector {visit(get_request(good_target(a)))}; });
        auto result = run(b);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
        EXPECT_TRUE(result.error().text().starts_with(row.text_start)) << result.error().text();
        // Matters for the 401 row, whose body holds this word: the error may name the status but
        // must not quote the reply.
        EXPECT_EQ(result.error().text().find("secret-ish"), std::string::npos);
        EXPECT_FALSE(cache.contains("a@x"));
    }
}

TEST_F(SignInFlowTest, ANullOrMissingNameIsEmpty)
{
    // A null name and an absent one are both accepted, unlike the email, whose absence is an
    // error.
    for (const char* body : {R"({"email":"a@x","name":null})", R"({"email":"a@x"})"}) {
        userinfo_reply = {.body = body};
        test::FakeBrowser b;
        b.play([](const Authorisation& a) { return std::vector {visit(get_request(good_target(a)))}; });
        auto result = run(b);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->email, "a@x");
        EXPECT_EQ(result->name, "");
    }
}

TEST_F(SignInFlowTest, AnOpenerFailureEndsTheSignIn)
{
    // The fake records the address and then reports this failure, and the flow puts its own words
    // in front of the text.
    browser.result = std::unexpected(AppError::other("no handler for https"));
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("Couldn't open the browser: no handler for https"));
    // An address was recorded, so run has also checked that the listener was closed after the
    // failed opening.
    EXPECT_TRUE(browser.authorisation());
}

TEST_F(SignInFlowTest, NoRedirectInTimeEndsTheSignIn)
{
    // No visits are set for the browser, so nothing ever connects and only this limit can end the
    // flow.
    limits.wait = 200ms;
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("Google sign-in timed out. Try again."));
    EXPECT_FALSE(cache.contains(kEmail));
}

TEST_F(SignInFlowTest, CancelEndsTheWaitEvenWhileAConnectionIsRead)
{
    // The icon's 404 shows that the flow is waiting; then a connection that stops half-way.
    browser.play([](const Authorisation& a) {
        // The request breaks off inside its first line, so the listener has to keep reading when
        // the cancel comes.
        BrowserVisit slow = visit("GET /?state=" + a.state());
        slow.background = true;
        return std::vector {visit(get_request("/favicon.ico")), slow};
    });
    auto running = start(browser);
    ASSERT_TRUE(browser.wait_answered(1));
    ASSERT_TRUE(browser.wait_played(2));
    const int port = browser.authorisation()->port;
    // A connection can be established while it still sits in the kernel's queue. Waiting for the
    // queue to empty makes sure the listener has accepted the slow one, so the cancel falls into
    // the reading and not before it.
    while (test::accept_queue_length(port) > 0)
        std::this_thread::yield();
    cancel.notify_all();
    // The bound of 30 seconds is below both 60-second limits, so a cancel that was missed can't
    // pass as a time-out.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("Google sign-in was cancelled."));
    // The half-read connection is closed without an answer.
    EXPECT_EQ(browser.responses(), (std::vector<std::string> {k404, ""}));
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(SignInFlowTest, ACancelWhileTheBrowserOpensEndsTheWait)
{
    // Sends the cancel from inside open_path, before the flow can have begun to wait for a
    // redirect. A flow that started listening for cancels only after the opening would miss it.
    struct CancellingOpener : ports::Opener {
        async::Broadcast& cancel;
        explicit CancellingOpener(async::Broadcast& c)
            : cancel(c)
        {
        }
        Result<void> open_path(const std::string&) override
        {
            cancel.notify_all();
            return {};
        }
    } opener {cancel};
    // If the cancel were missed, the flow would end after 20 seconds with the time-out message and
    // the comparison below would fail.
    limits.wait = 20s;
    // Calls the flow directly, because run accepts only a FakeBrowser.
    auto result = async::block_on(google_oauth_flow(&opener, std::nullopt, cancel, SignInSources {endpoints, cache, limits}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("Google sign-in was cancelled."));
}

TEST_F(SignInFlowTest, ACancelBeforeTheSignInHasNoEffect)
{
    // The broadcast isn't kept for later listeners, so a cancel left over from an earlier attempt
    // can't end a new sign-in.
    cancel.notify_all();
    play_good();
    auto result = run();
    ASSERT_TRUE(result) << result.error();
}

TEST_F(SignInFlowTest, TwoSignInsHaveTheirOwnListeners)
{
    // Both browsers are registered with the stub, which accepts a verifier that fits either
    // challenge. The test itself shows that the two ports differ and that each browser gets its
    // own final page.
    test::FakeBrowser first, second;
    for (auto* b : {&first, &second})
        b->play([](const Authorisation& a) { return std::vector {visit(get_request(good_target(a)))}; });
    auto one = start(first);
    auto two = start(second);
    ASSERT_TRUE(one.get());
    ASSERT_TRUE(two.get());
    EXPECT_NE(first.authorisation()->port, second.authorisation()->port);
    EXPECT_EQ(first.responses(), std::vector {kSignedIn});
    EXPECT_EQ(second.responses(), std::vector {kSignedIn});
}

TEST_F(SignInFlowTest, OneCancelEndsEverySignInThatWaits)
{
    test::FakeBrowser first, second;
    // An icon request gets a 404 and leaves the sign-in open, so both flows stay waiting until the
    // cancel.
    for (auto* b : {&first, &second})
        b->play([](const Authorisation&) { return std::vector {visit(get_request("/favicon.ico"))}; });
    auto one = start(first);
    auto two = start(second);
    // Both 404s are awaited first, because a cancel sent before one of the flows had started would
    // not reach it.
    ASSERT_TRUE(first.wait_answered(1));
    ASSERT_TRUE(second.wait_answered(1));
    cancel.notify_all();
    // Loops over pointers since futures can't be copied into an initialiser list.
    for (auto* running : {&one, &two}) {
        ASSERT_EQ(running->wait_for(30s), std::future_status::ready);
        auto result = running->get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), AppError::other("Google sign-in was cancelled."));
    }
}

TEST(LoopbackQuery, DecodesLikeAForm)
{
    // One string covers the rules: plus becomes a space, %41%2b becomes "A+", the empty piece
    // between && is dropped, c without = is empty, and the broken escape %zz stays as written. The
    // byte FF isn't valid UTF-8 and becomes the replacement character. The later a wins over "1
    // 2", and f is split at its first = only.
    auto pairs = decode_query("a=1+2&b=%41%2b&&c&d=%zz&e=%FF&a=last&f=x=y");
    EXPECT_EQ(pairs, (std::map<std::string, std::string> {
                         {"a", "last"}, {"b", "A+"}, {"c", ""}, {"d", "%zz"}, {"e", "\xEF\xBF\xBD"}, {"f", "x=y"}}));
}

} // namespace
} // namespace qm::oauth
