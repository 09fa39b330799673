/*
 * Feeds JSON answers of a DNS query to read_mx_answer and compares the host list it returns. Two
 * small builders wrap record data into a full body, so a table row shows just the part that
 * matters. The first test covers bodies that can be read, where an unusable record is skipped or
 * sorted last. The second covers bodies where one malformed part empties the whole result, even
 * with a good record beside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autoconfig/mx.hpp"

namespace qm::autoconfig {
namespace {

using Hosts = std::vector<std::string>;

// The records go in as raw JSON text, so callers join them with commas and can also pass broken
// ones.
std::string answer(const std::string& records) { return R"({"Status":0,"Answer":[)" + records + "]}"; }
// The data is not escaped, so the JSON parser decodes escapes in it: "10\\tmx.x" reaches the
// reader with a real tab.
std::string mx(const std::string& data) { return R"({"name":"example.com.","type":15,"TTL":300,"data":")" + data + R"("})"; }

// Preferences compare as numbers: "010" and "+10" are both 10, so a.x and b.x follow z.x at 9 and
// tie-break by host.
TEST(ReadMxAnswer, RecordsToSortedHosts)
{
    const struct {
        std::string name;
        std::string body;
        Hosts hosts;
    } cases[] = {
        {"best first, then by host bytes", answer(mx("10 C.Example.COM.") + "," + mx("5 b.example.com.") + "," + mx("5 A.example.com.")),
            {"a.example.com", "b.example.com", "c.example.com"}},
        {"plus sign and leading zero", answer(mx("+10 b.x") + "," + mx("010 a.x") + "," + mx("9 z.x")), {"z.x", "a.x", "b.x"}},
        {"unreadable preferences count as 65535",
            answer(mx("-1 d.x") + "," + mx("99999 c.x") + "," + mx("0x10 b.x") + "," + mx(" a.x") + "," + mx("65535 e.x")
                + "," + mx("65534 z.x")),
            {"z.x", "a.x", "b.x", "c.x", "d.x", "e.x"}},
        {"null MX", answer(mx("0 .")), {}},
        {"no blank", answer(mx("10mx.x") + "," + mx("10 ok.x")), {"ok.x"}},
        {"a tab is no blank", answer(mx("10\\tmx.x")), {}},
        {"host trimmed", answer(mx("10  mx.x \\u00a0")), {"mx.x"}},
        {"duplicates kept", answer(mx("10 a.x") + "," + mx("10 a.x")), {"a.x", "a.x"}},
        {"other types ignored", answer(R"({"type":5,"data":"10 alias.x"},)" + mx("10 a.x")), {"a.x"}},
        {"no Answer", R"({"Status":3})", {}},
        {"empty Answer", R"({"Answer":[]})", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_mx_answer(c.body), c.hosts) << c.name;
}

TEST(ReadMxAnswer, UnreadableBodyEmptiesTheWholeAnswer)
{
    // Valid by itself, as the last check shows, so in the rows that append to it the empty result
    // comes from the added part.
    const std::string good = mx("10 a.x");
    const struct {
        std::string name;
        std::string body;
    } cases[] = {
        {"Answer null", R"({"Answer":null})"},
        {"Answer an object", R"({"Answer":{"type":15,"data":"10 a.x"}})"},
        {"record not an object", answer(good + ",1")},
        {"record without data", answer(good + R"(,{"type":15})")},
        {"data not a string", answer(good + R"(,{"type":15,"data":10})")},
        {"record without type", answer(good + R"(,{"data":"10 b.x"})")},
        {"type a string", answer(good + R"(,{"type":"15","data":"10 b.x"})")},
        {"type a float", answer(good + R"(,{"type":15.5,"data":"10 b.x"})")},
        {"type above u16", answer(good + R"(,{"type":65536,"data":"10 b.x"})")},
        {"type negative", answer(good + R"(,{"type":-1,"data":"10 b.x"})")},
        {"duplicate key in a record", answer(R"({"type":15,"data":"10 a.x","data":"10 b.x"})")},
        {"duplicate Answer", R"({"Answer":[],"Answer":[)" + good + "]}"},
        {"trailing text", answer(good) + " x"},
        {"not JSON", "<html>"},
        {"an array", "[" + good + "]"},
        {"invalid UTF-8", answer(good).insert(2, "\xff")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_mx_answer(c.body), Hosts {}) << c.name;
    // Trailing whitespace is still valid JSON, unlike the trailing " x" above.
    EXPECT_EQ(read_mx_answer(answer(good) + " \n"), Hosts {"a.x"});
}

} // namespace
} // namespace qm::autoconfig
