#pragma once

#include <glib.h>

namespace qm::async {

// Runs `fn(data)` on the thread that runs the default main context: at once when called there,
// else queued to it; `notify(data)` follows either way. g_main_context_invoke_full would run it on
// any thread that finds the context free between two iterations, which puts GTK and WebKit calls
// on a worker whenever the main thread pumps the context by hand.
void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify notify);

} // namespace qm::async
