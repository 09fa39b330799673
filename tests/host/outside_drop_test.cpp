// Files dragged in from another program: a second process offers a text/uri-list drag, and the X
// server's test extension moves the pointer from its window onto the page and lets go there.
#include <poll.h>
#include <spawn.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/description.hpp"
#include "host/page_view.hpp"
#include "support/compress.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

// A complete drag between two processes is played with faked pointer input. The test first loads a
// page that reports drag events, then starts its own program again as the drag source and waits
// for it to say "ready" through a pipe. After the button press, a timer moves the pointer to the
// page and releases the button once the page has reported "over". The invoke hook and the timer
// share one Drag record and both run on the main loop, so no locking is needed. At the end the
// child is waited for, by force if necessary, before the reports are checked.
extern char** environ;

namespace {

constexpr int kSourceX = 40, kSourceY = 40;   // inside the source window at 0,0
constexpr int kTargetX = 560, kTargetY = 200; // inside the page window at 400,0
// Two files with a web address between them: the page should get "/tmp/a b.txt" and "/tmp/c" only.
constexpr const char* kUriList = "file:///tmp/a%20b.txt\r\nhttps://example.org/x\r\nfile:///tmp/c\r\n";

// The listener is registered before "ready" is sent, so the drag cannot start ahead of it.
const char* kPage = R"HTML(<!doctype html><html><body><script>
const b = window.__QUILLMERE__;
b.listen("file-drag", (p) => b.invoke("report", { what: p.type + " " + JSON.stringify(p.paths) }));
b.invoke("report", { what: "ready" });
</script></body></html>)HTML";

struct Drag {
    GMainLoop* loop = nullptr;
    Display* display = nullptr;
    std::vector<std::string> reports;
    int x = kSourceX;
    bool released = false;
    // Set by the invoke hook when the page reports "over" and read by the timer, which holds the
    // button down until then.
    bool saw_over = false;
};

// One pointer step every 20 ms: the drag begins past GTK's threshold, crosses to the page, and
// the button goes up only once the page has been told the drag is over it.
gboolean step(gpointer data)
{
    auto* drag = static_cast<Drag*>(data);
    if (drag->x < kTargetX) {
        // From 40 to 560 this takes 26 steps, about half a second. The clamp keeps the pointer
        // from passing the target if the constants change.
        drag->x = std::min(drag->x + 20, kTargetX);
        // The height follows a straight line in whole numbers: at x = 300 it is 40 + 160 * 260 /
        // 520 = 120.
        const int y = kSourceY + (kTargetY - kSourceY) * (drag->x - kSourceX) / (kTargetX - kSourceX);
        XTestFakeMotionEvent(drag->display, -1, drag->x, y, 0);
    } else if (drag->saw_over && !drag->released) {
        XTestFakeButtonEvent(drag->display, 1, False, 0);
        drag->released = true;
    } else {
        // Small moves on the spot keep position messages coming until the page answers.
        XTestFakeMotionEvent(drag->display, -1, kTargetX + (drag->released ? 0 : 1), kTargetY, 0);
    }
    // Xlib buffers requests, so without a flush the faked input could stay in this process.
    XFlush(drag->display);
    return G_SOURCE_CONTINUE;
}

} // namespace

// The drag source process: a window at 0,0 whose whole area starts a text/uri-list drag. Prints
// "ready" once it is on screen and ends when its drag ends.
int run_drag_source()
{
    // The entry point branches here before its own GTK setup, so the child does it itself.
    if (!gtk_init_check(nullptr, nullptr))
        return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    static GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    // The data is handed over only when the target asks for it. The plus sign turns the lambda
    // into a function pointer, which the G_CALLBACK cast needs.
    g_signal_connect(box, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
            // The 8 is the size of a unit in bits, and the length leaves out the terminating zero.
            gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                reinterpret_cast<const guchar*>(kUriList), static_cast<gint>(std::strlen(kUriList)));
        }),
        nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
        // Wait until the X server has handled all earlier requests before telling the parent that
        // the window is up.
        gdk_display_sync(gtk_widget_get_display(w));
        std::fputs("ready\n", stdout);
        // Output to a pipe is buffered in full, so without this flush the parent would not see the
        // line while the child waits in its main loop.
        std::fflush(stdout);
        return FALSE;
    }),
        nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// The same loop runs three times: until the page is ready, until the drop is reported, and until
// the child has ended.
TEST(OutsideDrop, FilesFromAnotherProgramReachThePage)
{
    qm::test::TempDir dir;
    const auto html = qm::test::brotli_compress(kPage);
    const qm::app::EmbeddedFile files[] = {{"/index.html", html}};
    const auto description = qm::app::describe_app(files);

    Drag drag;
    drag.loop = g_main_loop_new(nullptr, FALSE);
    // The faked input uses GDK's own connection to the X server.
    drag.display = gdk_x11_get_default_xdisplay();
    int ignored = 0;
    ASSERT_TRUE(XTestQueryExtension(drag.display, &ignored, &ignored, &ignored, &ignored)) << "no XTEST extension";

    qm::test::FakePorts ports;
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke =
            [&](qm::commands::Invocation& call) {
                auto what = call.args.value("what", std::string());
                drag.reports.push_back(what);
                call.respond.ok(nullptr);
                // Both ends of the exchange stop the loop: "ready" ends the first run and "drop"
                // ends the second.
                if (what == "ready" || what.starts_with("drop"))
                    g_main_loop_quit(drag.loop);
                if (what.starts_with("over"))
                    drag.saw_over = true;
                return true;
            },
        .set_title = [](const std::string&) {},
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 400);
    gtk_window_move(GTK_WINDOW(window), 400, 0);
    qm::host::PageView view(description, description.windows.front(), std::move(hooks), dir.path() / "data",
        dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load("index.html");
    // One timer covers both the page load and the drag, so it is removed only after the second
    // run.
    guint timeout = g_timeout_add_seconds(60, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, drag.loop);
    g_main_loop_run(drag.loop);
    ASSERT_EQ(drag.reports, std::vector<std::string> {"ready"});

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which carries its "ready"
    // line.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // This path leads to the running program itself, so the child is the same build.
    char self[] = "/proc/self/exe";
    char flag[] = "--drag-source";
    char* argv[] = {self, flag, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pollfd ready {out[0], POLLIN, 0};
    // Zero-filled, and read one byte short of its size, so the text stays terminated.
    char line[16] = {};
    // If the child dies early, the pipe closes and poll still returns 1. The read then gives 0 and
    // the next check fails.
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the drag source did not come up";
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    ASSERT_STREQ(line, "ready\n");

    // The pointer has to be over the source window before the button goes down, or the press would
    // land elsewhere.
    XTestFakeMotionEvent(drag.display, -1, kSourceX, kSourceY, 0);
    XTestFakeButtonEvent(drag.display, 1, True, 0);
    XFlush(drag.display);
    guint stepper = g_timeout_add(20, step, &drag);
    g_main_loop_run(drag.loop);
    g_source_remove(stepper);
    g_source_remove(timeout);
    // After a timeout the button may still be down on the X server, which would disturb whatever
    // uses the display next.
    if (!drag.released)
        XTestFakeButtonEvent(drag.display, 1, False, 0);
    XFlush(drag.display);

    // The source ends once its drag is over; it is stopped when it has not after ten seconds.
    bool exited = false;
    // The watch callback is a plain function, so the loop and the flag reach it through this
    // record.
    struct Wait {
        GMainLoop* loop;
        bool* exited;
    } wait {drag.loop, &exited};
    // The watch also collects the exit status, and it still fires if the child ended before it was
    // added.
    g_child_watch_add(child, +[](GPid, gint, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        *w->exited = true;
        g_main_loop_quit(w->loop);
    }, &wait);
    guint give_up = g_timeout_add_seconds(10, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, drag.loop);
    g_main_loop_run(drag.loop);
    if (!exited) {
        ::kill(child, SIGKILL);
        // Keep turning the loop until the watch has fired: it writes to local variables, so it
        // must not be left pending when the test returns.
        while (!exited)
            g_main_context_iteration(nullptr, TRUE);
    } else {
        // Remove the timer only when the child ended by itself. Had the timer fired, it would
        // already be gone.
        g_source_remove(give_up);
    }

    ASSERT_FALSE(drag.reports.empty());
    EXPECT_EQ(drag.reports.back(), R"(drop ["/tmp/a b.txt","/tmp/c"])") << testing::PrintToString(drag.reports);
    // The number of "over" reports depends on timing, so only the first three reports and the last
    // one are fixed.
    ASSERT_GE(drag.reports.size(), 3u) << testing::PrintToString(drag.reports);
    // The paths come only with the drop: "enter" and "over" carry an empty list.
    EXPECT_EQ(drag.reports[1], "enter []");
    EXPECT_EQ(drag.reports[2], "over []");
    gtk_widget_destroy(window);
    g_main_loop_unref(drag.loop);
}
