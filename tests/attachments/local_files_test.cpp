/*
 * Creates real files, links and pipes in a temporary directory and checks which of them are
 * described as attachments, with what name and size. One test calls the describing function
 * directly; the others send commands through the dispatcher and compare the JSON envelope that
 * comes back, with the file chooser replaced by a fake whose answers are queued beforehand. Paths
 * that do not lead to a regular file drop out without an error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "attachments/local_files.hpp"
#include "commands/dispatcher.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"

namespace qm::attachments {
namespace {

namespace fs = std::filesystem;

class LocalFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name, std::size_t size)
    {
        const fs::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path.string();
    }
    // Only builds the path, so it also serves for things that do not exist.
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }

    // The answer envelope of a command, parsed.
    nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        // Shared with the responder, which may still answer after the wait below has timed out and
        // this function has returned.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        commands::Invocation invocation {name, std::move(args), app,
            commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        EXPECT_TRUE(commands::invoke_handler(invocation)) << name;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            // Becomes JSON null, so the caller's comparison fails too instead of the test hanging.
            return nullptr;
        }
        return nlohmann::json::parse(future.get());
    }

    test::TempDir dir;
    test::FakePorts ports;
    AppHandle app = ports.make_app({"quillmere"});
};

TEST_F(LocalFiles, DescribesRegularFilesAndSkipsTheRest)
{
    const std::string a = file("a.txt", 5);
    const std::string empty = file("empty", 0);
    fs::create_directory(at("folder"));
    // A pipe exists but is not a regular file, and opening one to read could block until somebody
    // writes.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_symlink(a, at("link.pdf"));
    fs::create_symlink(at("missing"), at("dangling"));

    // The slash after a.txt makes the system treat a file as a directory, so that path fails. The
    // repeated path is kept, and the results follow the order given here.
    const std::vector<std::string> paths {a, at("folder"), at("missing"), at("pipe"), at("link.pdf"), at("dangling"), a,
        at("folder/.."), "/", empty, "", at("a.txt/")};
    EXPECT_EQ(describe_paths(paths), (std::vector<FileInfo> {
                                         {a, "a.txt", 5},
                                         {at("link.pdf"), "link.pdf", 5}, // the link's name, the target's size
                                         {a, "a.txt", 5},
                                         {empty, "empty", 0},
                                     }));
    EXPECT_TRUE(describe_paths({}).empty());
}

TEST_F(LocalFiles, DescribeFilesAnswersInlineInKeyOrder)
{
    const std::string a = file("a.txt", 3);
    auto answer = call("describe_files", {{"paths", {a, at("nothing"), a}}});
    const nlohmann::json entry {{"path", a}, {"name", "a.txt"}, {"size", 3}};
    EXPECT_EQ(answer, (nlohmann::json {{"ok", {entry, entry}}}));
    EXPECT_EQ(call("describe_files", {{"paths", nlohmann::json::array()}}), (nlohmann::json {{"ok", nlohmann::json::array()}}));
    // Compared as text because the parsed objects above sort their keys and would hide a wrong
    // order.
    EXPECT_EQ(file_infos_json({{"/p", "p", 1}}).dump(), R"([{"path":"/p","name":"p","size":1}])");
}

TEST_F(LocalFiles, PickFilesKeepsLocalChoicesOnly)
{
    const std::string a = file("a b.txt", 2);
    // The byte FF is never valid in UTF-8, but a Linux file name may contain it.
    const std::string bad_name = dir.path().string() + "/bad\xFF.bin";
    std::ofstream(bad_name, std::ios::binary) << "xyz";

    ports.file_dialogs.open_answers.push_back(std::nullopt); // cancelled
    EXPECT_EQ(call("pick_files"), (nlohmann::json {{"ok", nlohmann::json::array()}}));

    // Only the two file URIs survive. %20 becomes a space and %FF the raw byte, which is needed to
    // find the file on disk.
    ports.file_dialogs.open_answers.push_back(std::vector<std::string> {"file://" + dir.path().string() + "/a%20b.txt",
        "sftp://host/x.txt", "file://" + dir.path().string() + "/bad%FF.bin", "not a uri"});
    // The answer carries the replacement character for the bad byte, since JSON text must be valid
    // UTF-8. The size of 3 shows that the file was measured under its real name.
    const std::string shown = dir.path().string() + "/bad\xEF\xBF\xBD.bin";
    EXPECT_EQ(call("pick_files"), (nlohmann::json {{"ok",
                                      {{{"path", a}, {"name", "a b.txt"}, {"size", 2}},
                                          {{"path", shown}, {"name", "bad\xEF\xBF\xBD.bin"}, {"size", 3}}}}}));
    EXPECT_EQ(ports.file_dialogs.open_titles, (std::vector<std::string> {"Attach files", "Attach files"}));
}

} // namespace
} // namespace qm::attachments
