/*
 * Runs play_first_sound against small shell scripts that stand in for the sound players and write
 * down their arguments. FakePlayers points PATH at a fresh directory, so only the scripts a case
 * adds can be found by name. Each case chooses which players and sound files exist, then checks
 * the diagnostic text and, where something plays, which script ran with which file. The players
 * run on their own, so the test polls for their records and at the end for the absence of zombies.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

#include "notify/sound.hpp"
#include "notify_fixture.hpp"

namespace fs = std::filesystem;
using qm::test::eventually;
using qm::test::slurp;

namespace {

// A search path of recording players in a fresh directory.
class FakePlayers {
public:
    // PATH holds this one directory and nothing else, so players installed on the machine stay out
    // of reach. That is also why the scripts call mv by its full path.
    FakePlayers() { m_env.set("PATH", bin().string()); }

    fs::path bin() const { return m_dir.path() / "bin"; }
    fs::path record(const std::string& player) const { return m_dir.path() / (player + ".args"); }
    fs::path file(const std::string& name) const { return m_dir.path() / name; }

    // The script writes to a .tmp file and then renames it. The test waits for the record to exist
    // and reads it at once; writing it directly could let the test see an empty or partial file.
    void add(const std::string& player)
    {
        const auto script = bin() / player;
        qm::test::put_file(script, "#!/bin/sh\necho \"$@\" > '" + record(player).string() + ".tmp'\n/bin/mv '"
                + record(player).string() + ".tmp' '" + record(player).string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
    }

private:
    qm::test::TempDir m_dir;
    qm::test::ScopedEnv m_env;
};

// Children of this process that ended and were never reaped.
int zombie_children()
{
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Process directories in /proc have purely numeric names; everything else there is
        // skipped.
        const auto name_of_entry = entry.path().filename().string();
        if (name_of_entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may vanish between the listing and this read. The text is then empty, the
        // extraction below fails and the entry isn't counted.
        std::istringstream stat(slurp(entry.path() / "stat"));
        std::string pid, name, state;
        long parent = 0;
        // The name is in parentheses and holds no blank for our players.
        if (stat >> pid >> name >> state >> parent && parent == getpid() && state == "Z")
            ++zombies;
    }
    return zombies;
}

} // namespace

TEST(Sound, FirstExistingFileWithTheFirstPlayerThatStarts)
{
    // files_exist[i] decides whether sound file i is created, and chosen is the index of the one
    // expected to play. chosen is read only when played_by is set, so -1 never becomes an index.
    const struct {
        const char* name;
        std::vector<std::string> players;
        std::vector<bool> files_exist;
        std::string played_by; // empty: nothing plays
        int chosen;
        std::string line;
    } cases[] = {
        {"pw-play on the first file", {"pw-play", "paplay"}, {true, true, true}, "pw-play", 0, ""},
        {"later file", {"pw-play"}, {false, false, true}, "pw-play", 2, ""},
        {"paplay when pw-play is missing", {"paplay"}, {false, true, true}, "paplay", 1, ""},
        {"no file", {"pw-play"}, {false, false, false}, "", -1, "no new-mail sound file found\n"},
        {"no player", {}, {true, false, false}, "", 0, "could not play new-mail sound (no pw-play/paplay)\n"},
    };
    for (const auto& c : cases) {
        FakePlayers players;
        std::filesystem::create_directories(players.bin());
        for (const auto& p : c.players)
            players.add(p);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.files_exist.size(); ++i) {
            paths.push_back(players.file("sound" + std::to_string(i) + ".oga").string());
            if (c.files_exist[i])
                qm::test::put_file(paths.back(), "");
        }
        // The views point into the strings of paths, so they are made only after the last
        // push_back; a later growth of the vector could move the strings.
        std::vector<std::string_view> candidates(paths.begin(), paths.end());
        std::ostringstream diagnostics;
        qm::notify::play_first_sound(candidates, diagnostics);
        EXPECT_EQ(diagnostics.str(), c.line) << c.name;
        if (!c.played_by.empty()) {
            ASSERT_TRUE(eventually([&] { return fs::exists(players.record(c.played_by)); })) << c.name;
            EXPECT_EQ(slurp(players.record(c.played_by)), paths[c.chosen] + "\n") << c.name;
            // Each case has its own directory, so a record of the other player could only come
            // from this call.
            for (const std::string other : {"pw-play", "paplay"}) {
                if (other != c.played_by) {
                    EXPECT_FALSE(fs::exists(players.record(other))) << c.name;
                }
            }
        }
    }
    // Nobody waits for the players, yet none is left a zombie.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}
