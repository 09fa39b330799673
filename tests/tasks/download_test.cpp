/*
 * Downloads attachments from a fake task server and checks three things: the result handed back,
 * the files left in the attachment's cache directory, and the paths passed to the opener or the
 * save dialog. The fixture seeds one task with one attachment; a test then queues a fault that
 * reshapes the next answer, runs the download to its end and compares. Faults and dialog answers
 * are used up by the calls that follow, so they have to be queued before the download they are
 * meant for.
 */
#include <future>
#include <sys/wait.h>
#include <unistd.h>

#include "attachments/file_names.hpp"
#include "core/json/encode.hpp"
#include "core/paths.hpp"
#include "tasks/download.hpp"
#include "transfer_fixture.hpp"

namespace qm::tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBody = "attachment bytes\n";

class DownloadTest : public test::TransferTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the seeding below works on the fake it provides.
        TransferTest::SetUp();
        fake().seed({{"tasks", json::array({{{"id", "t1"}}})},
            {"attachments", json::array({{{"id", "a1"}, {"task_id", "t1"}, {"data", kBody}}})}});
    }

    // With save set the file goes where the dialog says, otherwise it is handed to the opener. The
    // call blocks its thread until the download is over, so two at once need a thread each.
    Result<ApiResponse> download(std::string id, std::string name, bool save)
    {
        return async::block_on(tasks_download_attachment(std::move(id), std::move(name), save, deps(), app));
    }

    // Repeats the directory layout the download is expected to use: for "a1" it is
    // attachments/tasks-a1 below the app's cache directory.
    fs::path dir(const std::string& id = "a1") const { return *app_cache_dir() / "attachments" / ("tasks-" + id); }

    // The names in the download directory, sorted; none when it does not exist.
    std::vector<std::string> files(const std::string& id = "a1") const
    {
        std::vector<std::string> out;
        // Given an error code, the iterator becomes an empty range instead of throwing when the
        // directory cannot be opened.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir(id), error))
            out.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared with
        // literals.
        std::ranges::sort(out);
        return out;
    }

    // Completes a rule that only describes the answer. The wildcard matches whichever attachment
    // id is asked for, and the rule is a copy, so a constant test case can be passed in.
    void answer_fault(json rule)
    {
        rule["method"] = "GET";
        rule["path"] = "/api/v1/attachments/*";
        fake().fault(rule);
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

using Names = std::vector<std::string>;

TEST_F(DownloadTest, OpensAfterTheChecksumMatches)
{
    const std::string digest = sha256_hex(kBody);
    std::string upper = digest;
    // std::toupper is only defined for unsigned char values and EOF, hence the cast.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        json fault;
    };
    // A null fault leaves the fake's own answer as it is. The digest has to match in either letter
    // case, and without a digest the file is opened unchecked.
    for (const auto& c : {Case {"lower case", json()}, Case {"upper case", json {{"headers", {{"x-content-sha256", upper}}}}},
             Case {"no header", json {{"remove_headers", {"x-content-sha256"}}}}}) {
        SCOPED_TRACE(c.what);
        if (!c.fault.is_null())
            answer_fault(c.fault);
        auto result = download("a1", "report.txt", false);
        ASSERT_TRUE(result) << result.error().text();
        const fs::path local = dir() / "report.txt";
        EXPECT_EQ(result->status, 200);
        // The outer parentheses keep the commas within the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(result->body, (json {{"path", local.string()}}));
        // Exactly one name also shows that no temporary was left beside the finished file.
        EXPECT_EQ(files(), (Names {"report.txt"}));
        EXPECT_EQ(read(local), kBody);
        EXPECT_EQ(ports.opener.paths().back(), local.string());
    }
    // Each opening replaced the file before.
    EXPECT_EQ(ports.opener.paths().size(), 3u);
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile)
{
    answer_fault({{"status", 200}, {"body_kind", "empty"}, {"headers", {{"x-content-sha256", sha256_hex("")}}}});
    auto result = download("a1", "empty.txt", false);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(files(), (Names {"empty.txt"}));
    EXPECT_EQ(fs::file_size(dir() / "empty.txt"), 0u);
}

TEST_F(DownloadTest, ChecksumMismatchesLeaveNoFile)
{
    const std::string digest = sha256_hex(kBody);
    // The header is compared as a whole: a prefix or trailing text makes a correct digest a
    // mismatch, and a header that is present but empty counts as a mismatch, not as a missing one.
    for (const std::string& value : {std::string(), "sha256:" + digest, digest + " x", sha256_hex("other")}) {
        SCOPED_TRACE(value);
        answer_fault({{"headers", {{"x-content-sha256", value}}}});
        auto result = download("a1", "report.txt", false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
        EXPECT_EQ(result.error().text(), "The download was corrupted (checksum mismatch). Try again.");
        EXPECT_EQ(files(), Names {});
    }
    // A byte outside visible ASCII: nothing announced, nothing checked.
    answer_fault({{"headers", {{"x-content-sha256", "\xC3\xA9"}}}});
    EXPECT_TRUE(download("a1", "report.txt", false));
    // The one opening belongs to the download just above, so the four mismatches opened nothing.
    EXPECT_TRUE(ports.opener.paths().size() == 1u);
}

TEST_F(DownloadTest, BodyThatBreaksOff)
{
    // The cut comes after 5 bytes, short of the 17 in kBody, so what has arrived must not be kept
    // as a file.
    answer_fault({{"drop_after", 5}});
    auto result = download("a1", "report.txt", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(files(), Names {});
    EXPECT_TRUE(ports.opener.paths().empty());
}

TEST_F(DownloadTest, OtherAnswersAreReturned)
{
    // Only a 200 becomes a file. Even 204 and 206 come back as plain answers, and the 302 is
    // reported with its own status instead of being followed to the given location.
    for (int status : {401, 402, 302, 204, 206}) {
        SCOPED_TRACE(status);
        // A 204 carries no body (the client would read one as the next answer).
        answer_fault({{"status", status}, {"body_kind", status == 204 ? "empty" : "json"}, {"body", {{"n", status}}},
            {"location", "https://127.0.0.1:1/x"}});
        auto result = download("a1", "report.txt", false);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, (status == 204 ? json() : json {{"n", status}}));
        EXPECT_EQ(files(), Names {});
    }
    auto missing = download("nope", "report.txt", false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body["error"]["code"], "not_found");
    EXPECT_EQ(files("nope"), Names {});

    // A body nested past the reader's limit is text, as any other body that is not JSON.
    answer_fault({{"status", 404}, {"body_kind", "nested"}, {"depth", 50000}});
    auto deep = download("a1", "report.txt", false);
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(deep->status, 404);
    EXPECT_EQ(deep->body, std::string(50000, '[') + std::string(50000, ']'));
    EXPECT_TRUE(qm::json::dump_compact(tasks_response_json(*deep)).starts_with("{\"status\":"));
    EXPECT_EQ(files(), Names {});

    // An error body past the cap is no answer; a file of that size streams.
    answer_fault({{"status", 500}, {"body_kind", "filler"}, {"size", 17 * 1024 * 1024}});
    auto large = download("a1", "report.txt", false);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind(), AppError::Kind::Network);
    // This is larger than the error body refused above, yet it succeeds, because a 200 is written
    // to disk and not held to the cap on answers.
    answer_fault({{"status", 200}, {"body_kind", "filler"}, {"size", 20 * 1024 * 1024}});
    auto streamed = download("a1", "big.dat", false);
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(fs::file_size(dir() / "big.dat"), 20u * 1024 * 1024);
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest)
{
    // Save cancelled: no request, no directory.
    auto cancelled = download("a1", "report.txt", true);
    // A cancelled dialog is a success with a null path, not an error.
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->body, (json {{"path", nullptr}}));
    ASSERT_EQ(ports.file_dialogs.save_calls.size(), 1u);
    EXPECT_EQ(ports.file_dialogs.save_calls[0].default_name, "report.txt");

    // The capitals show that the check on the file type ignores letter case.
    auto program = download("a1", "setup.EXE", false);
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().text(), attachments::check_open_allowed("setup.EXE").error().text());

    // The id becomes part of a request path and of a directory name, so a dot or an encoded slash
    // is refused before either is made.
    for (const char* id : {"a.b", "a%2F"}) {
        auto refused = download(id, "report.txt", false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), std::string("Path not allowed: /api/v1/attachments/") + id);
        EXPECT_FALSE(fs::exists(dir(id)));
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DownloadTest, SanitisedNames)
{
    for (const char* given : {"../x", ".hidden"}) {
        const std::string name = attachments::sanitize_file_name(given);
        // Makes sure the sample really is altered; a name that passed unchanged would prove
        // nothing here.
        ASSERT_NE(name, given);
        auto opened = download("a1", given, false);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->body["path"], (dir() / name).string());

        // An empty answer cancels the dialog, so this second call only records the name that was
        // suggested.
        ports.file_dialogs.save_answers.push_back(std::nullopt);
        ASSERT_TRUE(download("a1", given, true));
        EXPECT_EQ(ports.file_dialogs.save_calls.back().default_name, name);
    }
}

TEST_F(DownloadTest, SavesWhereTheUserChooses)
{
    const fs::path chosen = xdg.root() / "saved.txt";
    {
        // These 24 bytes outnumber the 17 of kBody: a copy that did not truncate would leave 7 old
        // ones at the end.
        std::ofstream(chosen) << "an older and longer file";
    }
    // The dialog answers with a file URI, while the result carries the plain path.
    ports.file_dialogs.save_answers.push_back("file://" + chosen.string());
    auto saved = download("a1", "report.txt", true);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->body, (json {{"path", chosen.string()}}));
    EXPECT_EQ(read(chosen), kBody);
    // Once the copy has succeeded the cached file is gone, and saving does not open anything.
    EXPECT_EQ(files(), Names {});
    EXPECT_TRUE(ports.opener.paths().empty());

    // A place that no longer exists: the copy fails, the local file stays.
    ports.file_dialogs.save_answers.push_back("file://" + (xdg.root() / "gone" / "x.txt").string());
    auto failed = download("a1", "report.txt", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(files(), (Names {"report.txt"}));
}

TEST_F(DownloadTest, TemporariesOfOneAndOfDeadDownloads)
{
    // A stale temporary of a process that ended is removed; a name that only looks alike stays.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and buffers inherited from the test program. The wait then
    // reaps the child; unreaped, it would still exist as a process under that pid.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    fs::create_directories(dir());
    // The pid ties a temporary to its process: for pid 4321 the name is
    // .report.txt.tmp-4321-0.part.
    const std::string stale = ".report.txt.tmp-" + std::to_string(child) + "-0.part";
    std::ofstream(dir() / stale) << "half";
    std::ofstream(dir() / "keep.part") << "mine";
    ASSERT_TRUE(download("a1", "report.txt", false));
    EXPECT_EQ(files(), (Names {"keep.part", "report.txt"}));

    // Two downloads of one attachment at once, with different bodies sent slowly: the file ends
    // up as one of them whole.
    const std::size_t size = 200000;
    // Each body comes with its own digest, so a file mixed from both could not pass as either.
    for (const char* fill : {"a", "b"})
        answer_fault({{"status", 200}, {"body_kind", "filler"}, {"size", size}, {"fill", fill}, {"hold", true}, {"pace", 0.002},
            {"headers", {{"x-content-sha256", sha256_hex(std::string(size, fill[0]))}}}});
    // Forgets the earlier download, so that the wait below is for the two new requests.
    fake().clear_log();
    auto one = std::async(std::launch::async, [&] { return download("a1", "report.txt", false); });
    auto two = std::async(std::launch::async, [&] { return download("a1", "report.txt", false); });
    // Both requests are in before either body is released, which makes the downloads overlap.
    wait_for_requests(2);
    fake().release();
    auto first = one.get();
    auto second = two.get();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    const std::string stored = read(dir() / "report.txt");
    ASSERT_EQ(stored.size(), size);
    // Either may finish last, so both outcomes are right.
    EXPECT_TRUE(stored == std::string(size, 'a') || stored == std::string(size, 'b'));
    EXPECT_EQ(files(), (Names {"keep.part", "report.txt"}));
}

} // namespace
} // namespace qm::tasks
