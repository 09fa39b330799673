#include "http/client.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "core/async/blocking.hpp"

namespace qm::http {
namespace {

CURLcode global_init()
{
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool is_control(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A header that could split the request or that a server may read differently (any control
// character but tab) or that has no usable name is refused.
bool header_is_safe(const Header& header)
{
    if (header.name.empty())
        return false;
    for (char c : header.name) {
        if (c == ':' || c == ' ' || is_control(c))
            return false;
    }
    for (char c : header.value) {
        if (c != '\t' && is_control(c))
            return false;
    }
    return true;
}

struct Transfer {
    const Request* request = nullptr;
    bool follows_redirects = false;
    std::string body;
    std::size_t received = 0;
    bool too_large = false;
    bool sink_stopped = false;
    long status = 0;
    bool head_seen = false;
    // Without a head hook the sink, when set, takes every body under the cap.
    bool to_sink = false;
    bool capped = true;
    std::vector<Header> headers;
};

// The status code of an HTTP status line, 0 when it has none.
long status_of_line(std::string_view line)
{
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    long status = 0;
    int digits = 0;
    for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        status = status * 10 + (line[i] - '0');
    }
    return digits == 3 ? status : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer->capped && length > transfer->request->max_body_bytes - transfer->received) {
        transfer->too_large = true;
        return 0;
    }
    transfer->received += length;
    if (transfer->to_sink) {
        if (!transfer->request->sink(std::string_view(data, length))) {
            transfer->sink_stopped = true;
            return 0;
        }
    } else {
        transfer->body.append(data, length);
    }
    return length;
}

bool has_location(const std::vector<Header>& headers)
{
    for (const auto& header : headers) {
        if (ascii_iequal(header.name, "Location"))
            return true;
    }
    return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    // Every status line starts a new answer (an interim 1xx or a followed redirect).
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        transfer->status = status_of_line(line);
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a head: the final answer's unless it is interim or a redirect libcurl follows.
        const bool interim = transfer->status < 200;
        const bool followed = transfer->follows_redirects && transfer->status >= 300 && transfer->status <= 399
            && has_location(transfer->headers);
        if (transfer->request->on_head && !interim && !followed && !transfer->head_seen) {
            transfer->head_seen = true;
            const bool sink = transfer->request->on_head(transfer->status, transfer->headers) == BodyRoute::Sink;
            transfer->to_sink = sink && transfer->request->sink;
            transfer->capped = !transfer->to_sink;
        }
        return length;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!transfer->headers.empty()) {
            auto& last = transfer->headers.back().value;
            last += ' ';
            last += trim_ows(line);
        }
        return length;
    }
    line = trim_ows(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return length;
    transfer->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return length;
}

bool has_header(const std::vector<Header>& headers, std::string_view name)
{
    for (const auto& header : headers) {
        if (ascii_iequal(header.name, name))
            return true;
    }
    return false;
}

HttpError setup_error(std::string text) { return {HttpError::Kind::Setup, std::move(text)}; }

// The transfer handles of one client that are not in use. A handle keeps the connections of its
// last transfers, so a request on a handle taken from here goes out on the connection the last
// one finished with. libcurl's shared connection cache is not used for this: it is not safe for
// transfers on several threads at once, and in libcurl 7.88 a cache shared by handles that each
// run on their own keeps no more than four connections, so with more concurrent requests nearly
// every request closed an idle connection and opened a new one.
class HandlePool {
public:
    explicit HandlePool(CURLSH* share)
        : m_share(share)
    {
    }
    ~HandlePool()
    {
        for (CURL* handle : m_idle)
            curl_easy_cleanup(handle);
    }
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // The most recently returned handle, whose connection is the likeliest to be alive; a new one
    // when every handle is busy.
    CURL* take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                CURL* handle = m_idle.back();
                m_idle.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle && m_share)
            curl_easy_setopt(handle, CURLOPT_SHARE, m_share);
        return handle;
    }

    // Options go back to their defaults, so that nothing points at the finished request's memory;
    // connections and the share stay.
    void give_back(CURL* handle)
    {
        curl_easy_reset(handle);
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < kMaxIdle) {
                m_idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

private:
    static constexpr std::size_t kMaxIdle = 8;
    CURLSH* m_share;
    std::mutex m_mutex;
    std::vector<CURL*> m_idle;
};

// A handle from the pool for one transfer.
class Lease {
public:
    explicit Lease(HandlePool& pool)
        : m_pool(pool)
        , m_handle(pool.take())
    {
    }
    ~Lease()
    {
        if (m_handle)
            m_pool.give_back(m_handle);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return m_handle; }

private:
    HandlePool& m_pool;
    CURL* m_handle;
};

HttpResult<Response> perform(const ClientOptions& options, HandlePool& pool, const Request& request)
{
    if (CURLcode code = global_init(); code != CURLE_OK)
        return std::unexpected(setup_error(curl_easy_strerror(code)));
    // Declared before everything the handle's options point at, so it is reset after their last use.
    Lease easy(pool);
    if (!easy.get())
        return std::unexpected(setup_error("could not create a transfer handle"));
    CURL* h = easy.get();

    std::vector<Header> headers = request.headers;
    for (const auto& header : headers) {
        if (!header_is_safe(header))
            return std::unexpected(setup_error("invalid request header"));
    }

    std::string owned;
    std::string_view body;
    bool has_body = true;
    if (const auto* form = std::get_if<Form>(&request.body)) {
        owned = form_urlencode(*form);
        body = owned;
        if (!has_header(headers, "Content-Type"))
            headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    } else if (const auto* json = std::get_if<JsonBody>(&request.body)) {
        body = json->text;
        if (!has_header(headers, "Content-Type"))
            headers.push_back({"Content-Type", "application/json"});
    } else if (const auto* raw = std::get_if<std::string>(&request.body)) {
        body = *raw;
    } else if (const auto* shared = std::get_if<SharedBytes>(&request.body); shared && *shared) {
        body = **shared;
    } else if (shared) {
        body = {};
    } else {
        has_body = false;
    }

    SlistPtr header_list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next)
            return false;
        (void)header_list.release();
        header_list.reset(next);
        return true;
    };
    for (const auto& header : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
            return std::unexpected(setup_error("out of memory"));
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!append("Expect:"))
        return std::unexpected(setup_error("out of memory"));
    // libcurl labels every POST as a form; a request without a body gets no Content-Type.
    if (!has_body && !has_header(headers, "Content-Type") && !append("Content-Type:"))
        return std::unexpected(setup_error("out of memory"));

    Transfer transfer;
    transfer.request = &request;
    transfer.to_sink = !request.on_head && request.sink;
    transfer.follows_redirects = options.redirects.max_follow > 0 && !options.redirects.return_unfollowed;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    const auto total_timeout = request.total_timeout.value_or(options.total_timeout);
    if (total_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    if (options.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.idle_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idle_timeout.count()));
    }
    SlistPtr connect_to;
    for (const auto& entry : options.connect_to) {
        curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
        if (!next)
            return std::unexpected(setup_error("out of memory"));
        (void)connect_to.release();
        connect_to.reset(next);
    }
    if (connect_to)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (options.redirects.max_follow > 0 && !options.redirects.return_unfollowed) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.redirects.max_follow));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }

    if (request.method == "GET" && !has_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Never a null pointer: libcurl would read the body from standard input.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    // With a head hook a streamed body has no cap; the collected one is checked piece by piece.
    if (!request.on_head)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(HttpError {
            HttpError::Kind::BodyTooLarge, "response body larger than " + std::to_string(request.max_body_bytes) + " bytes"});
    }
    if (transfer.sink_stopped)
        return std::unexpected(HttpError {HttpError::Kind::SinkStopped, "transfer stopped by the receiver"});
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return std::unexpected(HttpError {HttpError::Kind::Transport, std::move(text)});
    }

    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    if (char* target = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
        response.redirect_url = target;
    return response;
}

bool is_https(std::string_view url) { return url.size() > 8 && ascii_iequal(url.substr(0, 8), "https://"); }

// Follows redirects by hand, so that one that is not followed can be the answer; each hop gets
// what is left of the total time limit.
HttpResult<Response> perform_following(const ClientOptions& options, HandlePool& pool, const Request& request)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    ClientOptions hop_options = options;
    Request hop = request;
    for (int redirects = 0;; ++redirects) {
        if (options.total_timeout.count() > 0) {
            auto left = options.total_timeout - duration_cast<milliseconds>(steady_clock::now() - start);
            if (left <= milliseconds::zero()) {
                return std::unexpected(HttpError {HttpError::Kind::Transport,
                    "timed out after " + std::to_string(options.total_timeout.count()) + " ms following redirects"});
            }
            hop_options.total_timeout = left;
        }
        auto response = perform(hop_options, pool, hop);
        if (!response || response->status < 300 || response->status > 399 || redirects >= options.redirects.max_follow
            || !is_https(response->redirect_url))
            return response;
        hop.url = std::move(response->redirect_url);
    }
}

HttpResult<Response> run(const ClientOptions& options, HandlePool& pool, const Request& request)
{
    return options.redirects.return_unfollowed ? perform_following(options, pool, request) : perform(options, pool, request);
}

} // namespace

// libcurl's share handle for TLS sessions and name lookups, each kind under its own lock since
// transfers of one client run on several threads at once, and the client's idle handles, which
// hold its connections.
struct Client::Shared {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<HandlePool> pool;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared()
    {
        // The handles first: a share still in use by a handle is not freed.
        pool.reset();
        if (handle)
            curl_share_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    static HttpResult<std::shared_ptr<Shared>> create()
    {
        auto shared = std::make_shared<Shared>();
        shared->handle = curl_share_init();
        if (!shared->handle)
            return std::unexpected(setup_error("could not create a share handle"));
        CURLSHcode code = curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get());
        if (code == CURLSHE_OK)
            code = curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        if (code == CURLSHE_OK)
            code = curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        for (auto data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
            if (code == CURLSHE_OK)
                code = curl_share_setopt(shared->handle, CURLSHOPT_SHARE, data);
        }
        if (code != CURLSHE_OK)
            return std::unexpected(setup_error(curl_share_strerror(code)));
        shared->pool.emplace(shared->handle);
        return shared;
    }
};

std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpResult<Client> Client::create(ClientOptions options)
{
    if (CURLcode code = global_init(); code != CURLE_OK)
        return std::unexpected(setup_error(curl_easy_strerror(code)));
    auto shared = Shared::create();
    if (!shared)
        return std::unexpected(std::move(shared).error());
    return Client(std::move(options), std::move(*shared));
}

HttpResult<Response> Client::send_blocking(const Request& request) const
{
    return run(*m_options, *m_shared->pool, request);
}

async::Awaitable<HttpResult<Response>> Client::send(Request request) const
{
    auto options = m_options;
    auto shared = m_shared;
    // A named job: g++ 12 destroys a temporary passed by value to a coroutine inside co_await twice.
    auto job = [options, shared, request = std::move(request)] { return run(*options, *shared->pool, request); };
    co_return co_await async::run_blocking(std::move(job));
}

} // namespace qm::http
