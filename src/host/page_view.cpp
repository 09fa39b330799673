/*
 * Hosts the application page in a WebKitGTK view and connects it to the core. The page's files and
 * the remote content of messages are served through two custom URI schemes. Page code calls the
 * host through a script bridge whose messages arrive in on_message, are checked against a secret,
 * and go to the invoke hook or to handle_plugin; events travel the other way as scripts run by
 * emit. File drags from outside are tracked by four GTK handlers that share m_drag_inside,
 * m_drop_pending and m_leave_source. Remote fetches run off the main thread and their results are
 * handed back to it.
 */
#include "host/page_view.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/async/main_thread.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "host/file_drop.hpp"
#include "message/view.hpp"

namespace qm::host {
namespace {

constexpr const char* kScheme = "quillmere";
constexpr const char* kChannel = "quillmere";

// Returns 64 lowercase hex digits for 32 random bytes, high half first: the byte 0xAF gives b >> 4
// = 10, "a", then b & 15 = 15, "f". Hex needs no escaping, so bridge_script can put it between
// quotes as it is.
std::string make_secret()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fputs("could not obtain random bytes for the page bridge\n", stderr);
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Installed at document start into the top frame only. It keeps the secret in its closure and
// freezes the one global it defines, so nothing but our page's own top frame can speak for it.
std::string bridge_script(const std::string& secret)
{
    // JSON.stringify and postMessage are captured before page scripts run, so later changes to
    // those globals do not affect the bridge. The script does nothing when the channel is missing
    // or the bridge already exists. emit goes over a copy of the listeners, so a callback may add
    // or remove some, and one that throws does not stop the rest. An undefined args is sent as {}.
    return R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.)JS" + std::string(kChannel) + R"JS(;
  if (!channel || window.__QUILLMERE__) return;
  const secret = ")JS" + secret + R"JS(";
  const stringify = JSON.stringify;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;
  const send = (kind, cmd, args) =>
    post(stringify({ secret, kind, cmd, args: args === undefined ? {} : args }));
  const bridge = {
    invoke: (cmd, args) => send("invoke", cmd, args),
    plugin: (cmd, args) => send("plugin", cmd, args),
    listen(event, cb) { const id = nextId++; listeners.set(id, { event, cb }); return id; },
    unlisten(id) { listeners.delete(id); },
    emit(event, payload) {
      for (const l of Array.from(listeners.values())) {
        if (l.event !== event) continue;
        try { l.cb(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__QUILLMERE__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

// Shared by the asset handler, the navigation policy and the message check, so all three agree on
// what counts as our page.
bool is_app_uri(std::string_view uri) { return uri.starts_with(PageView::kOrigin); }

// Answers on the main thread whatever thread the responder is used from.
commands::Responder::Send reply_sender(WebKitScriptMessageReply* reply, JSCContext* context)
{
    // These references keep the reply and its context alive until the answer is given, possibly
    // long after on_message has returned. The job's destroy callback drops them, so the counts
    // balance when the returned function is called once.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string envelope;
    };
    return [reply, context](std::string envelope) {
        auto* pending = new Pending {reply, context, std::move(envelope)};
        async::invoke_on_main(
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                JSCValue* value = jsc_value_new_string(p->context, p->envelope.c_str());
                webkit_script_message_reply_return_value(p->reply, value);
                g_object_unref(value);
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer data) {
                auto* p = static_cast<Pending*>(data);
                webkit_script_message_reply_unref(p->reply);
                g_object_unref(p->context);
                delete p;
            });
    };
}

constexpr const char* kUriList = "text/uri-list";

// A drag of files from outside the program; drags that start inside the page stay WebKit's.
bool is_outside_file_drag(GdkDragContext* context)
{
    if (gtk_drag_get_source_widget(context))
        return false;
    GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list)
            return true;
    return false;
}

bool url_in_opener_scope(std::string_view url)
{
    std::string lower(url.substr(0, std::min<size_t>(url.size(), 8)));
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (lower.starts_with(prefix))
            return true;
    return false;
}

// A null result is a supported state: the constructor then leaves remote routing off and
// on_remote_request answers with an error.
std::shared_ptr<http::RemoteContent> make_remote_content()
{
    auto client = http::Client::create({
        .user_agent = std::string(kUserAgent),
        .total_timeout = std::chrono::seconds(60),
        .connect_timeout = std::chrono::seconds(15),
        .idle_timeout = std::chrono::seconds(20),
    });
    if (!client) {
        std::fprintf(stderr, "remote content cannot be loaded: %s\n", client.error().text.c_str());
        return nullptr;
    }
    return std::make_shared<http::RemoteContent>(std::move(*client), http::RemoteContent::Options {});
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it stays literal.
    // WebKit keeps its own copy of the error, which is why it is freed here.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_with_resource(WebKitURISchemeRequest* request, std::shared_ptr<const http::RemoteResource> resource)
{
    // The bytes point straight into the resource's body without a copy. This heap-held shared_ptr
    // keeps that body alive until the last user of the bytes lets go, when the free function
    // deletes it.
    auto* held = new std::shared_ptr<const http::RemoteResource>(resource);
    GBytes* bytes = g_bytes_new_with_free_func(resource->body.data(), resource->body.size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const http::RemoteResource>*>(p); }, held);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resource->body.size())));
    if (!resource->content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), resource->content_type.c_str());
    // Fonts load in CORS mode from the message frame's opaque origin.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

// Each arrival of mail leaves a few MiB of the page's garbage, most of it in objects old enough
// that the engine's young-object collections never look at them, and with them the page's memory
// outside the script heap that they still hold. Left alone, the heap is collected whole only
// once it has grown by 32 MiB, or doubled while small: the process held a dozen arrivals' worth
// at rest, or climbed for half an hour. So every collection takes the whole heap (a few MiB: a
// few ms), once it has grown by 8 MiB or a quarter. A user's own settings stay.
void PageView::limit_page_heap_growth()
{
    // A child process takes its environment when it is started, so this has to run before the web
    // process is launched. 8388608 is 8 * 1024 * 1024, the 8 MiB named above, and the factor 1.25
    // is the quarter.
    setenv("JSC_useGenerationalGC", "false", 0);
    setenv("JSC_largeHeapSize", "8388608", 0);
    setenv("JSC_smallHeapGrowthFactor", "1.25", 0);
}

// The parts are built in the order they depend on each other: the context with its schemes, then
// the content manager with the bridge script and message channel, then the view, which is given
// both when it is created. No page is loaded here; that is left to load().
PageView::PageView(const app::AppDescription& description, const app::WindowEntry& window, Hooks hooks,
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir)
    : m_description(description)
    , m_label(window.label)
    , m_hooks(std::move(hooks))
    , m_secret(make_secret())
    , m_remote(make_remote_content())
{
    auto data = (data_dir / "webview").string();
    auto cache = (cache_dir / "webview").string();
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // The web process measures its own footprint and, above these shares of the limit, lets go of
    // caches and collects the page's garbage. Our page needs little, so it does that whenever it
    // has been busy, instead of holding what a sync's rebuilt lists left behind. Checked every 2 s:
    // at 10 s the page kept all of it 30 s after a sync.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    // The limit is in megabytes, so the thresholds fall at 100 * 0.1 = 10 MB and 100 * 0.2 = 20
    // MB. The conservative one is set first because each setter checks its value against the
    // other: a strict threshold of 0.2 would be rejected while the conservative one still had its
    // higher default.
    webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.1);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 2);
    m_context.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
        "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    // The page is our own few files: a memory cache of resources would only hold copies of them.
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(m_context.get(), kScheme, &PageView::on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // The reader's remote content comes through the core, which keeps what it fetched.
    const std::string remote_scheme(http::kRemoteScheme);
    webkit_web_context_register_uri_scheme(
        m_context.get(), remote_scheme.c_str(), &PageView::on_remote_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, remote_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, remote_scheme.c_str());
    // Messages are pointed at the core's scheme only when there is a fetcher to answer for it.
    if (m_remote)
        message::route_remote_content_through_core(true);

    m_content.reset(webkit_user_content_manager_new());
    auto script = bridge_script(m_secret);
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), user_script);
    webkit_user_script_unref(user_script);
    // The handler is connected before the channel is registered, so no message can arrive without
    // a receiver. The signal detail must match the registered name. The null world is the default
    // one, where the bridge script runs too.
    g_signal_connect(m_content.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
        G_CALLBACK(&PageView::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), kChannel, nullptr);

    // A new widget starts with a floating reference; sinking it gives m_view a reference of its
    // own, so the view outlives its removal from the window.
    m_view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager", m_content.get(), nullptr))));
    auto* settings = webkit_web_view_get_settings(m_view.get());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Lists and text of plain layout paint well on the CPU. GPU compositing cost the web process
    // some 110 MiB and its first frame a GL start-up, most of all where GL is software.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
    if (window.file_drop) {
        // Connected handlers run before WebKit's own: returning TRUE keeps an outside file drag
        // from WebKit, which would otherwise navigate to the dropped file.
        g_signal_connect(m_view.get(), "drag-motion", G_CALLBACK(&PageView::on_drag_motion), this);
        g_signal_connect(m_view.get(), "drag-leave", G_CALLBACK(&PageView::on_drag_leave), this);
        g_signal_connect(m_view.get(), "drag-drop", G_CALLBACK(&PageView::on_drag_drop), this);
        g_signal_connect(m_view.get(), "drag-data-received", G_CALLBACK(&PageView::on_drag_data_received), this);
    }
}

// The idle source and the signal handlers hold a bare pointer to this object, so they are removed
// before the members go.
PageView::~PageView()
{
    cancel_pending_leave();
    g_signal_handlers_disconnect_by_data(m_content.get(), this);
    g_signal_handlers_disconnect_by_data(m_view.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(m_content.get(), kChannel);
}

void PageView::load(std::string_view page)
{
    auto uri = std::string(kOrigin) + std::string(page);
    webkit_web_view_load_uri(m_view.get(), uri.c_str());
}

void PageView::emit(std::string_view event, const std::string& payload_json)
{
    // The payload is placed in the script as source text, so it must already be valid JSON; the
    // event name is quoted here. The && test makes the script do nothing while the page has no
    // bridge, so such an event is lost.
    auto script = "window.__QUILLMERE__&&window.__QUILLMERE__.emit(" + commands::to_json_text(event) + ","
        + payload_json + ");";
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageView::emit_file_drag(std::string_view type, const std::vector<std::string>& paths)
{
    emit("file-drag", file_drag_payload(type, paths));
}

void PageView::cancel_pending_leave()
{
    if (m_leave_source) {
        g_source_remove(m_leave_source);
        m_leave_source = 0;
    }
}

gboolean PageView::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    if (!is_outside_file_drag(context))
        return FALSE;
    self->cancel_pending_leave();
    // The first motion sends both "enter" and "over"; later ones send "over" alone until a leave
    // or a drop clears the flag.
    if (!self->m_drag_inside) {
        self->m_drag_inside = true;
        self->emit_file_drag("enter");
    }
    self->emit_file_drag("over");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void PageView::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    if (!self->m_drag_inside || self->m_leave_source)
        return;
    // GTK sends drag-leave just before drag-drop as well, so a leave cannot be reported at once.
    // It waits for an idle callback, which a drop or a new motion cancels. A drop thus gives
    // enter, over, drop, and a real exit gives enter, over, leave.
    self->m_leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
            auto* view = static_cast<PageView*>(p);
            // A source that returns G_SOURCE_REMOVE is gone, so its id is cleared and
            // cancel_pending_leave will not try to remove it again.
            view->m_leave_source = 0;
            if (view->m_drag_inside && !view->m_drop_pending) {
                view->m_drag_inside = false;
                view->emit_file_drag("leave");
            }
            return G_SOURCE_REMOVE;
        },
        self);
}

gboolean PageView::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    if (!is_outside_file_drag(context))
        return FALSE;
    self->cancel_pending_leave();
    // Marks the data that arrives later as ours to handle; on_drag_data_received ignores data that
    // no drop asked for.
    self->m_drop_pending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
}

void PageView::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
    guint, guint time, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    if (!self->m_drop_pending)
        return;
    // Stops the emission before WebKit's own handler sees the data.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->m_drop_pending = false;
    self->m_drag_inside = false;
    std::vector<std::string> paths;
    gint length = 0;
    // Missing or empty data has a length of zero or below. The page still gets a "drop", with no
    // paths, so it learns that the drag has ended.
    if (const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length); bytes && length > 0)
        paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
    self->emit_file_drag("drop", paths);
    // Success is TRUE and delete is FALSE: the source must keep its files.
    gtk_drag_finish(context, TRUE, FALSE, time);
}

void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<app::ServedFile> file;
    if (is_app_uri(uri) || uri == "quillmere://localhost")
        file = app::serve_asset(self->m_description.assets, webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", uri.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the body is moved from, while its size is still known.
    auto size = static_cast<gint64>(file->body.size());
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void PageView::on_remote_request(WebKitURISchemeRequest* request, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    auto target = http::remote_target(webkit_uri_scheme_request_get_uri(request));
    if (!target || !self->m_remote) {
        finish_with_error(request, "remote content unavailable");
        return;
    }
    // The request must outlive this callback, so a reference goes with the work and is dropped by
    // the job's destroy callback. The work gets its own share of m_remote and does not touch the
    // PageView, so it does not depend on the view's lifetime.
    g_object_ref(request);
    async::post_blocking([request, content = self->m_remote, url = std::move(*target)] {
        struct Done {
            WebKitURISchemeRequest* request;
            http::HttpResult<std::shared_ptr<const http::RemoteResource>> result;
        };
        auto* done = new Done {request, content->get(url)};
        async::invoke_on_main(
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Done*>(data);
                if (d->result)
                    finish_with_resource(d->request, *d->result);
                else
                    finish_with_error(d->request, d->result.error().text);
                return G_SOURCE_REMOVE;
            },
            done,
            [](gpointer data) {
                auto* d = static_cast<Done*>(data);
                g_object_unref(d->request);
                delete d;
            });
    });
}

gboolean PageView::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // TRUE tells WebKit that the decision has been made; FALSE for other kinds, such as responses,
    // leaves them to its default handling.
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Frames of our own page (srcdoc, blank) stay; everything else goes to the opener, not here.
        if (is_app_uri(uri) || uri.starts_with("about:"))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean PageView::on_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self_ptr)
{
    auto* self = static_cast<PageView*>(self_ptr);
    commands::Responder respond(reply_sender(reply, jsc_value_get_context(value)));

    nlohmann::json message;
    // A value that is not a string leaves the message null, and text that is not JSON becomes a
    // discarded value instead of an exception. Neither is an object, so text_field finds no secret
    // and both are refused below.
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        message = nlohmann::json::parse(text.get(), nullptr, false);
    }
    auto text_field = [&message](const char* key) -> std::optional<std::string> {
        if (!message.is_object())
            return std::nullopt;
        auto it = message.find(key);
        if (it == message.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const char* page_uri = webkit_web_view_get_uri(self->m_view.get());
    // A missing secret is an empty optional, which never equals the stored text. Passing this test
    // also proves that message is an object, which the args lookup below relies on.
    if (text_field("secret") != self->m_secret || !page_uri || !is_app_uri(page_uri)) {
        respond.refuse("message refused: it does not come from the application page");
        return TRUE;
    }
    auto kind = text_field("kind").value_or("");
    auto command = text_field("cmd").value_or("");
    // Missing args become {}, but a present null does not: invoke("x") passes, while invoke("x",
    // null) is refused because null is not an object.
    auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (!args.is_object()) {
        respond.refuse("invalid args for command `" + command + "`: expected an object");
        return TRUE;
    }
    if (kind == "invoke") {
        // The responder moves into the invocation, so a refusal from here on goes through
        // invocation.respond. A handler that returns false has not recognised the command.
        commands::Invocation invocation {command, std::move(args), self->m_hooks.app, std::move(respond)};
        if (!self->m_hooks.invoke || !self->m_hooks.invoke(invocation))
            invocation.respond.refuse("Command " + command + " not found");
    } else if (kind == "plugin") {
        self->handle_plugin(command, args, respond);
    } else {
        respond.refuse("message refused: unknown kind");
    }
    return TRUE;
}

// Handles the commands the host answers itself. Each path uses respond exactly once, and the
// permission check comes before any argument is read.
void PageView::handle_plugin(const std::string& command, const nlohmann::json& args, commands::Responder& respond)
{
    // Messages reach here only from our own page (checked in on_message), so the call is local.
    if (!app::command_allowed(m_description.capability, command, m_label, true)) {
        respond.refuse("Command " + command + " not allowed by ACL");
        return;
    }
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (command == "plugin:window|set_title") {
        auto title = text_arg("title");
        if (!title) {
            respond.refuse("invalid args `title` for command `set_title`");
            return;
        }
        if (m_hooks.set_title)
            m_hooks.set_title(*title);
        respond.ok(nullptr);
    } else if (command == "plugin:opener|open_url") {
        auto url = text_arg("url");
        if (!url || !url_in_opener_scope(*url)) {
            respond.refuse("Not allowed to open url " + url.value_or(""));
            return;
        }
        // The hook reports success as an empty text, so a missing hook needs a non-empty one to
        // become a refusal.
        auto failure = m_hooks.open_url ? m_hooks.open_url(*url) : std::string("no opener");
        if (failure.empty())
            respond.ok(nullptr);
        else
            respond.refuse(failure);
    } else {
        // Listening is kept in the page's bridge; the host broadcasts every event.
        respond.ok(nullptr);
    }
}

} // namespace qm::host
