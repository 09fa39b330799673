/*
 * Runs the D-Bus notifier against a mock notification service on the session bus. `MockService`
 * reads back the Notify calls the service received and makes it emit signals as if a user had
 * clicked or closed something. The notifier turns these into outcomes on its own thread, so the
 * tests poll with `eventually` and `Outcomes` takes a lock. The service goes on counting across
 * tests, so each test that uses it takes its first id from `call_count() + 1` before it shows
 * anything.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "notify/dbus_notifier.hpp"
#include "notify_fixture.hpp"

using qm::notify::NotificationTarget;
using qm::test::eventually;

namespace {

using Args = std::vector<std::string>;

// The mock Notifications service of the test bus, through its control interface.
class MockService {
public:
    // A failed connection is reported by EXPECT, which cannot stop the test, and leaves `m_bus`
    // null. The destructor checks for that.
    MockService()
    {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_TRUE(m_bus) << (error ? error->message : "");
        g_clear_error(&error);
    }
    ~MockService()
    {
        if (m_bus)
            g_object_unref(m_bus);
    }

    // Every Notify call the service received, each as its printed arguments.
    std::vector<Args> notify_calls()
    {
        // The reply is a tuple holding one list. Child 1 of each entry is the argument list, in
        // which every argument is boxed in a variant. Each child fetched is a new reference, hence
        // the row of unrefs.
        std::vector<Args> calls;
        GVariant* reply = call("GetMethodCalls", g_variant_new("(s)", "Notify"));
        // `call` has already recorded the failure, so an empty list is enough here.
        if (!reply)
            return calls;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* entry = g_variant_get_child_value(list, i);
            GVariant* args = g_variant_get_child_value(entry, 1);
            Args printed;
            for (gsize j = 0; j < g_variant_n_children(args); ++j) {
                GVariant* boxed = g_variant_get_child_value(args, j);
                GVariant* arg = g_variant_get_variant(boxed);
                // TRUE adds type names where the text alone would be ambiguous: an unsigned zero
                // prints as "uint32 0", a plain int32 as "-1", and strings come in quotes.
                gchar* text = g_variant_print(arg, TRUE);
                printed.emplace_back(text);
                g_free(text);
                g_variant_unref(arg);
                g_variant_unref(boxed);
            }
            calls.push_back(std::move(printed));
            g_variant_unref(args);
            g_variant_unref(entry);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return calls;
    }

    // Waits until the service has received `count` Notify calls and gives the last one's
    // arguments. The service numbers its notifications 1, 2, … in the order of the calls.
    Args wait_for_call(std::size_t count)
    {
        // Declared outside the lambda to keep the result of the last poll, so no further query is
        // needed after the wait.
        std::vector<Args> calls;
        EXPECT_TRUE(eventually([&] { return (calls = notify_calls()).size() >= count; })) << "Notify call " << count;
        // After a timeout the list may be too short to index; the caller then gets empty arguments
        // and its own comparison fails too.
        return calls.size() >= count ? calls[count - 1] : Args {};
    }

    std::size_t call_count() { return notify_calls().size(); }

    // `id` is the service's number for the notification, and `key` one of the action keys such as
    // "default".
    void emit_action(guint32 id, const char* key)
    {
        emit("ActionInvoked", "us", {g_variant_new_uint32(id), g_variant_new_string(key)});
    }
    void emit_closed(guint32 id)
    {
        emit("NotificationClosed", "uu", {g_variant_new_uint32(id), g_variant_new_uint32(2)});
    }

private:
    // Calls the mock's control interface, not the notification interface itself. Floating
    // `parameters` are consumed. The caller owns the reply and must unref it; null means the call
    // failed and the test is already marked so.
    GVariant* call(const char* method, GVariant* parameters)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.Notifications",
            "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return reply;
    }

    // `values` are floating references, consumed here.
    void emit(const char* name, const char* signature, std::initializer_list<GVariant*> values)
    {
        GVariantBuilder args;
        // The mock takes signal arguments as an array of variants, so each value is boxed first;
        // `signature` tells it the real types.
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        for (GVariant* value : values)
            g_variant_builder_add_value(&args, g_variant_new_variant(value));
        // Passing the builder to `g_variant_new` ends it, so it needs no clearing afterwards.
        GVariant* reply
            = call("EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", name, signature, &args));
        if (reply)
            g_variant_unref(reply);
    }

    GDBusConnection* m_bus = nullptr;
};

// The outcomes a notifier reported, per notification.
class Outcomes {
public:
    // Makes the slot for `index` before the callback can run, so the callback never has to grow
    // the list. It holds a plain pointer to this object and must not be called after the object is
    // gone.
    qm::ports::Notifier::Outcome recorder(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        if (m_seen.size() <= index)
            m_seen.resize(index + 1);
        // Captures the index and not a reference to the slot, because a later `resize` may move
        // the slots.
        return [this, index](qm::Result<std::optional<std::string>> outcome) {
            std::lock_guard lock(m_mutex);
            // An outcome becomes "error: no service", "action default" or "closed", so tests can
            // compare plain strings.
            m_seen[index].push_back(!outcome ? "error: " + outcome.error().text()
                    : *outcome             ? "action " + **outcome
                                           : std::string("closed"));
        };
    }
    // Returns a copy made under the lock, since the notifier's thread may add to the slot at any
    // time. An index not yet recorded gives an empty list.
    std::vector<std::string> of(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        return index < m_seen.size() ? m_seen[index] : std::vector<std::string> {};
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_seen;
};

} // namespace

// Follows a message notification all the way: the arguments that reach the bus, then a signal back
// from the service, then its effect on window, events, cache and write-back.
TEST(DbusNotifier, NotifyArgumentsAndTheActionsOfAMessage)
{
    MockService service;
    qm::notify::DbusNotifier notifier;
    qm::test::RecordingWriteBack write_back;
    qm::test::NotifyApp fixture(false, &notifier);
    fixture.add_message("INBOX", 11, true);
    fixture.add_message("INBOX", 12, true);
    // Both the position of the next Notify call and the id it will get: after 4 earlier calls, 5.
    const std::size_t first = service.call_count() + 1;

    const qm::notify::NewMailEntry entry {"a@x.org", "INBOX", 11, "Ann", "Tea & <cake>", "See you"};
    qm::notify::show_notification(fixture.app, qm::notify::message_notification(entry, std::nullopt, "/data/icon.png"),
        NotificationTarget {"a@x.org", "INBOX", 11});
    // In the body "&" becomes "&amp;" and "<" becomes "&lt;", while the bold tags stay markup. The
    // newline shows as a backslash and "n" because the variant is printed as a quoted literal.
    EXPECT_EQ(service.wait_for_call(first),
        (Args {"'Quillmere'", "uint32 0", "'/data/icon.png'", "'Ann'", "'<b>Tea &amp; &lt;cake&gt;</b>\\nSee you'",
            "['default', 'Open', 'mark-read', 'Mark as read']", "{'category': <'email.arrived'>}", "-1"}));

    using Events = std::vector<std::pair<std::string, std::string>>;
    // Collects across polls: `taken` empties the fixture's record, so events fetched by a poll
    // that came too early would otherwise be lost.
    Events events;
    // The outcome is handled on the notifier's thread: wait for what it leads to.
    auto events_arrived = [&](std::size_t count) {
        return eventually([&] {
            for (auto& event : fixture.ports.events.taken())
                events.push_back(std::move(event));
            return events.size() >= count;
        });
    };
    service.emit_action(first, "default");
    // The window and the event are waited for separately, as seeing one does not prove that the
    // other has happened.
    ASSERT_TRUE(eventually([&] { return fixture.ports.window.shown == 1; }));
    ASSERT_TRUE(events_arrived(1));
    EXPECT_EQ(events, (Events {{"open-message", R"({"account":"a@x.org","folder":"INBOX","uid":11})"}}));
    events.clear();

    // The entry still says UID 11 but the target says 12. The checks below find 12 read and 11
    // unread, so the action follows the target and not the displayed entry.
    qm::notify::show_notification(fixture.app, qm::notify::message_notification(entry, std::nullopt, ""),
        NotificationTarget {"a@x.org", "INBOX", 12});
    // The signal refers to this id, so the service must have received the call first.
    service.wait_for_call(first + 1);
    service.emit_action(first + 1, "mark-read");
    ASSERT_TRUE(eventually([&] { return !write_back.targets().empty(); }));
    EXPECT_EQ(write_back.targets(), (std::vector<NotificationTarget> {{"a@x.org", "INBOX", 12}}));
    EXPECT_EQ(fixture.unread_of("INBOX", 12), 0);
    EXPECT_EQ(fixture.unread_of("INBOX", 11), 1);
    ASSERT_TRUE(events_arrived(1));
    EXPECT_EQ(events, (Events {{"mail-changed", "null"}}));
    EXPECT_EQ(fixture.ports.window.shown, 1);
}

// The first action or close settles a notification, and later signals for it add nothing.
TEST(DbusNotifier, EachNotificationHasOneOutcome)
{
    MockService service;
    qm::notify::DbusNotifier notifier;
    Outcomes outcomes;
    const std::size_t first = service.call_count() + 1;
    for (std::size_t i = 0; i < 3; ++i) {
        notifier.show(qm::notify::build_notification(""), outcomes.recorder(i));
        // Waiting after each `show` fixes the order of the calls, so recorder 0 belongs to id `a`,
        // 1 to `b` and 2 to `c`.
        service.wait_for_call(first + i);
    }
    const guint32 a = first, b = first + 1, c = first + 2;

    service.emit_action(a, "default");
    service.emit_closed(a); // after an action: ignored
    service.emit_action(a, "mark-read");
    service.emit_closed(b);
    service.emit_action(b, "default"); // after Closed: ignored
    service.emit_action(4242, "default"); // someone else's notification
    service.emit_action(c, "mark-read");
    // The service's signals arrive in order, so once c has its outcome every earlier one is in.
    ASSERT_TRUE(eventually([&] { return !outcomes.of(2).empty(); }));
    // Lists of exactly one entry: a second outcome for the same notification would fail the
    // comparison.
    EXPECT_EQ(outcomes.of(0), std::vector<std::string> {"action default"});
    EXPECT_EQ(outcomes.of(1), std::vector<std::string> {"closed"});
    EXPECT_EQ(outcomes.of(2), std::vector<std::string> {"action mark-read"});
}

// When the bus cannot be reached, `show` still reports through its callback, exactly once.
TEST(DbusNotifier, NoBusIsAnErrorOutcome)
{
    qm::test::ScopedEnv env;
    // Set before the notifier is created, so its attempt to connect meets a socket path that does
    // not exist.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    qm::notify::DbusNotifier notifier;
    Outcomes outcomes;
    notifier.show(qm::notify::build_notification(""), outcomes.recorder(0));
    ASSERT_TRUE(eventually([&] { return !outcomes.of(0).empty(); }));
    ASSERT_EQ(outcomes.of(0).size(), 1u);
    EXPECT_EQ(outcomes.of(0)[0].rfind("error: ", 0), 0u) << outcomes.of(0)[0];
}
