/*
 * Shows desktop notifications over the session bus from a thread of its own, which runs a GLib
 * main loop on a private context. show packs its arguments into a job for that context; show_here
 * connects on demand, sends the Notify call and files the outcome under the returned id. A later
 * signal with that id takes the outcome out of the map and runs it, and a lost connection settles
 * those still waiting. Outcomes therefore run on the notifier's thread, where a slow one holds up
 * the rest.
 */
#include "notify/dbus_notifier.hpp"

#include <cstring>
#include <thread>
#include <unordered_map>

#include <gio/gio.h>

#include "core/text.hpp"

namespace qm::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Takes ownership of the error and frees it, so the caller's pointer must not be used afterwards.
std::string take_message(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// GVariant strings must be UTF-8.
std::string utf8(const std::string& text) { return repair_utf8(text); }

} // namespace

struct DbusNotifier::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Members are initialised in declaration order, so the context and loop that run needs at once
    // must stay above this. Those below are first used by a job or at shutdown, both after
    // construction.
    std::thread thread;

    // Touched on the notifier's thread only.
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    gulong closed_handler = 0;
    // Keyed by the id the service returned. An entry is removed before its outcome is called, so
    // no outcome runs twice.
    std::unordered_map<guint32, Outcome> waiting;

    Impl()
        : thread([this] { run(); })
    {
    }

    ~Impl()
    {
        // Queued rather than g_main_loop_quit directly, which would be lost if the loop had not
        // started running yet.
        GSource* quit = g_idle_source_new();
        // An idle source has a lower priority than the jobs show queues at G_PRIORITY_DEFAULT, so
        // notifications requested before destruction are still sent before the loop quits.
        g_source_set_callback(
            quit,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(quit, context);
        g_source_unref(quit);
        // run uses the loop and context until it returns, so they are released only after the
        // join.
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void run()
    {
        // GDBus delivers signals to the context that is the thread's default when the connection
        // is made and subscribed. Without this push they would go to the global context, which
        // this loop does not serve.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        drop_connection(true);
        // Outcomes still waiting at shutdown are destroyed without being called.
        waiting.clear();
        g_main_context_pop_thread_default(context);
    }

    // The returned pointer is borrowed; Impl keeps the reference. After a failure `connection`
    // stays null, so the next notification tries again.
    Result<GDBusConnection*> ensure_connection()
    {
        if (connection)
            return connection;
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address)
            return std::unexpected(AppError::other(take_message(error)));
        // A private connection instead of the process-wide one from g_bus_get_sync, so
        // drop_connection can close it without cutting off other users of the bus.
        GDBusConnection* made = g_dbus_connection_new_for_address_sync(address,
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!made)
            return std::unexpected(AppError::other(take_message(error)));
        connection = made;
        closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&Impl::on_closed), this);
        // Both signals through one subscription; the member is told apart in on_signal.
        subscription = g_dbus_connection_signal_subscribe(connection, kService, kInterface, nullptr, kPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
        return connection;
    }

    void drop_connection(bool close)
    {
        if (!connection)
            return;
        // Disconnected before the close, so that closing on purpose does not come back through
        // on_closed and settle the outcomes.
        g_signal_handler_disconnect(connection, closed_handler);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        if (close)
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
        subscription = 0;
        closed_handler = 0;
    }

    // The service can no longer report on what it showed: those notifications count as closed.
    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->drop_connection(false);
        // The map is emptied first: an outcome that shows another notification then adds to the
        // new map, not to the one being iterated.
        auto ended = std::exchange(self->waiting, {});
        for (auto& [id, outcome] : ended)
            outcome(std::optional<std::string>());
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
        GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        guint32 id = 0;
        // Stays empty for NotificationClosed, which tells the outcome that no action was chosen.
        std::optional<std::string> key;
        if (std::strcmp(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const gchar* action = nullptr;
            // "&s" borrows the string from `parameters`; the assignment to `key` copies it before
            // the signal's data goes away.
            g_variant_get(parameters, "(u&s)", &id, &action);
            key = action;
        } else if (std::strcmp(member, "NotificationClosed") == 0
            && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
        } else {
            return;
        }
        // Other programs' notifications, and ours already settled, are not in the map.
        auto found = self->waiting.find(id);
        if (found == self->waiting.end())
            return;
        // The first signal settles the notification: a NotificationClosed that follows an
        // ActionInvoked for the same id finds no entry.
        Outcome outcome = std::move(found->second);
        self->waiting.erase(found);
        outcome(std::move(key));
    }

    void show_here(const ports::DesktopNotification& notification, Outcome outcome)
    {
        auto bus = ensure_connection();
        if (!bus) {
            outcome(std::unexpected(bus.error()));
            return;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Keys and labels alternate in one flat array, so two actions make four strings.
        for (const auto& [key, label] : notification.actions) {
            g_variant_builder_add(&actions, "s", utf8(key).c_str());
            g_variant_builder_add(&actions, "s", utf8(label).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [name, value] : notification.hints)
            g_variant_builder_add(&hints, "{sv}", utf8(name).c_str(), g_variant_new_string(utf8(value).c_str()));
        // g_variant_new copies the temporary strings and consumes both builders. The result is a
        // floating reference that the call below takes over, so nothing is freed here.
        GVariant* arguments = g_variant_new("(susssasa{sv}i)", utf8(notification.app_name).c_str(), 0u,
            utf8(notification.icon).c_str(), utf8(notification.summary).c_str(), utf8(notification.body).c_str(),
            &actions, &hints, -1);

        // Synchronous on purpose: signals received meanwhile wait in this thread's context and are
        // dispatched only after the id below is recorded.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(*bus, kService, kPath, kInterface, "Notify", arguments,
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            outcome(std::unexpected(AppError::other(take_message(error))));
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // A service that hands out an id still waiting has dropped that notification.
        if (auto earlier = waiting.find(id); earlier != waiting.end()) {
            Outcome dropped = std::move(earlier->second);
            waiting.erase(earlier);
            dropped(std::optional<std::string>());
        }
        waiting.emplace(id, std::move(outcome));
    }
};

DbusNotifier::DbusNotifier()
    : m_impl(std::make_unique<Impl>())
{
}

DbusNotifier::~DbusNotifier() = default;

void DbusNotifier::show(ports::DesktopNotification notification, Outcome outcome)
{
    // The raw `impl` pointer holds because the destructor of Impl joins the thread that runs the
    // jobs.
    struct Job {
        Impl* impl;
        ports::DesktopNotification notification;
        Outcome outcome;
    };
    auto* job = new Job {m_impl.get(), std::move(notification), std::move(outcome)};
    // From another thread this queues the job. On the notifier's own thread, as from inside an
    // outcome, it runs before this call returns. GLib calls the last function afterwards in both
    // cases, which frees the job.
    g_main_context_invoke_full(
        m_impl->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->impl->show_here(job->notification, std::move(job->outcome));
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

} // namespace qm::notify
