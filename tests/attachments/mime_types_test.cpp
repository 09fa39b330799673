/*
 * Checks how a file name becomes a MIME type with a table of names, then the extension split
 * beneath it with direct calls.
 */
#include <gtest/gtest.h>

#include "attachments/mime_types.hpp"

using namespace qm::attachments;

TEST(MimeTypes, ByExtensionOfTheFileName)
{
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"report.pdf", "application/pdf"},
        {"REPORT.PDF", "application/pdf"},
        {"photo.JpG", "image/jpeg"},
        {"notes.txt", "text/plain"},
        {"page.html", "text/html"},
        {"backup.tar.gz", "application/gzip"},
        {"script.csh", "application/x-csh"}, // listed twice: the first line wins
        {".bashrc", "application/octet-stream"},
        {".hidden.png", "image/png"},
        {"..", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"x.unknownextension", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime_type_for_file_name(c.name), c.type) << c.name;

    // A trailing dot gives an empty extension while a lone leading dot gives none at all. In the
    // table both end as application/octet-stream, so these direct calls are what tells them apart.
    EXPECT_EQ(file_extension("a."), "");
    EXPECT_EQ(file_extension(".a"), std::nullopt);
    EXPECT_EQ(file_extension(".a.b"), "b");
    EXPECT_EQ(mime_type_for_extension(""), std::nullopt);
}
