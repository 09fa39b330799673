// save_attachment and open_attachment through the dispatcher over a scratch cache that holds the
// message's bytes, with the desktop ports faked and the XDG directories private to each test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "attachments/message_attachments.hpp"
#include "commands/dispatcher.hpp"
#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "message/view.hpp"
#include "state/app_state.hpp"
#include "support/cache_sql.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"
#include "sync/prefetch.hpp"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests rebuild the message's directory name from these three values in message_dir(). The
// slash in the folder name matters, because a path separator cannot stand inside one directory
// name and has to come out as an underscore.
const std::string kAccount = "me@example.org";
const std::string kFolder = "Work/Projects";
constexpr std::uint32_t kUid = 7;

// HTML with an inline image (not listed), then three attachments.
const std::string kMessage = "From: a@example.org\r\n"
                             "Subject: files\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                             "\r\n"
                             "--outer\r\n"
                             "Content-Type: multipart/related; boundary=\"rel\"\r\n"
                             "\r\n"
                             "--rel\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n"
                             "\r\n"
                             "<p>See <img src=\"cid:logo\"></p>\r\n"
                             "--rel\r\n"
                             "Content-Type: image/png\r\n"
                             "Content-ID: <logo>\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "\r\n"
                             "iVBORw0KGgo=\r\n"
                             "--rel--\r\n"
                             "--outer\r\n"
                             "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                             "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "\r\n"
                             "JVBERi0xLjQKAP8K\r\n"
                             "--outer\r\n"
                             "Content-Type: text/plain; charset=latin1\r\n"
                             "Content-Disposition: attachment; filename=\"../notes.txt\"\r\n"
                             "\r\n"
                             "caf\xE9\r\n"
                             "--outer\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\"A.EXE\"\r\n"
                             "\r\n"
                             "MZ\r\n"
                             "--outer--\r\n";

// The length is passed because the literal holds a NUL: without it the string would end after the
// 9 bytes of "%PDF-1.4\n". The full 12 bytes are what the base64 text of report.pdf decodes to,
// and the NUL and 0xFF show whether binary data gets through unchanged.
const std::string kPdf = std::string("%PDF-1.4\n\0\xFF\n", 12);

// Each test starts with one cached message and goes through call(), so it sees the same JSON
// envelopes as the page. Effects are then checked on disk under xdg.root() and in the calls the
// fake ports recorded.
class AttachmentCommands : public ::testing::Test {
protected:
    // The state has to be managed before cache_message() runs, since that helper takes its pool
    // from app->state().
    void SetUp() override
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        app->manage(std::make_shared<AppState>(std::move(*pool)));
        cache_message(kAccount, kFolder, kUid, kMessage);
    }

    // Account and folder are pasted into the SQL text, so neither may contain a single quote.
    // INSERT OR IGNORE lets a second message go into a mailbox that already has its row.
    void cache_message(const std::string& account, const std::string& folder, std::uint32_t uid, const std::string& raw)
    {
        test::sql(app->state()->pool,
            "INSERT OR IGNORE INTO mailbox VALUES ('" + account + "', '" + folder + "', 1);"
            "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('" + account + "', '" + folder + "', "
                + std::to_string(uid) + ", 1, 0)");
        // The message text goes in through the production function, not through SQL. A failed
        // ASSERT leaves just this helper, so a test that calls it would run on.
        auto stored = async::block_on(sync::store_raw_message(app->state()->pool, account, folder, uid, raw));
        ASSERT_TRUE(stored) << stored.error().text();
    }

    // Sends a command and blocks until its envelope arrives. The promise is shared with the
    // responder, so an answer that comes after the timeout still finds it alive.
    json call(const std::string& name, json args)
    {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        Invocation invocation {name, std::move(args), app,
            Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns json.
        EXPECT_TRUE(invoke_handler(invocation)) << name;
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            // This becomes a JSON null, which equals none of the expected envelopes, so the
            // caller's comparison fails as well.
            return nullptr;
        }
        return json::parse(future.get());
    }
    json attachment(const std::string& command, std::uint64_t index, const std::string& folder = kFolder, std::uint32_t uid = kUid)
    {
        return call(command, {{"account", kAccount}, {"folder", folder}, {"uid", uid}, {"index", index}});
    }
    // The envelope for an error of kind "other". Comparing parsed JSON ignores key order, so tests
    // using this pin the content and not the text.
    static json error(const std::string& message) { return {{"err", {{"kind", "other"}, {"message", message}}}}; }

    fs::path attachments_root() const { return xdg.root() / "cache" / "com.vandrel.quillmere" / "attachments"; }
    // Account, folder and UID joined by hyphens, with Work/Projects turned into Work_Projects.
    fs::path message_dir() const { return attachments_root() / "me@example.org-Work_Projects-7"; }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists. Binary mode keeps the bytes as they are.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Every entry below the directory, as relative paths.
    static std::vector<std::string> entries(const fs::path& dir)
    {
        std::vector<std::string> out;
        // With an error code the iterator does not throw: a missing directory gives an empty list,
        // the same as an empty one.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            out.push_back(fs::relative(it->path(), dir).string());
        // Directory iteration has no fixed order, so the list is sorted before tests compare it.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declaration order counts: the private directories are in place before the ports and the app
    // are built, and go away after them.
    test::ScopedXdg xdg;
    test::FakePorts ports;
    AppHandle app = ports.make_app({"quillmere"});
};

// The page picks an attachment by its position in the view, while the commands look it up in
// message_attachments(). Both lists must agree in order and content, or a click would open a
// different file.
TEST_F(AttachmentCommands, IndicesAreThoseOfTheView)
{
    auto view = message::prepare_message_view(kUid, kMessage);
    ASSERT_TRUE(view);
    auto listed = attachments::message_attachments(kMessage);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u); // the inline logo is not counted
    ASSERT_EQ(view->attachments.size(), listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
        // Name, type and size are compared position by position. The view carries just the size,
        // so the bytes themselves are checked below on the listed side.
        EXPECT_EQ((*listed)[i].name, view->attachments[i].name);
        EXPECT_EQ((*listed)[i].mime, view->attachments[i].mime);
        EXPECT_EQ((*listed)[i].data.size(), view->attachments[i].size);
    }
    EXPECT_EQ((*listed)[0].data, kPdf);
    EXPECT_EQ((*listed)[1].data, "caf\xE9"); // bytes as sent, no charset conversion

    // Three attachments have the indices 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(attachment("open_attachment", 3), error("Attachment not found."));
    EXPECT_EQ(attachment("save_attachment", 3), error("Attachment not found."));
    EXPECT_EQ(attachments::message_attachments("").error(), AppError::other("Could not parse message."));
    // The bad index was refused before the user was asked for a place to save.
    EXPECT_TRUE(ports.file_dialogs.save_calls.empty());
}

TEST_F(AttachmentCommands, OpenWritesIntoTheMessagesOwnDirectoryAndStartsTheOpener)
{
    EXPECT_EQ(attachment("open_attachment", 0), json({{"ok", nullptr}}));
    const fs::path pdf = message_dir() / "report.pdf";
    EXPECT_EQ(read(pdf), kPdf);
    // The opener receives the path of the written copy.
    EXPECT_EQ(ports.opener.paths(), std::vector<std::string> {pdf.string()});

    // Twice: the same file rewritten, the opener started again.
    EXPECT_EQ(attachment("open_attachment", 0), json({{"ok", nullptr}}));
    EXPECT_EQ(ports.opener.paths(), (std::vector<std::string> {pdf.string(), pdf.string()}));

    // A name with a path in it stays inside the directory.
    EXPECT_EQ(attachment("open_attachment", 1), json({{"ok", nullptr}}));
    // The sender's "../notes.txt" arrives as "_notes.txt": no separator and no parent step is left
    // in it.
    EXPECT_EQ(read(message_dir() / "_notes.txt"), "caf\xE9");
    // Listing from the root shows that nothing landed beside the message's directory, and that
    // opening the PDF twice left neither a second copy nor a temporary file.
    EXPECT_EQ(entries(attachments_root()),
        (std::vector<std::string> {"me@example.org-Work_Projects-7", "me@example.org-Work_Projects-7/_notes.txt",
            "me@example.org-Work_Projects-7/report.pdf"}));
}

// A file name may hold 255 bytes on common Linux file systems. The folder here takes 200
// characters of 3 bytes, 600 in all, so it has to be cut.
TEST_F(AttachmentCommands, LongFolderNamesGiveWayInTheDirectoryName)
{
    std::string folder;
    for (int i = 0; i < 200; ++i)
        folder += "\xE6\xBC\xA2";
    cache_message(kAccount, folder, 4294967295u, kMessage);
    EXPECT_EQ(attachment("open_attachment", 0, folder, 4294967295u), json({{"ok", nullptr}}));
    const auto opened = fs::path(ports.opener.paths().at(0));
    const std::string name = opened.parent_path().filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("me@example.org-\xE6\xBC\xA2")) << name;
    // The UID must survive the cut in full, because it tells messages of the same folder apart.
    EXPECT_TRUE(name.ends_with("-4294967295")) << name;
    EXPECT_EQ(read(opened), kPdf);
}

TEST_F(AttachmentCommands, RefusedExtensionWritesNothing)
{
    // The extension is in upper case, so the check cannot depend on the case the sender chose.
    EXPECT_EQ(attachment("open_attachment", 2),
        error("\"A.EXE\" could run code on your computer, so it can't be opened directly. Use Save instead."));
    // Not even the directories were made, so the refusal comes before anything is written.
    EXPECT_FALSE(fs::exists(attachments_root()));
    EXPECT_TRUE(ports.opener.paths().empty());

    // Saving it is still allowed.
    const fs::path target = xdg.root() / "A.EXE";
    // The dialog answers with a file URI, while the command reports the plain path.
    ports.file_dialogs.save_answers.push_back("file://" + target.string());
    EXPECT_EQ(attachment("save_attachment", 2), json({{"ok", target.string()}}));
    EXPECT_EQ(read(target), "MZ");
}

TEST_F(AttachmentCommands, OpenNeverWritesThroughALink)
{
    // A link planted at the file's name is replaced; its target keeps its content.
    fs::create_directories(message_dir());
    const fs::path victim = xdg.root() / "victim";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the command runs.
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, message_dir() / "report.pdf");
    EXPECT_EQ(attachment("open_attachment", 0), json({{"ok", nullptr}}));
    EXPECT_EQ(read(victim), "precious");
    // Reading through a link would give the right bytes too, so the entry itself is checked for
    // being a regular file.
    EXPECT_FALSE(fs::is_symlink(message_dir() / "report.pdf"));
    EXPECT_EQ(read(message_dir() / "report.pdf"), kPdf);

    // A link as the message's directory is refused.
    const fs::path elsewhere = xdg.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // The real directory has to go first, since a link cannot be created under a name that is
    // taken.
    fs::remove_all(message_dir());
    fs::create_directory_symlink(elsewhere, message_dir());
    auto answer = attachment("open_attachment", 0);
    EXPECT_EQ(answer["err"]["kind"], "other") << answer;
    EXPECT_TRUE(entries(elsewhere).empty());
    // The one start comes from the first half of the test; the refused directory led to none.
    EXPECT_EQ(ports.opener.paths().size(), 1u);
}

TEST_F(AttachmentCommands, AFailingOpenerLeavesTheFile)
{
    ports.opener.result = std::unexpected(AppError::other("no opener worked"));
    const fs::path pdf = message_dir() / "report.pdf";
    // The error names both the written path and the opener's own reason.
    EXPECT_EQ(attachment("open_attachment", 0), error("Could not open " + pdf.string() + ": no opener worked"));
    // The copy is not cleaned up after the failure, so the path in the error still leads to a
    // file.
    EXPECT_EQ(read(pdf), kPdf);
}

// Walks through the possible answers of the save dialog in turn: cancelled, a local file, a device
// that is full, and a remote place. The fake dialog takes its answers from save_answers and
// reports a cancel when none is queued.
TEST_F(AttachmentCommands, SaveAsksWhereAndWritesThere)
{
    // Cancelled: null, nothing written. Without user-dirs.dirs the dialog picks its own start.
    EXPECT_EQ(attachment("save_attachment", 1), json({{"ok", nullptr}}));
    ASSERT_EQ(ports.file_dialogs.save_calls.size(), 1u);
    EXPECT_EQ(ports.file_dialogs.save_calls[0].title, "Save attachment");
    // The suggested name is the cleaned one, the same that open_attachment uses for its file.
    EXPECT_EQ(ports.file_dialogs.save_calls[0].default_name, "_notes.txt");
    EXPECT_EQ(ports.file_dialogs.save_calls[0].start_dir, std::nullopt);

    // The desktop's download directory is the start.
    test::ScopedEnv env;
    // The entries below start with $HOME, so it is pointed into the scratch directory to make the
    // expected path predictable.
    env.set("HOME", (xdg.root() / "home").string());
    fs::create_directories(xdg.root() / "config");
    // The reader has to skip the comment and the desktop entry, and keep the space inside the
    // quoted value.
    std::ofstream(xdg.root() / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                            << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                            << "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n";
    const fs::path target = xdg.root() / "saved name.txt";
    // The %20 must be decoded: the file is called "saved name.txt" and the answer gives that path.
    ports.file_dialogs.save_answers.push_back("file://" + xdg.root().string() + "/saved%20name.txt");
    EXPECT_EQ(attachment("save_attachment", 1), json({{"ok", target.string()}}));
    // Index 1 is the second dialog; the cancelled one above was index 0.
    EXPECT_EQ(ports.file_dialogs.save_calls.at(1).start_dir, (xdg.root() / "home" / "Down loads").string());
    EXPECT_EQ(read(target), "caf\xE9");

    // A full disk is an error, and so is a place that is no local file.
    ports.file_dialogs.save_answers.push_back("file:///dev/full");
    // On Linux /dev/full can be opened but fails on writing, so this reaches the error path after
    // a successful open.
    EXPECT_EQ(attachment("save_attachment", 0), error("No space left on device"));
    ports.file_dialogs.save_answers.push_back("sftp://host/report.pdf");
    EXPECT_EQ(attachment("save_attachment", 0), error("no local file path"));
}

TEST_F(AttachmentCommands, UnknownMessagesFailAsLoadingDoes)
{
    // Not cached, no account: loading the message fails before any dialog.
    auto answer = attachment("save_attachment", 0, "Other", 1);
    // The kind is that of an account missing from the configuration, not the "other" used for a
    // bad index.
    EXPECT_EQ(answer["err"]["kind"], "needs_setup") << answer;
    EXPECT_TRUE(ports.file_dialogs.save_calls.empty());
}

} // namespace
} // namespace qm::commands
