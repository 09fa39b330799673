// Searches of each kind in a cache that the program may be using (a fill of its search index
// running, for one), each compared with the LIKE scan: one line per kind with the median time of
// search_messages, and where the fill stood. Exits 1 when an answer differs from the scan.
//
//   search_check CACHE_FILE   (run by bench/start_bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/index_fill.hpp"
#include "db/search.hpp"
#include "db/sqlite.hpp"

using namespace qm;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: search_check CACHE_FILE\n");
        return 2;
    }
    auto connection = db::Connection::open(argv[1]);
    if (!connection) {
        std::fprintf(stderr, "%s\n", connection.error().text().c_str());
        return 2;
    }
    auto& db = **connection;
    auto fill = [&] {
        auto range = db::search_index_fill(db);
        if (!range)
            return std::string("fill state unreadable: ") + range.error().text();
        if (!*range)
            return std::string("index complete");
        return "index filled to rowid " + std::to_string((*range)->done_rowid) + " of " + std::to_string((*range)->end_rowid);
    };
    using Words = std::vector<std::string>;
    const std::pair<const char*, std::vector<Words>> kinds[] = {
        {"typical words", {{"quarterly"}, {"please", "review"}, {"zephyr"}, {"budget", "friday"}}},
        {"rare 1-2 letter words", {{"zq"}, {"x"}, {"\u00df"}, {"%"}}},
        {"rare, trigrams common", {{"reporter"}, {"eduleadlin"}, {"dgetinv"}, {"notestome"}}},
    };
    bool equal = true;
    for (const auto& [kind, queries] : kinds) {
        const std::string before = fill();
        std::vector<double> times;
        std::size_t rows = 0;
        for (const auto& words : queries) {
            const auto started = std::chrono::steady_clock::now();
            auto found = db::search_messages(db, words);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            auto scanned = db::search_messages_by_scan(db, words);
            if (!found || !scanned) {
                std::fprintf(stderr, "search failed: %s\n", (!found ? found.error() : scanned.error()).text().c_str());
                return 2;
            }
            if (*found != *scanned) {
                std::printf("  MISMATCH with the scan: \"%s\" (%zu rows, the scan %zu)\n", words.front().c_str(),
                    found->size(), scanned->size());
                equal = false;
            }
            rows += found->size();
        }
        std::ranges::sort(times);
        std::printf("  %-22s median %8.1f ms, range %8.1f - %8.1f ms, %zu rows; %s %s\n", kind,
            times[times.size() / 2], times.front(), times.back(), rows, equal ? "equal to the scan" : "NOT equal to the scan",
            before.c_str());
    }
    std::fflush(stdout);
    return equal ? 0 : 1;
}
