// Dropped files: the paths a text/uri-list names, and the page event they become.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/file_drop.hpp"

namespace {

using Paths = std::vector<std::string>;

// A table of lists goes through the parser, then two payloads are compared as exact text. Lines
// that are not file URIs are dropped without failing the rest, and order is kept.
TEST(FileDrop, TakesPathsOnlyFromFileUris)
{
    struct Case {
        const char* name;
        std::string list;
        Paths paths;
    };
    // In the second case %C3%A9 stands for the two UTF-8 bytes of one "é", so decoding works on
    // bytes.
    const Case cases[] = {
        {"one file, CRLF", "file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
        {"escapes are decoded", "file:///tmp/with%20space/%C3%A9t%C3%A9.pdf\r\n", {"/tmp/with space/été.pdf"}},
        {"LF only, no final newline", "file:///a\nfile:///b", {"/a", "/b"}},
        {"comments and blank lines", "# dragged\r\n\r\nfile:///a\r\n#file:///b\r\n", {"/a"}},
        {"other schemes are skipped", "https://example.org/x\r\nsmb://host/share/f\r\nfile:///ok\r\nmailto:a@b\r\n", {"/ok"}},
        {"scheme letter case", "FILE:///upper\r\n", {"/upper"}},
        {"not a URI", "/plain/path\r\nrelative\r\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::host::paths_from_uri_list(c.list), c.paths) << c.name;
}

TEST(FileDrop, PayloadCarriesTypeAndPaths)
{
    // Comparing text also fixes the key order and the escaping of quotes inside a path.
    EXPECT_EQ(qm::host::file_drag_payload("drop", {"/tmp/a \"b\".txt"}),
        R"({"type":"drop","paths":["/tmp/a \"b\".txt"]})");
    // With no paths the key stays, holding an empty array.
    EXPECT_EQ(qm::host::file_drag_payload("leave", {}), R"({"type":"leave","paths":[]})");
}

} // namespace
