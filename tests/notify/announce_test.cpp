/*
 * Drives new-mail announcements from cached rows to shown notifications, then plays back what the
 * user does with them. A fixture holds the cache, a recording notifier and recording ports for
 * window and events; `announce` reads the rows and passes them on with the UID range known before.
 * What was shown is read from `notifier.shown`, and calling the matching entry of
 * `notifier.outcomes` stands for a click, a close or a failure. Effects of an action appear in the
 * window count, the events, the cache and the recorded write-back.
 */
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "db/queries.hpp"
#include "notify/announce.hpp"
#include "notify/sound.hpp"
#include "notify_fixture.hpp"

using qm::db::UidRange;
using qm::notify::NotificationTarget;
using qm::test::eventually;
using qm::test::NotifyApp;

namespace {

// Blocks until the query is done. A failed query marks the test as failed but does not stop it:
// the caller goes on with an empty list.
std::vector<qm::db::MessageSummary> listed(NotifyApp& fixture, const std::string& folder)
{
    auto rows = qm::async::block_on(qm::db::list_messages(fixture.app->state()->pool, "a@x.org", folder, 500));
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<qm::db::MessageSummary> {};
}

// `listed` is an argument, so its own blocking read has finished before the outer `block_on`
// starts. `before` is the folder's UID range ahead of the new mail, and nullopt means there was
// none yet.
qm::Result<void> announce(NotifyApp& fixture, const std::string& folder, std::optional<UidRange> before)
{
    return qm::async::block_on(
        qm::notify::announce_new_mail(fixture.app, "a@x.org", folder, before, listed(fixture, folder)));
}

// Looks at the real file system, so the answer depends on the machine running the tests.
bool any_sound_file()
{
    for (auto file : qm::notify::kNewMailSoundFiles)
        if (std::filesystem::exists(file))
            return true;
    return false;
}

} // namespace

// Whether mail is new, and what the announcement does then.
TEST(Announce, NewMailRule)
{
    struct Message {
        std::uint32_t uid;
        bool unread;
    };
    // `sound` and `notifications` are separate expectations because a focused window still gets
    // the sound but no notification. With a range of 1 to 10, an unread UID 11 is new, while 10
    // and 4 are not, even when unread.
    const struct {
        const char* name;
        std::optional<UidRange> before;
        std::vector<Message> messages;
        bool focused;
        bool sound;
        std::size_t notifications;
    } cases[] = {
        {"first synchronisation", std::nullopt, {{1, true}, {2, true}}, false, false, 0},
        {"already read", UidRange {1, 10}, {{11, false}, {12, false}}, false, false, 0},
        {"not above the old highest UID", UidRange {1, 10}, {{10, true}, {4, true}}, false, false, 0},
        {"window focused", UidRange {1, 10}, {{11, true}}, true, true, 0},
        {"one new among old and read", UidRange {1, 10}, {{3, true}, {11, true}, {12, false}}, false, true, 1},
    };
    // Here the sound attempt shows as the missing-file line; where a sound file exists, the players
    // are the sound test's business.
    const bool sound_visible = !any_sound_file();
    // Each case gets its own fixture, so neither cached messages nor shown notifications carry
    // over to the next.
    for (const auto& c : cases) {
        NotifyApp fixture;
        for (const auto& m : c.messages)
            fixture.add_message("INBOX", m.uid, m.unread);
        fixture.ports.window.focused = c.focused;
        // Capturing starts after the messages are added, just ahead of the announcement whose
        // output is checked.
        qm::test::CaptureStderr err;
        ASSERT_TRUE(announce(fixture, "INBOX", c.before)) << c.name;
        // The comparison works both ways: the line must be there when a sound is expected and
        // absent when it is not.
        if (sound_visible) {
            EXPECT_EQ(err.text().find("no new-mail sound file found") != std::string::npos, c.sound) << c.name;
        }
        EXPECT_EQ(fixture.notifier.shown.size(), c.notifications) << c.name;
    }
}

// Up to three new messages get a notification each, highest UID first. A fourth turns them all
// into one summary that names three and counts the rest: 4 - 3 gives "1 more".
TEST(Announce, ThreeMessagesNewestFirstFourInOneSummary)
{
    NotifyApp three;
    // Only UID 12 gets a raw text, so only its body has a preview line under the subject. The two
    // spaces in "first  lines" come out as one.
    for (std::uint32_t uid : {11, 12, 13})
        three.add_message("INBOX", uid, true, uid == 12 ? "Content-Type: text/plain\r\n\r\nfirst  lines\r\n" : "");
    qm::test::CaptureStderr quiet;
    ASSERT_TRUE(announce(three, "INBOX", UidRange {1, 10}));
    // An ASSERT, because the lines below index into `shown` and must not run on a shorter list.
    ASSERT_EQ(three.notifier.shown.size(), 3u);
    const auto icon = (three.xdg.root() / "data" / "com.vandrel.quillmere" / "icon.png").string();
    EXPECT_EQ(three.notifier.shown[0].summary, "Sender 13"); // one account, INBOX: no context
    EXPECT_EQ(three.notifier.shown[0].body, "<b>Subject 13</b>");
    EXPECT_EQ(three.notifier.shown[1].body, "<b>Subject 12</b>\nfirst lines");
    EXPECT_EQ(three.notifier.shown[2].summary, "Sender 11");
    EXPECT_EQ(three.notifier.shown[0].icon, icon);
    EXPECT_EQ(three.notifier.shown[0].actions.size(), 2u);

    NotifyApp four;
    for (std::uint32_t uid : {11, 12, 13, 14})
        four.add_message("INBOX", uid, true);
    ASSERT_TRUE(announce(four, "INBOX", UidRange {1, 10}));
    ASSERT_EQ(four.notifier.shown.size(), 1u);
    EXPECT_EQ(four.notifier.shown[0].summary, "4 new messages");
    EXPECT_EQ(four.notifier.shown[0].body,
        "<b>Sender 14</b>: Subject 14\n<b>Sender 13</b>: Subject 13\n<b>Sender 12</b>: Subject 12\n\u2026and 1 more");
    // A single message offers two actions, the summary just one.
    EXPECT_EQ(four.notifier.shown[0].actions.size(), 1u);
    // The summary has no target: its "default" only brings the window forward.
    four.notifier.outcomes[0](std::optional<std::string>("default"));
    EXPECT_EQ(four.ports.window.shown, 1);
    EXPECT_TRUE(four.ports.events.taken().empty());
}

// The context after the sender is built from two parts: the folder, left out for INBOX, and the
// account, left out when there is only one. With both present the folder comes first.
TEST(Announce, ContextFromFolderDisplayNameAndAccounts)
{
    qm::test::CaptureStderr quiet;
    NotifyApp single;
    single.add_message("Receipts", 11, true);
    ASSERT_TRUE(announce(single, "Receipts", UidRange {1, 10}));
    ASSERT_EQ(single.notifier.shown.size(), 1u);
    // The display name "My receipts" is shown here, not the folder's own name "Receipts".
    EXPECT_EQ(single.notifier.shown[0].summary, "Sender 11 \u00b7 My receipts");

    // `true` sets up more than one account, which is why the address now appears although the
    // folder is INBOX.
    NotifyApp two(true);
    two.add_message("INBOX", 11, true);
    ASSERT_TRUE(announce(two, "INBOX", UidRange {1, 10}));
    ASSERT_EQ(two.notifier.shown.size(), 1u);
    EXPECT_EQ(two.notifier.shown[0].summary, "Sender 11 \u00b7 a@x.org");

    // A folder without a folder row is named as the server spells it.
    NotifyApp unlisted(true);
    unlisted.exec("INSERT INTO mailbox VALUES ('a@x.org', 'Odd', 1)");
    unlisted.add_message("Odd", 11, true);
    ASSERT_TRUE(announce(unlisted, "Odd", UidRange {1, 10}));
    ASSERT_EQ(unlisted.notifier.shown.size(), 1u);
    EXPECT_EQ(unlisted.notifier.shown[0].summary, "Sender 11 \u00b7 Odd \u00b7 a@x.org");
}

// An announcement that cannot read what it needs returns the error and shows nothing, rather than
// a notification with parts left out.
TEST(Announce, AFailedReadShowsNothing)
{
    qm::test::CaptureStderr quiet;
    NotifyApp fixture;
    fixture.add_message("Receipts", 11, true);
    // Read while the tables are still whole, so the failure below comes from the announcement and
    // not from this query.
    auto rows = listed(fixture, "Receipts");
    fixture.exec("DROP TABLE folder");
    auto done = qm::async::block_on(
        qm::notify::announce_new_mail(fixture.app, "a@x.org", "Receipts", UidRange {1, 10}, rows));
    ASSERT_FALSE(done);
    // `rfind` with position 0 can match only at the start, so this tests for the prefix "cache: ".
    EXPECT_EQ(done.error().text().rfind("cache: ", 0), 0u) << done.error().text();
    EXPECT_TRUE(fixture.notifier.shown.empty());

    NotifyApp bad_accounts;
    bad_accounts.add_message("INBOX", 11, true);
    // A lone "[" is not complete JSON, so the account list cannot be parsed. INBOX needs no folder
    // name in the context, yet the announcement still fails.
    bad_accounts.xdg.write_config("accounts.json", "[");
    EXPECT_FALSE(announce(bad_accounts, "INBOX", UidRange {1, 10}));
    EXPECT_TRUE(bad_accounts.notifier.shown.empty());
}

// "default" shows the window and sends the message's address as an event. "mark-read" changes the
// cache, sends "mail-changed" and writes back, without touching the window.
TEST(NotificationAction, OpenAndMarkRead)
{
    qm::test::RecordingWriteBack write_back;
    NotifyApp fixture;
    fixture.add_message("INBOX", 11, true);
    const NotificationTarget target {"a@x.org", "INBOX", 11};

    qm::notify::on_notification_action("default", target, fixture.app);
    EXPECT_EQ(fixture.ports.window.shown, 1);
    using Events = std::vector<std::pair<std::string, std::string>>;
    // `taken` also empties the record, so the later check sees only events sent after this one.
    EXPECT_EQ(fixture.ports.events.taken(), (Events {{"open-message", R"({"account":"a@x.org","folder":"INBOX","uid":11})"}}));

    // This call has no target and the next has an unknown key, so neither may do anything. The
    // exact lists of one target and one event below would show it if they did.
    qm::notify::on_notification_action("mark-read", std::nullopt, fixture.app);
    qm::notify::on_notification_action("other", target, fixture.app);
    qm::notify::on_notification_action("mark-read", target, fixture.app);
    // The write-back does not finish within the action call, so the test polls for it before
    // checking the rest.
    ASSERT_TRUE(eventually([&] { return !write_back.targets().empty(); }));
    EXPECT_EQ(write_back.targets(), std::vector<NotificationTarget> {target});
    EXPECT_EQ(fixture.unread_of("INBOX", 11), 0);
    EXPECT_EQ(fixture.ports.events.taken(), (Events {{"mail-changed", "null"}}));
    EXPECT_EQ(fixture.ports.window.shown, 1);
}

// Without its table the cache update fails. The error is logged, but the write-back and the
// "mail-changed" event still follow.
TEST(NotificationAction, MarkReadGoesOnWhenTheCacheFails)
{
    qm::test::RecordingWriteBack write_back;
    NotifyApp fixture;
    fixture.exec("DROP TABLE message");
    const NotificationTarget target {"a@x.org", "INBOX", 11};
    qm::test::CaptureStderr err;
    qm::notify::on_notification_action("mark-read", target, fixture.app);
    ASSERT_TRUE(eventually([&] { return !write_back.targets().empty(); }));
    EXPECT_NE(err.text().find("mark read from notification failed: cache: "), std::string::npos) << err.text();
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(fixture.ports.events.taken(), (Events {{"mail-changed", "null"}}));
}

// Of the three kinds of outcome (an action key, an empty optional, an error), the last two must
// leave window and events alone.
TEST(NotificationAction, OutcomesOfShownNotifications)
{
    qm::test::CaptureStderr err;
    NotifyApp fixture;
    qm::notify::show_notification(fixture.app, qm::notify::build_notification(""), NotificationTarget {"a@x.org", "INBOX", 3});
    qm::notify::show_notification(fixture.app, qm::notify::build_notification(""), std::nullopt);
    ASSERT_EQ(fixture.notifier.outcomes.size(), 2u);
    fixture.notifier.outcomes[0](std::optional<std::string>()); // closed: nothing
    fixture.notifier.outcomes[1](std::unexpected(qm::AppError::other("no service")));
    EXPECT_EQ(fixture.ports.window.shown, 0);
    EXPECT_TRUE(fixture.ports.events.taken().empty());
    // Comparing the whole text also proves that the closed notification logged nothing.
    EXPECT_EQ(err.text(), "notification failed: no service\n");
}
