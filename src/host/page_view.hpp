#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/description.hpp"
#include "host/gobject_ptr.hpp"
#include "host/host_app.hpp"

namespace qm::host {

// The web view of window "main": serves the embedded page from the app scheme, refuses navigation
// away from it, and carries the page's calls to the core through one message handler. Only the top
// frame of our page gets the bridge script with this launch's secret; a message without it (a
// subframe, any other origin) is refused. Main thread only.
class PageView {
public:
    struct Hooks {
        app::AppHandle app;
        InvokeHandler invoke;
        std::function<void(const std::string&)> set_title;
        std::function<std::string(const std::string&)> open_url; // empty result: opened
    };

    PageView(const app::AppDescription& description, Hooks hooks, const std::filesystem::path& data_dir,
        const std::filesystem::path& cache_dir);
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;
    ~PageView();

    GtkWidget* widget() const { return GTK_WIDGET(m_view); }
    // Loads a page of the app origin, e.g. "index.html".
    void load(std::string_view page);
    void emit(std::string_view event, const std::string& payload_json);

    static constexpr std::string_view kOrigin = "quillmere://localhost/";

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

    void handle_plugin(const std::string& command, const nlohmann::json& args, commands::Responder& respond);

    const app::AppDescription& m_description;
    Hooks m_hooks;
    std::string m_secret;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    WebKitWebView* m_view = nullptr; // owned by its GTK container
};

} // namespace qm::host
