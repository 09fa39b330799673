#pragma once

#include <string>
#include <string_view>

namespace qm::app {

// How the core reaches the desktop. The host implements these; tests use fakes.

// Pushes an event to the page. Safe from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The window "main". Safe from any thread.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    // Unminimises, shows and focuses the window; does nothing when it is gone.
    virtual void show_main_window() = 0;
    // Whether the window exists and has the input focus.
    virtual bool main_window_focused() = 0;
};

} // namespace qm::app
