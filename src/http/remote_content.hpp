#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

// The remote content of messages (images, fonts) that the reader was allowed to load, fetched by
// the core and kept in memory for the life of the program: a message shown again loads nothing
// from the network, so the sender's server sees one request per address, whatever its cache headers.
namespace qm::http {

// The scheme of the addresses the reader loads remote content from; what follows the colon is the
// remote URL, percent-encoded whole.
inline constexpr std::string_view kRemoteScheme = "quillmere-remote";

// The reader's address for a remote URL as a document spells it.
std::string remote_address(std::string_view url);

// The URL of a reader's address, as it was given to remote_address; none for any other text.
std::optional<std::string> remote_target(std::string_view address);

// The URL as a browser would request it: white space and C0 controls at the ends and tabs and line
// breaks anywhere dropped, backslashes before the query read as slashes, a protocol-relative URL
// taken as https, no fragment, and what curl would refuse percent-encoded. None unless it is http or
// https with a host.
std::optional<std::string> fetchable_url(std::string_view url);

struct RemoteResource {
    std::string content_type;
    std::string body;
};

class RemoteContent {
public:
    struct Options {
        // All kept bodies together; the least recently shown go first. A few image-heavy letters'
        // worth, well inside what the program may hold at rest.
        std::size_t max_bytes = 16u << 20;
        // A larger body is served but not kept.
        std::size_t max_kept_bytes = 4u << 20;
        // A larger one fails.
        std::size_t max_fetch_bytes = 16u << 20;
        int max_redirects = 5;
    };

    RemoteContent(Client client, Options options);

    // The resource at `url`, from memory or else fetched (redirects followed, http and https only).
    // Concurrent requests for one URL share one fetch. A failure, or an answer other than 2xx, is
    // not kept: the next request tries again. Blocking: call it on the blocking pool.
    HttpResult<std::shared_ptr<const RemoteResource>> get(std::string_view url);

    std::size_t kept_bytes() const;

private:
    struct Entry;
    HttpResult<std::shared_ptr<const RemoteResource>> fetch(const std::string& url) const;
    void keep(const std::string& url, const std::shared_ptr<Entry>& entry);

    Client m_client;
    Options m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> m_entries;
    std::list<std::string> m_recent; // kept URLs, most recently used first
    std::size_t m_kept_bytes = 0;
};

} // namespace qm::http
