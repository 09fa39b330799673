/*
 * Checks both directions of the IMAP wire: encode_command turns a tagged command into the chunks
 * to send plus a trace with secrets masked, and Framer cuts the bytes fed to it into whole
 * responses. Framing cases feed text, drain the framer, mostly through frame_all, until no
 * complete response is left, and use pending() to look for leftover bytes. A framed response comes
 * without its final CRLF, while line breaks inside a literal stay.
 */
#include <gtest/gtest.h>

#include "imap/command.hpp"
#include "imap/framer.hpp"

namespace qm::imap {
namespace {

TEST(CommandEncoder, WritesPiecesAndRedactsSecrets)
{
    struct Case {
        Command command;
        std::vector<std::string> chunks;
        std::string trace;
    };
    // The literal holds 6 bytes (a, b, CR, LF, c, d), so the announcement says {6} and ends its
    // chunk; the data and the command's closing CRLF form the next one. The trace gives just the
    // size.
    std::vector<Case> cases = {
        {{{Atom {"SELECT"}, Quoted {"INBOX"}}}, {"A1 SELECT \"INBOX\"\r\n"}, "A1 SELECT \"INBOX\""},
        {{{Atom {"SELECT"}, Quoted {R"(a"b\c)"}}}, {"A1 SELECT \"a\\\"b\\\\c\"\r\n"}, "A1 SELECT \"a\\\"b\\\\c\""},
        {{{Atom {"LOGIN"}, Secret {"me@x"}, Secret {"p\"w"}}}, {"A1 LOGIN \"me@x\" \"p\\\"w\"\r\n"},
            "A1 LOGIN <redacted> <redacted>"},
        {{{Atom {"APPEND"}, Quoted {"INBOX"}, Literal {"ab\r\ncd"}}}, {"A1 APPEND \"INBOX\" {6}\r\n", "ab\r\ncd\r\n"},
            "A1 APPEND \"INBOX\" {6}<6 bytes>"},
    };
    for (const auto& c : cases) {
        auto encoded = encode_command("A1", c.command);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_EQ(encoded->chunks, c.chunks);
        EXPECT_EQ(encoded->trace, c.trace);
    }
}

TEST(CommandEncoder, RefusesLineBreaksAnywhere)
{
    // One bad command per argument type, with a lone LF, a lone CR and a full CRLF: either
    // character alone is enough to be refused.
    for (const Command& command : {
             Command {{Atom {"SELECT"}, Quoted {"a\nb"}}},
             Command {{Atom {"LOGIN"}, Secret {"me"}, Secret {"pw\r"}}},
             Command {{Atom {"NOOP\r\nA2 LOGOUT"}}},
         }) {
        auto encoded = encode_command("A1", command);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().kind, ClientError::Kind::Validate);
    }
}

std::vector<std::string> frame_all(Framer& framer)
{
    std::vector<std::string> out;
    for (;;) {
        auto next = framer.next();
        EXPECT_TRUE(next) << next.error();
        // An error and an empty result both end the drain. EXPECT_TRUE doesn't leave the function,
        // so without this test a failed result would be dereferenced.
        if (!next || !*next)
            return out;
        out.push_back(**next);
    }
}

TEST(Framer, CountsLiteralBytesAcrossFeeds)
{
    Framer framer;
    // Fed one byte at a time: a literal that holds CRLF and a fake tagged line must stay inside.
    std::string wire = "* 1 FETCH (BODY[] {16}\r\nA1 OK x\r\n{3}\r\nab UID 7)\r\nA1 OK done\r\n";
    // The 16 literal bytes are "A1 OK x" with CRLF (9), "{3}" with CRLF (5) and "ab" (2); " UID
    // 7)" then continues the same response.
    std::vector<std::string> got;
    for (char c : wire) {
        framer.feed(std::string_view(&c, 1));
        auto more = frame_all(framer);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, (std::vector<std::string> {"* 1 FETCH (BODY[] {16}\r\nA1 OK x\r\n{3}\r\nab UID 7)", "A1 OK done"}));
    EXPECT_EQ(framer.pending(), 0u);
}

TEST(Framer, LiteralEndingInBracesIsNoAnnouncement)
{
    // A mailbox name sent as the line's last item, as a literal that itself ends in "{1}" or
    // "{2+}": the line ends after it, and the next response stays whole.
    for (std::string name : {"ab{1}", "{2+}"}) {
        Framer framer;
        std::string list = "* LIST () \"/\" {" + std::to_string(name.size()) + "}\r\n" + name;
        framer.feed(list + "\r\n* 3 EXISTS\r\n");
        EXPECT_EQ(frame_all(framer), (std::vector<std::string> {list, "* 3 EXISTS"})) << name;
        EXPECT_EQ(framer.pending(), 0u);
    }
}

TEST(Framer, ViewsLastUntilTheFramerIsUsedAgain)
{
    // The last buffered response too: its bytes may only go at the next call.
    Framer framer;
    framer.feed("* 1 EXISTS\r\n* 2 EXISTS\r\n");
    auto first = framer.next_view();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "* 1 EXISTS");
    // This call ends the life of the view in first, so first had to be compared before it.
    auto last = framer.next_view();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(std::string(**last), "* 2 EXISTS");
    EXPECT_EQ(framer.pending(), 0u);
    auto none = framer.next_view();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    framer.feed("* 3 EX");
    framer.feed("ISTS\r\n");
    EXPECT_EQ(frame_all(framer), (std::vector<std::string> {"* 3 EXISTS"}));
}

TEST(Framer, RefusesLiteralAboveTheCap)
{
    // 1025 is one above the cap, and the announcement alone is refused: no literal byte has been
    // fed.
    Framer framer(1024);
    framer.feed("* 1 FETCH (BODY[] {1025}\r\n");
    auto next = framer.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ClientError::Kind::Parse);

    // This size doesn't fit in 64 bits; a number that wrapped round could slip under the default
    // cap.
    Framer huge;
    huge.feed("* 1 FETCH (BODY[] {99999999999999999999999}\r\n");
    EXPECT_FALSE(huge.next());
}

} // namespace
} // namespace qm::imap
