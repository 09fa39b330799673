/*
 * Feeds small XML documents to the autoconfig reader and compares the mail servers it picks with
 * what each row expects. Helper functions nest strings from the inside out: one server element,
 * the provider around it, then the whole document. The tables cover which servers qualify, how the
 * provider is found and which input fails to parse; later tests cover entity declarations, the
 * size limit, deep nesting and the JSON form of the result. Refusal has one form, an empty
 * optional, so a row cannot tell why a document was turned down.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "autoconfig/document.hpp"

namespace qm::autoconfig {
namespace {

using Settings = std::optional<ServerSettings>;

// The arguments go into the markup unescaped, which lets a case put a comment, a character
// reference or a CDATA section in the host. The extra text replaces the user name element when
// given, so a case that adds an authentication element has to repeat the user name, or the server
// fails for lack of it.
std::string server(const std::string& element, const std::string& type, const std::string& host, const std::string& port,
    const std::string& socket, const std::string& extra = "<username>%EMAILADDRESS%</username>")
{
    return "<" + element + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port
        + "</port><socketType>" + socket + "</socketType>" + extra + "</" + element + ">";
}
// With its defaults this server qualifies, so a case changes one argument and appends a plain
// imap() where it wants to show that the reader moves on.
std::string imap(const std::string& host = "imap.example.com", const std::string& port = "993",
    const std::string& socket = "SSL", const std::string& extra = "<username>%EMAILADDRESS%</username>")
{
    return server("incomingServer", "imap", host, port, socket, extra);
}
std::string smtp(const std::string& host = "smtp.example.com", const std::string& port = "465",
    const std::string& socket = "SSL", const std::string& extra = "<username>%EMAILADDRESS%</username>")
{
    return server("outgoingServer", "smtp", host, port, socket, extra);
}
// No XML declaration here: it is allowed just at the very start of a document, and some cases wrap
// the provider in other elements.
std::string provider(const std::string& servers)
{
    return "<clientConfig version=\"1.1\"><emailProvider id=\"example.com\"><domain>example.com</domain>" + servers
        + "</emailProvider></clientConfig>";
}
std::string document(const std::string& servers) { return "<?xml version=\"1.0\"?>\n" + provider(servers); }

// The domain is fixed to example.com, the value that replaces %EMAILDOMAIN%:
// Smtp.%EMAILDOMAIN%.Net is expected as smtp.example.com.net.
Settings read(const std::string& bytes) { return read_autoconfig_document(bytes, "example.com"); }
Settings settings(std::string imap_host, std::uint16_t imap_port, std::string smtp_host, std::uint16_t smtp_port)
{
    return ServerSettings {std::move(imap_host), imap_port, std::move(smtp_host), smtp_port};
}
// Has to agree with the default arguments of imap() and smtp().
const Settings kDefault = settings("imap.example.com", 993, "smtp.example.com", 465);

TEST(AutoconfigDocument, PicksTheQualifyingServers)
{
    const std::string pop3 = server("incomingServer", "pop3", "pop.example.com", "995", "SSL");
    // A host such as a.x marks a server that must be passed over. Followed by a qualifying one the
    // row expects kDefault; with nothing to fall back on it expects nullopt, since a result needs
    // both an IMAP and an SMTP server.
    const struct {
        std::string name;
        std::string servers;
        Settings expected;
    } cases[] = {
        {"plain pair", imap() + smtp(), kDefault},
        {"POP3 first, then IMAP", pop3 + imap() + smtp(), kDefault},
        {"IMAP STARTTLS never", imap("a.x", "143", "STARTTLS") + smtp(), std::nullopt},
        {"IMAP plain never", imap("a.x", "143", "plain") + smtp(), std::nullopt},
        {"socketType case kept", imap("a.x", "993", "ssl") + imap() + smtp(), kDefault},
        {"IMAP SSL on any port", imap("imap.example.com", "143") + smtp(), settings("imap.example.com", 143, "smtp.example.com", 465)},
        {"SMTP SSL on 587 refused", imap() + smtp("a.x", "587", "SSL") + smtp(), kDefault},
        {"SMTP STARTTLS on 587", imap() + smtp("sub.x", "587", "STARTTLS"), settings("imap.example.com", 993, "sub.x", 587)},
        {"SMTP STARTTLS on 25 or 465 refused", imap() + smtp("a.x", "25", "STARTTLS") + smtp("b.x", "465", "STARTTLS"),
            std::nullopt},
        {"no SMTP", imap(), std::nullopt},
        {"domain placeholder, mixed case", imap("IMAP.%EMAILDOMAIN%") + smtp("Smtp.%EMAILDOMAIN%.Net"),
            settings("imap.example.com", 993, "smtp.example.com.net", 465)},
        {"other placeholder unusable", imap("%EMAILLOCALPART%.example.com") + imap() + smtp(), kDefault},
        {"user name: local part", imap("a.x", "993", "SSL", "<username>%EMAILLOCALPART%</username>") + smtp(),
            std::nullopt},
        {"user name: fixed", imap("a.x", "993", "SSL", "<username>me</username>") + imap() + smtp(), kDefault},
        {"user name missing", imap("a.x", "993", "SSL", "") + imap() + smtp(), kDefault},
        {"user name trimmed", imap("imap.example.com", "993", "SSL", "<username> %EMAILADDRESS%\n</username>") + smtp(),
            kDefault},
        {"authentication plain or cleartext",
            imap("imap.example.com", "993", "SSL",
                "<username>%EMAILADDRESS%</username><authentication>OAuth2</authentication><authentication> plain "
                "</authentication>")
                + smtp("smtp.example.com", "465", "SSL",
                    "<username>%EMAILADDRESS%</username><authentication>password-cleartext</authentication>"),
            kDefault},
        {"authentication only OAuth2",
            imap("a.x", "993", "SSL", "<username>%EMAILADDRESS%</username><authentication>OAuth2</authentication>")
                + smtp(),
            std::nullopt},
        {"authentication case kept",
            imap("a.x", "993", "SSL", "<username>%EMAILADDRESS%</username><authentication>PLAIN</authentication>")
                + smtp(),
            std::nullopt},
        {"authentication not starting with text is skipped",
            imap("a.x", "993", "SSL",
                "<username>%EMAILADDRESS%</username><authentication><!--x-->plain</authentication>"
                "<authentication>OAuth2</authentication>")
                + smtp(),
            std::nullopt},
        {"port with blanks", imap("imap.example.com", " 993 ") + smtp(), kDefault},
        {"port with plus", imap("imap.example.com", "+993") + smtp(), kDefault},
        {"port 65536 unreadable", imap("a.x", "65536") + imap() + smtp(), kDefault},
        {"port abc unreadable", imap("a.x", "abc") + smtp(), std::nullopt},
        {"empty port unreadable", imap("a.x", "") + smtp(), std::nullopt},
        {"two hostnames: the first counts",
            "<incomingServer type=\"imap\"><hostname>first.x</hostname><hostname>second.x</hostname><port>993</port>"
            "<socketType>SSL</socketType><username>%EMAILADDRESS%</username></incomingServer>"
                + smtp(),
            settings("first.x", 993, "smtp.example.com", 465)},
        {"first hostname empty", 
            "<incomingServer type=\"imap\"><hostname/><hostname>second.x</hostname><port>993</port>"
            "<socketType>SSL</socketType><username>%EMAILADDRESS%</username></incomingServer>"
                + smtp(),
            std::nullopt},
        {"host empty after trimming", imap(" \n ") + smtp(), std::nullopt},
        {"a comment before the host text", imap("<!-- primary -->imap.example.com") + smtp(), std::nullopt},
        {"host split by a reference and CDATA", imap("imap&#46;exam<![CDATA[ple.c]]>om") + smtp(), kDefault},
        {"servers below the direct children",
            "<group>" + imap("deep.x") + smtp("deep.x") + "</group>" + imap() + smtp(), kDefault},
        {"type attribute exact", server("incomingServer", "IMAP", "a.x", "993", "SSL") + imap() + smtp(), kDefault},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(document(c.servers)), c.expected) << c.name;
}

TEST(AutoconfigDocument, ProviderAndParsing)
{
    const std::string pair = imap() + smtp();
    // In the row with two providers the first has no SMTP server, and the complete second one is
    // not consulted. The row that is not well-formed drops the first 10 bytes, so its text begins
    // with "fig" instead of an opening tag. The byte E9 starts a three-byte sequence in UTF-8 but
    // is followed by a tag, which makes it invalid.
    const struct {
        std::string name;
        std::string bytes;
        Settings expected;
    } cases[] = {
        {"nested provider", "<a><b>" + provider(pair) + "</b></a>", kDefault},
        {"the first provider only", "<r>" + provider(imap()) + provider(pair) + "</r>", std::nullopt},
        {"no provider", "<clientConfig>" + pair + "</clientConfig>", std::nullopt},
        {"prefixed namespaced elements",
            "<c:clientConfig xmlns:c=\"urn:x\"><c:emailProvider><c:incomingServer type=\"imap\"><c:hostname>imap.example.com"
            "</c:hostname><c:port>993</c:port><c:socketType>SSL</c:socketType><c:username>%EMAILADDRESS%</c:username>"
            "</c:incomingServer>" + smtp() + "</c:emailProvider></c:clientConfig>",
            kDefault},
        {"a default namespace", "<clientConfig xmlns=\"urn:y\">" + provider(pair) + "</clientConfig>", kDefault},
        {"an undeclared prefix", "<x:clientConfig>" + provider(pair) + "</x:clientConfig>", std::nullopt},
        {"ISO-8859-1 declaration over UTF-8 text",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + provider("<displayName>Ünïcode</displayName>" + pair),
            kDefault},
        {"a processing instruction and comments", "<?xml version=\"1.0\"?><!--a--><?pi x?>" + provider("<!--b-->" + pair),
            kDefault},
        {"DOCTYPE", "<!DOCTYPE clientConfig>" + provider(pair), std::nullopt},
        {"not well-formed", provider(pair).substr(10), std::nullopt},
        {"not UTF-8", document("<displayName>\xe9</displayName>" + pair), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.bytes), c.expected) << c.name;
}

TEST(AutoconfigDocument, EntityDeclarationsNeverGetThrough)
{
    // Refused at the declaration: no entity is declared, let alone expanded.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    std::string previous = "lol";
    // Each name stands for ten of the one before, so lol9 would grow to 10^9 copies of a
    // three-byte text, about 3 GB, from a source of under 2 KB. The size limit therefore cannot be
    // what stops this document.
    for (int i = 1; i <= 9; ++i) {
        std::string name = "lol" + std::to_string(i);
        laughs += "<!ENTITY " + name + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&" + previous + ";";
        laughs += "\">";
        previous = name;
    }
    laughs += "]>" + provider("<displayName>&" + previous + ";</displayName>" + imap() + smtp());
    EXPECT_EQ(read(laughs), std::nullopt);
    // One entity that would expand to a valid host is refused as well, so the outcome does not
    // depend on how much an entity expands.
    EXPECT_EQ(read("<!DOCTYPE x [<!ENTITY h \"imap.example.com\">]>" + provider(imap("&h;") + smtp())), std::nullopt);
}

TEST(AutoconfigDocument, SizeLimitAndDeepNesting)
{
    std::string doc = document(imap() + smtp());
    // White space after the root element is legal XML, so the padding alters the size and nothing
    // else. The first document is exactly kMaxAutoconfigBytes long and is read; one more space
    // tips it over.
    std::string largest = doc + std::string(kMaxAutoconfigBytes - doc.size(), ' ');
    EXPECT_EQ(read(largest), kDefault);
    EXPECT_EQ(read(largest + " "), std::nullopt);

    // As deep as the size limit allows, the provider innermost; nothing walks the tree recursively.
    std::string deep;
    // 36,000 opening tags of 3 bytes and as many closing ones of 4 make 252,000 bytes before the
    // provider is added. The assertion below fails first if the limit is lowered, so a size
    // refusal is not mistaken for trouble with depth.
    for (int i = 0; i < 36000; ++i)
        deep += "<a>";
    deep += provider(imap() + smtp());
    for (int i = 0; i < 36000; ++i)
        deep += "</a>";
    ASSERT_LE(deep.size(), kMaxAutoconfigBytes);
    EXPECT_EQ(read(deep), kDefault);
    // 80,000 open elements: not well-formed, and no trouble either.
    std::string open;
    // These are 240,000 bytes, fewer than the document above, so the missing end tags cause the
    // refusal and not the size.
    for (int i = 0; i < 80000; ++i)
        open += "<a>";
    EXPECT_EQ(read(open), std::nullopt);
}

TEST(AutoconfigDocument, ServerSettingsJson)
{
    // Absent settings become a JSON null rather than an object with empty fields. The text is
    // compared whole, so the key names and their order count too.
    EXPECT_EQ(server_settings_json(std::nullopt).dump(), "null");
    EXPECT_EQ(server_settings_json(settings("i.x", 993, "s.x", 587)).dump(),
        R"({"imap_host":"i.x","imap_port":993,"smtp_host":"s.x","smtp_port":587})");
}

} // namespace
} // namespace qm::autoconfig
