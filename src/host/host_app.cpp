/*
 * Builds the desktop application around one GtkApplication and runs it until the process exits.
 * AppBuilder::run creates the Host and the other ports on its stack, ties them into an Application
 * and enters the loop. The first "command-line" signal creates the window and queues the setup
 * hook; later ones go to the second-instance hook. Host is the core's way to the window and page:
 * calls from other threads are carried to the main thread, where m_window and m_page are used. The
 * application handle must be set before the window is created, since the page's hooks copy it.
 */
#include "host/host_app.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <unistd.h>

#include <gtk/gtk.h>

#include "app/autostart.hpp"
#include "attachments/opener.hpp"
#include "core/async/main_thread.hpp"
#include "core/paths.hpp"
#include "host/file_dialogs.hpp"
#include "host/page_view.hpp"
#include "host/tray.hpp"
#include "notify/dbus_notifier.hpp"

namespace qm::host {
namespace {

// _exit runs no destructors or atexit handlers and flushes no stdio, so the two streams are
// flushed by hand.
[[noreturn]] void end_now(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    _exit(1);
}

// Runs `fn` on the main thread: at once when called there, else queued to the main loop.
template <class F>
void post_main(F fn)
{
    // The callable moves to the heap because a queued job can outlive this call; the destroy
    // callback frees it.
    auto* job = new F(std::move(fn));
    async::invoke_on_main(
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<F*>(data); });
}

// The running desktop application: the window "main", its page, and the ports the core uses.
class Host final : public ports::EventSink, public ports::WindowPort {
public:
    explicit Host(const app::AppDescription& description)
        : m_description(description)
    {
    }

    void emit(std::string_view event, std::string payload_json) override
    {
        // Both strings are owned by the job, as the caller's view may be gone when it runs. An
        // event is dropped when there is no page or the window has been destroyed.
        post_main([this, event = std::string(event), payload = std::move(payload_json)] {
            if (m_page && m_window)
                m_page->emit(event, payload);
        });
    }

    void show_main_window() override
    {
        post_main([this] {
            if (!m_window)
                return;
            gtk_window_deiconify(m_window);
            gtk_widget_show(GTK_WIDGET(m_window));
            gtk_window_present(m_window);
        });
    }

    bool main_window_focused() override
    {
        // Waiting on the future from the main thread would block the loop that has to answer, so
        // that thread reads the state directly.
        if (g_main_context_is_owner(g_main_context_default()))
            return m_window && gtk_window_is_active(m_window);
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        post_main([this, answer] { answer->set_value(m_window && gtk_window_is_active(m_window)); });
        return future.get();
    }

    // Creates the window "main" hidden, with the page loading in it.
    void create_main_window(GtkApplication* gtk_app, const InvokeHandler& invoke)
    {
        const auto& entry = m_description.windows.front();
        auto data_dir = app_data_dir();
        auto cache_dir = app_cache_dir();
        if (!data_dir || !cache_dir)
            end_now("failed to build the application: " + app_error_display((!data_dir ? data_dir : cache_dir).error()));

        m_window = GTK_WINDOW(gtk_application_window_new(gtk_app));
        // GObject sets m_window to null when the window goes away, which the queued jobs above and
        // the title hook test before using it.
        g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
        gtk_window_set_title(m_window, entry.title.c_str());
        gtk_window_set_default_size(m_window, entry.width, entry.height);
        gtk_window_set_role(m_window, entry.label.c_str());
        const auto& pixels = m_description.default_icon;
        // The pixbuf borrows the pixels, with no copy and no free function, so the description
        // must outlive the icon. The rows are tightly packed RGBA: at 4 bytes a pixel, one row
        // takes kWindowIconSize * 4 bytes.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, app::kWindowIconSize,
            app::kWindowIconSize, app::kWindowIconSize * 4, nullptr, nullptr);
        gtk_window_set_icon(m_window, icon);
        g_object_unref(icon);

        PageView::Hooks hooks {
            .app = m_app,
            .invoke = invoke,
            .set_title =
                [this](const std::string& title) {
                    if (m_window)
                        gtk_window_set_title(m_window, title.c_str());
                },
            .open_url =
                [](const std::string& url) {
                    auto opened = attachments::start_desktop_opener(url);
                    return opened ? std::string() : "could not open " + url + ": " + opened.error().text();
                },
        };
        m_page = std::make_unique<PageView>(m_description, entry, std::move(hooks), *data_dir, *cache_dir);
        gtk_container_add(GTK_CONTAINER(m_window), m_page->widget());
        gtk_widget_show(m_page->widget());
        m_page->load(entry.content);
    }

    void set_app(AppHandle app) { m_app = std::move(app); }
    GtkWindow* main_window() const { return m_window; }
    const AppHandle& app() const { return m_app; }

private:
    const app::AppDescription& m_description;
    AppHandle m_app;
    GtkWindow* m_window = nullptr; // cleared when the window is destroyed
    std::unique_ptr<PageView> m_page;
};

// Lives on run()'s stack for the length of the loop; its pointers lead to the builder's own hooks
// and to the Host.
struct RunContext {
    const AppBuilder* builder;
    const SetupHook* setup;
    const SecondInstanceHook* second_instance;
    const InvokeHandler* invoke;
    Host* host;
    bool started = false;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line)
{
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    return args;
}

int on_command_line(GApplication* gtk_app, GApplicationCommandLine* command_line, gpointer data)
{
    auto* run = static_cast<RunContext*>(data);
    // A remote command line comes from another process that found this one already running;
    // `started` catches a repeat from this process itself.
    if (g_application_command_line_get_is_remote(command_line) || run->started) {
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (*run->second_instance)
            (*run->second_instance)(run->host->app(), arguments_of(command_line), cwd ? cwd : "");
        return 0;
    }
    run->started = true;
    run->host->create_main_window(GTK_APPLICATION(gtk_app), *run->invoke);
    // Setup waits for an idle callback, so it runs from the loop after this handler has returned,
    // when the window exists. A failed setup ends the process with status 1.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* run = static_cast<RunContext*>(data);
            if (*run->setup) {
                if (auto result = (*run->setup)(run->host->app()); !result)
                    end_now("Failed to setup app: error encountered during setup hook: " + app_error_display(result.error()));
            }
            return G_SOURCE_REMOVE;
        },
        run, nullptr);
    return 0;
}

} // namespace

AppBuilder& AppBuilder::single_instance(SecondInstanceHook hook)
{
    m_second_instance = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::autostart(std::vector<std::string> launch_args)
{
    m_autostart_args = std::move(launch_args);
    return *this;
}

AppBuilder& AppBuilder::opener()
{
    m_opener = true;
    return *this;
}

AppBuilder& AppBuilder::dialogs()
{
    m_dialogs = true;
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler)
{
    m_invoke = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

int AppBuilder::run(const app::AppDescription& description, int argc, char** argv)
{
    g_set_prgname(description.package.package_name.c_str());
    g_set_application_name(description.product_name.c_str());
    if (!gtk_init_check(&argc, &argv))
        end_now("failed to build the application: cannot open the display");

    Host host(description);
    // Copied after gtk_init_check, which removes the options GTK handles itself from argv.
    std::vector<std::string> args(argv, argv + argc);
    HostTray tray;
    app::XdgAutostart autostart(m_autostart_args);
    notify::DbusNotifier notifier;
    attachments::DesktopOpener opener;
    GtkFileDialogs file_dialogs([&host] { return host.main_window(); });
    // The opener and the dialogs are passed as null unless the builder enabled them. The ports are
    // addresses of locals of this function.
    host.set_app(std::make_shared<Application>(Application::Ports {&host, &host, &tray, &autostart, &notifier,
                                                        m_opener ? &opener : nullptr, m_dialogs ? &file_dialogs : nullptr},
        std::move(args)));
    tray.set_app(host.app());

    GtkApplication* gtk_app = gtk_application_new(description.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    RunContext run {this, &m_setup, &m_second_instance, &m_invoke, &host};
    g_signal_connect(gtk_app, "command-line", G_CALLBACK(on_command_line), &run);
    int status = g_application_run(G_APPLICATION(gtk_app), argc, argv);
    // A status recorded by the tray wins over the loop's own.
    status = tray.quit_status().value_or(status);
    // Background threads (blocking jobs, open sessions) simply end with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaving through _exit skips the destructors of the locals above, which background threads
    // may still be using.
    _exit(status);
}

} // namespace qm::host
