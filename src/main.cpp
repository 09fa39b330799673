/*
 * Starts the desktop application and ends the process with the status its event loop returns.
 * Memory limits are set first, before the thread below starts. Legacy directories and the old
 * desktop entry are then handled, the description is built on a helper thread, and the configured
 * builder runs with it.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>

#include "app/description.hpp"
#include "app/legacy.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "core/freed_memory.hpp"
#include "host/host_app.hpp"
#include "host/page_view.hpp"

namespace {

// Builds the application description on a thread with an 8 MiB stack, joined before going on.
qm::app::AppDescription build_description()
{
    // Lives on the caller's stack; the new thread may write to it because the join below comes
    // before this function returns.
    struct Slot {
        std::optional<qm::app::AppDescription> description;
    } slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            try {
                static_cast<Slot*>(data)->description = qm::app::generate_context();
            } catch (...) {
                // Reported below as a description that was not built.
            }
            return nullptr;
        },
        &slot);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_join(thread, nullptr);
    // Still empty only when generate_context threw; the join makes this read free of a race.
    if (!slot.description) {
        std::fputs("creating the application description failed\n", stderr);
        std::exit(101);
    }
    return std::move(*slot.description);
}

[[noreturn]] void run(int argc, char** argv)
{
    qm::app::move_legacy_dirs(std::cerr);
    qm::app::delete_legacy_desktop_entry();

    qm::host::AppBuilder builder;
    builder
        .single_instance([](const qm::AppHandle& app, std::vector<std::string>, std::string) {
            qm::app::on_second_instance(app);
        })
        .autostart({"--hidden"})
        .opener()
        .dialogs();

    // Static, so it outlives this frame: std::exit unwinds no locals but does destroy statics.
    static const auto description = build_description();

    builder.invoke_handler(qm::commands::invoke_handler).setup(qm::app::setup_app);
    std::exit(builder.run(description, argc, argv));
}

} // namespace

int main(int argc, char** argv)
{
    qm::limit_malloc_arenas();
    qm::host::PageView::limit_page_heap_growth();
    run(argc, argv);
}
