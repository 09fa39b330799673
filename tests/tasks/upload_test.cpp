/*
 * Runs tasks_upload_attachment against a fake HTTP server and compares what the server received,
 * what progress was reported, which pauses were asked for and what the caller got back. The
 * fixture seeds one task and a chunk size of 4, and its helpers block until the upload has ended,
 * so logs and events can be read straight afterwards. Faults are queued on the fake before the
 * upload they are meant for, and a rule without a count answers one request. Event and pause
 * recorders belong to the fixture and carry over between uploads of one test. Two plain tests at
 * the end check file names, content types, session parsing and chunk arithmetic without a server.
 */
#include <future>

#include "core/json/encode.hpp"
#include "db/cache.hpp"
#include "state/app_state.hpp"
#include "support/cache_sql.hpp"
#include "sync/prefetch.hpp"
#include "transfer_fixture.hpp"

namespace qm::tasks {
namespace {

using tasks::UploadEmailAttachment;
using tasks::UploadFile;
using tasks::UploadSource;
using nlohmann::json;

// Ten bytes with the seeded chunk size of 4 make three chunks of 4, 4 and 2 bytes, so the last one
// is short.
constexpr std::string_view kTen = "0123456789";

class UploadTest : public test::TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        // The id is the default task of upload() and upload_file(). A test that calls
        // fake().reset() has to seed both values again.
        fake().seed({{"tasks", json::array({{{"id", "t1"}}})}, {"chunk_size", 4}});
    }

    // Blocks the calling thread until the coroutine has ended. The result holds an HTTP answer of
    // whatever status; the error side is for failures such as an unreadable file, a refused path
    // or a session that cannot be used.
    Result<ApiResponse> upload(UploadSource source, std::string task_id = "t1")
    {
        UploadPorts upload_ports {&ports.events, &pauses, pool};
        return async::block_on(tasks_upload_attachment(std::move(task_id), std::move(source), "p1", deps(), upload_ports));
    }
    Result<ApiResponse> upload_file(const std::filesystem::path& path, std::string task_id = "t1")
    {
        return upload(UploadFile {path.string()}, std::move(task_id));
    }

    // The "sent" of every progress event, checking the other keys on the way.
    std::vector<std::uint64_t> progress(std::uint64_t total)
    {
        // taken() hands the events over and empties the recorder, so a second upload in the same
        // test is judged by its own events alone.
        std::vector<std::uint64_t> sent;
        for (const auto& [name, payload] : ports.events.taken()) {
            EXPECT_EQ(name, "tasks-upload-progress");
            // The ordered variant keeps the keys as they were written. The plain json type sorts
            // them, and "id" would then come first whatever the payload looked like.
            auto parsed = nlohmann::ordered_json::parse(payload);
            EXPECT_EQ(parsed.begin().key(), "id");
            EXPECT_EQ(parsed["id"], "p1");
            EXPECT_EQ(parsed["total"], total);
            sent.push_back(parsed["sent"].get<std::uint64_t>());
        }
        return sent;
    }

    // The given members replace those of the session the fake would otherwise answer with; the
    // rest, such as the chunk size, stays as seeded.
    void session_fault(json session)
    {
        fake().fault({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"session", std::move(session)}});
    }
    // Hits chunk 0 alone, so chunks 1 and 2 go through. Several rules are used up in the order in
    // which they were added.
    void chunk_fault(json rule)
    {
        rule["method"] = "PUT";
        rule["path"] = "/api/v1/uploads/*/chunks/0";
        fake().fault(rule);
    }

    // Grows over all uploads of a test; an expected list therefore includes the pauses of earlier
    // uploads.
    test::RecordedPauses pauses;
    // Stays empty for uploads from a path. The test that uploads an attachment of a cached message
    // fills it.
    std::optional<db::Pool> pool;
};

using Log = std::vector<std::string>;

TEST_F(UploadTest, SendsEveryChunkAndCompletes)
{
    auto path = write_file("notes.txt", kTen);
    auto result = upload_file(path);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(result->body["file_name"], "notes.txt");
    EXPECT_EQ(result->body["content_type"], "text/plain");
    EXPECT_EQ(requests(), (Log {"POST /api/v1/tasks/t1/uploads", "PUT /api/v1/uploads/U/chunks/0", "PUT /api/v1/uploads/U/chunks/1",
                              "PUT /api/v1/uploads/U/chunks/2", "POST /api/v1/uploads/U/complete"}));
    // One event comes before the first chunk and one after each chunk: 0, then 4, 8 and 10.
    EXPECT_EQ(progress(10), (std::vector<std::uint64_t> {0, 4, 8, 10}));
    EXPECT_TRUE(pauses.seconds().empty());

    // The session body, byte for byte, and the chunks as octets (the fake checks the digest).
    auto log = fake().log();
    // The log keeps a digest of the body, so the expected text is hashed too. Another key order or
    // a single extra space would make the comparison fail.
    const std::string announced
        = R"({"content_type":"text/plain","file_name":"notes.txt","sha256":")" + sha256_hex(kTen) + R"(","size":10})";
    EXPECT_EQ(log[0].body_sha256, sha256_hex(announced));
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    // Entry 0 is the session request and entry 4 the complete; the three between them are the
    // chunks.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(log[i].header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(log[i].header("Authorization"), "Bearer " + fake().token());
    }
    // The last chunk starts at 2 * 4 = 8 and has 10 - 8 = 2 bytes left.
    EXPECT_EQ(log[3].body_length, 2u);
    EXPECT_EQ(fake().state()["attachments"][0]["sha256"], sha256_hex(kTen));
}

TEST_F(UploadTest, ChunksTheServerHoldsAreNotSent)
{
    auto path = write_file("a.bin", kTen);
    // Every chunk listed: one event with the whole size, straight to complete.
    session_fault({{"received", {0, 1, 2}}});
    // The fake never received the bytes it lists, so the complete is not accepted and a DELETE
    // abandons the session. The answer is still a result, not an error.
    auto all = upload_file(path);
    ASSERT_TRUE(all);
    EXPECT_EQ(progress(10), (std::vector<std::uint64_t> {10}));
    auto log = requests();
    EXPECT_EQ(log, (Log {"POST /api/v1/tasks/t1/uploads", "POST /api/v1/uploads/U/complete", "DELETE /api/v1/uploads/U"}));

    // Duplicates count once; numbers at or past chunk_count are neither sent nor counted.
    fake().clear_log();
    session_fault({{"received", {1, 1, 3, 7}}});
    auto some = upload_file(path);
    ASSERT_TRUE(some);
    // Chunk 1 counts once, for 4 bytes, and 3 and 7 lie outside the three chunks. Progress starts
    // at 4, chunk 0 raises it to 8 and the two bytes of chunk 2 to 10.
    EXPECT_EQ(progress(10), (std::vector<std::uint64_t> {4, 8, 10}));
    log = requests();
    // The session, two chunks, the complete and the DELETE that follows it, since the fake lacks
    // chunk 1.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "PUT /api/v1/uploads/U/chunks/0");
    EXPECT_EQ(log[2], "PUT /api/v1/uploads/U/chunks/2");
}

TEST_F(UploadTest, EmptyFiles)
{
    auto path = write_file("empty", "");
    // The server's count for no bytes is 0: one event, then complete.
    auto none = upload_file(path);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->status, 201);
    EXPECT_EQ(progress(0), (std::vector<std::uint64_t> {0, }));
    // The session and the complete; no chunk lies between them.
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(fake().state()["attachments"][0]["sha256"], sha256_hex(""));

    // One chunk of no bytes is still sent, with an empty body.
    fake().clear_log();
    session_fault({{"chunk_count", 1}});
    auto one = upload_file(path);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->status, 201);
    auto log = fake().log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].method, "PUT");
    EXPECT_EQ(log[1].body_length, 0u);
    // Two events with the same value: one before the first chunk and one after the chunk of no
    // bytes.
    EXPECT_EQ(progress(0), (std::vector<std::uint64_t> {0, 0}));
}

TEST_F(UploadTest, RetriesWithPausesAndSessionChecks)
{
    auto path = write_file("a.bin", kTen);
    // Three refusals use the rule up, so the fourth attempt at chunk 0 reaches the normal
    // handling.
    chunk_fault({{"status", 503}, {"times", 3}});
    auto result = upload_file(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(pauses.seconds(), (std::vector<int> {1, 2, 3}));
    auto log = requests();
    // One session, four attempts at chunk 0, three session checks between them, chunks 1 and 2,
    // and the complete: 1 + 4 + 3 + 2 + 1 = 11.
    ASSERT_EQ(log.size(), 11u);
    // Attempts and checks alternate: after a failed PUT the session is asked whether the chunk
    // arrived before it is sent again.
    for (int i : {1, 3, 5, 7})
        EXPECT_EQ(log[i], "PUT /api/v1/uploads/U/chunks/0");
    for (int i : {2, 4, 6})
        EXPECT_EQ(log[i], "GET /api/v1/uploads/U");

    // A chunk stored whose answer was lost: the check lists it, no second PUT.
    fake().reset();
    // The reset also removed the task and the chunk size.
    fake().seed({{"tasks", json::array({{{"id", "t1"}}})}, {"chunk_size", 4}});
    chunk_fault({{"store_then_drop", true}});
    auto dropped = upload_file(path);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 201);
    log = requests();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "PUT /api/v1/uploads/U/chunks/0");
    EXPECT_EQ(log[2], "GET /api/v1/uploads/U");
    EXPECT_EQ(log[3], "PUT /api/v1/uploads/U/chunks/1");
    // The first three pauses belong to the upload above. The lost answer adds one pause of a
    // second, because the pause comes before the check that finds the chunk stored.
    EXPECT_EQ(pauses.seconds(), (std::vector<int> {1, 2, 3, 1}));
}

TEST_F(UploadTest, ChunkAnswersThatStopTheUpload)
{
    auto path = write_file("a.bin", kTen);
    struct Case {
        int status;
        int times;
        std::vector<int> pauses;
    };
    // 413 and 308 end the upload at the first answer. 500 is tried four times, with pauses of 1, 2
    // and 3 seconds, and then the fourth answer is returned.
    for (const Case& c : {Case {413, 1, {}}, Case {308, 1, {}}, Case {500, 4, {1, 2, 3}}}) {
        SCOPED_TRACE(c.status);
        fake().reset();
        fake().seed({{"tasks", json::array({{{"id", "t1"}}})}, {"chunk_size", 4}});
        // The attempt number in the body tells which answer reached the caller. The location
        // matters for 308: the status comes back unchanged, so the redirect is not followed.
        for (int i = 1; i <= c.times; ++i)
            chunk_fault({{"status", c.status}, {"body", {{"attempt", i}}}, {"location", "https://127.0.0.1:1/x"}});
        // A recorder for this case alone, because the fixture's would add up the pauses of all
        // cases.
        test::RecordedPauses recorded;
        UploadPorts upload_ports {&ports.events, &recorded, std::nullopt};
        auto result = async::block_on(tasks_upload_attachment("t1", UploadFile {path.string()}, "p1", deps(), upload_ports));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, (json {{"attempt", c.times}}));
        EXPECT_EQ(recorded.seconds(), c.pauses);
        auto log = requests();
        EXPECT_EQ(log.back(), "DELETE /api/v1/uploads/U");
        // Session, first PUT and DELETE make 3, and each pause adds a check and another PUT. For
        // 500 that is 3 + 2 * 3 = 9.
        EXPECT_EQ(log.size(), 3 + 2 * c.pauses.size());
        EXPECT_TRUE(fake().state()["uploads"].empty());
        ports.events.taken();
    }
}

TEST_F(UploadTest, SessionAndCompleteAnswers)
{
    auto path = write_file("a.bin", kTen);
    // A complete answered 200 is no success: abandoned, returned.
    fake().fault({{"method", "POST"}, {"path", "/api/v1/uploads/*/complete"}, {"status", 200}});
    auto complete = upload_file(path);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->status, 200);
    EXPECT_EQ(requests().back(), "DELETE /api/v1/uploads/U");

    // Session refused: returned as it is, nothing to abandon.
    for (int status : {401, 404}) {
        fake().clear_log();
        fake().fault({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"status", status}});
        auto refused = upload_file(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, status);
        // Without a session there is no upload id, so no DELETE follows.
        EXPECT_EQ(requests().size(), 1u);
    }

    // A 201 that is no session.
    fake().clear_log();
    // The body names an upload id but lacks the other fields. The answer as a whole is rejected,
    // and not even that id is used for a DELETE.
    fake().fault({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"status", 201}, {"body", {{"upload_id", "x"}}}});
    auto odd = upload_file(path);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(odd.error().text(), "unexpected upload answer: missing field `chunk_size`");
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(UploadTest, PathsRefusedByTheCheck)
{
    // The content is read before the path is checked: a missing file fails first.
    auto missing = upload_file(xdg.root() / "missing", "a.b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory");

    auto path = write_file("a.bin", kTen);
    auto task = upload_file(path, "a.b");
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().text(), "Path not allowed: /api/v1/tasks/a.b/uploads");
    // Holds for both uploads above: the file is read and the path checked before anything goes
    // out.
    EXPECT_TRUE(requests().empty());

    // An upload id the check refuses: the first chunk stops, the abandon is refused as well.
    session_fault({{"upload_id", "up.9"}});
    auto id = upload_file(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), AppError::Kind::Other);
    // The caller gets the error of the chunk. The refusal of the abandon, whose path contains the
    // same id, does not replace it.
    EXPECT_EQ(id.error().text(), "Path not allowed: /api/v1/uploads/up.9/chunks/0");
    EXPECT_EQ(requests(), (Log {"POST /api/v1/tasks/t1/uploads"}));
}

TEST_F(UploadTest, FileThatShrinksAfterHashing)
{
    auto path = write_file("a.bin", kTen);
    // Holds the session answer back until release(), which leaves time to change the file between
    // hashing and sending.
    fake().fault({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"hold", true}});
    // The upload blocks while its answer is held, so it needs a thread of its own.
    auto running = std::async(std::launch::async, [&] { return upload_file(path); });
    // The request already carries size and digest, so once it has arrived the hashing is over and
    // the file may shrink.
    wait_for_requests(1);
    std::filesystem::resize_file(path, 2);
    fake().release();
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Other);
    // Chunk 0 needs 4 bytes and the file now has 2. The read fails before a PUT is sent, and the
    // open session is abandoned.
    EXPECT_EQ(result.error().text(), "failed to fill whole buffer");
    EXPECT_EQ(requests(), (Log {"POST /api/v1/tasks/t1/uploads", "DELETE /api/v1/uploads/U"}));
}

TEST_F(UploadTest, SessionGeometryThatDoesNotFit)
{
    auto five = write_file("five", "01234");
    const std::string text = "unexpected upload answer: chunk geometry does not fit the file";
    // Five bytes need two chunks of 4, so the first count is far too large; a chunk size of 0
    // covers no byte whatever the count.
    for (json session : {json {{"chunk_count", UINT64_MAX}}, json {{"chunk_size", 0}, {"chunk_count", 1}}}) {
        SCOPED_TRACE(session.dump());
        fake().clear_log();
        session_fault(session);
        auto result = upload_file(five);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), text);
        auto log = requests();
        // The geometry is checked before any chunk is sent: the session is opened and then deleted
        // at once.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(log[1].starts_with("DELETE /api/v1/uploads/"));
    }

    // An offset past 64 bits is beyond the end: it counts 0, never chunk 0 a second time.
    fake().clear_log();
    // Drops the events of the two refused uploads, which progress() would otherwise count.
    ports.events.taken();
    // 2^36 * 2^28 is 2^64, which wraps to 0 in 64 bits. Taken as offset 0, the listed chunk would
    // count as the whole file and progress would start at 5.
    session_fault({{"chunk_size", 1ull << 28}, {"received", {1ull << 36}}});
    auto wrapped = upload_file(five);
    ASSERT_TRUE(wrapped) << wrapped.error().text();
    EXPECT_EQ(wrapped->status, 201);
    EXPECT_EQ(progress(5), (std::vector<std::uint64_t> {0, 5}));
}

// Answers nested past the reader's limit are text on every request of an upload.
TEST_F(UploadTest, DeeplyNestedAnswersAreText)
{
    const json deep_fault = {{"body_kind", "nested"}, {"depth", 50000}};
    // The text the fake sends for this depth; the body has to come back as this one string,
    // unparsed.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    auto path = write_file("a.bin", kTen);
    auto with = [&](json rule) {
        rule.update(deep_fault);
        return rule;
    };

    // The session answer is no session.
    fake().fault(with({{"method", "POST"}, {"path", "/api/v1/tasks/*/uploads"}, {"status", 201}}));
    auto opened = upload_file(path);
    ASSERT_FALSE(opened);
    // The message quotes the answer, so a failure prints its first 80 characters only.
    EXPECT_TRUE(opened.error().text().starts_with("unexpected upload answer: invalid type: string \"[[[")) << opened.error().text().substr(0, 80);

    // A retried chunk whose session check answers the same is not confirmed; the refusal is returned.
    fake().clear_log();
    chunk_fault(with({{"status", 503}}));
    fake().fault(with({{"method", "GET"}, {"path", "/api/v1/uploads/*"}, {"status", 200}}));
    // Queued behind the 503, so it answers the second attempt at chunk 0, after the session check.
    chunk_fault(with({{"status", 413}}));
    auto refused = upload_file(path);
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, deep);
    EXPECT_TRUE(qm::json::dump_compact(tasks_response_json(*refused)).starts_with("{\"status\":"));
    EXPECT_EQ(requests(), (Log {"POST /api/v1/tasks/t1/uploads", "PUT /api/v1/uploads/U/chunks/0", "GET /api/v1/uploads/U",
                              "PUT /api/v1/uploads/U/chunks/0", "DELETE /api/v1/uploads/U"}));

    // The complete answer.
    fake().fault(with({{"method", "POST"}, {"path", "/api/v1/uploads/*/complete"}, {"status", 201}}));
    auto completed = upload_file(path);
    ASSERT_TRUE(completed) << completed.error().text();
    EXPECT_EQ(completed->status, 201);
    EXPECT_EQ(completed->body, deep);
}

TEST_F(UploadTest, AChunkSizeFarBeyondTheFileSendsItInOneChunk)
{
    const std::string data(10 * 1024, 'x');
    auto path = write_file("ten-k", data);
    session_fault({{"chunk_size", 1ull << 40}});
    auto result = upload_file(path);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(requests(), (Log {"POST /api/v1/tasks/t1/uploads", "PUT /api/v1/uploads/U/chunks/0",
                              "POST /api/v1/uploads/U/complete"}));
    // The body has the length of the file. Memory sized by the announced chunk would be 2^40 bytes
    // for 10 KiB of data.
    EXPECT_EQ(fake().log()[1].body_length, data.size());
    EXPECT_EQ(progress(data.size()), (std::vector<std::uint64_t> {0, data.size()}));
}

TEST_F(UploadTest, AttachmentOfACachedMessage)
{
    qm::test::TempDir dir;
    auto opened = db::open_cache_pool(dir.path() / "cache.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    pool = std::move(*opened);
    qm::test::sql(*pool, "INSERT INTO mailbox VALUES ('me@example.org', 'INBOX', 1);"
                         "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('me@example.org', 'INBOX', 4, 1, 0)");
    // Two parts, of which the text part is no attachment: index 0 is the PDF.
    const std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                            "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                            "--b\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"r.pdf\"\r\n\r\n%PDF-1.4 x\r\n--b--\r\n";
    auto stored = async::block_on(sync::store_raw_message(*pool, "me@example.org", "INBOX", 4, raw));
    ASSERT_TRUE(stored) << stored.error().text();

    auto result = upload(UploadEmailAttachment {"me@example.org", "INBOX", 4, 0});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 201);
    auto attachment = fake().state()["attachments"][0];
    EXPECT_EQ(attachment["file_name"], "r.pdf");
    EXPECT_EQ(attachment["content_type"], "application/pdf");
    // The line break before the closing boundary belongs to the boundary in MIME, so it is not
    // part of the digest.
    EXPECT_EQ(attachment["sha256"], sha256_hex("%PDF-1.4 x"));

    auto missing = upload(UploadEmailAttachment {"me@example.org", "INBOX", 4, 5});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Attachment not found.");
}

TEST(UploadNames, FileNameAndContentType)
{
    struct Case {
        std::string path, name, type;
    };
    // A trailing slash or "/." is dropped, while ".." and an empty path have no name and become
    // "file". The type follows the last extension in any case; a leading dot starts no extension.
    // The byte E9 is not valid UTF-8 here and turns into U+FFFD, written EF BF BD.
    const Case cases[] = {
        {"/a/b/", "b", "application/octet-stream"},
        {"/a/b/.", "b", "application/octet-stream"},
        {"/a/b/..", "file", "application/octet-stream"},
        {"/", "file", "application/octet-stream"},
        {"", "file", "application/octet-stream"},
        {".", "file", "application/octet-stream"},
        {"/home/u/.bashrc", ".bashrc", "application/octet-stream"},
        {"x/a.tar.gz", "a.tar.gz", "application/gzip"},
        {"x/REPORT.PDF", "REPORT.PDF", "application/pdf"},
        {"x/caf\xE9.txt", "caf\xEF\xBF\xBD.txt", "text/plain"},
        {"x/a.p\xE9", "a.p\xEF\xBF\xBD", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(upload_content_type(last_component(c.path).value_or("file")), c.type) << c.path;
    }
}

TEST(UploadSessions, ParseAndGeometry)
{
    struct Case {
        const char* body;
        const char* error; // "" when it parses
    };
    // A session may be an object, whose unknown keys are ignored, or an array with exactly four
    // values in field order.
    const Case cases[] = {
        {R"({"upload_id":"u","chunk_size":4,"chunk_count":2,"received":[1],"other":true})", ""},
        {R"(["u",4,2,[1]])", ""},
        {R"({"chunk_size":4,"chunk_count":2,"received":[]})", "missing field `upload_id`"},
        {R"({"upload_id":"u","chunk_size":4,"chunk_count":2})", "missing field `received`"},
        {R"(["u",4,2])", "invalid length 3, expected struct UploadSession with 4 elements"},
        {R"(["u",4,2,[],5])", "invalid length 5, expected fewer elements in array"},
        {R"("u")", "invalid type: string \"u\", expected struct UploadSession"},
        {R"({"upload_id":"u","chunk_size":-4,"chunk_count":2,"received":[]})", "invalid value: integer `-4`, expected u64"},
        {R"({"upload_id":"u","chunk_size":4.5,"chunk_count":2,"received":[]})", "invalid type: floating point `4.5`, expected u64"},
        {R"({"upload_id":"u","chunk_size":4,"chunk_count":2,"received":["1"]})", "invalid type: string \"1\", expected u64"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_upload_session(json::parse(c.body));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(parsed) << c.body << ": " << parsed.error();
            EXPECT_EQ(*parsed, (UploadSession {"u", 4, 2, {1}}));
        } else {
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // Chunk 2 of size 4 starts at 8 and gets the last 2 of 10 bytes. Chunk 3 would start at 12,
    // past the end, and the last case has an offset of 2^64, which must not wrap to 0.
    EXPECT_EQ(chunk_length(2, 4, 10), 2u);
    EXPECT_EQ(chunk_length(3, 4, 10), 0u);
    EXPECT_EQ(chunk_length(1ull << 36, 1ull << 28, 10), 0u);
}

} // namespace
} // namespace qm::tasks
