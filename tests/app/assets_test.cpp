/*
 * Checks how a request path is matched to a table of brotli-compressed files and how the body is
 * unpacked. The table is a plain array of key and data, so each test can leave out or damage an
 * entry and see what the lookup makes of it.
 */
#include <vector>

#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "support/compress.hpp"

using qm::app::EmbeddedFile;
using qm::app::serve_asset;

TEST(Assets, LookupFallsBackToTheDocument)
{
    const auto html = qm::test::brotli_compress("<!doctype html>");
    // A long run of one letter compresses to very little, so the unpacked body is far larger than
    // its input.
    const auto js = qm::test::brotli_compress(std::string(100000, 'x'));
    const auto about = qm::test::brotli_compress("about page");
    const auto nested = qm::test::brotli_compress("nested page");
    const EmbeddedFile files[] = {
        {"/index.html", html},
        {"/assets/index-abc.js", js},
        {"/about.html", about},
        {"/docs/index.html", nested},
    };
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    // "/about" has no entry of its own and finds "/about.html"; "/docs" finds "/docs/index.html";
    // "/no/such/page" matches nothing and gets the root document.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/no/such/page", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto file = serve_asset(files, c.path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->key, c.key);
        EXPECT_EQ(file->content_type, c.type);
    }
    EXPECT_EQ(serve_asset(files, "/assets/index-abc.js")->body, std::string(100000, 'x'));
    EXPECT_EQ(serve_asset(files, "/about")->body, "about page");
}

TEST(Assets, MissingDocumentOrCorruptDataFindsNothing)
{
    const auto css = qm::test::brotli_compress("a{}");
    const unsigned char garbage[] = {1, 2, 3, 4};
    const EmbeddedFile only_css[] = {{"/x.css", css}};
    EXPECT_EQ(serve_asset(only_css, "/x.css")->content_type, "text/css");
    // Without "/index.html" the fallback has nothing to return.
    EXPECT_FALSE(serve_asset(only_css, "/"));
    const EmbeddedFile broken[] = {{"/index.html", garbage}};
    EXPECT_FALSE(serve_asset(broken, "/"));
}
