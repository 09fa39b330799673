// The embedded page's reader in the real web view: a message with a remote image on a loopback
// stub loads nothing from the network until "Load once" is clicked, and a message of a trusted
// sender shown again loads its images from what the core kept.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/description.hpp"
#include "commands/message_reading.hpp"
#include "host/host_app.hpp"
#include "host/page_view.hpp"
#include "message/view.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"
#include "support/http_stub.hpp"

namespace {

using json = nlohmann::ordered_json;

// The account the mock mailbox offers. The rows from summary() carry the same value, so they
// belong to the account that list_accounts reports.
const char* const kAccount = "me@corp.example";

std::string remote_image_message(const std::string& image_url, int number = 1)
{
    // The empty line after Content-Type ends the headers; without it the HTML would be read as
    // more header text. The second test checks that the body still starts with the paragraph and
    // the image, so changing their order here breaks that check.
    return "From: Ada Sender <ada@corp.example>\r\n"
           "To: me@corp.example\r\n"
           "Subject: Newsletter\r\n"
           "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
           "Message-ID: <news-"
        + std::to_string(number) + "@corp.example>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "\r\n"
           "<p>Hello</p><img src=\""
        + image_url + "\" alt=\"pixel\"><a href=\"https://corp.example/\">site</a>\r\n";
}

// One list row. The date falls by a second per uid: uid 1 gets 1704103199 and uid 2 gets
// 1704103198, so the rows have distinct times, and uid 1 is the newer.
json summary(int uid = 1)
{
    // Each inner pair starts with a string, which makes nlohmann::json build an object from the
    // braces rather than an array of arrays.
    return {{"account", kAccount}, {"folder", "INBOX"}, {"uid", uid}, {"fromName", "Ada Sender"},
        {"fromAddress", "ada@corp.example"}, {"toDisplay", kAccount}, {"subject", "Newsletter " + std::to_string(uid)},
        {"date", 1704103200 - uid}, {"unread", true}, {"messageId", "news-" + std::to_string(uid) + "@corp.example"}};
}

// A 1×1 GIF.
const std::string kPixelGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                            "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// The commands of one account whose INBOX lists `rows`, with images of `trusted_senders` loaded;
// open_message answers `open`, and `log` (if given) gets every command's name.
qm::host::InvokeHandler mailbox(std::function<json(const qm::commands::Invocation&)> open, json trusted_senders,
    json rows, std::vector<std::string>* log = nullptr)
{
    // Captures by value, so the handler keeps its own copies of the rows and senders after
    // mailbox() has returned. `log` is copied as a pointer only: the vector behind it must outlive
    // the handler.
    return [=](qm::commands::Invocation& call) {
        // Logged before the answer, so the list a failed assertion prints also names a command
        // whose answer threw.
        if (log)
            log->push_back(call.command);
        const auto& c = call.command;
        // The explicit array() keeps the outer level a list with one account; the braces inside
        // it, being pairs, become the object.
        if (c == "list_accounts")
            call.respond.ok(nlohmann::ordered_json::array({{{"email", kAccount}, {"display_name", ""},
                {"imap_host", "127.0.0.1"}, {"imap_port", 9}, {"smtp_host", "127.0.0.1"}, {"smtp_port", 9},
                {"watched", nullptr}, {"auth", "password"}}}));
        else if (c == "get_image_trust")
            call.respond.ok({{"senders", trusted_senders}, {"domains", json::array()}});
        else if (c == "get_tasks_settings")
            call.respond.ok({{"server_url", ""}, {"has_token", false}, {"last_workspace_id", nullptr}});
        else if (c == "list_folders")
            call.respond.ok(nlohmann::ordered_json::array({{{"account", kAccount}, {"name", "INBOX"}, {"display", "Inbox"},
                {"role", "inbox"}, {"depth", 0}, {"unread", rows.size()}}}));
        else if (c == "list_cached" || c == "sync_folder")
            call.respond.ok(rows);
        else if (c == "get_watched_folders")
            call.respond.ok(json::object());
        else if (c == "open_message")
            call.respond.ok(open(call));
        else
            call.respond.ok(nullptr);
        // True for every command, because the last branch has answered null to those the chain
        // does not name.
        return true;
    };
}

// Runs the main loop for a while.
void spin(std::chrono::milliseconds time)
{
    // A null context means the default one, where GTK and WebKit deliver their events. Sleeping
    // instead would stop the page along with the test.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(time.count()), [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        // Removes the timer after its single run, so it cannot fire again on a loop that has been
        // released.
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// Runs a script in the page and waits for its value, as JSON text.
std::string evaluate(WebKitWebView* view, const std::string& script)
{
    // Lives on this stack frame while the callback writes to it. That works because the function
    // does not return until the callback has quit the loop.
    struct Wait {
        GMainLoop* loop;
        std::string value;
    } wait {g_main_loop_new(nullptr, FALSE), {}};
    // The script runs in the web process and its value arrives later through the main loop. The -1
    // says that the script is a null-terminated string.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* wait = static_cast<Wait*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_json(value, 0);
                // A value with no JSON form, such as undefined, yields a null text. Strings keep
                // their JSON quotes, so callers must compare with the quotes included.
                wait->value = text ? text : "undefined";
                g_free(text);
                g_object_unref(value);
            } else {
                // A script that throws becomes ordinary text here. It never equals "true", so
                // wait_for() takes an exception as "not yet" and polls again.
                wait->value = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            // Reached on success and on error alike; a path that skipped it would leave evaluate()
            // waiting forever.
            g_main_loop_quit(wait->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    return wait.value;
}

// Polls a condition of the page until it holds; false at the deadline.
bool wait_for(WebKitWebView* view, const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The double negation reduces any result to a boolean, so a found element reads as "true"
        // and a missing one as "false", whatever JSON the element itself would give.
        if (evaluate(view, "!!(" + condition + ")") == "true")
            return true;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        // Pauses 50 ms between polls in a running main loop, so the page can make progress towards
        // the condition.
        g_timeout_add(50, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }
    return false;
}

// No sender is trusted here, so the image has to wait for the click. The frame's load events mark
// the two moments at which the stub's request list is read.
TEST(Reader, RemoteImagesWaitForLoadOnce)
{
    qm::test::HttpStub stub;
    qm::test::HttpStub::Reply pixel;
    pixel.headers = {{"Content-Type", "image/gif"}};
    pixel.body = kPixelGif;
    stub.set_reply(pixel);
    auto view_of_message = qm::message::prepare_message_view(1, remote_image_message(stub.url("/pixel.gif")));
    ASSERT_TRUE(view_of_message);
    // Without remote content the later check for an empty request list would pass while proving
    // nothing.
    ASSERT_TRUE(view_of_message->has_remote_content);
    const auto message_view = qm::commands::message_view_json(std::move(*view_of_message));

    qm::test::TempDir dir;
    const auto description = qm::app::generate_context();
    qm::test::FakePorts ports;
    std::vector<std::string> commands;
    // The hooks refer to `message_view` and `commands`, which are declared earlier than the page
    // and so are destroyed after it.
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke = mailbox([&](const qm::commands::Invocation&) { return message_view; }, json::array(), json::array({summary()}),
            &commands),
        .set_title = [](const std::string&) {},
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    qm::host::PageView page(description, description.windows.front(), std::move(hooks), dir.path() / "data", dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), page.widget());
    gtk_widget_show_all(window);
    page.load("index.html");
    auto* web = WEBKIT_WEB_VIEW(page.widget());

    ASSERT_TRUE(wait_for(web, R"(document.querySelector(".message-list .row-main"))")) << testing::PrintToString(commands);
    // Count the frames' load events: each build of the message frame is a new element.
    evaluate(web, R"(window.__frameLoads = 0;
        document.addEventListener("load", (e) => { if (e.target.tagName === "IFRAME") window.__frameLoads++; }, true);
        document.querySelector(".message-list .row-main").click();)");
    // Load events do not bubble, so the listener above uses the capture phase to see them from the
    // document. It is added in the same script as the click and ahead of it, so the first load
    // cannot slip past the count.
    ASSERT_TRUE(wait_for(web, "window.__frameLoads >= 1")) << testing::PrintToString(commands);
    // With allow-scripts alone the frame runs scripts but keeps an opaque origin, which bars it
    // from the page's DOM. The expected text has quotes because evaluate() returns JSON.
    EXPECT_EQ(evaluate(web, R"(document.querySelector('iframe[title="Message content"]').getAttribute("sandbox"))"),
        "\"allow-scripts\"");
    // A frame's load event waits for its images, so an image that was not held back would have
    // reached the stub by now.
    EXPECT_TRUE(stub.requests().empty()) << "the image loaded before Load once";

    ASSERT_TRUE(wait_for(web, R"([...document.querySelectorAll("button")].find((b) => b.textContent === "Load once"))"));
    evaluate(web, R"([...document.querySelectorAll("button")].find((b) => b.textContent === "Load once").click())");
    // The click builds a second frame. Its load event again comes after the image, so the request
    // has been recorded when the list is read.
    ASSERT_TRUE(wait_for(web, "window.__frameLoads >= 2"));
    const auto seen = stub.requests();
    // Must stop the test on a mismatch, since front() below needs an entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().target, "/pixel.gif");

    gtk_widget_destroy(window);
}

// Counts the view's loads of the core's remote content as they end.
struct RemoteLoads {
    // WebKit emits "finished" after an error too, following "failed", so this count alone does not
    // prove success; the test also requires `failed` to be 0.
    int finished = 0;
    int failed = 0;

    static void on_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self)
    {
        // Leaves out the page's own files, so that the totals move only with message images.
        if (!std::string_view(webkit_web_resource_get_uri(resource)).starts_with("quillmere-remote:"))
            return;
        // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
        // needs. `self` is passed on, so the counter has to outlive these loads.
        g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource*, gpointer s) {
            ++static_cast<RemoteLoads*>(s)->finished;
        }), self);
        g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource*, GError*, gpointer s) {
            ++static_cast<RemoteLoads*>(s)->failed;
        }), self);
    }
};

TEST(Reader, ATrustedSendersImagesAreFetchedOnceHoweverOftenTheMessageIsShown)
{
    qm::test::HttpStub stub;
    qm::test::HttpStub::Reply pixel;
    // With no-store a repeated showing cannot be served by an HTTP cache, so a single hit points
    // to the copy the core kept.
    pixel.headers = {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}};
    pixel.body = kPixelGif;
    stub.set_reply(pixel);
    // Compares the whole target, so uid 1 counts only /pixel-1.gif. Each comparison adds 0 or 1.
    auto hits = [&](int uid) {
        std::size_t n = 0;
        for (const auto& seen : stub.requests())
            n += seen.target == "/pixel-" + std::to_string(uid) + ".gif";
        return n;
    };

    // Captured by reference in the hooks below and filled only after the page view exists. Both
    // entries must be there before a row is clicked, because at() throws for an unknown uid.
    std::map<int, json> views;
    qm::test::TempDir dir;
    const auto description = qm::app::generate_context();
    qm::test::FakePorts ports;
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke = mailbox([&](const qm::commands::Invocation& call) { return views.at(call.args.value("uid", 0)); },
            json::array({"ada@corp.example"}), json::array({summary(1), summary(2)})),
        .set_title = [](const std::string&) {},
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    qm::host::PageView page(description, description.windows.front(), std::move(hooks), dir.path() / "data", dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), page.widget());
    // The page view serves the core's copies of remote content from here on.
    for (int uid : {1, 2}) {
        auto view = qm::message::prepare_message_view(
            uid, remote_image_message(stub.url("/pixel-" + std::to_string(uid) + ".gif"), uid));
        ASSERT_TRUE(view);
        // The stub's address has been replaced by the scheme that RemoteLoads filters on; if that
        // prefix changes, both places must follow.
        ASSERT_TRUE(view->html->starts_with("<p>Hello</p><img src=\"quillmere-remote:")) << *view->html;
        views[uid] = qm::commands::message_view_json(std::move(*view));
    }
    gtk_widget_show_all(window);
    RemoteLoads loads;
    // Connected before load(), so no resource can start unseen.
    g_signal_connect(page.widget(), "resource-load-started", G_CALLBACK(&RemoteLoads::on_started), &loads);
    page.load("index.html");
    auto* web = WEBKIT_WEB_VIEW(page.widget());

    ASSERT_TRUE(wait_for(web, R"(document.querySelectorAll(".message-list .row-main").length === 2)"));
    // `loaded` is the running total of ended loads since the start, not the number this click
    // should add.
    auto show = [&](int row, int loaded) {
        evaluate(web, "document.querySelectorAll('.message-list .row-main')[" + std::to_string(row) + "].click()");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (loads.finished + loads.failed < loaded && std::chrono::steady_clock::now() < deadline)
            spin(std::chrono::milliseconds(50));
    };
    // Alternating the rows makes each message leave the reader and come back. The totals go 1, 2,
    // 3, 4, while the stub sees one request per image: four loads from two fetches.
    show(0, 1);
    show(1, 2);
    show(0, 3);
    show(1, 4);
    EXPECT_EQ(loads.finished, 4);
    EXPECT_EQ(loads.failed, 0);
    EXPECT_EQ(hits(1), 1u);
    EXPECT_EQ(hits(2), 1u);

    gtk_widget_destroy(window);
}

} // namespace
