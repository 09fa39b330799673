/*
 * Checks how remote content is addressed, fetched and kept. The first tests cover the pure string
 * steps: wrapping a URL in a private scheme and back, and cleaning a URL up before it is
 * requested. The others put a content store in front of a stub server and count the stub's
 * recorded requests, since a repeated answer looks the same to the caller whether it was fetched
 * or kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/remote_content.hpp"
#include "support/http_stub.hpp"

namespace qm::http {
namespace {

using test::HttpStub;

// The total limit of 10 s turns a stuck fetch into a failed test instead of a hang.
Client plain_client()
{
    auto client = Client::create({.user_agent = "Quillmere/0.3.1", .total_timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Counts recorded requests whose target matches exactly; each comparison adds 0 or 1.
std::size_t hits(const HttpStub& stub, const std::string& target)
{
    std::size_t n = 0;
    for (const auto& seen : stub.requests())
        n += seen.target == target;
    return n;
}

TEST(RemoteAddress, CarriesTheUrlWholeAndNothingElseDecodes)
{
    for (const std::string url : {"https://t.example/a.gif?x=1&y=%20#frag", "http://t.example/ü \"<>", "//t.example/p"}) {
        const auto address = remote_address(url);
        EXPECT_TRUE(address.starts_with("quillmere-remote:"));
        // The prefix is 17 characters long, so the search covers just the encoded part. A bare / ?
        // or # there would be parsed as URL structure and cut the wrapped address apart.
        EXPECT_EQ(address.find_first_of("/?#&\" <>", 17), std::string::npos) << address;
        EXPECT_EQ(remote_target(address), url);
    }
    // The scheme matches in any case, and %3A%2F%2F decodes to "://".
    EXPECT_EQ(remote_target("QUILLMERE-REMOTE:http%3A%2F%2Fx"), "http://x");
    // Another scheme, a longer scheme name, an escape cut short and an escape with non-hex digits
    // all give no target, not a partly decoded one.
    for (const char* other : {"quillmere://localhost/index.html", "quillmere-remotex:http", "quillmere-remote:%4", "quillmere-remote:%zz"})
        EXPECT_EQ(remote_target(other), std::nullopt) << other;
}

TEST(FetchableUrl, ReadAsABrowserRequestsIt)
{
    // Outer whitespace goes, the scheme is lower-cased, and a URL without a scheme gets https.
    // Backslashes become slashes up to the query but stay as they are inside it. A missing path
    // becomes "/", the fragment is dropped, and non-ASCII bytes are encoded one by one, so ü gives
    // %C3%BC.
    const std::pair<const char*, const char*> cases[] = {
        {"https://t.example/a.gif", "https://t.example/a.gif"},
        {"  HTTP://t.example/a b.gif\t\n ", "http://t.example/a%20b.gif"},
        {"//t.example/p.gif", "https://t.example/p.gif"},
        {"https:\\\\t.example\\dir\\p.gif?q=a\\b", "https://t.example/dir/p.gif?q=a\\b"},
        {"http:t.example", "http://t.example/"},
        {"https://t.example?x", "https://t.example/?x"},
        {"https://t.example/p.gif#part", "https://t.example/p.gif"},
        {"https://t.example/\xc3\xbc\"<>`{}", "https://t.example/%C3%BC%22%3C%3E%60%7B%7D"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(fetchable_url(url), expected) << url;
    // Refused are other schemes, a missing host, a space in the host and a relative path, which
    // has no page to be resolved against.
    for (const char* refused : {"ftp://t.example/a", "data:image/gif,x", "https://", "http:///", "https://a b/", "/relative"})
        EXPECT_EQ(fetchable_url(refused), std::nullopt) << refused;
}

TEST(RemoteContent, ShownAgainLoadsNothingAndOneFetchServesConcurrentRequests)
{
    HttpStub stub;
    // The 200 ms stall keeps the first fetch open while the other viewers arrive. The no-store
    // header is there to show that it does not prevent keeping the content.
    stub.set_reply({.headers = {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}}, .body = "GIF89a",
        .stall = std::chrono::milliseconds(200)});
    RemoteContent content(plain_client(), {});

    std::vector<std::thread> viewers;
    std::atomic<int> served = 0;
    // The threads only count good answers in an atomic; the assertions wait until all of them have
    // been joined.
    for (int i = 0; i < 6; ++i)
        viewers.emplace_back([&] {
            auto got = content.get(stub.url("/pixel.gif"));
            if (got && (*got)->body == "GIF89a" && (*got)->content_type == "image/gif")
                ++served;
        });
    for (auto& viewer : viewers)
        viewer.join();
    EXPECT_EQ(served, 6);
    EXPECT_EQ(hits(stub, "/pixel.gif"), 1u);

    // The same address spelt another way, later.
    auto again = content.get(" " + stub.url("/pixel.gif") + "#top");
    // The leading space and the fragment vanish when the URL is cleaned up, so this spelling finds
    // the same entry.
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ((*again)->body, "GIF89a");
    EXPECT_EQ(hits(stub, "/pixel.gif"), 1u);
}

TEST(RemoteContent, FailuresAreNotKeptAndRedirectsAreFollowed)
{
    HttpStub stub;
    // Allows one failure: the first call compares 1 > 0 and answers 503, the next compares 0 > 0
    // and answers with the image.
    std::atomic<int> broken_answers = 1;
    stub.set_handler([&](const HttpStub::Seen& seen) -> HttpStub::Reply {
        if (seen.target == "/flaky.png")
            return broken_answers-- > 0 ? HttpStub::Reply {.status = 503, .body = "busy"} : HttpStub::Reply {.body = "PNG"};
        if (seen.target == "/moved.png")
            return {.status = 302, .headers = {{"Location", "/final.png"}}};
        if (seen.target == "/loop.png")
            return {.status = 302, .headers = {{"Location", "/loop.png"}}};
        if (seen.target == "/elsewhere.png")
            return {.status = 301, .headers = {{"Location", "ftp://t.example/x.png"}}};
        if (seen.target == "/big.png")
            return {.body = std::string(2000, 'x')};
        return {.body = "FINAL"};
    });
    RemoteContent::Options options;
    options.max_fetch_bytes = 1000;
    RemoteContent content(plain_client(), options);

    auto first = content.get(stub.url("/flaky.png"));
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().text.find("503"), std::string::npos);
    auto second = content.get(stub.url("/flaky.png"));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ((*second)->body, "PNG");
    // Two requests show that the 503 was not kept as the answer for this address.
    EXPECT_EQ(hits(stub, "/flaky.png"), 2u);

    // The result is kept under the address first asked for, so the second round requests neither
    // the redirect nor its target.
    for (int i = 0; i < 2; ++i) {
        auto moved = content.get(stub.url("/moved.png"));
        ASSERT_TRUE(moved) << moved.error().text;
        EXPECT_EQ((*moved)->body, "FINAL");
    }
    EXPECT_EQ(hits(stub, "/moved.png"), 1u);
    EXPECT_EQ(hits(stub, "/final.png"), 1u);

    EXPECT_FALSE(content.get(stub.url("/loop.png")));
    EXPECT_EQ(hits(stub, "/loop.png"), 6u); // the first request and five redirects
    // A redirect must not lead to a scheme that could not have been requested directly.
    EXPECT_FALSE(content.get(stub.url("/elsewhere.png")));
    // The body has 2000 bytes against a fetch limit of 1000.
    auto big = content.get(stub.url("/big.png"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, HttpError::Kind::BodyTooLarge);
    EXPECT_FALSE(content.get("ftp://t.example/x.png"));
}

TEST(RemoteContent, KeepsTheMostRecentlyShownWithinItsBytes)
{
    HttpStub stub;
    stub.set_handler([](const HttpStub::Seen& seen) -> HttpStub::Reply {
        return {.body = seen.target == "/huge" ? std::string(500, 'h') : std::string(100, seen.target.back())};
    });
    RemoteContent::Options options;
    // Three 100-byte bodies fill the 300 bytes exactly. The second limit applies to a single body,
    // so the 500-byte one is never a candidate for keeping.
    options.max_bytes = 300;
    options.max_kept_bytes = 200;
    RemoteContent content(plain_client(), options);

    ASSERT_TRUE(content.get(stub.url("/a")));
    ASSERT_TRUE(content.get(stub.url("/b")));
    ASSERT_TRUE(content.get(stub.url("/c")));
    ASSERT_TRUE(content.get(stub.url("/a"))); // now the most recent
    ASSERT_TRUE(content.get(stub.url("/d"))); // pushes out b, the least recent
    EXPECT_LE(content.kept_bytes(), 300u);
    // From least to most recent the store now holds c, a, d. Asking for a and c changes that to d,
    // a, c without a request, and fetching b again then pushes out d.
    ASSERT_TRUE(content.get(stub.url("/a")));
    ASSERT_TRUE(content.get(stub.url("/c")));
    ASSERT_TRUE(content.get(stub.url("/b")));
    EXPECT_EQ(hits(stub, "/a"), 1u);
    EXPECT_EQ(hits(stub, "/c"), 1u);
    EXPECT_EQ(hits(stub, "/b"), 2u);

    // Too large to keep, yet served each time.
    for (int i = 0; i < 2; ++i) {
        auto huge = content.get(stub.url("/huge"));
        ASSERT_TRUE(huge);
        EXPECT_EQ((*huge)->body.size(), 500u);
    }
    // Two requests prove that the large body was not kept, and the entries within the limit are
    // not required to make room for it.
    EXPECT_EQ(hits(stub, "/huge"), 2u);
    EXPECT_LE(content.kept_bytes(), 300u);
}

} // namespace
} // namespace qm::http
