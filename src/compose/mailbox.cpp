/*
 * Parses recipient fields into mailboxes and decides which addresses outgoing mail accepts.
 * parse_recipients cuts a field into pieces, parse_mailbox separates the display name from the
 * address in each, and is_valid_address has the last word on the address. That check tries two
 * forms for each side of the "@", using the small predicates above it. Addresses are trimmed but
 * not otherwise rewritten, and no state is kept between calls.
 */
#include "compose/mailbox.hpp"

#include <arpa/inet.h>

#include "core/text.hpp"

namespace qm::compose {
namespace {

bool is_atext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// RFC 5322 §3.2.3: atoms joined by single dots.
bool is_dot_atom(std::string_view text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    // A leading dot is already refused, so the first character needs no special case.
    char previous = 0;
    for (char c : text) {
        if (c == '.') {
            if (previous == '.')
                return false;
        } else if (!is_atext(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

// RFC 5322 §3.2.4, printable ASCII only: no controls, no folding white space other than blanks.
bool is_quoted_local_part(std::string_view text)
{
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e)
            return false;
        if (c == '"')
            return false;
        if (c == '\\') {
            // Steps onto the escaped character, which must lie before the closing quote. In "a\"
            // the backslash would take the closing quote itself, so the text is refused; "a\"b"
            // passes.
            if (++i + 1 >= text.size())
                return false;
            const unsigned char escaped = static_cast<unsigned char>(text[i]);
            if (escaped < 0x20 || escaped > 0x7e)
                return false;
        }
    }
    return true;
}

bool is_ldh_label(std::string_view label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool is_domain(std::string_view domain)
{
    if (domain.empty() || domain.size() > 253)
        return false;
    // A name without dots is one label. A leading, trailing or doubled dot produces an empty
    // label, which is_ldh_label refuses.
    std::size_t start = 0;
    while (true) {
        auto dot = domain.find('.', start);
        if (!is_ldh_label(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool is_address_literal(std::string_view domain)
{
    if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']')
        return false;
    // inet_pton needs NUL-terminated text, which a view into the address does not provide.
    std::string inner(domain.substr(1, domain.size() - 2));
    // Large enough for an IPv6 address, the longer of the two kinds. The parsed bytes are
    // discarded; what counts is whether parsing succeeds.
    unsigned char buffer[16];
    // Without this prefix the text must be IPv4, so "[2001:db8::1]" is refused.
    if (inner.starts_with("IPv6:"))
        return ::inet_pton(AF_INET6, inner.c_str() + 5, buffer) == 1;
    return ::inet_pton(AF_INET, inner.c_str(), buffer) == 1;
}

Result<Mailbox> invalid(std::string_view piece) { return std::unexpected(AppError::other("Invalid address: " + std::string(piece))); }

} // namespace

bool is_valid_address(std::string_view address)
{
    // A quoted local part may itself hold an "@": "a@b"@example.org must split before example.org.
    auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return false;
    auto local = address.substr(0, at);
    auto domain = address.substr(at + 1);
    return (is_dot_atom(local) || is_quoted_local_part(local)) && (is_domain(domain) || is_address_literal(domain));
}

Result<Mailbox> parse_mailbox(std::string_view piece)
{
    piece = trim_white_space(piece);
    Mailbox mailbox;
    // Taking the last brackets lets a quoted name contain some too: "A <b>" <a@x> has the address
    // a@x.
    auto open = piece.rfind('<');
    auto close = piece.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        auto name = trim_white_space(piece.substr(0, open));
        // Quotes come off before the second trim, which removes blanks that stood inside them: "
        // Doe, J " becomes Doe, J. A name of nothing but quotes and blanks is left unset.
        while (!name.empty() && name.front() == '"')
            name.remove_prefix(1);
        while (!name.empty() && name.back() == '"')
            name.remove_suffix(1);
        name = trim_white_space(name);
        if (!name.empty())
            mailbox.name = std::string(name);
        mailbox.address = std::string(trim_white_space(piece.substr(open + 1, close - open - 1)));
    } else {
        mailbox.address = std::string(piece);
    }
    if (!is_valid_address(mailbox.address))
        return invalid(piece);
    return mailbox;
}

Result<std::vector<Mailbox>> parse_recipients(std::string_view field)
{
    // Quotes and brackets are ASCII, so scanning bytes splits exactly where scanning characters
    // would: no byte of a multi-byte UTF-8 sequence is below 0x80.
    std::vector<std::string_view> pieces;
    // At most one of these is true at a time, since quotes are ignored inside brackets and
    // brackets inside quotes. In "Doe, J" <a@x>; b@y the comma is protected and only the semicolon
    // splits.
    bool in_quotes = false;
    bool in_brackets = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '"' && !in_brackets)
            in_quotes = !in_quotes;
        else if (c == '<' && !in_quotes)
            in_brackets = true;
        else if (c == '>' && !in_quotes)
            in_brackets = false;
        else if ((c == ',' || c == ';') && !in_quotes && !in_brackets) {
            // The pieces are views into `field`; parse_mailbox copies what it keeps, so the
            // returned mailboxes do not depend on it.
            pieces.push_back(field.substr(start, i - start));
            start = i + 1;
        }
    }
    // Adds the text after the last separator. An empty field gives one empty piece, skipped below,
    // so the result is an empty list rather than an error; an unclosed quote or bracket keeps the
    // rest of the field together as one piece.
    pieces.push_back(field.substr(start));

    std::vector<Mailbox> mailboxes;
    for (auto piece : pieces) {
        if (trim_white_space(piece).empty())
            continue;
        QM_TRY(auto mailbox, parse_mailbox(piece));
        mailboxes.push_back(std::move(mailbox));
    }
    return mailboxes;
}

} // namespace qm::compose
