/*
 * Decodes JSON arguments into the typed structs of the commands and checks both the values and the
 * exact refusal texts. Most tests are tables of JSON text and expected outcome, run through
 * decode_args and, on failure, invalid_args_text, which adds the argument and command names to the
 * reason. The cases fix which argument is blamed first, which keys may be missing or null, and
 * that some structs can also be given as arrays in field order. The last test checks that
 * extremely deep input is refused early.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "core/endpoints.hpp"

using namespace qm::commands;

namespace {

// Reduces a decode to plain text, "ok" or the refusal, so that different argument types can share
// one table. The text must be valid JSON, since parse throws otherwise.
template <class T>
std::string outcome(const char* args_text)
{
    auto decoded = decode_args<T>(nlohmann::json::parse(args_text));
    if (!decoded)
        return invalid_args_text(decoded.error(), "cmd");
    return "ok";
}

} // namespace

TEST(CommandArgs, RefusalsNameTheFirstBadArgument)
{
    struct Case {
        // Every instantiation of outcome has this same signature, so a row picks its argument type
        // through the pointer.
        std::string (*decode)(const char*);
        const char* args;
        const char* expected;
    };
    // Arguments are checked in the order of the struct, not of the JSON: {"folder":1,"uid":"5"} is
    // blamed on the missing account although both given values are wrong too. Unknown keys such as
    // "more" are ignored. A fault inside a nested object is reported under the outer argument, so
    // an account without an email names `account`. Integers must fit their type: -2147483648 is
    // the lowest i32 and passes, 2147483648 is one above the highest and fails, and 1.0 fails
    // because it is written as a floating point number.
    const Case cases[] = {
        {outcome<SetReadArgs>, R"({"account":"a","folder":"f","uid":5,"read":true,"more":[]})", "ok"},
        {outcome<SetReadArgs>, R"({"account":"a","folder":"f","uid":5})", "invalid args `read` for command `cmd`: missing field `read`"},
        {outcome<SetReadArgs>, R"({"account":"a","folder":"f","uid":"5","read":true})",
            "invalid args `uid` for command `cmd`: invalid type: string \"5\", expected u32"},
        {outcome<SetReadArgs>, R"({"folder":1,"uid":"5"})", "invalid args `account` for command `cmd`: missing field `account`"},
        {outcome<SetReadArgs>, R"({"account":"a","folder":"f","uid":5,"read":1})",
            "invalid args `read` for command `cmd`: invalid type: integer `1`, expected a boolean"},
        {outcome<NotificationTargetArgs>, R"({"id":-2147483648})", "ok"},
        {outcome<NotificationTargetArgs>, R"({"id":2147483648})",
            "invalid args `id` for command `cmd`: invalid value: integer `2147483648`, expected i32"},
        {outcome<NotificationTargetArgs>, R"({"id":1.0})", "invalid args `id` for command `cmd`: invalid type: floating point `1.0`, expected i32"},
        {outcome<AttachmentRefArgs>, R"({"account":"a","folder":"f","uid":1,"index":-1})",
            "invalid args `index` for command `cmd`: invalid value: integer `-1`, expected usize"},
        {outcome<DescribeFilesArgs>, R"({"paths":["/a",null]})", "invalid args `paths` for command `cmd`: invalid type: null, expected a string"},
        {outcome<DescribeFilesArgs>, R"({"paths":[]})", "ok"},
        {outcome<SaveAccountArgs>, R"({"account":{"email":"e","imap_host":"h","imap_port":1},"password":"p"})", "ok"},
        {outcome<SaveAccountArgs>, R"({"account":{"imap_host":"h","imap_port":1},"password":"p"})",
            "invalid args `account` for command `cmd`: missing field `email`"},
        {outcome<SaveAccountArgs>, R"({"account":{"email":"e","imap_host":"h","imap_port":1,"auth":"Google"},"password":"p"})",
            "invalid args `account` for command `cmd`: unknown variant `Google`, expected `password` or `google`"},
        {outcome<SaveAccountArgs>, R"({"account":{"email":"e","imap_host":"h","imap_port":1},"password":"p","replaces":7})",
            "invalid args `replaces` for command `cmd`: invalid type: integer `7`, expected a string"},
        {outcome<GoogleSignInArgs>, R"({})", "ok"},
        {outcome<GoogleSignInArgs>, R"({"replaces":null})", "ok"},
        {outcome<TasksServerArgs>, R"({"token":"t"})", "invalid args `serverUrl` for command `cmd`: missing field `serverUrl`"},
        {outcome<TasksApiArgs>, R"({"method":"GET","path":"/api/v1/x","query":{"a":1}})",
            "invalid args `query` for command `cmd`: invalid type: integer `1`, expected a string"},
        {outcome<TasksApiArgs>, R"({"method":"GET","path":"/api/v1/x","query":[]})",
            "invalid args `query` for command `cmd`: invalid type: sequence, expected a map"},
        {outcome<SendMessageArgs>, R"({"draft":{"account":"a","to":"b","cc":"","bcc":"","subject":"s"}})",
            "invalid args `draft` for command `cmd`: missing field `body`"},
        {outcome<SendMessageArgs>, R"({"draft":{"account":"a","to":"b","cc":"","bcc":"","subject":"s","body":"","forwardUid":-1}})",
            "invalid args `draft` for command `cmd`: invalid value: integer `-1`, expected u32"},
        {outcome<SendMessageArgs>, R"({"draft":"x"})", "invalid args `draft` for command `cmd`: invalid type: string \"x\", expected struct Draft"},
        {outcome<TasksUploadArgs>, R"({"taskId":"t","source":{"path":"/x"},"progressId":"p"})",
            "invalid args `source` for command `cmd`: missing field `kind`"},
        {outcome<TasksUploadArgs>, R"({"taskId":"t","source":{"kind":"url","path":"/x"},"progressId":"p"})",
            "invalid args `source` for command `cmd`: unknown variant `url`, expected `email` or `file`"},
        {outcome<TasksUploadArgs>, R"({"taskId":"t","source":{"kind":"email","account":"a","folder":"f","uid":1},"progressId":"p"})",
            "invalid args `source` for command `cmd`: missing field `index`"},
        {outcome<TasksUploadArgs>, R"({"taskId":"t","source":{"kind":"file","path":"/x"}})",
            "invalid args `progressId` for command `cmd`: missing field `progressId`"},
        {outcome<TasksDownloadArgs>, R"({"attachmentId":"a","fileName":"f","save":"yes"})",
            "invalid args `save` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.decode(c.args), c.expected) << c.args;
}

// Checks what the fields hold after a decode, above all those that were null or left out.
TEST(CommandArgs, DecodedValuesAndDefaults)
{
    // inReplyTo is null, while references, forwardUid, sourceFolder and attachments are absent;
    // both ways lead to the default.
    auto draft = decode_args<SendMessageArgs>(nlohmann::json::parse(
        R"({"draft":{"account":"a","to":"b, c","cc":"","bcc":"d","subject":"s","body":"hi","inReplyTo":null,"replyToUid":7}})"));
    ASSERT_TRUE(draft);
    // The values follow the member order of Draft: 7 is the UID replied to, the nullopt after it
    // is the forwarded UID, and "INBOX" is the default source folder.
    Draft expected {"a", "b, c", "", "d", "s", "hi", std::nullopt, {}, 7u, std::nullopt, "INBOX", {}};
    EXPECT_EQ(draft->draft, expected);

    // The auth kind is given as an object with one key and a null value, which decodes like the
    // plain string "google".
    auto account = decode_args<SaveAccountArgs>(nlohmann::json::parse(
        R"({"account":{"email":"e","imap_host":"h","imap_port":993,"watched":null,"auth":{"google":null}},"password":"p","replaces":"old"})"));
    ASSERT_TRUE(account);
    // The default SMTP host is taken from build_endpoints, so the test holds whatever that default
    // is. The display name becomes empty, the SMTP port 465, and a null watched list stays unset.
    EXPECT_EQ(account->account,
        (qm::settings::AccountConfig {"e", "", "h", 993, qm::build_endpoints().default_smtp_host, 465, std::nullopt, qm::settings::AuthKind::Google}));
    EXPECT_EQ(account->replaces, "old");

    auto api = decode_args<TasksApiArgs>(nlohmann::json::parse(R"({"method":"POST","path":"/api/v1/t","body":{"x":[1]}})"));
    ASSERT_TRUE(api);
    // A query that was left out stays unset and does not become an empty map.
    EXPECT_EQ(api->query, std::nullopt);
    // The body is passed on as JSON without being decoded further.
    EXPECT_EQ(api->body, nlohmann::json::parse(R"({"x":[1]})"));

    auto upload = decode_args<TasksUploadArgs>(nlohmann::json::parse(
        R"({"taskId":"t","source":{"kind":"email","account":"a","folder":"f","uid":3,"index":2},"progressId":"p"})"));
    ASSERT_TRUE(upload);
    // Building the expected value as an UploadSource checks the chosen alternative along with its
    // fields.
    EXPECT_EQ(upload->source, UploadSource(UploadEmailAttachment {"a", "f", 3, 2}));
}

// The source can also be an array: first the kind, then the fields of that kind in order.
TEST(CommandArgs, UploadSourceArrays)
{
    struct Case {
        const char* source;
        const char* expected; // "ok" or the reader's text
    };
    // The lengths in the messages leave out the kind: ["email","a","f",3] has four entries but is
    // reported as length 3 where 4 are needed. An extra entry gets a different text from a missing
    // one. 4294967296 is one above the highest u32. In the object form the kind may stand last and
    // extra keys are ignored, but extra array entries are refused.
    const Case cases[] = {
        {R"(["email","a","f",3,2])", "ok"},
        {R"(["file","/x"])", "ok"},
        {R"([])", "missing field `kind`"},
        {R"([1,"/x"])", "invalid type: integer `1`, expected variant identifier"},
        {R"(["url","/x"])", "unknown variant `url`, expected `email` or `file`"},
        {R"(["email","a","f",3])", "invalid length 3, expected struct variant UploadSource::Email with 4 elements"},
        {R"(["file"])", "invalid length 0, expected struct variant UploadSource::File with 1 element"},
        {R"(["file","/x","/y"])", "invalid length 2, expected fewer elements in array"},
        {R"(["email","a","f",4294967296,0])", "invalid value: integer `4294967296`, expected u32"},
        {R"(["email","a","f",1,-1])", "invalid value: integer `-1`, expected usize"},
        {R"("file")", "invalid type: string \"file\", expected internally tagged enum UploadSource"},
        {R"({"path":"/x","extra":1,"kind":"file"})", "ok"},
    };
    for (const auto& c : cases) {
        // The source is pasted in unquoted, so each row can be an array, an object or a string.
        auto args = nlohmann::json::parse(std::string(R"({"taskId":"t","progressId":"p","source":)") + c.source + "}");
        auto decoded = decode_args<TasksUploadArgs>(args);
        const std::string text = decoded ? "ok" : invalid_args_text(decoded.error(), "cmd");
        // A row holds only the reason, and the fixed start of the refusal is added here, except
        // for rows that expect "ok".
        EXPECT_EQ(text, std::string(c.expected) == "ok" ? "ok" : "invalid args `source` for command `cmd`: " + std::string(c.expected))
            << c.source;
    }
    // The table only shows that the array is accepted; this checks that each position lands in the
    // right field, with the same result as the object form in the test above.
    auto email = decode_args<TasksUploadArgs>(
        nlohmann::json::parse(R"({"taskId":"t","source":["email","a","f",3,2],"progressId":"p"})"));
    ASSERT_TRUE(email);
    EXPECT_EQ(email->source, UploadSource(UploadEmailAttachment {"a", "f", 3, 2}));
}

// A draft can be an object or an array of up to twelve values, of which the first six are
// required.
TEST(CommandArgs, DraftFormsOfTheComposer)
{
    // What the composer sends for a reply: every key, sourceFolder and the UIDs possibly null.
    auto reply = decode_args<SendMessageArgs>(nlohmann::json::parse(R"({"draft":{"account":"a","to":"b","cc":"","bcc":"",
        "subject":"Re: s","body":"x","inReplyTo":"p@h","references":["r@h","p@h"],"replyToUid":3,"forwardUid":null,
        "sourceFolder":null,"attachments":["/tmp/f"],"unknown":1}})"));
    ASSERT_TRUE(reply) << invalid_args_text(reply.error(), "send_message");
    // A null sourceFolder becomes "INBOX", just as a missing one does, and the unknown key has no
    // effect.
    EXPECT_EQ(reply->draft, (Draft {"a", "b", "", "", "Re: s", "x", "p@h", {"r@h", "p@h"}, 3u, std::nullopt, "INBOX", {"/tmp/f"}}));

    // Positions count as in Draft: the ninth value, null, is the UID replied to, and the tenth, 9,
    // is the forwarded UID. Swapping those two members would change the meaning of this form
    // without a decode error.
    auto positional = decode_args<SendMessageArgs>(nlohmann::json::parse(
        R"({"draft":["a","b","c","d","s","x",null,["r@h"],null,9,"Archive",["/f"]]})"));
    ASSERT_TRUE(positional) << invalid_args_text(positional.error(), "send_message");
    EXPECT_EQ(positional->draft, (Draft {"a", "b", "c", "d", "s", "x", std::nullopt, {"r@h"}, std::nullopt, 9u, "Archive", {"/f"}}));
    auto short_form = decode_args<SendMessageArgs>(nlohmann::json::parse(R"({"draft":["a","b","c","d","s","x"]})"));
    ASSERT_TRUE(short_form);
    // The six values left out equal the defaults of Draft's own members.
    EXPECT_EQ(short_form->draft, (Draft {"a", "b", "c", "d", "s", "x"}));

    struct Case {
        const char* args;
        const char* expected;
    };
    // Null is refused for references although the key may be missing, unlike sourceFolder, which
    // accepts null. Five array values are too few because body is required; thirteen are one more
    // than Draft has members.
    const Case refused[] = {
        {R"({"draft":{"account":"a","to":"b","cc":"","bcc":"","subject":"s","body":"","references":null}})",
            "invalid type: null, expected a sequence"},
        {R"({"draft":{"account":"a","to":"b","cc":"","bcc":"","subject":"s","body":"","references":"p@h"}})",
            "invalid type: string \"p@h\", expected a sequence"},
        {R"({"draft":{"account":"a","to":"b","cc":"","bcc":"","subject":"s","body":"","sourceFolder":1}})",
            "invalid type: integer `1`, expected a string"},
        {R"({"draft":["a","b","c","d","s"]})", "invalid length 5, expected struct Draft with 12 elements"},
        {R"({"draft":["a","b","c","d","s","x",null,[],null,null,null,[],"extra"]})", "invalid length 13, expected fewer elements in array"},
        {R"({"draft":["a","b","c","d","s","x","p@h",[1]]})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : refused) {
        auto decoded = decode_args<SendMessageArgs>(nlohmann::json::parse(c.args));
        ASSERT_FALSE(decoded) << c.args;
        // Comparing the ArgError itself checks the argument name and the reason separately,
        // without the text around them.
        EXPECT_EQ(decoded.error(), (ArgError {"draft", c.expected})) << c.args;
    }
}

// The decoder must stop at the first wrong level, because following 100000 levels by recursion
// could exhaust the stack.
TEST(CommandArgs, HostileNestingIsRefusedNotRecursedInto)
{
    // The value is built from the inside out, each turn wrapping the previous one in a new array.
    // The move avoids copying the whole nest at every step.
    nlohmann::json nested = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i)
        nested = nlohmann::json::array({std::move(nested)});
    auto decoded = decode_args<DescribeFilesArgs>(nlohmann::json {{"paths", std::move(nested)}});
    ASSERT_FALSE(decoded);
    // The outer array is accepted as the list of paths, but its single element is again an array
    // and not a string, so decoding ends at the second level.
    EXPECT_EQ(decoded.error(), (ArgError {"paths", "invalid type: sequence, expected a string"}));
}
