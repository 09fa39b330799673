#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/description.hpp"
#include "core/gobject_ptr.hpp"
#include "host/host_app.hpp"
#include "http/remote_content.hpp"

namespace qm::host {

// The web view of window "main": serves the embedded page from the app scheme, refuses navigation
// away from it, and carries the page's calls to the core through one message handler. Only the top
// frame of our page gets the bridge script with this launch's secret; a message without it (a
// subframe, any other origin) is refused. Main thread only.
class PageView {
public:
    struct Hooks {
        AppHandle app;
        InvokeHandler invoke;
        std::function<void(const std::string&)> set_title;
        std::function<std::string(const std::string&)> open_url; // empty result: opened
    };

    // `window` is the entry of the window this view fills: its label is checked against the
    // capability, and its file-drop setting decides whether outside drags reach the page.
    PageView(const app::AppDescription& description, const app::WindowEntry& window, Hooks hooks,
        const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;
    ~PageView();

    GtkWidget* widget() const { return GTK_WIDGET(m_view.get()); }
    // Loads a page of the app origin, e.g. "index.html".
    void load(std::string_view page);
    void emit(std::string_view event, const std::string& payload_json);

    static constexpr std::string_view kOrigin = "quillmere://localhost/";

    // Makes the web process's script engine collect its whole heap, and sooner (see the definition).
    // Sets the environment the web process inherits: called first thing in main, before any
    // thread starts.
    static void limit_page_heap_growth();

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_remote_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_drag_data_received(
        GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);

    void handle_plugin(const std::string& command, const nlohmann::json& args, commands::Responder& respond);
    void emit_file_drag(std::string_view type, const std::vector<std::string>& paths = {});
    void cancel_pending_leave();

    const app::AppDescription& m_description;
    std::string m_label;
    Hooks m_hooks;
    std::string m_secret;
    // The remote content the reader was allowed to load, kept for the life of the view.
    std::shared_ptr<http::RemoteContent> m_remote;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    // Held past its container's end: the window may go first, and the handlers still need
    // disconnecting from a live object.
    GObjectPtr<WebKitWebView> m_view;
    // An outside file drag over the view: entered, its drop waiting for its data, and the idle
    // source that reports "leave" unless a drop follows (GTK sends leave before every drop).
    bool m_drag_inside = false;
    bool m_drop_pending = false;
    guint m_leave_source = 0;
};

} // namespace qm::host
