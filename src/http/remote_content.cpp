/*
 * Fetches http and https resources through a blocking client and keeps successful ones in memory,
 * least recently used out first. Each address is first normalized, and the normalized text is the
 * cache key. The first caller for a key registers an entry holding a shared future and does the
 * fetch on its own thread; later callers find the entry and wait on that future. One mutex guards
 * the map, the recency list and the byte count, and is not held during a transfer. Separate
 * helpers pack an address into a single custom-scheme address and unpack it again.
 */
#include "http/remote_content.hpp"

#include <future>

#include "core/ascii.hpp"

namespace qm::http {
namespace {

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
        || c == '~';
}

void append_percent(std::string& out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
}

// Bytes a request line cannot carry as they are.
bool needs_encoding(unsigned char byte)
{
    return byte <= 0x20 || byte >= 0x7f || byte == '"' || byte == '<' || byte == '>' || byte == '`' || byte == '{'
        || byte == '}';
}

HttpError failure(std::string text) { return {HttpError::Kind::Transport, std::move(text)}; }

} // namespace

// Escapes everything outside the unreserved set, including "/", ":" and "%", so that remote_target
// gets the same bytes back: "a/b" is stored as "a%2Fb" after the scheme and colon.
std::string remote_address(std::string_view url)
{
    std::string out(kRemoteScheme);
    out.push_back(':');
    for (char c : url) {
        if (is_unreserved(c))
            out.push_back(c);
        else
            append_percent(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::optional<std::string> remote_target(std::string_view address)
{
    // The size test comes before the index: an address that is just the scheme has no character at
    // that position.
    if (!starts_with_nocase(address, kRemoteScheme) || address.size() == kRemoteScheme.size()
        || address[kRemoteScheme.size()] != ':')
        return std::nullopt;
    std::string_view rest = address.substr(kRemoteScheme.size() + 1);
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out.push_back(rest[i]);
            continue;
        }
        // An escape needs two characters after the "%". In "%4" i + 2 equals the size, so the
        // whole address is refused; "%41" gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= rest.size())
            return std::nullopt;
        const int high = hex_value(rest[i + 1]);
        const int low = hex_value(rest[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<std::string> fetchable_url(std::string_view url)
{
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
        url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
        url.remove_suffix(1);
    std::string text;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);
    std::string_view rest = text;
    std::string scheme;
    if (rest.starts_with("//")) {
        scheme = "https";
    } else if (starts_with_nocase(rest, "https:")) {
        scheme = "https";
        rest.remove_prefix(6);
    } else if (starts_with_nocase(rest, "http:")) {
        scheme = "http";
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    // A special URL's authority follows any number of slashes or backslashes.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty())
        return std::nullopt;
    std::string out = scheme + "://";
    // ASCII characters that would need encoding reject the address, while bytes from 0x80 up pass
    // through unchanged in the host.
    for (char c : authority) {
        if (needs_encoding(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            return std::nullopt; // no host holds such a character
        out.push_back(c);
    }
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() == '?')
        out.push_back('/');
    bool query = false;
    // Backslashes turn into slashes only before the first "?". A "%" is copied as it is, so
    // escapes already present are not encoded twice.
    for (char c : rest) {
        query = query || c == '?';
        if (c == '\\' && !query)
            c = '/';
        if (needs_encoding(static_cast<unsigned char>(c)))
            append_percent(out, static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

struct RemoteContent::Entry {
    std::shared_future<HttpResult<std::shared_ptr<const RemoteResource>>> result;
    std::list<std::string>::iterator recent; // valid while kept
    bool kept = false;
    std::size_t bytes = 0;
};

RemoteContent::RemoteContent(Client client, Options options)
    : m_client(std::move(client))
    , m_options(options)
{
}

std::size_t RemoteContent::kept_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_kept_bytes;
}

// Blocks until the result is there, either by fetching or by waiting for the caller that is. Those
// waiting on a failed fetch receive the same error.
HttpResult<std::shared_ptr<const RemoteResource>> RemoteContent::get(std::string_view url)
{
    auto target = fetchable_url(url);
    if (!target)
        return std::unexpected(HttpError {HttpError::Kind::Setup, "not an http or https address"});
    std::promise<HttpResult<std::shared_ptr<const RemoteResource>>> promise;
    std::shared_ptr<Entry> entry;
    {
        std::unique_lock lock(m_mutex);
        if (auto found = m_entries.find(*target); found != m_entries.end()) {
            auto existing = found->second;
            // An entry still being fetched has no place in the recency list yet, so its iterator
            // must not be used.
            if (existing->kept)
                m_recent.splice(m_recent.begin(), m_recent, existing->recent);
            // Waiting with the mutex held would stall calls for other addresses. The local shared
            // pointer keeps the entry alive if it is dropped from the map meanwhile.
            lock.unlock();
            return existing->result.get();
        }
        entry = std::make_shared<Entry>();
        entry->result = promise.get_future().share();
        m_entries.emplace(*target, entry);
    }
    auto result = fetch(*target);
    // The promise must be fulfilled before keep(), which reads the same future and would otherwise
    // wait forever on its own thread.
    promise.set_value(result);
    keep(*target, entry);
    return result;
}

void RemoteContent::keep(const std::string& url, const std::shared_ptr<Entry>& entry)
{
    const auto& result = entry->result.get();
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(url);
    if (found == m_entries.end() || found->second != entry)
        return;
    const std::size_t bytes = result ? (*result)->body.size() : 0;
    // Failures are dropped so that a later call tries again, and oversized bodies go only to the
    // current callers. Refusing a body above max_bytes also means the eviction below stops before
    // it reaches the new entry.
    if (!result || bytes > m_options.max_kept_bytes || bytes > m_options.max_bytes) {
        m_entries.erase(found);
        return;
    }
    entry->kept = true;
    entry->bytes = bytes;
    m_recent.push_front(url);
    entry->recent = m_recent.begin();
    m_kept_bytes += bytes;
    // With max_bytes 100, kept bodies of 60 (oldest) and 30 and a new one of 40 make 130; dropping
    // the 60 leaves 70. Callers still holding an evicted resource keep it through their shared
    // pointer.
    while (m_kept_bytes > m_options.max_bytes) {
        auto oldest = m_entries.find(m_recent.back());
        m_kept_bytes -= oldest->second->bytes;
        m_entries.erase(oldest);
        m_recent.pop_back();
    }
}

// Follows redirects itself so that each target passes through fetchable_url again. It sees only
// those the client hands back unfollowed.
HttpResult<std::shared_ptr<const RemoteResource>> RemoteContent::fetch(const std::string& url) const
{
    Request request;
    request.url = url;
    request.max_body_bytes = m_options.max_fetch_bytes;
    for (int hops = 0;; ++hops) {
        auto response = m_client.send_blocking(request);
        if (!response)
            return std::unexpected(std::move(response).error());
        if (response->status >= 300 && response->status <= 399 && !response->redirect_url.empty()) {
            auto next = fetchable_url(response->redirect_url);
            if (!next)
                return std::unexpected(failure("redirected to an address that is not http or https"));
            // Checked before following: a max_redirects of 2 allows three requests, and 0 fails on
            // the first redirect.
            if (hops >= m_options.max_redirects)
                return std::unexpected(failure("more than " + std::to_string(m_options.max_redirects) + " redirects"));
            request.url = std::move(*next);
            continue;
        }
        if (response->status < 200 || response->status > 299)
            return std::unexpected(failure("answered with status " + std::to_string(response->status)));
        auto resource = std::make_shared<RemoteResource>();
        resource->content_type = std::string(response->header("Content-Type").value_or(""));
        resource->body = std::move(response->body);
        return std::shared_ptr<const RemoteResource>(std::move(resource));
    }
}

} // namespace qm::http
