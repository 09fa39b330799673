/*
 * Downloads one task attachment into a cache directory and then opens it or copies it to a chosen
 * place. The request's head hook opens a temporary file, its sink writes and hashes the pieces,
 * and finish checks the digest before renaming the file to its final name, so a partial body never
 * appears under that name. The hooks and the coroutine share one Stream, which the coroutine reads
 * after the send has ended. Answers other than 200 bypass the file and return as ordinary API
 * responses.
 */
#include "tasks/download.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "attachments/attachment_files.hpp"
#include "attachments/file_names.hpp"
#include "core/async/blocking.hpp"
#include "core/files.hpp"
#include "tasks/server_url.hpp"
#include "tasks/sha256.hpp"

namespace qm::tasks {
namespace {

namespace fs = std::filesystem;

AppError os_error(int code) { return AppError::other(std::strerror(code)); }

// Temporaries are "." NAME ".tmp-" PID "-" N ".part", so a later download can tell whose they are;
// the name is cut so that the whole stays within the file system's limit.
std::string temp_prefix(const std::string& name) { return "." + std::string(attachments::cut_to_bytes(name, 200)) + ".tmp-"; }

// The counter keeps two downloads of the same name in one process apart. For "report.pdf", process
// 4242 and a first call, the name is ".report.pdf.tmp-4242-0.part".
fs::path new_temp_path(const fs::path& dir, const std::string& name)
{
    static std::atomic<unsigned> counter {0};
    return dir / (temp_prefix(name) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".part");
}

// The announced digest, lower-cased; none when missing or holding a byte outside visible ASCII
// and tab (then nothing is checked).
std::optional<std::string> announced_digest(const std::vector<http::Header>& headers)
{
    // The first header with this name decides, in any letter case. Lower-casing its value lets
    // finish compare it directly with the computed hex text.
    for (const auto& header : headers) {
        if (header.name.size() != 16 || strncasecmp(header.name.c_str(), "x-content-sha256", 16) != 0)
            continue;
        std::string value = header.value;
        for (char& c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte != '\t' && (byte < 32 || byte > 126))
                return std::nullopt;
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return value;
    }
    return std::nullopt;
}

// What the transfer's head hook and sink build, on the transfer's blocking thread.
struct Stream {
    // Empty while there is no temporary to remove; discard relies on this.
    fs::path temp;
    int fd = -1;
    Sha256 digest;
    std::optional<std::string> announced;
    // Holds the first local file failure, kept apart from the HTTP client's error so that the
    // caller can report the real cause.
    std::optional<AppError> file_error;

    // Covers a Stream dropped before finish or discard ran: the descriptor is closed, but the
    // temporary stays on disk.
    ~Stream()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Does nothing when no file was opened, as after a failed connection. Setting fd to -1 keeps
    // the destructor from closing the same number again.
    void discard()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!temp.empty())
            ::unlink(temp.c_str());
    }

    // Returns false to refuse the piece, either because the file could not be opened or because
    // writing failed.
    bool write(std::string_view piece)
    {
        if (fd < 0)
            return false;
        digest.update(piece);
        // One write may take fewer bytes than offered: if 4 of 10 are accepted, the loop continues
        // with the remaining 6. An interrupted call is repeated with the same bytes.
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                file_error = os_error(errno);
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Closes, checks the digest and renames into place; the temporary goes on any failure.
    Result<void> finish(const fs::path& local)
    {
        // Needs an open descriptor, which a 200 answer without file_error guarantees. It is given
        // up before closing, so the destructor cannot close it twice even if close fails.
        const int closing = std::exchange(fd, -1);
        if (::close(closing) != 0) {
            // Saved first because unlink may overwrite errno.
            const int code = errno;
            ::unlink(temp.c_str());
            return std::unexpected(os_error(code));
        }
        if (announced && *announced != digest.hex()) {
            ::unlink(temp.c_str());
            return std::unexpected(AppError::network("The download was corrupted (checksum mismatch). Try again."));
        }
        // Both names lie in the same directory, so the rename stays within it and replaces an
        // earlier download of the same name in one step.
        if (::rename(temp.c_str(), local.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return std::unexpected(os_error(code));
        }
        return {};
    }
};

// This 200 is made locally and does not come from the server; a cancelled dialog yields it with a
// null path before any request is sent.
ApiResponse path_answer(nlohmann::json path) { return ApiResponse {200, nlohmann::json {{"path", std::move(path)}}}; }

} // namespace

async::Awaitable<Result<ApiResponse>> tasks_download_attachment(
    std::string attachment_id, std::string file_name, bool save, TasksDeps deps, AppHandle app)
{
    // Coming first, this reports a missing token before the user is asked for a place to save.
    QM_CO_TRY(auto client, co_await tasks_client(deps));
    const std::string name = attachments::sanitize_file_name(file_name);
    std::optional<fs::path> chosen;
    if (save) {
        std::string default_name = name;
        QM_CO_TRY(chosen, co_await attachments::ask_save_path(app, std::move(default_name)));
        if (!chosen)
            co_return path_answer(nullptr);
    } else {
        // Applies to opening alone, and runs before anything is fetched; a saved file is not
        // handed to the desktop.
        QM_CO_TRY_VOID(attachments::check_open_allowed(name));
    }
    const std::string path = "/api/v1/attachments/" + attachment_id;
    // authorized_request repeats this check, but the id also becomes part of a directory name
    // below, so it must pass before make_dir runs. An id such as "../x" fails because "." is not
    // an accepted character.
    QM_CO_TRY_VOID(check_api_path(path));
    auto make_dir = [dir_name = "tasks-" + attachment_id, name]() -> Result<fs::path> {
        QM_TRY(auto dir, attachments::attachments_dir(dir_name));
        remove_dead_writers_files(dir, temp_prefix(name), ".part");
        return dir;
    };
    QM_CO_TRY(auto dir, co_await async::run_blocking(std::move(make_dir)));
    const fs::path local = dir / name;

    QM_CO_TRY(auto request, authorized_request(client, Method::Get, path));
    // Only the connect and idle-read limits stop a download.
    request.total_timeout = std::chrono::milliseconds(0);
    auto stream = std::make_shared<Stream>();
    request.on_head = [stream, dir, name](long status, const std::vector<http::Header>& headers) {
        // Collecting the body of any other status leaves it in the response, where
        // read_api_response can turn it into the answer.
        if (status != 200)
            return http::BodyRoute::Collect;
        stream->announced = announced_digest(headers);
        stream->temp = new_temp_path(dir, name);
        // 0666 under the umask; a name already taken is never written through.
        stream->fd = ::open(stream->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (stream->fd < 0) {
            stream->file_error = os_error(errno);
            // With O_EXCL the name may belong to someone else's file, so it is forgotten here and
            // discard will not unlink it.
            stream->temp.clear();
        }
        return http::BodyRoute::Sink;
    };
    request.sink = [stream](std::string_view piece) { return stream->write(piece); };
    auto response = co_await client.http.send(std::move(request));

    // file_error is tested whatever the send returned and takes precedence, since a refused piece
    // may also surface as a failed transfer.
    if (stream->file_error || !response) {
        auto discard = [stream] { stream->discard(); };
        co_await async::run_blocking(std::move(discard));
        if (stream->file_error)
            co_return std::unexpected(*stream->file_error);
        co_return std::unexpected(AppError::network(response.error().text));
    }
    if (response->status != 200)
        co_return read_api_response(response);

    // Closing and renaming touch the disk, so they run on the blocking pool. Here the status is
    // 200 and no file error occurred.
    auto finish = [stream, local] { return stream->finish(local); };
    QM_CO_TRY_VOID(co_await async::run_blocking(std::move(finish)));

    if (!save) {
        // The opener is null when there is no application handle. The cached file stays in place
        // for the program that opens it.
        auto open = [opener = app ? app->opener() : nullptr, local] { return attachments::open_with_desktop(opener, local); };
        QM_CO_TRY_VOID(co_await async::run_blocking(std::move(open)));
        co_return path_answer(local.string());
    }
    std::error_code error;
    // A copy also works when the chosen place is on another file system, where a rename would
    // fail. If it fails, the cached file is kept.
    fs::copy_file(local, *chosen, fs::copy_options::overwrite_existing, error);
    if (error)
        co_return std::unexpected(AppError::other(error.message()));
    // The result is deliberately not examined: a cached file that cannot be removed does not turn
    // a completed save into an error.
    fs::remove(local, error);
    co_return path_answer(chosen->string());
}

} // namespace qm::tasks
