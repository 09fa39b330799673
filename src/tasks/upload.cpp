/*
 * Uploads one attachment to a task through a server-side session of numbered chunks.
 * tasks_upload_attachment reduces either source to a name, a type, a size and a digest, announces
 * them, and hands the parsed session to send_session. That checks the chunk geometry, skips what
 * the server already lists, passes the other chunks one after another to send_chunk and then asks
 * for completion. Bytes from the mail cache stay in memory, while a local file is read once for
 * its digest and again chunk by chunk, through run_blocking. Once a session has been parsed, an
 * outcome other than a 201 from the completion leads to a DELETE of it, and the caller still gets
 * the outcome that decided.
 */
#include "tasks/upload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "attachments/message_attachments.hpp"
#include "attachments/mime_types.hpp"
#include "core/async/blocking.hpp"
#include "core/json/decode.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "tasks/sha256.hpp"

namespace qm::tasks {
namespace {

// Counts the first sending too, so a chunk waits at most three times, for 1, 2 and 3 seconds.
constexpr int kChunkAttempts = 4;
constexpr std::chrono::milliseconds kChunkTimeout = std::chrono::seconds(120);
constexpr std::size_t kHashBlock = 64 * 1024;
// A chunk is held whole in memory; a session whose chunks would hold more is not followed.
constexpr std::uint64_t kMaxChunkSize = 256ull * 1024 * 1024;

AppError os_error(int code) { return AppError::other(std::strerror(code)); }

// What both kinds of source are reduced to, so that announcing and sending need not know where the
// bytes came from. `size` is the announced size, and the offsets and lengths of the chunks are
// computed from it.
struct UploadContent {
    std::string file_name;
    std::string content_type;
    // The e-mail attachment's bytes; null for a local file, which is read from `path` when needed.
    std::shared_ptr<const std::string> bytes;
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};

// The size from the metadata (links followed) and the digest of the content, read in blocks.
Result<FileDigest> hash_file(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(os_error(errno));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    Sha256 digest;
    std::vector<char> block(kHashBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        // A signal that arrives before any byte was read ends the call with EINTR; nothing was
        // consumed, so the same read is simply repeated.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0)
            break;
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return FileDigest {static_cast<std::uint64_t>(info.st_size), digest.hex()};
}

// Opens the file afresh and reads exactly `length` bytes at `offset` into `bytes`.
Result<void> read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length, std::string& bytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    bytes.resize(static_cast<std::size_t>(length));
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked for, so `done` moves both the target and the file
    // offset: with a length of 100 and a first answer of 60, the next call asks for 40 bytes at
    // offset + 60.
    while (done < length) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + done, static_cast<std::size_t>(length - done),
            static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        // The file ends before the chunk does, for example because it was shortened after hashing.
        // Going on would send the zero bytes that resize put into the rest of the buffer.
        if (n == 0)
            return std::unexpected(AppError::other("failed to fill whole buffer"));
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

// A product that does not fit 64 bits lies past the end of any content, so it becomes `size`, in
// line with chunk_length, which gives 0 for the same number.
std::uint64_t chunk_offset_or_end(std::uint64_t number, std::uint64_t chunk_size, std::uint64_t size)
{
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(number, chunk_size, &offset))
        return size;
    return offset;
}

// Whether the session's chunks can be sent: a bounded count of chunks, each of which fits memory.
// A chunk never holds more than the whole content, so a chunk size beyond the file's size is fine.
bool geometry_fits(const UploadSession& session, std::uint64_t size)
{
    if (std::min(session.chunk_size, size) > kMaxChunkSize)
        return false;
    // Keeps the division below from dividing by zero. Only empty content may come with a chunk
    // size of 0, and then with one chunk at most.
    if (session.chunk_size == 0)
        return size == 0 && session.chunk_count <= 1;
    // Division rounded up, without a sum that could overflow: 10 bytes in chunks of 4 need 2 + 1 =
    // 3, and 8 bytes need 2 + 0 = 2.
    const std::uint64_t needed = size / session.chunk_size + (size % session.chunk_size != 0 ? 1 : 0);
    // Empty content needs 0 chunks by the division, but a session that asks for a single empty
    // chunk is accepted as well.
    return session.chunk_count <= std::max<std::uint64_t>(1, needed);
}

// An outcome without a status, a timeout (408), throttling (429) and server errors (5xx) may turn
// out differently on another attempt. Other answers, such as 404, are taken as final.
bool is_retryable(const Result<ApiResponse>& outcome)
{
    if (!outcome)
        return true;
    const auto status = outcome->status;
    return status == 408 || status == 429 || status >= 500;
}

async::Awaitable<void> pause_for(Pauses* pauses, std::chrono::seconds duration)
{
    if (pauses)
        co_await pauses->pause(duration);
    else
        co_await async::sleep_for(duration);
}

async::Awaitable<Result<ApiResponse>> send_simple(const TasksClient& client, Method method, std::string path)
{
    std::map<std::string, std::string> no_query;
    std::optional<nlohmann::json> no_body;
    co_return co_await send_api_request(client, method, std::move(path), std::move(no_query), std::move(no_body));
}

// Whether the server's session state lists chunk `number`.
async::Awaitable<bool> server_holds(const TasksClient& client, const std::string& upload_id, std::uint64_t number)
{
    std::string path = "/api/v1/uploads/" + upload_id;
    auto state = co_await send_simple(client, Method::Get, std::move(path));
    // Not being able to find out counts as "not held". That costs at most one more sending of the
    // chunk, whereas a wrong "held" would leave a gap in the upload.
    if (!state || state->status != 200)
        co_return false;
    auto session = parse_upload_session(state->body);
    co_return session && std::ranges::find(session->received, number) != session->received.end();
}

// Sends one chunk with its attempts; none when it is done, else the outcome that stops the upload.
// `buffer` holds the chunk while it is sent; the next chunk reuses it, so a file upload keeps one
// chunk in memory whichever thread reads it.
async::Awaitable<std::optional<Result<ApiResponse>>> send_chunk(const TasksClient& client, const UploadContent& content,
    const UploadSession& session, std::uint64_t number, std::uint64_t length, Pauses* pauses,
    std::shared_ptr<std::string> buffer)
{
    using Stop = std::optional<Result<ApiResponse>>;
    const std::uint64_t offset = chunk_offset_or_end(number, session.chunk_size, content.size);
    if (content.bytes) {
        // After geometry_fits a length of 0 is left only for the single chunk of empty content,
        // which goes out with an empty body.
        if (length == 0)
            buffer->clear();
        else
            buffer->assign(*content.bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    } else {
        // The job holds its own copy of the path and a share of the buffer, so it refers to
        // nothing in this coroutine's frame.
        auto read = [path = content.path, offset, length, buffer] { return read_file_chunk(path, offset, length, *buffer); };
        auto chunk = co_await async::run_blocking(std::move(read));
        // A failed local read ends the upload at once; the attempts below are for the sending
        // only.
        if (!chunk)
            co_return Stop(std::unexpected(std::move(chunk).error()));
    }
    http::SharedBytes bytes = buffer;
    auto base = authorized_request(client, Method::Put, "/api/v1/uploads/" + session.upload_id + "/chunks/" + std::to_string(number));
    if (!base)
        co_return Stop(std::unexpected(std::move(base).error()));
    base->headers.push_back({"Content-Type", "application/octet-stream"});
    base->body = http::SharedBytes(bytes);
    base->total_timeout = kChunkTimeout;

    // A placeholder that the first attempt overwrites.
    Result<ApiResponse> outcome = std::unexpected(AppError::network("not sent"));
    for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
        // send takes the request by move, so each attempt starts from a copy of `base` with the
        // same headers, body and time limit. The file is not read again for a retry.
        http::Request request = *base;
        auto response = co_await client.http.send(std::move(request));
        outcome = read_api_response(response);
        if (outcome && outcome->status >= 200 && outcome->status <= 299)
            co_return std::nullopt;
        // Checked before the pause, so the last failure is returned without a further wait.
        if (!is_retryable(outcome) || attempt == kChunkAttempts)
            co_return Stop(std::move(outcome));
        co_await pause_for(pauses, std::chrono::seconds(attempt));
        // An attempt can fail after the server has stored the chunk, for instance when only the
        // answer was lost. Asking first saves sending the whole chunk again.
        if (co_await server_holds(client, session.upload_id, number))
            co_return std::nullopt;
    }
    co_return Stop(std::move(outcome));
}

// Sends the missing chunks and completes: the outcome that decides the upload.
async::Awaitable<Result<ApiResponse>> send_session(const TasksClient& client, const UploadContent& content,
    const UploadSession& session, const std::string& progress_id, const UploadPorts& ports)
{
    // Must come before the chunk arithmetic and the loop: the numbers are the server's, and they
    // decide how much memory a chunk takes and how many requests are sent.
    if (!geometry_fits(session, content.size))
        co_return std::unexpected(AppError::other("unexpected upload answer: chunk geometry does not fit the file"));
    // The set drops repeated numbers, which would otherwise be counted twice. For 10 bytes in
    // chunks of 4, a list of 0, 2, 2 gives 4 + 2 = 6 bytes already sent; numbers past the end add
    // 0.
    const std::set<std::uint64_t> received(session.received.begin(), session.received.end());
    std::uint64_t sent = 0;
    for (auto number : received)
        sent += chunk_length(number, session.chunk_size, content.size);
    // Reported before the first chunk goes out, so a session that already holds chunks starts at
    // their share instead of at 0.
    emit_upload_progress(ports.events, progress_id, sent, content.size);
    auto buffer = std::make_shared<std::string>();
    for (std::uint64_t number = 0; number < session.chunk_count; ++number) {
        if (received.contains(number))
            continue;
        const std::uint64_t length = chunk_length(number, session.chunk_size, content.size);
        auto stop = co_await send_chunk(client, content, session, number, length, ports.pauses, buffer);
        // A value here means the chunk was not accepted. It is handed on unchanged and completion
        // is not requested.
        if (stop)
            co_return std::move(*stop);
        sent += length;
        emit_upload_progress(ports.events, progress_id, sent, content.size);
    }
    std::string complete_path = "/api/v1/uploads/" + session.upload_id + "/complete";
    co_return co_await send_simple(client, Method::Post, std::move(complete_path));
}

} // namespace

std::expected<UploadSession, std::string> parse_upload_session(const nlohmann::json& value)
{
    // The order is shared by three places: the cases in `decode`, the positions of the array form
    // and the indexes of `seen`. Changing it here means changing the cases too.
    static constexpr std::string_view kFields[] = {"upload_id", "chunk_size", "chunk_count", "received"};
    const json::Value tree = json::from_nlohmann(value);
    UploadSession session;
    auto decode = [&](std::size_t field, const json::Value& v) -> json::Decoded<void> {
        switch (field) {
        case 0:
            return assign(json::as_string(v), session.upload_id);
        case 1:
            return assign(json::as_u64(v), session.chunk_size);
        case 2:
            return assign(json::as_u64(v), session.chunk_count);
        default:
            if (!v.is_array())
                return std::unexpected(json::invalid_type(v, "a sequence"));
            session.received.clear();
            for (const auto& item : v.items) {
                auto number = json::as_u64(item);
                if (!number)
                    return std::unexpected(number.error());
                session.received.push_back(*number);
            }
            return {};
        }
    };
    if (tree.is_array()) {
        const std::size_t count = tree.items.size();
        if (count < 4)
            return std::unexpected("invalid length " + std::to_string(count) + ", expected struct UploadSession with 4 elements");
        if (count > 4)
            return std::unexpected("invalid length " + std::to_string(count) + ", expected fewer elements in array");
        for (std::size_t i = 0; i < 4; ++i)
            if (auto done = decode(i, tree.items[i]); !done)
                return std::unexpected(done.error().message());
        return session;
    }
    // The walk calls back only for keys that are present, so the missing ones have to be tracked
    // here. Without this, an absent chunk_size would pass as the default 0.
    bool seen[4] = {};
    auto walked = json::visit_fields(tree, "struct UploadSession", {kFields[0], kFields[1], kFields[2], kFields[3]},
        [&](std::size_t field, const json::Value& v) {
            seen[field] = true;
            return decode(field, v);
        });
    if (!walked)
        return std::unexpected(walked.error().message());
    for (std::size_t i = 0; i < 4; ++i)
        if (!seen[i])
            return std::unexpected(json::missing_field(kFields[i], tree).message());
    return session;
}

void emit_upload_progress(ports::EventSink* events, std::string_view progress_id, std::uint64_t sent, std::uint64_t total)
{
    if (!events)
        return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["id"] = progress_id;
    payload["sent"] = sent;
    payload["total"] = total;
    // By default dump throws on ill-formed UTF-8, which `progress_id` could bring in; with
    // `replace` such bytes become U+FFFD and the upload goes on.
    events->emit("tasks-upload-progress", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string upload_file_name(std::string_view path)
{
    const auto component = last_component(path);
    return component ? repair_utf8(*component) : std::string("file");
}

// Walks backwards from slash to slash: "/a/b/./" yields an empty piece, then ".", then "b", which
// is returned. A ".." stops the walk only when it is met before a normal component, so "a/../b"
// still gives "b". The result is a view into `path` and must not outlive it.
std::optional<std::string_view> last_component(std::string_view path)
{
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view component = path.substr(begin, end - begin);
        if (component == "..")
            return std::nullopt;
        if (!component.empty() && component != ".")
            return component;
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
    return std::nullopt;
}

std::string upload_content_type(std::string_view file_name)
{
    const std::size_t dot = file_name.rfind('.');
    // A dot at position 0 marks a hidden file rather than an extension: ".profile" has none, while
    // "a.tar.gz" has "gz".
    if (dot == std::string_view::npos || dot == 0)
        return std::string(attachments::kOctetStream);
    const std::string_view extension = file_name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return std::string(attachments::kOctetStream);
    return std::string(attachments::mime_type_for_extension(extension).value_or(attachments::kOctetStream));
}

std::uint64_t chunk_length(std::uint64_t number, std::uint64_t chunk_size, std::uint64_t size)
{
    std::uint64_t offset = 0;
    // The test against `size` also protects the subtraction below from wrapping. For 10 bytes in
    // chunks of 4, chunk 0 has 4 bytes, chunk 2 starts at 8 and has min(4, 2) = 2, and chunk 3
    // would start at 12 and has 0.
    if (__builtin_mul_overflow(number, chunk_size, &offset) || offset >= size)
        return 0;
    return std::min(chunk_size, size - offset);
}

async::Awaitable<Result<ApiResponse>> tasks_upload_attachment(
    std::string task_id, UploadSource source, std::string progress_id, TasksDeps deps, UploadPorts ports)
{
    // Comes first, so that a client that cannot be made fails the upload before any content is
    // loaded or hashed.
    QM_CO_TRY(auto client, co_await tasks_client(deps));

    UploadContent content;
    if (const auto* email = std::get_if<UploadEmailAttachment>(&source)) {
        if (!ports.pool)
            co_return std::unexpected(AppError::other("no mail cache"));
        QM_CO_TRY(auto attachment,
            co_await attachments::attachment_bytes(*ports.pool, email->account, email->folder, email->uid, email->index));
        content.file_name = std::move(attachment.name);
        content.content_type = std::move(attachment.mime);
        auto bytes = std::make_shared<const std::string>(std::move(attachment.data));
        auto hash = [bytes] { return sha256_hex(*bytes); };
        content.sha256 = co_await async::run_blocking(std::move(hash));
        // The size is read through the pointer, so this has to stand before the pointer is moved
        // into `content`.
        content.size = bytes->size();
        content.bytes = std::move(bytes);
    } else {
        content.path = std::get<UploadFile>(source).path;
        // A view into content.path, which therefore must not change while `raw_name` is in use.
        const auto raw_name = last_component(content.path);
        content.file_name = raw_name ? repair_utf8(*raw_name) : std::string("file");
        // The extension of the raw bytes: one the repair made valid does not count.
        content.content_type = upload_content_type(raw_name.value_or("file"));
        auto hash = [path = content.path] { return hash_file(path); };
        QM_CO_TRY(auto digest, co_await async::run_blocking(std::move(hash)));
        content.size = digest.size;
        content.sha256 = std::move(digest.sha256);
    }

    // nlohmann::json keeps its keys sorted, as the session request wants them.
    nlohmann::json announced = nlohmann::json::object();
    announced["content_type"] = content.content_type;
    announced["file_name"] = content.file_name;
    announced["sha256"] = content.sha256;
    announced["size"] = content.size;
    std::optional<nlohmann::json> body = std::move(announced);
    std::map<std::string, std::string> no_query;
    std::string session_path = "/api/v1/tasks/" + task_id + "/uploads";
    QM_CO_TRY(auto opened, co_await send_api_request(client, Method::Post, std::move(session_path), std::move(no_query), std::move(body)));
    // No session was opened, so there is nothing to abandon, and the server's answer goes to the
    // caller as it is.
    if (opened.status != 201)
        co_return opened;
    auto session = parse_upload_session(opened.body);
    if (!session)
        co_return std::unexpected(AppError::other("unexpected upload answer: " + session.error()));

    auto outcome = co_await send_session(client, content, *session, progress_id, ports);
    // Only the completion can bring a 201 here, because send_chunk turns every 2xx answer into "go
    // on".
    if (outcome && outcome->status == 201)
        co_return outcome;
    // Abandon: its answer or failure changes nothing.
    std::string abandon_path = "/api/v1/uploads/" + session->upload_id;
    (void)co_await send_simple(client, Method::Delete, std::move(abandon_path));
    co_return outcome;
}

} // namespace qm::tasks
