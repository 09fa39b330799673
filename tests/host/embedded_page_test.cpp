// The page files built into the program: the three that the page's build makes, and no others.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/description.hpp"

namespace {

// The generated app description is checked from two sides: the keys of its files, and what
// serve_asset answers for them. The script and stylesheet names are first found by pattern and
// then looked for in the served document, so the document must point at the very files that are
// built in.
TEST(EmbeddedPage, HoldsTheDocumentItsScriptAndItsStylesheet)
{
    const auto description = qm::app::generate_context();
    std::set<std::string> keys;
    for (const auto& file : description.assets)
        keys.insert(std::string(file.key));
    // With the document as one of three distinct keys, two remain for the script and the
    // stylesheet.
    ASSERT_EQ(keys.size(), 3u);
    ASSERT_TRUE(keys.contains("/index.html"));
    std::string script, style;
    for (const auto& key : keys) {
        // The pattern must match the whole key, so a longer name such as one ending in ".js.map"
        // does not count.
        if (std::regex_match(key, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)")))
            script = key;
        else if (std::regex_match(key, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)")))
            style = key;
    }
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());

    auto page = qm::app::serve_asset(description.assets, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->body.find(R"(<script type="module" crossorigin src=")" + script + "\"></script>"), std::string::npos)
        << page->body;
    EXPECT_NE(page->body.find(R"(<link rel="stylesheet" crossorigin href=")" + style + "\">"), std::string::npos);
    EXPECT_NE(page->body.find(R"(<div id="root"></div>)"), std::string::npos);
    EXPECT_EQ(qm::app::serve_asset(description.assets, script)->content_type, "text/javascript");
    EXPECT_EQ(qm::app::serve_asset(description.assets, style)->content_type, "text/css");
    // A path that names no file answers with the document.
    EXPECT_EQ(qm::app::serve_asset(description.assets, "/no/such/page")->key, "/index.html");

    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=".
    ASSERT_EQ(description.script_digests.size(), 1u);
    EXPECT_TRUE(std::regex_match(description.script_digests.front(), std::regex(R"('sha256-[A-Za-z0-9+/]{43}=')")))
        << description.script_digests.front();
}

} // namespace
