/*
 * Checks how a typed recipient field becomes a list of mailboxes and which addresses are accepted.
 * parse_recipients splits the field into pieces and either returns a mailbox for each non-empty
 * piece or fails with the text of the piece it refused. The address rule is also tested directly
 * through is_valid_address, and parse_mailbox is tried once on a single piece.
 */
#include <gtest/gtest.h>

#include "compose/mailbox.hpp"

using qm::compose::is_valid_address;
using qm::compose::Mailbox;
using qm::compose::parse_mailbox;
using qm::compose::parse_recipients;

namespace {

Mailbox named(std::string name, std::string address) { return Mailbox {std::move(name), std::move(address)}; }
// The name is nullopt rather than an empty string, so comparing with a bare mailbox also proves
// that no empty name was stored.
Mailbox bare(std::string address) { return Mailbox {std::nullopt, std::move(address)}; }

} // namespace

TEST(Recipients, FieldsSplitOutsideQuotesAndBrackets)
{
    struct Case {
        const char* field;
        std::vector<Mailbox> expected;
    };
    // Commas and semicolons both separate, and empty pieces vanish, so " ;, " yields an empty list
    // and not an error. An empty quoted name counts as no name, and doubled quotes around a name
    // are stripped. Unicode spaces such as U+00A0 and U+3000 are trimmed like ASCII ones.
    const Case cases[] = {
        {R"("Doe, Jane" <jane@example.com>, bob@example.org)", {named("Doe, Jane", "jane@example.com"), bare("bob@example.org")}},
        {"a@example.com; b@example.com", {bare("a@example.com"), bare("b@example.com")}},
        {" , ;  ,a@example.com,, ;", {bare("a@example.com")}},
        {"", {}},
        {" ;, ", {}},
        {"<solo@example.com>", {bare("solo@example.com")}},
        {R"("" <solo@example.com>)", {bare("solo@example.com")}},
        {R"(""Zoë"" <z@example.com>)", {named("Zoë", "z@example.com")}},
        // Separators inside angle brackets are part of the piece, which then fails as a whole.
        {"Ann <ann@example.com>\u00a0; \u2003Bo <bo@example.com>\u3000", {named("Ann", "ann@example.com"), named("Bo", "bo@example.com")}},
        {"\"quoted local\"@example.com", {bare("\"quoted local\"@example.com")}},
        {"x@[192.0.2.1], y@[IPv6:2001:db8::1]", {bare("x@[192.0.2.1]"), bare("y@[IPv6:2001:db8::1]")}},
        {"Name <  spaced@example.com  >", {named("Name", "spaced@example.com")}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_recipients(c.field);
        ASSERT_TRUE(parsed) << c.field << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected) << c.field;
    }
}

TEST(Recipients, RefusedPiecesNameTheWholePiece)
{
    struct Case {
        const char* field;
        const char* message;
    };
    const Case cases[] = {
        {"ok@example.com, Jane Doe <jane@example.com", "Invalid address: Jane Doe <jane@example.com"},
        {"<a@example.com, b@example.com>", "Invalid address: <a@example.com, b@example.com>"},
        {"a@b>c", "Invalid address: a@b>c"},
        {"  bare  ", "Invalid address: bare"},
        {"a b@example.com", "Invalid address: a b@example.com"},
        {"a@exa mple.com", "Invalid address: a@exa mple.com"},
        {"a\r\nBcc: victim@example.com@example.com", "Invalid address: a\r\nBcc: victim@example.com@example.com"},
        {"Eve <eve@example.com\r\nX: y>", "Invalid address: Eve <eve@example.com\r\nX: y>"},
        {"zoë@example.com", "Invalid address: zoë@example.com"},
        {"z@exämple.com", "Invalid address: z@exämple.com"},
        {"\"a\rb\"@example.com", "Invalid address: \"a\rb\"@example.com"},
        {"first, second@example.com", "Invalid address: first"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_recipients(c.field);
        ASSERT_FALSE(parsed) << c.field;
        EXPECT_EQ(parsed.error(), qm::AppError::other(c.message)) << c.field;
    }
}

TEST(Recipients, AddressRule)
{
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"user@example.com", true},
        {"first.last+tag@sub.example-host.org", true},
        {"!#$%&'*+-/=?^_`{|}~@example.com", true},
        {"user@localhost", true},
        {"\"a\\\"b c\"@example.com", true},
        {"a@b@example.com", false}, // split at the last "@": "a@b" is no dot-atom
        {"\"a@b\"@example.com", true},
        {".user@example.com", false},
        {"us..er@example.com", false},
        {"user.@example.com", false},
        {"@example.com", false},
        {"user@", false},
        {"user", false},
        {"user@-example.com", false},
        {"user@example-.com", false},
        {"user@example..com", false},
        {"user@example.com.", false},
        {"user@exa_mple.com", false},
        {"user@[300.1.1.1]", false},
        {"user@[IPv6:zz::1]", false},
        {"user@[example.com]", false},
        {"us\ter@example.com", false},
        {"user@example.com\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_address(c.address), c.valid) << c.address;
    // Outer blanks go first, then the empty quote pairs and the blanks inside them, leaving just
    // "Ann" as the name.
    EXPECT_EQ(parse_mailbox("  \"\"  Ann  \"\" <ann@example.com> "), named("Ann", "ann@example.com"));
}
