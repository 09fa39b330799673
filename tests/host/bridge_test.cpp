// The page bridge inside a real web view: commands, refusals, events, and what a sandboxed frame
// or a navigation away from the app origin can do.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/description.hpp"
#include "host/page_view.hpp"
#include "support/compress.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"

namespace {

// Small HTML pages are loaded into a real web view, and their scripts call the bridge while C++
// hooks record what comes through. Each test compresses its page, describes it as an app with one
// file, shows the view in a GTK window and runs a main loop. The hooks run inside that loop and
// fill local variables, and the final report quits it, so the checks come after the loop has
// ended. A 60-second timer also quits the loop, which turns a silent page into failed checks
// instead of a hang. The entry point at the end serves the whole test program and can also act as
// a drag source process.
const char* kPage = R"HTML(<!doctype html><html><body><script>
const b = window.__QUILLMERE__;
const report = (what) => b.invoke("report", { what });
b.listen("ping", (p) => report("event:" + JSON.stringify(p)));
window.addEventListener("message", async (e) => {
  await report("frame:" + e.data);
  location.href = "http://127.0.0.1:9/elsewhere";
  setTimeout(() => report("still-here"), 300);
});
(async () => {
  await report("top:" + await b.invoke("echo", { x: 1 }));
  await report("unknown:" + await b.invoke("nope", {}));
  await report("acl:" + await b.plugin("plugin:window|close", {}));
  await report("title:" + await b.plugin("plugin:window|set_title", { title: "T" }));
  await report("url:" + await b.plugin("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  const f = document.createElement("iframe");
  f.sandbox = "allow-scripts";
  f.srcdoc = `<script>
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmere;
    const bridge = typeof window.__QUILLMERE__;
    if (!h) parent.postMessage("no-handler " + bridge, "*");
    else h.postMessage(JSON.stringify({ secret: "guess", kind: "invoke", cmd: "report", args: { what: "from-frame" } }))
      .then((r) => parent.postMessage("reply " + bridge + " " + r, "*"),
            (e) => parent.postMessage("error " + bridge + " " + e, "*"));
  <\/script>`;
  document.body.appendChild(f);
})();
</script></body></html>)HTML";


} // namespace

// The script awaits each call before making the next, so the reports arrive in a fixed order: five
// from the top page, one relayed from the frame by postMessage, one sent 300 ms after the attempt
// to navigate away, and one for the event. The last two show that the page and its listener are
// still alive.
TEST(PageBridge, OnlyTheTopFrameOfTheAppPageReachesTheCore)
{
    qm::test::TempDir dir;
    const auto html = qm::test::brotli_compress(kPage);
    const qm::app::EmbeddedFile files[] = {{"/index.html", html}};
    const auto description = qm::app::describe_app(files);

    qm::test::FakePorts ports;
    auto app = ports.make_app({"test"});
    std::vector<std::string> reports;
    std::vector<std::string> titles;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The invoke hook needs the view to emit an event, but the hooks must exist before the view
    // does. The hook captures this pointer by reference, and it is filled in before the page is
    // loaded, so it is set by the time a script can call.
    qm::host::PageView* page = nullptr;

    qm::host::PageView::Hooks hooks {
        .app = app,
        .invoke =
            [&](qm::commands::Invocation& call) {
                if (call.command == "echo") {
                    // The arguments go back unchanged, so { x: 1 } comes back to the script as
                    // {"ok":{"x":1}}.
                    call.respond.ok(nlohmann::ordered_json(call.args));
                    return true;
                }
                // Returning false without answering marks the command as unknown. For "nope" the
                // page then receives the "not found" refusal checked below.
                if (call.command != "report")
                    return false;
                auto what = call.args.value("what", std::string());
                reports.push_back(what);
                call.respond.ok(nullptr);
                // The event goes out only after the navigation attempt, so hearing it proves that
                // the listener outlived that attempt. The listener answers with an "event:"
                // report, which ends the loop.
                if (what == "still-here")
                    page->emit("ping", R"({"n":1})");
                if (what.starts_with("event:"))
                    g_main_loop_quit(loop);
                return true;
            },
        .set_title = [&](const std::string& title) { titles.push_back(title); },
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The data and cache folders lie in the temporary directory, which is declared first and
    // therefore outlives the view.
    qm::host::PageView view(description, description.windows.front(), std::move(hooks), dir.path() / "data",
        dir.path() / "cache");
    page = &view;
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load("index.html");

    // A lambda without captures converts to the plain function pointer that GLib takes, so the
    // loop has to travel as the user data.
    guint timeout = g_timeout_add_seconds(60, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(timeout);

    // Stop here on a wrong count, because the checks below index up to reports[7].
    ASSERT_EQ(reports.size(), 8u) << testing::PrintToString(reports);
    // The reply reaches the script as JSON text: joining an object to a string would have given
    // "[object Object]".
    EXPECT_EQ(reports[0], R"(top:{"ok":{"x":1}})");
    EXPECT_EQ(reports[1], R"(unknown:{"refused":"Command nope not found"})");
    // The wording differs from the "not found" refusal above, so a host command outside the access
    // list can be told apart from an unknown one.
    EXPECT_EQ(reports[2], R"(acl:{"refused":"Command plugin:window|close not allowed by ACL"})");
    EXPECT_EQ(reports[3], R"(title:{"ok":null})");
    // The open_url hook treats all addresses alike, so the refusal of a file address is decided
    // outside it.
    EXPECT_EQ(reports[4], R"(url:{"refused":"Not allowed to open url file:///etc/passwd"})");
    // The sandboxed frame has no bridge object, and a direct message is refused.
    EXPECT_TRUE(reports[5] == "frame:no-handler undefined"
        || reports[5]
            == R"(frame:reply undefined {"refused":"message refused: it does not come from the application page"})")
        << reports[5];
    // The navigation away was refused: the page is still there to report and to hear events.
    EXPECT_EQ(reports[6], "still-here");
    // The listener gets a parsed object, not the emitted text: stringifying a string would have
    // added quotes and backslashes.
    EXPECT_EQ(reports[7], R"(event:{"n":1})");
    EXPECT_EQ(titles, std::vector<std::string> {"T"});

    gtk_widget_destroy(window);
    g_main_loop_unref(loop);
}

// The page asks for two host commands and one app command. Both host commands are refused because
// of the window's label, while the app's own command still works.
TEST(PageBridge, RefusesEveryHostCommandToAWindowNotLabelledMain)
{
    const char* page = R"HTML(<!doctype html><html><body><script>
const b = window.__QUILLMERE__;
(async () => {
  const title = await b.plugin("plugin:window|set_title", { title: "T" });
  const listen = await b.plugin("plugin:event|listen", {});
  const own = await b.invoke("echo", { y: 2 });
  await b.invoke("report", { what: [title, listen, own].join(" ") });
})();
</script></body></html>)HTML";
    qm::test::TempDir dir;
    const auto html = qm::test::brotli_compress(page);
    const qm::app::EmbeddedFile files[] = {{"/index.html", html}};
    const auto description = qm::app::describe_app(files);
    // This is a copy, so the description keeps its own window entry and only the entry passed to
    // the view gets the new label.
    auto entry = description.windows.front();
    // The first test sets a title successfully with the unchanged entry, which makes the label the
    // deciding difference here.
    entry.label = "second";

    qm::test::FakePorts ports;
    std::string report;
    std::vector<std::string> titles;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke =
            [&](qm::commands::Invocation& call) {
                if (call.command == "echo") {
                    call.respond.ok(nlohmann::ordered_json(call.args));
                    return true;
                }
                // Whatever is not "echo" is taken as the final report and ends the loop. A host
                // command that slipped through to this hook would therefore end the test early
                // with an empty report.
                report = call.args.value("what", std::string());
                call.respond.ok(nullptr);
                g_main_loop_quit(loop);
                return true;
            },
        .set_title = [&](const std::string& title) { titles.push_back(title); },
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    qm::host::PageView view(description, entry, std::move(hooks), dir.path() / "data", dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load("index.html");
    guint timeout = g_timeout_add_seconds(60, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(timeout);

    // The script joins the three replies with single spaces. The two literals form one string, and
    // the space after the first closing brace is part of it.
    EXPECT_EQ(report, R"({"refused":"Command plugin:window|set_title not allowed by ACL"} )"
                      R"({"refused":"Command plugin:event|listen not allowed by ACL"} {"ok":{"y":2}})");
    // A refused title must not reach the hook either, whatever the page was told.
    EXPECT_TRUE(titles.empty());
    gtk_widget_destroy(window);
    g_main_loop_unref(loop);
}

// The page fetches its own address and reports the status, the document's type and the names of
// the response headers it can see. A name between the brackets, such as content-security-policy,
// makes the comparison fail.
TEST(PageBridge, PageFilesCarryTheirTypeAndNoPolicyHeader)
{
    // The document's own meta policy is the only one: a policy header would be combined with it.
    const char* page = R"HTML(<!doctype html><html><body><script>
(async () => {
  const r = await fetch(location.href);
  const names = [...r.headers.keys()];
  await window.__QUILLMERE__.invoke("report", { what: r.status + " " + document.contentType + " [" + names.join(",") + "]" });
})();
</script></body></html>)HTML";
    qm::test::TempDir dir;
    const auto html = qm::test::brotli_compress(page);
    const qm::app::EmbeddedFile files[] = {{"/index.html", html}};
    const auto description = qm::app::describe_app(files);

    qm::test::FakePorts ports;
    std::string report;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke =
            [&](qm::commands::Invocation& call) {
                // The script sends a single command, so its name is not checked.
                report = call.args.value("what", std::string());
                call.respond.ok(nullptr);
                g_main_loop_quit(loop);
                return true;
            },
        .set_title = [](const std::string&) {},
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    qm::host::PageView view(description, description.windows.front(), std::move(hooks), dir.path() / "data",
        dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load("index.html");
    guint timeout = g_timeout_add_seconds(60, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(timeout);

    EXPECT_EQ(report, "200 text/html []");
    gtk_widget_destroy(window);
    g_main_loop_unref(loop);
}

// Declared outside the unnamed namespace so that it links to the definition in the outside drop
// test.
int run_drag_source();

int main(int argc, char** argv)
{
    // The drag test starts this same program again with this flag. The branch comes before the
    // test setup because the child runs no tests and starts GTK itself.
    if (argc > 1 && std::string_view(argv[1]) == "--drag-source")
        return run_drag_source();
    // GoogleTest takes its own flags out of argv first, so GTK sees only what is left.
    testing::InitGoogleTest(&argc, argv);
    // Unlike gtk_init, this call returns when there is no display, which leaves room for a message
    // and a failing exit code.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
