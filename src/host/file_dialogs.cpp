/*
 * Puts up GTK open and save choosers for callers that run off the main thread and turns the user's
 * choice into URIs. A public call packs its arguments into a Request, run_on_main queues a job
 * that builds the dialog, and the caller then sleeps on a future. The matching promise passes from
 * the job to the dialog's "response" handler, which fulfils it once. A cancel or a closed dialog
 * travels back as an empty optional.
 */
#include "host/file_dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "core/async/main_thread.hpp"

namespace qm::host {
namespace {

// The parent stays null until the job reaches the main thread; default_name and start_dir are read
// when saving alone.
struct Request {
    GtkFileChooserAction action;
    std::string title;
    std::string default_name;
    std::optional<std::string> start_dir;
    GtkWindow* parent = nullptr;
};

// The chosen URIs, or none when the dialog was cancelled or closed.
using Answer = std::optional<std::vector<std::string>>;

// Whichever thread is running the default main context owns it, so ownership serves as the test
// for the main thread.
void require_off_main_thread(const char* call)
{
    if (g_main_context_is_owner(g_main_context_default())) {
        std::fprintf(stderr, "FileDialogs::%s called on the main thread, where its dialog runs\n", call);
        std::abort();
    }
}

Answer answer_of(GtkFileChooser* chooser, int response)
{
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    std::vector<std::string> uris;
    // GTK hands over both the list and its strings, hence the full free below.
    GSList* list = gtk_file_chooser_get_uris(chooser);
    for (GSList* item = list; item; item = item->next)
        uris.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(list, g_free);
    return uris;
}

// Shows the dialog on the main thread; `done` gets the answer once, when the user closes it.
void show_dialog(const Request& request, std::shared_ptr<std::promise<Answer>> done)
{
    const bool saving = request.action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), request.parent, request.action, "_Cancel",
        GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (saving) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.start_dir)
            gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
        gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    } else {
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    }
    // The chooser stops an accept that it must first check (an existing file to confirm) and
    // emits it again later: only the emission that reaches this handler counts.
    auto* holder = new std::shared_ptr<std::promise<Answer>>(std::move(done));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        // A reference, not a copy: emptying it here is what tells the destroy callback below that
        // the answer was given.
        auto& promise = *static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
        if (promise) {
            // The holder is emptied before gtk_widget_destroy, because destroying the dialog drops
            // this handler and runs the callback below. Were the promise still there, it would be
            // set a second time, which throws std::future_error.
            std::exchange(promise, nullptr)->set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }
    }),
        holder,
        [](gpointer data, GClosure*) {
            auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
            // Destroyed without an answer (the window went away): a cancel.
            if (*promise)
                (*promise)->set_value(std::nullopt);
            delete promise;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

Answer run_on_main(Request request, const std::function<GtkWindow*()>& parent)
{
    auto done = std::make_shared<std::promise<Answer>>();
    // The future is taken before the promise is moved into the job; after that move `done` is
    // null.
    auto answer = done->get_future();
    struct Job {
        Request request;
        std::function<GtkWindow*()> parent;
        std::shared_ptr<std::promise<Answer>> done;
    };
    async::invoke_on_main(
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->request.parent = job->parent ? job->parent() : nullptr;
            show_dialog(job->request, std::move(job->done));
            return G_SOURCE_REMOVE;
        },
        new Job {std::move(request), parent, std::move(done)}, [](gpointer data) { delete static_cast<Job*>(data); });
    return answer.get();
}

} // namespace

std::optional<std::string> GtkFileDialogs::save(
    const std::string& title, const std::string& default_name, const std::optional<std::string>& start_dir)
{
    require_off_main_thread("save");
    auto uris = run_on_main({GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name, start_dir}, m_parent);
    // An accept that yields no URI counts as a cancel here, while open_many passes the empty list
    // on.
    if (!uris || uris->empty())
        return std::nullopt;
    return std::move(uris->front());
}

std::optional<std::vector<std::string>> GtkFileDialogs::open_many(const std::string& title)
{
    require_off_main_thread("open_many");
    return run_on_main({GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, std::nullopt}, m_parent);
}

} // namespace qm::host
