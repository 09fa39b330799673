/*
 * Checks the translation of IMAP client errors into application errors, and the text that
 * describes a server's completion code and info.
 */
#include <gtest/gtest.h>

#include "imap/client_error.hpp"

namespace qm::imap {
namespace {

TEST(ImapError, MapsEveryKind)
{
    struct Case {
        ClientError error;
        AppError expected;
    };
    // Only I/O failures and a lost connection become network errors; the rest become other errors
    // with a prefix per kind. Append drops its own text for a fixed sentence.
    std::vector<Case> cases = {
        {ClientError::io("Connection reset by peer"), AppError::network("Connection reset by peer")},
        {ClientError::lost(), AppError::network("connection lost")},
        {{ClientError::Kind::Bad, "code: none, info: some(\"x\")"}, AppError::other("bad response: code: none, info: some(\"x\")")},
        {{ClientError::Kind::No, "code: some(\"TRYCREATE\"), info: none"}, AppError::other("no response: code: some(\"TRYCREATE\"), info: none")},
        {ClientError::parse("expected a tag"), AppError::other("parse: expected a tag")},
        {ClientError::validate("line feed"), AppError::other("validate: line feed")},
        {{ClientError::Kind::Append, "whatever"}, AppError::other("could not append mail to mailbox")},
    };
    for (auto& c : cases)
        EXPECT_EQ(imap_error(c.error), c.expected) << c.error;
}

TEST(ImapError, CompletionTextWritesOptionalValues)
{
    EXPECT_EQ(completion_text(std::nullopt, std::nullopt), "code: none, info: none");
    // Present values are quoted, with inner quotes and backslashes escaped, while absent ones read
    // none.
    EXPECT_EQ(completion_text("AUTHENTICATIONFAILED", "Bad \"pw\" \\"),
        R"(code: some("AUTHENTICATIONFAILED"), info: some("Bad \"pw\" \\"))");
}

} // namespace
} // namespace qm::imap
