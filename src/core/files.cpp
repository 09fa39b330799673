/*
 * Reads and replaces whole files through POSIX calls and reports failures as Other errors. A
 * replacement runs in a fixed order: sweep leftovers, create a temporary file beside the target,
 * write, flush, close, rename, then flush the directory. The process id in temporary names links
 * writing and sweeping: the writer puts it there, and a later sweep reads it back to learn whether
 * the owner still runs.
 */
#include "core/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace qm {
namespace {

AppError os_error(int code) { return AppError::other(std::strerror(code)); }

// The process id must come first, because the sweep parses it right after the prefix and expects a
// '-' behind it. The counter separates calls within one process; the random number makes a clash
// with a leftover of an earlier process of the same id unlikely.
std::string temp_suffix()
{
    static std::atomic<unsigned> counter {0};
    thread_local std::mt19937 random {std::random_device {}()};
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random());
}

// Temporary files are "." NAME ".tmp-" PID "-" ..., so a later writer can tell whose they are.
std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

} // namespace

void remove_dead_writers_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const char* digits = name.c_str() + prefix.size();
        char* end = nullptr;
        errno = 0;
        // For "notes.txt", the name ".notes.txt.tmp-4121-0-77" yields 4121. Zero and negative
        // numbers are skipped because kill would take them for process groups.
        const long pid = std::strtol(digits, &end, 10);
        if (errno != 0 || end == digits || *end != '-' || pid <= 0 || pid == ::getpid())
            continue;
        // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves it gone;
        // EPERM means it runs under another user, so its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink(entries->path().c_str());
    }
}

Result<std::string> read_text_file(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(text))
        return std::unexpected(AppError::other("stream did not contain valid UTF-8"));
    return text;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text)
{
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    remove_dead_writers_files(dir, temp_prefix(path));
    std::filesystem::path temp;
    int raw = -1;
    // O_EXCL refuses a name already in use, so each further attempt makes a new one. Errors other
    // than EEXIST end the loop at once.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = dir / (temp_prefix(path) + temp_suffix());
        // 0666 under the umask, as a plain create would give.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            return std::unexpected(os_error(errno));
    }
    if (raw < 0)
        return std::unexpected(os_error(EEXIST));
    UniqueFd fd(raw);
    // Takes the code as an argument so that errno is read before unlink can overwrite it.
    auto fail = [&temp](int code) -> Result<void> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        // A write may take fewer bytes than asked, so the next one continues from here.
        written += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on content that never
    // reached the disk.
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    // Closed by hand because close can still report a write error; release keeps the UniqueFd from
    // closing the descriptor again.
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    // Make the rename itself durable; a failure here changes nothing that a reader could see.
    if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.get() >= 0)
        ::fsync(dir_fd.get());
    return {};
}

Result<void> create_directories(const std::filesystem::path& dir)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(AppError::other(error.message()));
    return {};
}

} // namespace qm
