/*
 * Holds the blocking file steps behind saving and opening attachments, plus a coroutine that moves
 * the save dialog onto the blocking pool. There are two ways to write: write_file truncates the
 * target in place, while replace_file_in fills a temporary file and renames it, so a failed write
 * leaves the previous file untouched. Both go through write_all and check close() before reporting
 * success.
 */
#include "attachments/attachment_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "attachments/file_names.hpp"
#include "core/async/blocking.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/user_dirs.hpp"

namespace qm::attachments {
namespace {

// Takes the code as an argument because clean-up calls made in between may overwrite errno.
AppError os_error(int code) { return AppError::other(std::strerror(code)); }

// Returns 0 or the errno value. A write may accept fewer bytes than offered: if 4 of 10 are taken,
// the next round offers the remaining 6 from offset 4.
int write_all(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Hidden, short and unique: never a sanitised name (those never start with "."), and short enough
// beside any name.
std::string temporary_name()
{
    // The process id separates running processes and the counter separates calls within one; the
    // random part helps against files left by an earlier process with the same id. The generator
    // is per thread because it must not be shared without a lock.
    static std::atomic<unsigned> counter {0};
    thread_local std::mt19937 random {std::random_device {}()};
    return ".open-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-"
        + std::to_string(random()) + ".part";
}

} // namespace

Result<std::filesystem::path> attachments_dir(std::string_view name)
{
    auto cache = app_cache_dir();
    if (!cache)
        return std::unexpected(AppError::other("unknown path"));
    auto dir = *cache / "attachments" / name;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(AppError::other(error.message()));
    return dir;
}

std::optional<std::filesystem::path> local_path_from_uri(const std::string& uri)
{
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path)
        return std::nullopt;
    std::filesystem::path out(path);
    // GLib hands over ownership of the string, so it is freed once the path has copied it.
    g_free(path);
    return out;
}

async::Awaitable<Result<std::optional<std::filesystem::path>>> ask_save_path(AppHandle app, std::string name)
{
    ports::FileDialogs* dialogs = app->file_dialogs();
    if (!dialogs)
        co_return std::unexpected(AppError::other("no file dialogs"));
    auto show = [dialogs, name = sanitize_file_name(name)] {
        std::optional<std::string> start;
        if (auto downloads = user_special_dir("DOWNLOAD"))
            start = downloads->string();
        return dialogs->save("Save attachment", name, start);
    };
    auto chosen = co_await async::run_blocking(std::move(show));
    // Cancelling is a success that holds no path, so callers must check for both an error and an
    // empty value.
    if (!chosen)
        co_return std::optional<std::filesystem::path>();
    auto path = local_path_from_uri(*chosen);
    if (!path)
        co_return std::unexpected(AppError::other("no local file path"));
    co_return std::move(path);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    if (int code = write_all(fd.get(), bytes))
        return std::unexpected(os_error(code));
    // Some file systems report a failed write only at close, and the error would be lost if
    // closing were left to the destructor.
    if (fd.close() != 0)
        return std::unexpected(os_error(errno));
    return {};
}

Result<std::filesystem::path> replace_file_in(const std::filesystem::path& dir, const std::string& name, std::string_view bytes)
{
    // The later calls work relative to this descriptor, so they stay in the same directory even if
    // its path is renamed or replaced meanwhile. O_NOFOLLOW covers just the last component of the
    // path.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0)
        return std::unexpected(os_error(errno));
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = temporary_name();
        // O_EXCL makes the call fail if the name exists, so the file is always a new one. Only
        // that clash leads to another name, up to 100 tries; other errors end the call.
        raw = ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            return std::unexpected(os_error(errno));
    }
    if (raw < 0)
        return std::unexpected(os_error(EEXIST));
    UniqueFd fd(raw);
    // The code arrives by value, so errno is captured before unlinkat can change it.
    auto fail = [&](int code) -> Result<std::filesystem::path> {
        ::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return std::unexpected(os_error(code));
    };
    if (int code = write_all(fd.get(), bytes))
        return fail(code);
    // Closed before the rename, so that an error reported here still leaves the old file in place.
    if (fd.close() != 0)
        return fail(errno);
    // rename() replaces whatever is at the name, a planted link included, never its target.
    if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0)
        return fail(errno);
    return dir / name;
}

Result<void> open_with_desktop(ports::Opener* opener, const std::filesystem::path& path)
{
    auto failed = [&](const std::string& why) {
        return std::unexpected(AppError::other("Could not open " + path.string() + ": " + why));
    };
    // Looking the file up first lets a missing one be reported with the system's reason before the
    // opener is involved. Links are followed, so a dangling one fails here too.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return failed(std::strerror(errno));
    if (!opener)
        return failed("no opener");
    if (auto opened = opener->open_path(path.string()); !opened)
        return failed(opened.error().text());
    return {};
}

} // namespace qm::attachments
