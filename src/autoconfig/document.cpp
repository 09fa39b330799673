/*
 * Reads a mail provider's XML settings document and picks one incoming and one outgoing server
 * from it. The bytes are checked and parsed into a flat list of nodes linked by index, and the
 * first provider's children are tried in document order. Each candidate is read, checked for a
 * usable login and host name, and then tested for its transport security. Both servers must be
 * found, otherwise there is no result at all.
 */
#include "autoconfig/document.hpp"

#include <algorithm>

#include "autoconfig/domain.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qm::autoconfig {
namespace {

constexpr std::uint16_t kSubmissionPort = 587;
// Matched in upper case, so it has to be replaced before the host name is lower-cased.
constexpr std::string_view kDomainPlaceholder = "%EMAILDOMAIN%";

bool is_element(const XmlNode& node, std::string_view name)
{
    return node.kind == XmlNode::Kind::Element && node.name == name;
}

// The trimmed text of an element whose first child is text.
std::optional<std::string> first_text(const XmlTree& tree, const XmlNode& element)
{
    if (element.first_child == XmlNode::kNone)
        return std::nullopt;
    // Only the first child counts: text that follows a comment or a nested element is not looked
    // at.
    const XmlNode& first = tree.nodes[element.first_child];
    if (first.kind != XmlNode::Kind::Text)
        return std::nullopt;
    return std::string(trim_white_space(first.text));
}

// Steps through the "authentication" children of a server element that start with text.
class AuthenticationChildren {
public:
    AuthenticationChildren(const XmlTree& tree, const XmlNode& server)
        : m_tree(tree)
        , m_next(server.first_child)
    {
    }

    std::optional<std::string> next_authentication()
    {
        while (m_next != XmlNode::kNone) {
            const XmlNode& node = m_tree.nodes[m_next];
            // Moved on before any test, so skipped children cannot stall the loop and the next
            // call resumes after the one returned.
            m_next = node.next_sibling;
            if (!is_element(node, "authentication"))
                continue;
            if (auto text = first_text(m_tree, node))
                return text;
        }
        return std::nullopt;
    }

private:
    // Held by reference, so the tree must outlive this object.
    const XmlTree& m_tree;
    std::uint32_t m_next;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not expanded again. The searched text must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A server that names no method is accepted. Otherwise one password method is enough: "OAuth2"
// with "password-cleartext" passes, "OAuth2" alone does not. The comparison is exact, including
// letter case.
bool accepted_authentication(const std::vector<std::string>& methods)
{
    return methods.empty()
        || std::ranges::any_of(methods, [](const std::string& m) { return m == "password-cleartext" || m == "plain"; });
}

// The first child of the provider that is a usable server of that element and type and passes
// `fits`.
template <class Fits>
std::optional<AutoconfigServer> pick_server(const XmlTree& tree, const XmlNode& provider, std::string_view element,
    std::string_view type, std::string_view domain, Fits fits)
{
    // A candidate that fails any test is passed over, not treated as an error, so a later sibling
    // can still qualify. Document order therefore decides between several good servers.
    for (std::uint32_t i = provider.first_child; i != XmlNode::kNone; i = tree.nodes[i].next_sibling) {
        const XmlNode& node = tree.nodes[i];
        if (!is_typed_element(node, element, type))
            continue;
        auto server = read_autoconfig_server(tree, node, domain);
        if (server && usable_server(*server) && fits(*server))
            return server;
    }
    return std::nullopt;
}

} // namespace

bool is_typed_element(const XmlNode& node, std::string_view name, std::string_view type)
{
    return is_element(node, name) && node.type && *node.type == type;
}

std::optional<std::string> child_text(const XmlTree& tree, const XmlNode& node, std::string_view name)
{
    for (std::uint32_t i = node.first_child; i != XmlNode::kNone; i = tree.nodes[i].next_sibling) {
        // The first element of that name settles the result, even when it holds no leading text
        // and a later one does.
        if (is_element(tree.nodes[i], name))
            return first_text(tree, tree.nodes[i]);
    }
    return std::nullopt;
}

std::optional<AutoconfigServer> read_autoconfig_server(const XmlTree& tree, const XmlNode& server, std::string_view domain)
{
    AutoconfigServer out;
    auto hostname = child_text(tree, server, "hostname");
    // An empty host name would propose a server without a name.
    if (!hostname || hostname->empty())
        return std::nullopt;
    // For the domain "example.com", "IMAP.%EMAILDOMAIN%" becomes "imap.example.com". Other
    // placeholders keep their "%" and are refused later by usable_server.
    out.hostname = ascii_lower(replace_all(std::move(*hostname), kDomainPlaceholder, domain));
    auto port_text = child_text(tree, server, "port");
    if (!port_text)
        return std::nullopt;
    auto port = read_u16_decimal(*port_text);
    if (!port)
        return std::nullopt;
    out.port = *port;
    auto socket_type = child_text(tree, server, "socketType");
    if (!socket_type)
        return std::nullopt;
    out.socket_type = std::move(*socket_type);
    // A missing user name does not stop the reading, but the empty string it leaves fails
    // usable_server.
    out.username = child_text(tree, server, "username").value_or("");
    AuthenticationChildren methods(tree, server);
    while (auto method = methods.next_authentication())
        out.authentication.push_back(std::move(*method));
    return out;
}

bool usable_server(const AutoconfigServer& server)
{
    // The user name must be the bare placeholder for the full address; a fixed name or a
    // local-part placeholder is refused. A "%" still in the host name means that a placeholder was
    // not filled in.
    return server.username == "%EMAILADDRESS%" && server.hostname.find('%') == std::string::npos
        && accepted_authentication(server.authentication);
}

std::optional<ServerSettings> read_autoconfig_document(std::string_view bytes, std::string_view domain)
{
    // Size and encoding are checked before parsing, so the parser gets only bounded, valid UTF-8.
    if (bytes.size() > kMaxAutoconfigBytes || !is_valid_utf8(bytes))
        return std::nullopt;
    auto tree = parse_xml(bytes);
    if (!tree)
        return std::nullopt;
    // Searches the flat node list, so the provider is found at whatever depth it stands.
    auto provider = std::ranges::find_if(tree->nodes, [](const XmlNode& n) { return is_element(n, "emailProvider"); });
    if (provider == tree->nodes.end())
        return std::nullopt;
    // Only implicit TLS is accepted for IMAP, on whichever port the document names.
    auto incoming = pick_server(*tree, *provider, "incomingServer", "imap", domain,
        [](const AutoconfigServer& s) { return s.socket_type == "SSL"; });
    if (!incoming)
        return std::nullopt;
    // Security and port must agree: STARTTLS on 587 and SSL on 465 pass, while STARTTLS on 25 and
    // SSL on 587 are passed over. ServerSettings carries no socket type, so the port alone has to
    // tell the two modes apart afterwards.
    auto outgoing = pick_server(*tree, *provider, "outgoingServer", "smtp", domain, [](const AutoconfigServer& s) {
        return (s.socket_type == "STARTTLS" && s.port == kSubmissionPort)
            || (s.socket_type == "SSL" && s.port != kSubmissionPort);
    });
    if (!outgoing)
        return std::nullopt;
    return ServerSettings {incoming->hostname, incoming->port, outgoing->hostname, outgoing->port};
}

nlohmann::ordered_json server_settings_json(const std::optional<ServerSettings>& settings)
{
    if (!settings)
        return nullptr;
    return {
        {"imap_host", settings->imap_host},
        {"imap_port", settings->imap_port},
        {"smtp_host", settings->smtp_host},
        {"smtp_port", settings->smtp_port},
    };
}

} // namespace qm::autoconfig
