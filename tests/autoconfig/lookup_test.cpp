/*
 * Runs three discovery lookups, for mail exchangers, for a domain's own configuration and for an
 * ISPDB entry, against a local TLS stub. The fixture gives invented host names one certificate and
 * points them at the stub's port; a test sets routes and ports, calls a lookup through a blocking
 * wrapper, then inspects the result and often the recorded requests. The client is built at the
 * first lookup from the ports as they are then, so port changes come before it. Later tests bound
 * redirects, body sizes and time.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "autoconfig/lookup.hpp"
#include "autoconfig/mx.hpp"
#include "commands/discovery.hpp"
#include "core/async/runtime.hpp"
#include "support/env.hpp"
#include "support/http_stub.hpp"
#include "support/test_pki.hpp"

namespace qm::autoconfig {
namespace {

using namespace std::chrono_literals;
using test::HttpStub;
using Reply = HttpStub::Reply;
using Seen = HttpStub::Seen;
using Clock = std::chrono::steady_clock;

const std::string kDocument = "<clientConfig><emailProvider>"
                              "<incomingServer type=\"imap\"><hostname>imap.%EMAILDOMAIN%</hostname><port>993</port>"
                              "<socketType>SSL</socketType><username>%EMAILADDRESS%</username></incomingServer>"
                              "<outgoingServer type=\"smtp\"><hostname>smtp.%EMAILDOMAIN%</hostname><port>587</port>"
                              "<socketType>STARTTLS</socketType><username>%EMAILADDRESS%</username></outgoingServer>"
                              "</emailProvider></clientConfig>";
const ServerSettings kSettings {"imap.example.test", 993, "smtp.example.test", 587};
// Well-formed but without a server, to tell an unusable document from a missing one.
const std::string kNoServers = "<clientConfig><emailProvider/></clientConfig>";

// A port nobody listens on: bound and closed again.
int dead_port()
{
    // The number is copied out before the stub is destroyed at the return, so the caller gets a
    // port whose listener is gone.
    HttpStub stub;
    return stub.port();
}

std::string host_of(const Seen& seen) { return seen.header("Host").value_or(""); }
std::string path_of(const Seen& seen) { return seen.target.substr(0, seen.target.find('?')); }

// One TLS stub serving every test host name, reached through connect_to; the test CA trusted
// through SSL_CERT_FILE. Routes map "host path" to a reply; anything else is 404.
class Discovery : public ::testing::Test {
protected:
    static inline const std::vector<std::string> kHosts {"example.test", "autoconfig.example.test", "dns.test", "ispdb.test", "other.test"};

    Discovery()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be an array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qm-discovery-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_pki = test::make_test_pki(m_dir, kHosts);
        // Set before discovery() makes the client, which has to trust the test CA.
        m_env.set("SSL_CERT_FILE", m_pki.ca_file);
        m_stub = std::make_unique<HttpStub>(m_pki);
        // The route is looked up afresh for each request, so a test may replace a reply between
        // two calls. The lock is needed because a request may be served while the test thread is
        // changing the map.
        m_stub->set_handler([this](const Seen& seen) {
            std::lock_guard lock(m_routes_mutex);
            auto route = m_routes.find(host_of(seen) + " " + path_of(seen));
            return route == m_routes.end() ? Reply {.status = 404} : route->second;
        });
        for (const auto& host : kHosts)
            m_ports[host] = m_stub->port();
    }
    ~Discovery() override
    {
        // Members are destroyed in reverse order, which would take the routes and their mutex away
        // before the stub whose handler reads them. Resetting the stub first avoids that.
        m_stub.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Made on first use, after the test has chosen its ports.
    DiscoveryHttp& discovery()
    {
        // The ports are read once, here; a later change to m_ports has no effect on the client.
        // Nothing guards this creation, so a test with several threads calls it once before
        // starting them.
        if (!m_discovery) {
            Endpoints endpoints {.doh_url = "https://dns.test/dns-query", .ispdb_base_url = "https://ispdb.test/v1.1/"};
            for (const auto& [host, port] : m_ports)
                endpoints.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
            m_discovery = std::make_unique<DiscoveryHttp>(std::move(endpoints));
        }
        return *m_discovery;
    }

    void route(const std::string& host_path, Reply reply)
    {
        std::lock_guard lock(m_routes_mutex);
        m_routes[host_path] = std::move(reply);
    }
    std::vector<Seen> requests_to(const std::string& host)
    {
        std::vector<Seen> out;
        for (auto& seen : m_stub->requests())
            if (host_of(seen) == host)
                out.push_back(seen);
        return out;
    }

    Result<std::vector<std::string>> mx(const std::string& domain)
    {
        return async::block_on(lookup_mx(discovery(), domain));
    }
    Result<std::optional<ServerSettings>> domain_config(const std::string& domain, const std::string& email = "me@example.test")
    {
        return async::block_on(lookup_domain_config(discovery(), domain, email));
    }
    Result<std::optional<ServerSettings>> ispdb(const std::string& domain)
    {
        return async::block_on(lookup_ispdb(discovery(), domain));
    }

    std::string m_dir;
    test::TestPki m_pki;
    test::ScopedEnv m_env;
    std::unique_ptr<HttpStub> m_stub;
    std::mutex m_routes_mutex;
    std::map<std::string, Reply> m_routes;
    std::map<std::string, int> m_ports;
    std::unique_ptr<DiscoveryHttp> m_discovery;
};

// Route keys without the query, which path_of() cuts off before the map is searched.
const char* kFirst = "autoconfig.example.test /mail/config-v1.1.xml";
const char* kSecond = "example.test /.well-known/autoconfig/mail/config-v1.1.xml";

TEST_F(Discovery, LookupMxAsksTheResolverAndSortsTheAnswer)
{
    // The reply lists preference 20 before 10 and the result is expected the other way round. The
    // stray byte stands in an ordinary literal between two raw ones, as a raw string would keep
    // the escape as text.
    route("dns.test /dns-query",
        {.body = R"({"Status":0,"Answer":[{"type":15,"data":"20 MX2.Example.Test."},{"type":15,"data":"10 mx)" "\xff"
                   R"(.example.test"}]})"});
    auto hosts = mx(" Example.TEST. ");
    ASSERT_TRUE(hosts.has_value()) << hosts.error();
    // Ill-formed UTF-8 in the body is replaced, not a reason to drop the answer.
    EXPECT_EQ(*hosts, (std::vector<std::string> {"mx\uFFFD.example.test", "mx2.example.test"}));
    auto seen = requests_to("dns.test");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/dns-query?name=example.test&type=MX");
    EXPECT_EQ(seen[0].header("Accept"), "application/dns-json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Quillmere/0.3.1");
}

TEST_F(Discovery, LookupMxFailures)
{
    // Refused before a request is sent: the count at the end is 4, one for each of the replies set
    // below.
    EXPECT_EQ(mx("x"), std::unexpected(AppError::other("not a domain: x")));
    route("dns.test /dns-query", {.status = 503});
    EXPECT_EQ(mx("example.test"), std::unexpected(AppError::network("DNS lookup failed: 503 Service Unavailable")));
    route("dns.test /dns-query", {.status = 599});
    EXPECT_EQ(mx("example.test"), std::unexpected(AppError::network("DNS lookup failed: 599 <unknown status code>")));
    // One byte over 1 MiB, 1,048,577 in all, is an error, while the short body that is not JSON
    // just gives an empty list.
    route("dns.test /dns-query", {.body = std::string(1024 * 1024 + 1, ' ')});
    auto large = mx("example.test");
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind(), AppError::Kind::Network);
    route("dns.test /dns-query", {.body = "not json"});
    EXPECT_EQ(mx("example.test"), std::vector<std::string> {});
    EXPECT_EQ(requests_to("dns.test").size(), 4u);
}

TEST_F(Discovery, LookupMxUnreachableResolverIsNetwork)
{
    m_ports["dns.test"] = dead_port();
    auto hosts = mx("example.test");
    ASSERT_FALSE(hosts.has_value());
    EXPECT_EQ(hosts.error().kind(), AppError::Kind::Network);
}

TEST_F(Discovery, DomainConfigSendsTheAddressFormEncoded)
{
    route(kFirst, {.body = kDocument});
    // Left as they are, & would begin another parameter, # would cut the query short and + would
    // be read as a space. The blank at the front is expected to survive as a plus, so the address
    // is not trimmed.
    for (std::string email : {"a&b@example.test", "a+b@example.test", "a#b@example.test", " a b@example.test"}) {
        m_stub->clear_requests();
        EXPECT_EQ(domain_config("example.test", email), kSettings);
        auto seen = requests_to("autoconfig.example.test");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/mail/config-v1.1.xml?emailaddress=" + http::form_urlencode_component(email)) << email;
        EXPECT_EQ(seen[0].header("User-Agent"), "Quillmere/0.3.1");
    }
    EXPECT_EQ(requests_to("autoconfig.example.test").at(0).target, "/mail/config-v1.1.xml?emailaddress=+a+b%40example.test");
    EXPECT_TRUE(requests_to("example.test").empty()); // the first answered, the second is never asked
}

TEST_F(Discovery, DomainConfigFallsBackToTheSecondUrl)
{
    route(kSecond, {.body = kDocument});
    // First 404.
    EXPECT_EQ(domain_config("Example.Test"), kSettings);
    EXPECT_EQ(requests_to("autoconfig.example.test").size(), 1u);
    EXPECT_EQ(requests_to("example.test").at(0).target,
        "/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=me%40example.test");
    // First without a qualifying server.
    route(kFirst, {.body = kNoServers});
    EXPECT_EQ(domain_config("example.test"), kSettings);
    EXPECT_EQ(requests_to("example.test").size(), 2u);
    // Both bad: null, not a failure.
    route(kSecond, {.status = 500});
    // An unusable answer from both URLs gives an empty result; the error below is for input that
    // is no domain.
    EXPECT_EQ(domain_config("example.test"), std::nullopt);
    EXPECT_EQ(domain_config("x"), std::unexpected(AppError::other("not a domain: x")));
}

TEST_F(Discovery, DomainConfigAfterARefusedFirstHost)
{
    // A refused connection counts like a 404 here: the search goes on with the second URL.
    m_ports["autoconfig.example.test"] = dead_port();
    route(kSecond, {.body = kDocument});
    EXPECT_EQ(domain_config("example.test"), kSettings);
}

TEST_F(Discovery, IspdbAnswersNullForAnUnknownDomainButFailsWhenUnreachable)
{
    route("ispdb.test /v1.1/example.test", {.body = kDocument});
    EXPECT_EQ(ispdb("EXAMPLE.test"), kSettings);
    EXPECT_EQ(requests_to("ispdb.test").at(0).target, "/v1.1/example.test");
    // No route exists for this name, so the stub answers 404, which means not listed rather than
    // failed.
    EXPECT_EQ(ispdb("unknown.test"), std::nullopt);
    EXPECT_EQ(ispdb("a..b"), std::unexpected(AppError::other("not a domain: a..b")));
}

TEST_F(Discovery, IspdbUnreachableIsNetwork)
{
    m_ports["ispdb.test"] = dead_port();
    auto settings = ispdb("example.test");
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), AppError::Kind::Network);
}

Reply redirect(const std::string& to) { return {.status = 302, .headers = {{"Location", to}}}; }

TEST_F(Discovery, FollowsFourHttpsRedirectsAndReturnsTheFifth)
{
    route("ispdb.test /v1.1/example.test", redirect("https://other.test/1"));
    // A location without a host stays on the host that sent it, here other.test.
    route("other.test /1", redirect("/2"));
    route("other.test /2", redirect("https://other.test/3"));
    route("other.test /3", redirect("https://example.test/4"));
    route("example.test /4", {.body = kDocument});
    EXPECT_EQ(ispdb("example.test"), kSettings);

    // Now the fifth answer is a redirect too. It is not followed, and as it is no usable document
    // the result is empty.
    route("example.test /4", redirect("https://other.test/5"));
    route("other.test /5", {.body = kDocument});
    EXPECT_EQ(ispdb("example.test"), std::nullopt);
    // Three from each of the two lookups: /1, /2 and /3.
    EXPECT_EQ(requests_to("other.test").size(), 6u); // /5 never asked

    // The same headers on every hop; the unfollowed fifth redirect is the answer.
    m_stub->clear_requests();
    route("dns.test /dns-query", redirect("https://other.test/1"));
    EXPECT_EQ(mx("example.test"), std::unexpected(AppError::network("DNS lookup failed: 302 Found")));
    auto seen = m_stub->requests();
    // One request to dns.test, three to other.test and one to example.test /4, which still
    // redirects from above.
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& hop : seen)
        EXPECT_EQ(hop.header("Accept"), "application/dns-json") << host_of(hop) << hop.target;
}

TEST_F(Discovery, AnHttpRedirectIsReturnedUnfollowed)
{
    HttpStub plain;
    plain.set_reply({.body = kDocument});
    route("ispdb.test /v1.1/example.test", redirect(plain.url("/config")));
    EXPECT_EQ(ispdb("example.test"), std::nullopt);
    route("dns.test /dns-query", redirect(plain.url("/dns")));
    EXPECT_EQ(mx("example.test"), std::unexpected(AppError::network("DNS lookup failed: 302 Found")));
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Discovery, DocumentSizeLimitStopsTheRead)
{
    std::string largest = kDocument + std::string(kMaxAutoconfigBytes - kDocument.size(), ' ');
    route("ispdb.test /v1.1/example.test", {.body = largest});
    EXPECT_EQ(ispdb("example.test"), kSettings);
    route("ispdb.test /v1.1/example.test", {.body = largest + " "});
    EXPECT_EQ(ispdb("example.test"), std::nullopt);
    // Streamed without a length, the same.
    route("ispdb.test /v1.1/example.test", {.body = largest + " ", .chunk_bytes = 4096});
    EXPECT_EQ(ispdb("example.test"), std::nullopt);

    // An endless body ends the request at the limit, not at the time limit.
    route("ispdb.test /v1.1/example.test", {.body = std::string(16384, ' '), .endless = true});
    // The bound of 3 s lies below the 5 s allowed for a whole request, so a read that stopped just
    // at the time limit would fail here.
    auto start = Clock::now();
    EXPECT_EQ(ispdb("example.test"), std::nullopt);
    EXPECT_LT(Clock::now() - start, 3s);
}

// The real limits: 3 s to connect (TLS handshake included), 5 s for a whole request. The three
// commands share one client and run side by side, so together they take as long as the longest.
TEST_F(Discovery, TimeLimitsBoundEveryRequest)
{
    test::SilentPeer silent;
    m_ports["dns.test"] = silent.port();
    // 200 bytes at one per 100 ms take 20 s, far beyond the 5 s limit, yet bytes keep arriving, so
    // a limit on idle time alone would not end the request.
    const Reply trickle {.body = std::string(200, ' '), .chunk_bytes = 1, .chunk_delay = 100ms};
    route("ispdb.test /v1.1/example.test", trickle);
    route(kFirst, trickle);
    route(kSecond, trickle);

    // The work is copied into the thread but its time goes out by reference. Each thread writes
    // variables of its own, and these are read after the joins, so no lock is needed.
    auto timed = [](auto work, Clock::duration& took) {
        return std::thread([work, &took] {
            auto start = Clock::now();
            work();
            took = Clock::now() - start;
        });
    };
    Result<std::vector<std::string>> hosts;
    Result<std::optional<ServerSettings>> isp, domain;
    Clock::duration mx_took {}, isp_took {}, domain_took {};
    auto start = Clock::now();
    discovery(); // every thread uses the same client
    std::thread threads[] = {
        timed([&] { hosts = mx("example.test"); }, mx_took),
        timed([&] { isp = ispdb("example.test"); }, isp_took),
        timed([&] { domain = domain_config("example.test"); }, domain_took),
    };
    for (auto& thread : threads)
        thread.join();
    auto all = Clock::now() - start;

    ASSERT_FALSE(hosts.has_value());
    EXPECT_EQ(hosts.error().kind(), AppError::Kind::Network);
    ASSERT_FALSE(isp.has_value());
    EXPECT_EQ(isp.error().kind(), AppError::Kind::Network);
    // Both URLs ran out of time, and for this lookup that is no error but an empty result.
    EXPECT_EQ(domain, std::nullopt);
    // Lower bounds: the limits, not something earlier, ended the requests. Upper bounds, loose for
    // loaded machines: the connect limit ended lookup_mx before the total one could, and the
    // commands did not wait for each other (in turn they would take 18 s).
    EXPECT_GE(mx_took, 2900ms);
    EXPECT_LT(mx_took, 4900ms);
    EXPECT_GE(isp_took, 4900ms);
    EXPECT_LT(isp_took, 15000ms);
    // Two requests of 5 s, one after the other.
    EXPECT_GE(domain_took, 9800ms);
    EXPECT_LT(domain_took, 15000ms);
    EXPECT_LT(all, 15000ms);
}

TEST_F(Discovery, OneTimeLimitCoversTheWholeRedirectChain)
{
    auto slow_redirect = [](const std::string& to) {
        Reply reply = redirect(to);
        reply.stall = 2s;
        return reply;
    };
    // Each hop waits 2 s, so answers come at 2 s and 4 s and the limit of 5 s falls within the
    // third wait. The lower bound rules out an earlier failure.
    route("ispdb.test /v1.1/example.test", slow_redirect("https://other.test/1"));
    route("other.test /1", slow_redirect("https://other.test/2"));
    route("other.test /2", slow_redirect("https://other.test/3"));
    route("other.test /3", {.body = kDocument});
    auto start = Clock::now();
    auto settings = ispdb("example.test");
    auto took = Clock::now() - start;
    // With a limit per hop the third hop would answer at 6 s.
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), AppError::Kind::Network);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9000ms);
}

} // namespace
} // namespace qm::autoconfig
