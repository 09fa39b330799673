// The tray icon as the desktop sees it on the session bus: image names, titles and files.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/icons.hpp"
#include "host/tray.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"

namespace {

// Reads the item's properties over a second connection, as a tray host would, running the main
// loop meanwhile so that this process can answer.
class ItemReader {
public:
    ItemReader()
    {
        GError* error = nullptr;
        // The process-wide shared connection, needed here for its unique name, which get() uses as
        // the destination.
        m_own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // A private connection, separate from the shared one. The message bus flag makes it
        // register with the bus and receive a unique name of its own; calls could not be routed
        // without that.
        m_peer = g_dbus_connection_new_for_address_sync(address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        g_clear_error(&error);
    }
    ~ItemReader()
    {
        g_clear_object(&m_peer);
        g_clear_object(&m_own);
    }

    // The property's text, or none when the item is not (yet) on the bus.
    std::optional<std::string> get(const char* name)
    {
        // Stays valid for the callback because get() does not return before `done` is set.
        struct Call {
            bool done = false;
            std::optional<std::string> value;
        } call;
        g_dbus_connection_call(m_peer, g_dbus_connection_get_unique_name(m_own), "/org/ayatana/NotificationItem/quillmere",
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                // Set before the reply is examined, so an error or the 5000 ms timeout also ends
                // the wait, with no value.
                call->done = true;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply)
                    return;
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // A property of another type gives no value, just like a missing item.
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                    call->value = g_variant_get_string(value, nullptr);
                g_variant_unref(value);
                g_variant_unref(reply);
            },
            &call);
        // The item is served by this same process, so a blocking call would wait for an answer
        // that only this loop can produce.
        while (!call.done)
            g_main_context_iteration(nullptr, TRUE);
        return call.value;
    }

    // Waits for the item to appear, not for a particular value: the first text read is returned.
    // The pauses add up to 5 seconds at most (100 times 50 ms).
    std::optional<std::string> wait_for(const char* name)
    {
        for (int i = 0; i < 100; ++i) {
            if (auto value = get(name))
                return value;
            g_usleep(50'000);
        }
        return std::nullopt;
    }

private:
    GDBusConnection* m_own = nullptr;
    GDBusConnection* m_peer = nullptr;
};

// A file that cannot be opened gives an empty string, which the comparison with the icon's bytes
// then reports.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(HostTray, TheUnreadCountSwitchesImageAndTitle)
{
    qm::test::TempDir dir;
    qm::test::ScopedEnv env;
    // Set before the tray is created, so that a data directory taken from the environment is the
    // temporary one.
    env.set("XDG_DATA_HOME", dir.path().string());
    qm::test::FakePorts ports;
    qm::host::HostTray tray;
    auto app = std::make_shared<qm::Application>(
        qm::Application::Ports {&ports.events, &ports.window, &tray, nullptr}, std::vector<std::string> {"test"});
    tray.set_app(app);

    EXPECT_TRUE(tray.set_unread_count(2)); // no icon yet: nothing to change
    auto built = tray.build(false);
    ASSERT_TRUE(built) << built.error();

    ItemReader item;
    // Polls because the item may reach the bus some time after build() returns; the later reads
    // can use get() directly.
    ASSERT_EQ(item.wait_for("IconName"), "quillmere-tray");
    EXPECT_EQ(item.get("Title"), "Quillmere");
    auto theme = item.get("IconThemePath");
    ASSERT_TRUE(theme);
    auto normal = qm::app::builtin_tray_icon();
    auto unread = qm::app::builtin_tray_unread_icon();
    EXPECT_EQ(slurp(*theme + "/quillmere-tray.png"), std::string(normal.begin(), normal.end()));
    EXPECT_EQ(slurp(*theme + "/quillmere-tray-unread.png"), std::string(unread.begin(), unread.end()));

    // The largest 32-bit unsigned value. A signed conversion on the way to the title would show it
    // as -1.
    ASSERT_TRUE(tray.set_unread_count(4294967295u));
    EXPECT_EQ(item.get("IconName"), "quillmere-tray-unread");
    EXPECT_EQ(item.get("Title"), "Quillmere \u2014 4294967295 unread");
    EXPECT_EQ(item.get("IconAccessibleDesc"), "Quillmere \u2014 4294967295 unread");

    // Zero brings back the plain name, not a title with "0 unread".
    ASSERT_TRUE(tray.set_unread_count(0));
    EXPECT_EQ(item.get("IconName"), "quillmere-tray");
    EXPECT_EQ(item.get("Title"), "Quillmere");
}
