#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "autoconfig/xml_tree.hpp"

namespace qm::autoconfig {

// The server settings proposed for a mail domain: IMAP over implicit TLS, and SMTP with
// STARTTLS on 587 or implicit TLS on any other port.
struct ServerSettings {
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    bool operator==(const ServerSettings&) const = default;
};

// One server element of an autoconfiguration document.
struct AutoconfigServer {
    std::string hostname;
    std::uint16_t port = 0;
    std::string socket_type;
    std::string username;
    std::vector<std::string> authentication;
    bool operator==(const AutoconfigServer&) const = default;
};

// The largest autoconfiguration document that is read.
inline constexpr std::size_t kMaxAutoconfigBytes = 262144;

// True when `node` is an element of that local name whose attribute "type" is exactly `type`.
bool is_typed_element(const XmlNode& node, std::string_view name, std::string_view type);

// The trimmed text of the first child element of `node` named `name`, when that element's first
// child is text; none otherwise (no such element, no children, a comment or element first).
std::optional<std::string> child_text(const XmlTree& tree, const XmlNode& node, std::string_view name);

// A server element read with the domain put into its host name; none when its host name (also
// when empty after trimming), port or socket type cannot be read.
std::optional<AutoconfigServer> read_autoconfig_server(const XmlTree& tree, const XmlNode& server, std::string_view domain);

// Password login with the full e-mail address, and a host name without an unknown placeholder.
bool usable_server(const AutoconfigServer& server);

// The settings of an autoconfiguration document's first provider, or none: for a body over
// kMaxAutoconfigBytes, not UTF-8, not well-formed, with a document type declaration, without a
// provider or without a qualifying incoming or outgoing server.
std::optional<ServerSettings> read_autoconfig_document(std::string_view bytes, std::string_view domain);

// {"imap_host", "imap_port", "smtp_host", "smtp_port"}, or null for none.
nlohmann::ordered_json server_settings_json(const std::optional<ServerSettings>& settings);

} // namespace qm::autoconfig
