// The GTK file choosers behind the FileDialogs port, driven as a user would: the call waits on a
// worker thread while the test, on the main thread, finds the dialog and answers it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host/file_dialogs.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;

// Each test starts a blocking dialog call on a worker thread and plays the user on the main
// thread. The drive helper turns the GTK main loop, looks for a visible file chooser among the
// top-level windows and hands it to the test's callback until that callback says it has answered.
// The value returned by the call then comes back through a future and is compared with the
// expected URIs, or with no value when the dialog was cancelled. GTK is touched by the tests only
// on the main thread.
GtkFileChooserDialog* shown_chooser()
{
    GtkFileChooserDialog* found = nullptr;
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER_DIALOG(item->data);
    g_list_free(windows);
    return found;
}

// Runs `call` off the main thread and pumps the main loop until it returns; `act` is offered the
// open chooser on every turn until it reports that it has answered.
template <class T>
T drive(std::function<T()> call, std::function<bool(GtkFileChooserDialog*)> act)
{
    // The async policy forces a real thread. A deferred call would not become ready by polling,
    // and the loop below would not end.
    auto answer = std::async(std::launch::async, std::move(call));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool acted = false;
    // A zero wait only asks for the state, so the main loop keeps turning while the worker waits
    // for its dialog.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Past the deadline the dialog is cancelled, but the loop goes on: the future's destructor
        // waits for the worker, so leaving early would block without a main loop to serve it.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the dialog was not answered";
            if (auto* dialog = shown_chooser())
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        // This must not block, since the worker can finish without causing another main loop
        // event.
        g_main_context_iteration(nullptr, FALSE);
        if (!acted)
            if (auto* dialog = shown_chooser())
                acted = act(dialog);
    }
    return answer.get();
}

// The path must be absolute, as GLib gives NULL for a relative one. Special characters are
// escaped: "a b.txt" ends as "a%20b.txt".
std::string uri_of(const fs::path& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
}

class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override { parent = gtk_window_new(GTK_WINDOW_TOPLEVEL); }
    void TearDown() override { gtk_widget_destroy(parent); }

    qm::test::TempDir dir;
    GtkWidget* parent = nullptr;
    // The dialogs take a function instead of a window because this member is built before SetUp
    // creates the parent. The function reads the pointer when it is called.
    qm::host::GtkFileDialogs dialogs {[this] { return GTK_WINDOW(parent); }};
};

// The first call accepts the dialog as it was opened, so the result shows the folder and the name
// the caller gave. The second has no start folder and is cancelled.
TEST_F(FileDialogs, SaveStartsInTheGivenFolderWithTheDefaultName)
{
    const std::string start = dir.path().string();
    auto chosen = drive<std::optional<std::string>>(
        [&] { return dialogs.save("Save attachment", "report.pdf", start); },
        [&](GtkFileChooserDialog* dialog) {
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            gchar* folder = gtk_file_chooser_get_current_folder(chooser);
            // Returning false makes drive offer the dialog again on a later turn.
            if (!folder)
                return false; // not set up yet
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save attachment");
            EXPECT_EQ(std::string(folder), start);
            g_free(folder);
            gchar* name = gtk_file_chooser_get_current_name(chooser);
            EXPECT_STREQ(name, "report.pdf");
            g_free(name);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
            // The temporary folder holds no report.pdf, so accepting raises no overwrite question.
            EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            return true;
        });
    EXPECT_EQ(chosen, uri_of(dir.path() / "report.pdf"));
    // By the time the call has returned, its dialog must be off the screen.
    EXPECT_EQ(shown_chooser(), nullptr);

    auto cancelled = drive<std::optional<std::string>>([&] { return dialogs.save("Save attachment", "x.txt", std::nullopt); },
        [](GtkFileChooserDialog* dialog) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return true;
        });
    EXPECT_EQ(cancelled, std::nullopt);
}

TEST_F(FileDialogs, OpenManyGivesTheChosenFiles)
{
    const fs::path a = dir.path() / "a b.txt";
    std::ofstream(a) << "a";
    using Uris = std::optional<std::vector<std::string>>;
    // The callback runs on several turns. This flag keeps the checks and the selection to the
    // first one, and later turns only wait for the selection to show up.
    bool selected = false;
    auto chosen = drive<Uris>([&] { return dialogs.open_many("Attach files"); },
        [&](GtkFileChooserDialog* dialog) {
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            if (!selected) {
                EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Attach files");
                EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
                EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
                EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
                // The folder loads asynchronously; the chooser selects the file once it has.
                gtk_file_chooser_select_filename(chooser, a.c_str());
                selected = true;
            }
            // Both the list and its strings belong to the caller, so they are freed on each turn,
            // even when the list is empty.
            GSList* uris = gtk_file_chooser_get_uris(chooser);
            const bool ready = uris != nullptr;
            g_slist_free_full(uris, g_free);
            if (ready)
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            return ready;
        });
    EXPECT_EQ(chosen, (std::vector<std::string> {uri_of(a)}));

    auto cancelled = drive<Uris>([&] { return dialogs.open_many("Attach files"); },
        [](GtkFileChooserDialog* dialog) {
            // Closing the window sends this response, which must count as a cancel.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
            return true;
        });
    EXPECT_EQ(cancelled, std::nullopt);
}

} // namespace
