/*
 * Drives the commands get_image_trust and set_image_trust through the dispatcher and compares both
 * the answer envelope and the text of image_trust.json in the configuration directory. A fixture
 * turns a command into a plain string result, so a test can change the file, call a command and
 * look at the file again. The answer to a change holds both lists as they stand afterwards. The
 * last test leaves the commands out and calls the parser and the writer of the file text directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "message/image_trust.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::message {
namespace {

// The order of the members matters: app is built from ports, so ports must be declared before it.
// xdg comes first and is therefore destroyed last, after the application that works in its
// directory.
class ImageTrustFile : public ::testing::Test {
protected:
    // The answer envelope of an inline command, as text.
    std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        // The responder writes into this local by reference, so the helper suits only commands
        // that answer before invoke_handler returns. A string still empty afterwards means that no
        // answer came.
        std::string answer;
        commands::Invocation invocation {
            name, std::move(args), app, commands::Responder([&answer](std::string envelope) { answer = std::move(envelope); })};
        // An ASSERT would not compile here, because it returns without a value; the helper reports
        // the failure and carries on.
        EXPECT_TRUE(commands::invoke_handler(invocation)) << name;
        EXPECT_FALSE(answer.empty()) << name << " did not answer inline";
        return answer;
    }
    std::string trust(const std::string& kind, const std::string& value, bool trusted)
    {
        return call("set_image_trust", {{"kind", kind}, {"value", value}, {"trusted", trusted}});
    }
    std::string path() const { return (xdg.config_dir() / "image_trust.json").string(); }

    test::ScopedXdg xdg;
    test::FakePorts ports;
    AppHandle app = ports.make_app({"quillmere"});
};

TEST_F(ImageTrustFile, NoFileMeansEmptyListsAndTheFirstChangeWritesIt)
{
    EXPECT_EQ(call("get_image_trust"), R"({"ok":{"senders":[],"domains":[]}})");
    // Reading alone must not create the file.
    EXPECT_FALSE(xdg.config_exists("image_trust.json"));

    // The value is trimmed and lowercased before it is stored; the bytes at its end are U+2003, so
    // trimming covers Unicode spaces and not just ASCII ones.
    EXPECT_EQ(trust("sender", "  Alice@Example.ORG \xE2\x80\x83", true), R"({"ok":{"senders":["alice@example.org"],"domains":[]}})");
    EXPECT_EQ(xdg.read_config("image_trust.json"), "{\n  \"senders\": [\n    \"alice@example.org\"\n  ],\n  \"domains\": []\n}");
    const std::string once = xdg.read_config("image_trust.json");
    EXPECT_EQ(trust("sender", "alice@example.org", true), R"({"ok":{"senders":["alice@example.org"],"domains":[]}})");
    EXPECT_EQ(xdg.read_config("image_trust.json"), once);

    // Lowercasing goes beyond ASCII: U+00DC becomes U+00FC. The literal is split because B and E
    // are hex digits and would be read as part of the escape.
    EXPECT_EQ(trust("domain", "\xC3\x9C" "BER.example", true), R"({"ok":{"senders":["alice@example.org"],"domains":["über.example"]}})");
    EXPECT_EQ(trust("domain", "", true), R"({"ok":{"senders":["alice@example.org"],"domains":["","über.example"]}})");
    EXPECT_EQ(trust("domain", "", false), R"({"ok":{"senders":["alice@example.org"],"domains":["über.example"]}})");
    EXPECT_EQ(call("get_image_trust"), R"({"ok":{"senders":["alice@example.org"],"domains":["über.example"]}})");
}

TEST_F(ImageTrustFile, UntrustingAnAbsentValueStillRewritesTheFile)
{
    // Unknown keys are ignored, even repeated ones, and a missing list counts as empty. The
    // rewrite then sorts the senders and drops the unknown keys.
    xdg.write_config("image_trust.json", R"({"senders":["b@x","a@x"], "other": 1, "other": [2]})");
    EXPECT_EQ(trust("sender", "c@x", false), R"({"ok":{"senders":["a@x","b@x"],"domains":[]}})");
    EXPECT_EQ(xdg.read_config("image_trust.json"),
        "{\n  \"senders\": [\n    \"a@x\",\n    \"b@x\"\n  ],\n  \"domains\": []\n}");
}

TEST_F(ImageTrustFile, KindsAreExact)
{
    EXPECT_EQ(trust("Sender", "a@x", true), R"({"err":{"kind":"other","message":"unknown trust kind: Sender"}})");
    EXPECT_FALSE(xdg.config_exists("image_trust.json"));
    // A file that cannot be read is reported before a wrong kind.
    xdg.write_config("image_trust.json", "{");
    // Only the start of the message is checked: rfind from position 0 finds the path there or
    // nowhere.
    const auto answer = nlohmann::json::parse(trust("senders", "a@x", true));
    EXPECT_EQ(answer["err"]["message"].get<std::string>().rfind(path() + ": ", 0), 0u) << answer;
}

TEST_F(ImageTrustFile, DamagedFilesFailBothCommandsAndStayAsTheyAre)
{
    struct Case {
        std::string text;
        std::string error; // after "{path}: "
    };
    // Columns count from 1. In the repeated field row the second key spans columns 15 to 23, so
    // the error points at its closing quote.
    const Case cases[] = {
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"senders":[],"senders":[]})", "duplicate field `senders` at line 1 column 23"},
        {R"({"domains":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
        {R"({"senders":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 14"},
        {"[]", "invalid type: sequence, expected struct ImageTrust at line 1 column 1"},
    };
    for (const auto& c : cases) {
        xdg.write_config("image_trust.json", c.text);
        const nlohmann::json failed {{"err", {{"kind", "other"}, {"message", path() + ": " + c.error}}}};
        EXPECT_EQ(nlohmann::json::parse(call("get_image_trust")), failed) << c.text;
        EXPECT_EQ(nlohmann::json::parse(trust("domain", "x", true)), failed) << c.text;
        // The failed change must not have replaced the damaged text, which the user may still want
        // to repair.
        EXPECT_EQ(xdg.read_config("image_trust.json"), c.text);
    }
}

TEST(ImageTrustText, DuplicatesCollapseAndListsComeSorted)
{
    auto parsed = parse_image_trust(R"({"domains":["b","a","b"],"senders":["z"]})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The fields are senders, then domains, although the input names domains first.
    EXPECT_EQ(*parsed, (ImageTrust {{"z"}, {"a", "b"}}));
    EXPECT_EQ(image_trust_file_text({}), "{\n  \"senders\": [],\n  \"domains\": []\n}");
}

} // namespace
} // namespace qm::message
