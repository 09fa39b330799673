/*
 * Installs the program's icon and its application menu entry, and supplies the quoting and file
 * helpers for doing so. install_desktop_entry calls write_desktop_files, which writes the icon,
 * builds the entry text from the running executable's path and compares it with what is on disk.
 * Only a changed entry is written, and only then is the menu cache rebuilt. Failures to write come
 * back as errors, while the rebuild is started without waiting for its outcome.
 */
#include "app/desktop_entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

#include <glib.h>

#include "app/icons.hpp"
#include "core/paths.hpp"
#include "settings/icon_path.hpp"

namespace qm::app {
namespace {

AppError os_error(int code) { return AppError::other(std::system_category().message(code)); }

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// Started and left alone: G_SPAWN_DO_NOT_REAP_CHILD is not given, so GLib reaps the child itself.
// The program inherits the standard streams; a missing program is not an error.
void start_menu_cache_rebuild()
{
    // g_spawn_async takes an array of non-const char pointers, so these are writable arrays, not
    // string literals.
    char program[] = "kbuildsycoca6";
    char argument[] = "--noincremental";
    char* argv[] = {program, argument, nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
        g_clear_error(&error);
}

} // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again.
std::string escape_desktop_string(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Always adds the quotes, so spaces stay inside one argument and an empty argument survives as
// `""`. A percent sign is doubled because a single one starts a field code in an Exec line:
// `/opt/a b/5%$x` becomes `"/opt/a b/5%%\$x"`.
std::string quote_exec_argument(std::string_view argument)
{
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// Exec needs both layers, the argument quoting inside and the string escaping outside, so one
// backslash in the executable's path ends up as four. Icon is a plain string, not a command line,
// and gets the outer layer only.
std::string desktop_entry_text(const std::filesystem::path& executable, const std::filesystem::path& icon)
{
    // The paths are escaped so that an unusual install location cannot change the command line.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Personal email client\n"
           "Exec="
        + escape_desktop_string(quote_exec_argument(executable.native()))
        + "\n"
          "Icon="
        + escape_desktop_string(icon.native())
        + "\n"
          "StartupWMClass=quillmere\n"
          "Categories=Network;Email;\n"
          "NoDisplay=true\n";
}

// Reads the kernel's link to the running binary, so the result depends on neither argv[0] nor the
// working directory.
Result<std::filesystem::path> current_executable()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(AppError::other(ec.message()));
    return path;
}

// Creates missing parents too; a directory that already exists is success.
Result<void> make_directories(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(AppError::other(ec.message()));
    return {};
}

Result<void> write_whole_file(const std::filesystem::path& path, std::span<const unsigned char> bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from the first unwritten one.
    // A call interrupted by a signal before writing anything is repeated. Empty input skips the
    // loop and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // file counts as written.
    if (::close(fd) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text)
{
    return write_whole_file(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The icon is written before the entry that names it. It is rewritten on every call and does not
// affect the result, which tells only whether the entry changed.
Result<EntryWrite> write_desktop_files()
{
    auto icon = settings::desktop_icon_path();
    if (!icon)
        return std::unexpected(AppError::other("no data dir"));
    QM_TRY_VOID(make_directories(icon->parent_path()));
    QM_TRY_VOID(write_whole_file(*icon, builtin_desktop_icon()));

    QM_TRY(auto executable, current_executable());
    const std::string text = desktop_entry_text(executable, *icon);

    QM_TRY(auto base, app_base_dir(XdgBase::Data));
    auto applications = base / "applications";
    QM_TRY_VOID(make_directories(applications));
    auto entry = applications / "quillmere.desktop";
    // A missing or unreadable entry yields nullopt, which equals no text, so it is written like a
    // changed one.
    if (read_whole_file(entry) == text)
        return EntryWrite::Unchanged;
    QM_TRY_VOID(write_whole_file(entry, text));
    return EntryWrite::Rewritten;
}

Result<void> install_desktop_entry()
{
    // An unchanged entry skips the rebuild, so repeated calls do not start the external program
    // each time.
    QM_TRY(auto written, write_desktop_files());
    if (written == EntryWrite::Rewritten)
        start_menu_cache_rebuild();
    return {};
}

} // namespace qm::app
