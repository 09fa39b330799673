/*
 * Sorts the parts of a parsed message into text bodies, HTML bodies and attachments, and turns the
 * first text body into plain text for search. body_lists starts a depth-first walk at the root,
 * and parse_structure calls itself for nested multiparts, adding to the same three lists, so their
 * order is tree order. body_text builds the lists afresh on every call and converts only the first
 * text entry. The lists hold borrowed pointers into the message, which must therefore outlive
 * them.
 */
#include "message/body_lists.hpp"

#include <string_view>

#include <gmime/gmime.h>

#include "core/text.hpp"
#include "message/html_text.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

namespace qm::message {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_inline_media_type(std::string_view type)
{
    // The prefixes are lower-case and include the slash, so the type must already be lower-cased.
    return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

bool is_attachment_disposition(GMimeObject* part)
{
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    // A part without the header gives null here and counts as not marked, which leaves it free to
    // become a body.
    const char* value = disposition ? g_mime_content_disposition_get_disposition(disposition) : nullptr;
    return value && equals_ascii_nocase(value, "attachment");
}

// The RFC's "name": Content-Disposition's filename, else Content-Type's name. As in the RFC's
// code, an empty name counts as none.
bool has_name(GMimeObject* part)
{
    const char* filename = g_mime_object_get_content_disposition_parameter(part, "filename");
    if (filename && *filename)
        return true;
    const char* name = g_mime_object_get_content_type_parameter(part, "name");
    return name && *name;
}

// parseStructure of RFC 8621 §4.1.4. A null text or html list means that body has been ruled
// out for the rest of this branch of an alternative.
void parse_structure(const std::vector<GMimeObject*>& parts, std::string_view multipart_type,
                     bool in_alternative, std::vector<BodyPart>* html_body, std::vector<BodyPart>* text_body,
                     std::vector<BodyPart>& attachments, int depth)
{
    // The lengths before the loop let the end of the function see what this multipart added. The
    // -1 of a null list is never compared, because that step needs both lists.
    const std::ptrdiff_t text_length = text_body ? std::ssize(*text_body) : -1;
    const std::ptrdiff_t html_length = html_body ? std::ssize(*html_body) : -1;

    for (std::size_t i = 0; i < parts.size(); ++i) {
        GMimeObject* object = parts[i];
        BodyPart part{object, mime_type_of(object)};
        const std::string& type = part.mime_type;

        if (GMIME_IS_MULTIPART(object)) {
            // Bounds the recursion on hostile or broken nesting. The root has depth 0, so a
            // multipart at depth 64 is listed whole and its children are not visited.
            if (depth >= kMaxMultipartDepth) {
                attachments.push_back(std::move(part));
                continue;
            }
            auto* multipart = GMIME_MULTIPART(object);
            std::vector<GMimeObject*> children;
            int count = g_mime_multipart_get_count(multipart);
            for (int k = 0; k < count; ++k)
                if (GMimeObject* child = g_mime_multipart_get_part(multipart, k))
                    children.push_back(child);
            // The view points into part.mime_type, so part must stay unmoved until the recursive
            // call returns. Without a slash, npos + 1 wraps to 0 and the whole type is taken.
            std::string_view subtype = std::string_view(type).substr(type.find('/') + 1);
            // The list pointers go by value: a nested multipart that rules out a list does so for
            // itself and its own children, not for this level.
            parse_structure(children, subtype, in_alternative || subtype == "alternative", html_body, text_body,
                            attachments, depth + 1);
            continue;
        }

        // GMIME_IS_PART keeps attached messages out of the bodies. For a later child the parent
        // matters: a second image is inline in multipart/mixed but an attachment in
        // multipart/related, and a second text/plain named a.txt is an attachment in both.
        const bool is_inline = !is_attachment_disposition(object)
            && (type == "text/plain" || type == "text/html" || is_inline_media_type(type))
            && GMIME_IS_PART(object)
            && (i == 0 || (multipart_type != "related" && (is_inline_media_type(type) || !has_name(object))));

        if (!is_inline) {
            attachments.push_back(std::move(part));
            continue;
        }

        if (multipart_type == "alternative") {
            // A list ruled out further up (an alternative nested in a branch that already
            // chose) takes nothing; the RFC's code would dereference null here.
            if (type == "text/plain") {
                if (text_body)
                    text_body->push_back(std::move(part));
            } else if (type == "text/html") {
                if (html_body)
                    html_body->push_back(std::move(part));
            } else {
                attachments.push_back(std::move(part));
            }
            continue;
        }
        // Reached in a multipart nested somewhere below an alternative. The first text part
        // decides which version this branch belongs to, and the other list stays closed for the
        // siblings that follow.
        if (in_alternative) {
            if (type == "text/plain")
                html_body = nullptr;
            if (type == "text/html")
                text_body = nullptr;
        }
        // These are copies, not moves, since a part can enter two lists and type, a reference into
        // part, is read again below.
        if (text_body)
            text_body->push_back(part);
        if (html_body)
            html_body->push_back(part);
        // In an alternative's mixed branch of text/html then image/png, the HTML closes text_body,
        // so the image goes to html_body and also here, as the text view would not show it.
        if ((!text_body || !html_body) && is_inline_media_type(type))
            attachments.push_back(part);
    }

    // At most one of the two copies runs, since the first needs html_body to have grown and the
    // second needs it unchanged. With a lone text/html child the lengths go from 0 and 0 to 0 and
    // 1, and the HTML part is copied to text_body.
    if (multipart_type == "alternative" && text_body && html_body) {
        // Only an HTML alternative: it is the text body too.
        if (text_length == std::ssize(*text_body) && html_length != std::ssize(*html_body))
            for (std::ptrdiff_t k = html_length; k < std::ssize(*html_body); ++k)
                text_body->push_back((*html_body)[static_cast<std::size_t>(k)]);
        // Only a plain-text alternative: it is the HTML body too.
        if (html_length == std::ssize(*html_body) && text_length != std::ssize(*text_body))
            for (std::ptrdiff_t k = text_length; k < std::ssize(*text_body); ++k)
                html_body->push_back((*text_body)[static_cast<std::size_t>(k)]);
    }
}

} // namespace

BodyLists body_lists(const ParsedMessage& message)
{
    BodyLists lists;
    // The root is treated as the first child of a multipart/mixed, so a message that is a single
    // text part has a body even when that part has a name.
    if (GMimeObject* root = message.root_part())
        parse_structure({root}, "mixed", false, &lists.html_body, &lists.text_body, lists.attachments, 0);
    return lists;
}

std::optional<std::string> plain_text(const BodyPart& part)
{
    if (part.mime_type == "text/plain")
        return part_text(part.part);
    if (part.mime_type == "text/html")
        return html_to_text(part_text(part.part));
    return std::nullopt;
}

std::string body_text(const ParsedMessage& message)
{
    BodyLists lists = body_lists(message);
    if (lists.text_body.empty())
        return {};
    // Later entries are not tried: an inline image ahead of the text gives the empty string.
    return plain_text(lists.text_body.front()).value_or(std::string());
}

std::string body_search_text(std::string_view raw)
{
    auto message = parse_message(raw);
    return search_text({message ? body_text(*message) : std::string()});
}

} // namespace qm::message
