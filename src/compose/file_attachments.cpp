/*
 * Loads local files as attachments while holding their combined size to kAttachmentLimitBytes.
 * check_attachment_sizes judges the total from file sizes alone; next_file_attachment enforces the
 * limit again on the bytes really read, since a file can change in between. Each step takes one
 * path off FileAttachmentSteps and adds to its running total, which decides how much the next file
 * may hold. read_file_attachments runs the steps to the end and gives up what it has gathered if
 * one fails.
 */
#include "compose/file_attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attachments/mime_types.hpp"
#include "core/utf8.hpp"

namespace qm::compose {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Compares before adding, because a wrapped sum would look small and pass the limit. With b =
    // 10, an a above 2^64 - 11 gives the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

AppError path_error(std::string_view path, std::string_view text) { return AppError::other(std::string(path) + ": " + std::string(text)); }

// Owns a file descriptor and closes it however read_file returns. Copying is disabled because two
// owners would close the same number twice. The negative result of a failed open may be held and
// is not closed.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The whole file, or more than `budget` bytes: then reading stops and `over` is set.
Result<std::string> read_file(const std::string& path, std::uint64_t budget, bool& over, std::uint64_t& seen_size)
{
    over = false;
    // Non-blocking, so that opening a FIFO without a writer does not hang; fstat then refuses it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // Saved at once, because the stat below may overwrite errno.
        const int code = errno;
        // A socket cannot be opened at all (ENXIO); say what it is rather than "no such device".
        struct stat st {};
        if (code == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return std::unexpected(path_error(path, "not a regular file"));
        return std::unexpected(path_error(path, std::strerror(code)));
    }
    // Examined through the open descriptor, so type and size belong to the file being read even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(path_error(path, std::strerror(errno)));
    // A directory is left to read(), which gives the system's own text.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(path_error(path, "not a regular file"));
    // Used for the reservation and the limit text; the content's length is decided by what read()
    // delivers.
    seen_size = static_cast<std::uint64_t>(st.st_size);

    std::string data;
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(seen_size, budget) + 1));
    char chunk[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the call before it transferred data, so it is simply repeated.
            if (errno == EINTR)
                continue;
            return std::unexpected(path_error(path, std::strerror(errno)));
        }
        if (n == 0)
            return data;
        data.append(chunk, static_cast<std::size_t>(n));
        // Tested after appending, so `data` can exceed the budget by up to one chunk of 65536
        // bytes. A file of exactly `budget` bytes is read to its end and succeeds.
        if (data.size() > budget) {
            over = true;
            return data;
        }
    }
}

} // namespace

std::string attachment_limit_text(std::uint64_t total_bytes)
{
    // printf rounds the exact binary value, so the ties 15.25 and 15.75 go to the even digit.
    char figure[64];
    // 16252928 bytes give "15.5". Even the saturated total needs only 16 characters, well within
    // the buffer.
    std::snprintf(figure, sizeof figure, "%.1f", static_cast<double>(total_bytes) / 1048576.0);
    return std::string("Attachments are ") + figure + " MB; the limit is 15 MB in total.";
}

Result<std::uint64_t> check_attachment_sizes(std::span<const std::string> paths)
{
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::unexpected(path_error(path, std::strerror(errno)));
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
    // Tested after the loop, so a path that cannot be examined is reported even when earlier files
    // already exceed the limit, and the text shows the full total.
    if (total > kAttachmentLimitBytes)
        return std::unexpected(AppError::other(attachment_limit_text(total)));
    return total;
}

std::string attachment_name_for_path(std::string_view path)
{
    // The last component, as path iteration sees it: repeated and trailing "/" and "." components
    // do not count; ".." names no file.
    std::string_view last;
    std::size_t start = 0;
    // A trailing "/" leaves start equal to path.size(), where substr still yields an empty
    // component. "/tmp/report.pdf/./" therefore ends with "report.pdf" in `last`.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!component.empty() && component != ".")
            last = component;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (last.empty() || last == "..")
        return "attachment";
    return repair_utf8(last);
}

std::optional<attachments::Attachment> next_file_attachment(FileAttachmentSteps& steps, std::optional<AppError>& error)
{
    if (steps.remaining.empty())
        return std::nullopt;
    // The reference outlives the shortening of the span, which merely views the caller's strings.
    // The path is used up before it is read, so a further call would go on to the next one.
    const std::string& path = steps.remaining.front();
    steps.remaining = steps.remaining.subspan(1);

    attachments::Attachment attachment;
    attachment.name = attachment_name_for_path(path);
    attachment.mime = attachments::mime_type_for_file_name(attachment.name);
    // With 10485760 bytes already read, 5242880 remain. At the limit the budget is 0, which still
    // lets an empty file through.
    const std::uint64_t budget = steps.total >= kAttachmentLimitBytes ? 0 : kAttachmentLimitBytes - steps.total;
    bool over = false;
    std::uint64_t size = 0;
    auto data = read_file(path, budget, over, size);
    if (!data) {
        error = std::move(data).error();
        return std::nullopt;
    }
    if (over) {
        // Reading stopped early, so the bytes in hand may understate the file, while a growing
        // file may have passed its reported size; the larger figure is shown. Files after this one
        // are not counted.
        error = AppError::other(attachment_limit_text(saturating_add(steps.total, std::max<std::uint64_t>(size, data->size()))));
        return std::nullopt;
    }
    steps.total += data->size();
    attachment.data = std::move(*data);
    return attachment;
}

Result<std::vector<attachments::Attachment>> read_file_attachments(std::span<const std::string> paths)
{
    FileAttachmentSteps steps {paths};
    std::optional<AppError> error;
    std::vector<attachments::Attachment> out;
    while (auto attachment = next_file_attachment(steps, error))
        out.push_back(std::move(*attachment));
    // The loop ends the same way on failure and when the paths run out; a stored error tells the
    // two apart.
    if (error)
        return std::unexpected(std::move(*error));
    return out;
}

} // namespace qm::compose
