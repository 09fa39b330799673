/*
 * Runs a callback in place when the caller owns the default GLib context or is the main thread and
 * can acquire it; otherwise queues it as a source on that context.
 */
#include "core/async/main_thread.hpp"

#include <thread>

namespace qm::async {
namespace {

// Static initialisation runs on the thread that runs main().
const std::thread::id main_thread_id = std::this_thread::get_id();

void run_here(GSourceFunc fn, gpointer data, GDestroyNotify notify)
{
    // TRUE means call again, as with a GLib source, so the caller stays here until `fn` returns
    // FALSE.
    while (fn(data)) {
    }
    if (notify)
        notify(data);
}

} // namespace

void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify notify)
{
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        run_here(fn, data, notify);
        return;
    }
    if (std::this_thread::get_id() == main_thread_id && g_main_context_acquire(context)) {
        run_here(fn, data, notify);
        g_main_context_release(context);
        return;
    }
    GSource* source = g_idle_source_new();
    // An idle source would otherwise run at a lower priority than ordinary events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fn, data, notify);
    g_source_attach(source, context);
    g_source_unref(source);
}

} // namespace qm::async
