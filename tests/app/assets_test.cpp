#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/assets.hpp"

using qm::app::EmbeddedFile;
using qm::app::serve_asset;

namespace {

std::vector<unsigned char> compress(const std::string& text)
{
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

} // namespace

TEST(Assets, LookupFallsBackToTheDocument)
{
    const auto html = compress("<!doctype html>");
    const auto js = compress(std::string(100000, 'x'));
    const auto about = compress("about page");
    const auto nested = compress("nested page");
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
    const auto css = compress("a{}");
    const unsigned char garbage[] = {1, 2, 3, 4};
    const EmbeddedFile only_css[] = {{"/x.css", css}};
    EXPECT_EQ(serve_asset(only_css, "/x.css")->content_type, "text/css");
    EXPECT_FALSE(serve_asset(only_css, "/"));
    const EmbeddedFile broken[] = {{"/index.html", garbage}};
    EXPECT_FALSE(serve_asset(broken, "/"));
}
