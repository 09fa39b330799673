/*
 * Exercises the attachment code against real files in throwaway directories: the check of the
 * total size, the names and MIME types derived from paths, and the reader that loads files one
 * step at a time. Each test creates its own TempDir, fills it and hands plain path strings to the
 * functions under test. Error texts are compared whole, which pins the wording, the rounding of
 * the megabyte figure and which failing path gets named.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "compose/file_attachments.hpp"

namespace fs = std::filesystem;
using namespace qm::compose;

namespace {

// Owns a fresh directory for one test and removes the whole tree on destruction, including the
// FIFO, the socket and the link that tests place in it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string
        // and holds the real directory name only after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "qm-attach-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

    // A sparse file of the given size, or with the given content.
    std::string sized(const std::string& name, std::uintmax_t size) const
    {
        auto file = m_path / name;
        // resize_file needs an existing file, so an empty one is created and closed first. Growing
        // it afterwards writes no content, which keeps the 15 MB cases cheap.
        std::ofstream(file).close();
        fs::resize_file(file, size);
        return file.string();
    }
    std::string with(const std::string& name, const std::string& content) const
    {
        auto file = m_path / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    fs::path m_path;
};

std::tuple<std::string, std::string, std::string> fields(const qm::attachments::Attachment& a) { return {a.name, a.mime, a.data}; }

// Folds success and failure into one string so that a table row needs a single expected value; a
// total of 0 reads "ok 0".
std::string error_of(const qm::Result<std::uint64_t>& result) { return result ? "ok " + std::to_string(*result) : result.error().text(); }

} // namespace

TEST(AttachmentSizes, LimitAndItsFigure)
{
    TempDir dir;
    const std::string ten = dir.sized("ten", 10485760);
    struct Case {
        std::vector<std::string> paths;
        std::string expected;
    };
    // The limit is 15 * 1048576 = 15728640 bytes, and that exact total passes. One byte more is
    // refused although it still prints as 15.0. The figure rounds ties to even: 16515072 bytes are
    // 15.75 MB and print as 15.8, while 15990784 bytes are 15.25 MB and print as 15.2. Of two
    // missing files the first is named, and a path listed twice counts twice.
    const Case cases[] = {
        {{}, "ok 0"},
        {{dir.sized("exact", 15728640)}, "ok 15728640"},
        {{dir.sized("over", 15728641)}, "Attachments are 15.0 MB; the limit is 15 MB in total."},
        {{ten, dir.sized("rest", 6029312)}, "Attachments are 15.8 MB; the limit is 15 MB in total."},
        {{ten, dir.sized("tie", 15990784 - 10485760)}, "Attachments are 15.2 MB; the limit is 15 MB in total."},
        {{ten, dir.path().string() + "/missing", dir.path().string() + "/also-missing"},
            dir.path().string() + "/missing: No such file or directory"},
        {{ten, ten}, "Attachments are 20.0 MB; the limit is 15 MB in total."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(check_attachment_sizes(c.paths)), c.expected);

    // Symbolic links count with the size of their target.
    fs::create_symlink(ten, dir.path() / "link");
    EXPECT_EQ(error_of(check_attachment_sizes(std::vector<std::string> {(dir.path() / "link").string()})), "ok 10485760");
    // 2^64 - 1 bytes over 2^20 round to 2^44, so the text must cope with the largest total without
    // wrapping.
    EXPECT_EQ(attachment_limit_text(std::numeric_limits<std::uint64_t>::max()),
        "Attachments are 17592186044416.0 MB; the limit is 15 MB in total.");
}

TEST(FileAttachments, NamesTypesAndContents)
{
    TempDir dir;
    // The explicit length of 6 keeps the zero byte and the "x" after it; built from the bare
    // literal, the string would end at "%PDF".
    auto report = dir.with("Report.PDF", std::string("%PDF\0x", 6));
    auto notes = dir.with(".notes", "n");
    auto archive = dir.with("a.tar.gz", "gz");
    auto bare = dir.with("README", "r");
    std::vector<std::string> paths {report, dir.path().string() + "/./.notes", archive, bare};

    auto attachments = read_file_attachments(paths);
    ASSERT_TRUE(attachments) << attachments.error().text();
    ASSERT_EQ(attachments->size(), 4u);
    using Fields = std::tuple<std::string, std::string, std::string>;
    // The upper-case extension still selects the PDF type, while the name keeps its spelling. In
    // the next check, ".notes" counts as a name without an extension and gets the generic type.
    EXPECT_EQ(fields((*attachments)[0]), (Fields {"Report.PDF", "application/pdf", std::string("%PDF\0x", 6)}));
    EXPECT_EQ(fields((*attachments)[1]), (Fields {".notes", "application/octet-stream", "n"}));
    EXPECT_EQ(fields((*attachments)[2]), (Fields {"a.tar.gz", "application/gzip", "gz"}));
    EXPECT_EQ(fields((*attachments)[3]), (Fields {"README", "application/octet-stream", "r"}));

    struct Case {
        const char* path;
        const char* name;
    };
    // Trailing slashes and "." components are skipped, so "a/b/" gives "b" and "a/." gives "a". A
    // path that ends in ".." has no usable name and falls back to "attachment". The lone byte e9
    // is not valid UTF-8 and becomes U+FFFD.
    const Case names[] = {{"", "attachment"}, {"/", "attachment"}, {"a/..", "attachment"}, {"..", "attachment"}, {"a/b/", "b"},
        {"a/.", "a"}, {"//x//y", "y"}, {".", "attachment"}, {"dir/caf\xe9.txt", "caf\xef\xbf\xbd.txt"}};
    for (const auto& c : names)
        EXPECT_EQ(attachment_name_for_path(c.path), c.name) << c.path;
}

TEST(FileAttachments, WhatIsNoRegularFileFailsAtOnce)
{
    TempDir dir;
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto socket_path = dir.path() / "sock";
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding is what creates the socket's entry in the file system; nothing has to listen for the
    // path to be refused.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto good = dir.with("good.txt", "fine");

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {fifo.string(), fifo.string() + ": not a regular file"}, // would block a plain open
        {"/dev/zero", "/dev/zero: not a regular file"}, // would never end
        {socket_path.string(), socket_path.string() + ": not a regular file"},
        {dir.path().string(), dir.path().string() + ": Is a directory"},
        {dir.path().string() + "/missing", dir.path().string() + "/missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        // The bad path sits between two good ones: the first step reads a file, the second stops
        // with the error, and the last file is not asked for.
        std::vector<std::string> paths {good, c.path, good};
        FileAttachmentSteps steps {paths};
        std::optional<qm::AppError> error;
        EXPECT_TRUE(next_file_attachment(steps, error));
        EXPECT_FALSE(next_file_attachment(steps, error));
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(*error, qm::AppError::other(c.message));
    }
    ::close(sock);
}

TEST(FileAttachments, AFileGrownPastTheCheckedSizeMeetsTheLimit)
{
    TempDir dir;
    auto first = dir.sized("first", 15728640 - 10);
    auto grown = dir.with("grown", "small");
    std::vector<std::string> paths {first, grown};
    // At this point the total is 15728630 + 5 bytes, which is under the limit, so any later
    // refusal comes from the reader itself.
    ASSERT_TRUE(check_attachment_sizes(paths));
    fs::resize_file(grown, 11); // after the check: the total is now one byte over

    auto read = read_file_attachments(paths);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), qm::AppError::other("Attachments are 15.0 MB; the limit is 15 MB in total."));

    fs::resize_file(grown, 10); // exactly the limit still passes
    read = read_file_attachments(paths);
    ASSERT_TRUE(read) << read.error().text();
    // The content is "small" followed by the five zero bytes that resizing added.
    EXPECT_EQ((*read)[1].data.size(), 10u);
}
