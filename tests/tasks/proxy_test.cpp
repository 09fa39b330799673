/*
 * Sends API calls and connection tests through the HTTP client to fake task servers on loopback,
 * then checks the answer as well as the requests the servers logged. The servers are shared by the
 * whole suite and reset before each test, which starts with the stored address and token of the
 * first one. A test usually injects a fault or changes the stored state, makes its call and
 * compares; where a call has to be refused, an empty log shows that nothing was sent. The last
 * test checks the upload rules of the fake itself.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <openssl/evp.h>

#include "core/json/encode.hpp"
#include "support/env.hpp"
#include "support/fake_task_server.hpp"
#include "support/http_stub.hpp"
#include "support/test_pki.hpp"
#include "tasks/proxy.hpp"
#include "tasks/settings.hpp"
#include "tasks_fixture.hpp"

namespace qm::tasks {
namespace {

using qm::test::FakeTaskServer;
using Query = std::optional<std::map<std::string, std::string>>;

// Gives lower-case hex, two digits a byte, so 64 characters for the 32 bytes of a SHA-256 digest.
std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: a byte 0x3c picks index 3, then 12, and gives "3c".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A over TLS on 127.0.0.1 below "/base", B over TLS on 127.0.0.2 (another host with the same CA),
// P over plain HTTP on 127.0.0.1. Started once: each takes a moment.
struct Fakes {
    // The order of the members matters. The certificates are made in this directory, so it comes
    // first, and destruction runs backwards: the servers stop before the environment is restored
    // and the directory goes.
    qm::test::TempDir dir;
    // One certificate covers both addresses, so a request to the second server cannot fail just
    // because of its host name.
    qm::test::TestPki pki = qm::test::make_test_pki(dir.path().string(), {"127.0.0.1", "127.0.0.2"});
    qm::test::ScopedEnv env;
    std::unique_ptr<FakeTaskServer> a, b, p;

    Fakes()
    {
        // Points certificate checks at the test CA; without it the TLS connections to the fakes
        // would fail.
        env.set("SSL_CERT_FILE", pki.ca_file);
        // A proxy from the caller's environment would draw the loopback requests away from the
        // fakes. HTTP_PROXY in capitals is not listed, as libcurl reads that variable in lower
        // case only.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.set(name, std::nullopt);
        a = std::make_unique<FakeTaskServer>(FakeTaskServer::Options {
            .bind = "127.0.0.1", .prefix = "/base", .cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
        b = std::make_unique<FakeTaskServer>(
            FakeTaskServer::Options {.bind = "127.0.0.2", .cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
        p = std::make_unique<FakeTaskServer>(FakeTaskServer::Options {.bind = "127.0.0.1"});
    }
};

class TasksApiTest : public ::testing::Test, public test::TasksFixture {
protected:
    // The servers live from the first test to the last. Deleting them in the suite's tear-down
    // puts the environment back at a known moment instead of never.
    static void SetUpTestSuite() { s_fakes = new Fakes; }
    static void TearDownTestSuite()
    {
        delete s_fakes;
        s_fakes = nullptr;
    }

    void SetUp() override
    {
        // The servers outlive a test, so faults and log entries it left behind would otherwise
        // show up in the next one.
        a().reset();
        b().reset();
        p().reset();
        write_settings(a().base_url());
        store_token(a().token());
    }

    static FakeTaskServer& a() { return *s_fakes->a; }
    static FakeTaskServer& b() { return *s_fakes->b; }
    static FakeTaskServer& p() { return *s_fakes->p; }

    // A query left out adds nothing to the address, and the default body is JSON null, which means
    // no body at all. The call blocks until the answer or the error is there.
    Result<ApiResponse> api(std::string method, std::string path, Query query = std::nullopt,
        nlohmann::json body = nullptr)
    {
        return async::block_on(tasks_api(std::move(method), std::move(path), std::move(query), std::move(body), deps()));
    }
    // Without a token, or with a blank one, the connection test falls back on the stored token.
    Result<ApiResponse> test_connection(std::string url, std::optional<std::string> token)
    {
        return async::block_on(tasks_test_connection(std::move(url), std::move(token), deps()));
    }

    static Fakes* s_fakes;
};

Fakes* TasksApiTest::s_fakes = nullptr;

TEST_F(TasksApiTest, SendsBelowThePrefixWithTheTokenAndUserAgent)
{
    auto answer = api("GET", "/api/v1/me");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body["user"]["email"], "user@example.com");
    // The page's JSON keeps its keys in a fixed order, with status in front.
    EXPECT_EQ(tasks_response_json(*answer).begin().key(), "status");

    auto log = a().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    // The prefix of the stored address stays in front of the API path.
    EXPECT_EQ(log[0].target, "/base/api/v1/me");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer " + a().token());
    EXPECT_EQ(log[0].header("User-Agent"), "Quillmere/0.3.1");
    EXPECT_EQ(log[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(log[0].body_length, 0u);
}

TEST_F(TasksApiTest, QueryInKeyOrderFormEncoded)
{
    struct Case {
        Query query;
        std::string target;
    };
    // The map sorts the keys, so limit comes before q and status whatever order they were given
    // in. A space becomes "+", and a literal plus has to become %2B, or it would be read back as a
    // space. An empty map adds no "?".
    const Case cases[] = {
        {std::map<std::string, std::string> {{"status", "st open"}, {"q", "a&b=c+d"}, {"limit", "50"}},
            "/base/api/v1/workspaces/ws1/tasks?limit=50&q=a%26b%3Dc%2Bd&status=st+open"},
        {std::map<std::string, std::string> {}, "/base/api/v1/workspaces/ws1/tasks"},
        {std::nullopt, "/base/api/v1/workspaces/ws1/tasks"},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so that entry 0 belongs to this call.
        a().clear_log();
        auto answer = api("get", "/api/v1/workspaces/ws1/tasks", c.query);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->status, 200);
        ASSERT_EQ(a().log().size(), 1u);
        EXPECT_EQ(a().log()[0].target, c.target);
    }
}

TEST_F(TasksApiTest, BodiesAreCompactAndByteSortedAndNullSendsNone)
{
    struct Case {
        std::string method;
        nlohmann::json body;
        std::optional<std::string> sent; // none: no body and no Content-Type
    };
    // Keys are sorted by their bytes at every level: "B" (0x42), "a" (0x61), "b" (0x62), then "é",
    // whose first UTF-8 byte is 0xC3. Arrays keep their order. An empty object is still a body,
    // unlike null.
    const Case cases[] = {
        {"POST", nullptr, std::nullopt},
        {"POST", nlohmann::json::object(), "{}"},
        {"PATCH", nlohmann::json::parse(R"({"b": 1, "B": 2, "é": 3, "a": {"d": [1, {"z": 0, "y": 1}], "c": null}})"),
            R"({"B":2,"a":{"c":null,"d":[1,{"y":1,"z":0}]},"b":1,"é":3})"},
    };
    for (const auto& c : cases) {
        a().clear_log();
        auto answer = api(c.method, "/api/v1/tasks/lookup-by-message-ids", std::nullopt, c.body);
        // Only the arrival of an answer matters here; its status is left unchecked because the
        // test is about what was sent.
        ASSERT_TRUE(answer) << answer.error().text();
        auto log = a().log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, c.method);
        if (c.sent) {
            EXPECT_EQ(log[0].header("Content-Type"), "application/json");
            EXPECT_EQ(log[0].body_length, c.sent->size());
            // The fake logs a length and a digest in place of the body, so the digest is what
            // compares the bytes exactly.
            EXPECT_EQ(log[0].body_sha256, sha256_hex(*c.sent)) << *c.sent;
        } else {
            EXPECT_EQ(log[0].header("Content-Type"), std::nullopt);
            EXPECT_EQ(log[0].body_length, 0u);
        }
    }
}

TEST_F(TasksApiTest, EveryStatusIsAnAnswerAndBodiesAreReadLeniently)
{
    struct Case {
        nlohmann::json fault;
        int status;
        nlohmann::json body;
    };
    // The expected bodies show the reading rules. No body at all is null, text that is not JSON
    // becomes a string, and blanks alone stay a string and do not turn into null. EF BF BD is
    // U+FFFD, the character that replaces bytes which are not valid UTF-8.
    const Case cases[] = {
        {{{"status", 204}, {"body_kind", "empty"}}, 204, nullptr},
        {{{"status", 500}, {"body_kind", "html"}}, 500, "<html><body><h1>Error 500</h1></body></html>"},
        {{{"status", 404}}, 404, {{"error", {{"message", "Injected failure"}, {"code", "injected"}}}}},
        {{{"status", 200}, {"body_kind", "raw"}, {"body_base64", "IHsiYSI6IDEsICJhIjogMn0gIA=="}}, 200, {{"a", 2}}},
        {{{"status", 200}, {"body_kind", "raw"}, {"body_base64", "b2vxKA=="}}, 200, "ok\xEF\xBF\xBD("},
        {{{"status", 401}, {"body_kind", "raw"}, {"body_base64", "ICAg"}}, 401, "   "},
    };
    for (const auto& c : cases) {
        // The case is constant, so the path is added to a copy.
        auto fault = c.fault;
        fault["path"] = "/api/v1/me";
        a().fault(fault);
        auto answer = api("GET", "/api/v1/me");
        ASSERT_TRUE(answer) << fault.dump() << ": " << answer.error().text();
        EXPECT_EQ(answer->status, c.status) << fault.dump();
        EXPECT_EQ(answer->body, c.body) << fault.dump();
    }
    // Without the token the fake refuses; that too is an answer.
    store_token("wrong");
    // The wrong token is still sent; the refusal comes from the server and not from the client.
    auto answer = api("GET", "/api/v1/me");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body["error"]["code"], "unauthorized");
}

// About 100 KB of nesting: read as a document it would exhaust the stack of whatever walks it.
TEST_F(TasksApiTest, ADeeplyNestedBodyIsText)
{
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // The fault applies twice, once for the API call and once for the connection test, so the
    // third request below gets the normal answer again.
    a().fault({{"path", "/api/v1/me"}, {"status", 200}, {"body_kind", "nested"}, {"depth", 50000}, {"times", 2}});
    auto answer = api("GET", "/api/v1/me");
    ASSERT_TRUE(answer) << answer.error().text();
    auto tested = test_connection(a().base_url(), std::nullopt);
    ASSERT_TRUE(tested) << tested.error().text();
    for (const auto& got : {*answer, *tested}) {
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, deep);
        // What the page receives.
        EXPECT_EQ(json::dump_compact(tasks_response_json(got)), R"({"status":200,"body":")" + deep + "\"}");
    }
    // The core keeps answering.
    auto after = api("GET", "/api/v1/me");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->body["user"]["email"], "user@example.com");
}

TEST_F(TasksApiTest, RedirectsComeBackUnfollowed)
{
    for (int status : {301, 302, 307, 308}) {
        // The location is on another host. Following it would carry the request there, and the
        // empty log after the loop shows that it stayed behind.
        a().fault({{"path", "/api/v1/me"}, {"status", status}, {"body_kind", "empty"},
            {"location", b().base_url() + "/api/v1/me"}});
        auto answer = api("GET", "/api/v1/me");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, nullptr);
    }
    EXPECT_TRUE(b().log().empty());
}

TEST_F(TasksApiTest, TransportFailuresAreNetworkErrors)
{
    // Larger than the client's 16 MiB cap.
    a().fault({{"path", "/api/v1/me"}, {"status", 200}, {"body_kind", "filler"}, {"size", 17 * 1024 * 1024}});
    // At 17 MiB the body is one MiB over the cap, and the call fails instead of returning a
    // shortened body.
    auto big = api("GET", "/api/v1/me");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), AppError::Kind::Network);

    // An answer that breaks off.
    a().fault({{"path", "/api/v1/me"}, {"status", 200}, {"body_kind", "filler"}, {"size", 1000}, {"drop_after", 10}});
    auto dropped = api("GET", "/api/v1/me");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), AppError::Kind::Network);

    // A server that stalls past the request's limit.
    limits.api = std::chrono::milliseconds(500);
    a().fault({{"path", "/api/v1/me"}, {"stall", 60}});
    auto stalled = api("GET", "/api/v1/me");
    // Lets the stalled answer go, so that the fake is not still holding it when later requests
    // come.
    a().release();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), AppError::Kind::Network);

    // Nobody listening.
    int port;
    {
        // The stub takes a port and gives it up at the end of the block, which leaves a number
        // where nothing listens any more.
        qm::test::HttpStub stub;
        port = stub.port();
    }
    write_settings("http://127.0.0.1:" + std::to_string(port));
    auto closed = api("GET", "/api/v1/me");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), AppError::Kind::Network);
}

TEST_F(TasksApiTest, ATokenThatCannotStandInAHeaderIsNeverSent)
{
    // A line break would end the header and let the rest of the token pass as another one; the
    // other control characters cannot stand in a header value either.
    for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\x01"), std::string("tok\x7f"), std::string("tok\nen")}) {
        store_token(token);
        auto answer = api("GET", "/api/v1/me");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), AppError::Kind::Network);
        // The message must not quote the token, since errors are shown and logged. Each sample
        // starts with "tok", so one search covers them.
        EXPECT_EQ(answer.error().text().find("tok"), std::string::npos) << answer.error().text();
    }
    EXPECT_TRUE(a().log().empty());
}

TEST_F(TasksApiTest, RefusedPathsSendNothing)
{
    // A path has to be plain segments below /api/v1/: no empty or dot segments, encoded or not, no
    // backslash, query, fragment, blank or control character, and no other letter case or version.
    // The explicit length 11 keeps the NUL after the ten visible characters; without it the string
    // would end there and be a valid path.
    const std::string refused[] = {"/api/v1/", "/api/v1/me/", "/api/v1//me", "/api/v1/.", "/api/v1/..",
        "/api/v1/%2e%2e", "/api/v1/a%2Fb", "/api/v1/a\\b", "/api/v1/me?x", "/api/v1/me#f", "", " /api/v1/me",
        "/api/v1/me\r\n", std::string("/api/v1/me\0", 11), "/api/v1/caf\u00e9", "/API/v1/me", "/api/v2/me",
        "//evil/api/v1/me"};
    for (const auto& path : refused) {
        // The message repeats the path exactly as it was given, control characters included.
        EXPECT_EQ(api("GET", path), Result<ApiResponse>(std::unexpected(AppError::other("Path not allowed: " + path))));
    }
    EXPECT_TRUE(a().log().empty());
}

TEST_F(TasksApiTest, TheClientFirstThenTheMethodThenThePath)
{
    // Everything is wrong at once here: no token, a bad address, a bad method and a bad path. The
    // missing token is reported, so it is looked at before the rest.
    keyring.entries.clear();
    write_settings("not a url");
    EXPECT_EQ(api("OPTIONS", "bad"), Result<ApiResponse>(std::unexpected(AppError::needs_setup("Tasks is not connected"))));

    write_settings(a().base_url());
    store_token(a().token());
    // With address and token in order, the method is judged before the path, and the message names
    // it in capitals.
    EXPECT_EQ(api("options", "bad"), Result<ApiResponse>(std::unexpected(AppError::other("Method not allowed: OPTIONS"))));
    EXPECT_EQ(api("", "/api/v1/me"), Result<ApiResponse>(std::unexpected(AppError::other("Method not allowed: "))));
    EXPECT_EQ(api("head", "/api/v1/me"), Result<ApiResponse>(std::unexpected(AppError::other("Method not allowed: HEAD"))));
    EXPECT_TRUE(a().log().empty());

    // Any letter case names the method.
    const std::string created = a().seed({{"tasks", {{{"subject", "one"}}}}})["tasks"][0]["id"];
    auto changed = api("pAtCh", "/api/v1/tasks/" + created, std::nullopt, {{"subject", "two"}, {"version", 1}});
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(a().log().at(0).method, "PATCH");
    // The first change moved the task past version 1, so naming that version again is a conflict.
    // It comes back as an answer with status 409, not as an error.
    auto stale = api("PATCH", "/api/v1/tasks/" + created, std::nullopt, {{"subject", "three"}, {"version", 1}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 409);
    EXPECT_EQ(stale->body["error"]["code"], "version_conflict");

    // A stored address that no longer passes is refused at every command.
    write_settings("http://tasks.example.com");
    EXPECT_EQ(api("GET", "/api/v1/me"),
        Result<ApiResponse>(std::unexpected(AppError::other("The server URL must start with https://"))));
    // Two JSON values in a row are not one document, so the settings cannot be read. The error
    // starts with the file's path to show which file is meant.
    xdg.write_config("tasks.json", "{} {}");
    auto broken = api("GET", "/api/v1/me");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with((xdg.config_dir() / "tasks.json").string() + ": "));
}

TEST_F(TasksApiTest, PlainHttpToLocalhost)
{
    // Plain HTTP is refused for other hosts but accepted for localhost. The slash at the end must
    // not double the one that starts the API path.
    write_settings("http://localhost:" + std::to_string(p().port()) + "/");
    store_token(p().token());
    auto answer = api("GET", "/api/v1/me");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
}

TEST_F(TasksApiTest, ConnectionTestWithATypedOrTheStoredToken)
{
    // A typed token goes to the typed address and nothing is stored.
    const auto before = async::block_on(get_tasks_settings(deps()));
    // Blanks around the address and the token, and the trailing slash, are dropped: the target
    // below has a single slash and the header carries the bare token.
    auto typed = test_connection(" " + b().base_url() + "/ ", "  test-token ");
    ASSERT_TRUE(typed) << typed.error().text();
    EXPECT_EQ(typed->status, 200);
    EXPECT_EQ(b().log().at(0).target, "/api/v1/me");
    EXPECT_EQ(b().log().at(0).header("Authorization"), "Bearer test-token");
    EXPECT_EQ(async::block_on(get_tasks_settings(deps())), before);
    EXPECT_EQ(stored_token(), a().token());

    // The stored token goes to the stored origin, below any path there.
    auto stored = test_connection(a().origin() + "/base", std::nullopt);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(a().log().at(0).header("Authorization"), "Bearer " + a().token());

    // Never to another origin, and the keyring and the file stay as they were.
    b().clear_log();
    const std::string file = xdg.read_config("tasks.json");
    // No token and a blank one are the same request for the stored token, which must not leave its
    // own origin.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        EXPECT_EQ(test_connection(b().base_url(), blank),
            Result<ApiResponse>(std::unexpected(AppError::other("Paste the API token again to use a different server."))));
    }
    EXPECT_TRUE(b().log().empty());
    EXPECT_EQ(stored_token(), a().token());
    EXPECT_EQ(xdg.read_config("tasks.json"), file);

    // A typed token works with a broken settings file.
    xdg.write_config("tasks.json", "{} {}");
    // With a typed token nothing is needed from the settings file, so an unreadable one does not
    // get in the way.
    auto broken = test_connection(b().base_url(), b().token());
    ASSERT_TRUE(broken) << broken.error().text();
    EXPECT_EQ(broken->status, 200);
}

TEST_F(TasksApiTest, ConnectionTestRefusals)
{
    keyring.entries.clear();
    // A blank token with nothing stored is reported as missing setup, before the address is
    // judged.
    EXPECT_EQ(test_connection("not a url", " "),
        Result<ApiResponse>(std::unexpected(AppError::needs_setup("Tasks is not connected"))));
    // Once a token is typed, the address is checked, and nothing is sent to one that fails.
    EXPECT_EQ(test_connection("http://tasks.example.com", "tok"),
        Result<ApiResponse>(std::unexpected(AppError::other("The server URL must start with https://"))));
    EXPECT_TRUE(a().log().empty());
}

TEST_F(TasksApiTest, OneConnectionServesConsecutiveCommandsAndConcurrentOnesAllAnswer)
{
    for (int i = 0; i < 3; ++i) {
        auto answer = api("GET", "/api/v1/me");
        ASSERT_TRUE(answer) << answer.error().text();
    }
    // The three calls ran one after another, so each could take over the connection of the one
    // before.
    EXPECT_EQ(a().connections(), 1);

    std::vector<std::future<Result<ApiResponse>>> calls;
    // Each call blocks, so it needs a thread of its own to overlap with the others.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return api("GET", "/api/v1/me"); }));
    for (auto& call : calls) {
        auto answer = call.get();
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->status, 200);
    }
    // The 3 calls in a row and the 8 concurrent ones make 11.
    EXPECT_EQ(a().log().size(), 11u);
}

// More callers at once than libcurl's shared connection cache holds (four in libcurl 7.88): each
// caller's next request goes out on a connection already open instead of a new one.
TEST_F(TasksApiTest, ConcurrentCallersKeepReusingTheirConnections)
{
    constexpr int kCallers = 8;
    constexpr int kCallsEach = 15;
    std::vector<std::future<int>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::async(std::launch::async, [this] {
            int answered = 0;
            for (int call = 0; call < kCallsEach; ++call) {
                auto answer = api("GET", "/api/v1/me");
                // A failed call adds 0: the && stops before the status of a missing answer is
                // read.
                answered += answer && answer->status == 200;
            }
            return answered;
        }));
    }
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), kCallsEach);
    EXPECT_EQ(a().log().size(), static_cast<std::size_t>(kCallers * kCallsEach));
    // That is 8 callers with 15 calls each, 120 requests over at most 8 connections. Opening a new
    // one whenever the shared cache is full would exceed the bound.
    EXPECT_LE(a().connections(), kCallers);
}

} // namespace
} // namespace qm::tasks

namespace qm::tasks {
namespace {

// The fake's upload sessions, which the attachment tests rely on: chunk lengths are checked as
// they arrive and the digest at completion; plan limits answer 402 and 413.
TEST_F(TasksApiTest, TheFakeChecksUploadsAndLimits)
{
    write_settings(p().base_url());
    store_token(p().token());
    // Chunks of 4 bytes split the 10 bytes of data into 4, 4 and 2, hence the chunk count of 3
    // below.
    const std::string task = p().seed({{"tasks", {{{"subject", "t"}}}}, {"chunk_size", 4}})["tasks"][0]["id"];
    const std::string data = "0123456789";
    auto open = [&](const std::string& sha) {
        return api("POST", "/api/v1/tasks/" + task + "/uploads", std::nullopt,
            {{"content_type", "text/plain"}, {"file_name", "a.txt"}, {"sha256", sha}, {"size", data.size()}});
    };
    // Chunks are raw bytes, while the API call takes a JSON body, so they go out through a client
    // of their own with the token set by hand.
    auto put = [&](const std::string& upload, int n, const std::string& bytes) {
        auto client = http::Client::create({.user_agent = "test"});
        http::Request request {.method = "PUT",
            .url = p().base_url() + "/api/v1/uploads/" + upload + "/chunks/" + std::to_string(n),
            .headers = {{"Authorization", "Bearer " + p().token()}}};
        request.body = bytes;
        return client->send_blocking(request)->status;
    };

    auto session = open(sha256_hex(data));
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_EQ(session->status, 201);
    EXPECT_EQ(session->body["chunk_count"], 3);
    const std::string upload = session->body["upload_id"];
    // Chunk 0 has to be 4 bytes long, so 3 are refused; the same chunk is accepted on the next
    // try.
    EXPECT_EQ(put(upload, 0, "012"), 400);
    EXPECT_EQ(put(upload, 0, "0123"), 204);
    // The last chunk may be shorter, and chunks may arrive out of order.
    EXPECT_EQ(put(upload, 2, "89"), 204);
    // Chunk 1 is still missing. The early completion is refused but does not end the session,
    // which goes on to finish below.
    EXPECT_EQ(api("POST", "/api/v1/uploads/" + upload + "/complete")->status, 409);
    EXPECT_EQ(api("GET", "/api/v1/uploads/" + upload)->body["received"], nlohmann::json::array({0, 2}));
    EXPECT_EQ(put(upload, 1, "4567"), 204);
    auto done = api("POST", "/api/v1/uploads/" + upload + "/complete");
    ASSERT_EQ(done->status, 201);
    EXPECT_EQ(api("GET", "/api/v1/tasks/" + task)->body["attachments"][0]["size"], 10);

    // The digest announced here has the right length but is not that of the data, which only comes
    // out at completion.
    auto wrong = open(std::string(64, '0'));
    const std::string second = wrong->body["upload_id"];
    for (int n = 0; n < 3; ++n)
        put(second, n, data.substr(n * 4, 4));
    EXPECT_EQ(api("POST", "/api/v1/uploads/" + second + "/complete")->body["error"]["code"], "checksum_mismatch");

    // The 10 bytes exceed the new limit of 5, which gives 413. The task seeded above already fills
    // the limit of one open task, so a second one gives 402 with the name of the limit in the
    // body.
    p().seed({{"limits", {{"file_bytes", 5}, {"open_tasks", 1}}}});
    EXPECT_EQ(open(sha256_hex(data))->status, 413);
    auto limited = api("POST", "/api/v1/workspaces/ws1/tasks", std::nullopt, {{"subject", "two"}});
    EXPECT_EQ(limited->status, 402);
    EXPECT_EQ(limited->body["error"]["limit"], "open_tasks");
}

} // namespace
} // namespace qm::tasks
