#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qm::ports {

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

// Start at login. Errors carry the operating system's text.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
};

// The tray icon and its menu. Main thread only.
class TrayPort {
public:
    virtual ~TrayPort() = default;
    // Puts the icon with its menu on the desktop, "Start at login" checked as given. Called once.
    virtual Result<void> build(bool autostart_checked) = 0;
    // Sets the mark of "Start at login" without running the menu handler for it.
    virtual void set_autostart_checked(bool checked) = 0;
    // The unread image and tooltip when count > 0, else the normal ones. Before build() there is
    // no icon and nothing changes.
    virtual Result<void> set_unread_count(std::uint32_t count) = 0;
    // Ends the event loop; the process exits with `status`.
    virtual void quit(int status) = 0;
};

// A desktop notification as the Notifications service takes it.
struct DesktopNotification {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body; // notification markup
    std::vector<std::pair<std::string, std::string>> actions; // key, label
    std::vector<std::pair<std::string, std::string>> hints;   // string-valued hints
};

// Desktop notifications. Safe from any thread.
class Notifier {
public:
    // Runs exactly once per notification on a thread of the notifier: with the error when it could
    // not be shown, else with the key of the action the user invoked, or none when it was closed.
    using Outcome = std::move_only_function<void(Result<std::optional<std::string>>)>;

    virtual ~Notifier() = default;
    // Shows the notification without waiting for it.
    virtual void show(DesktopNotification notification, Outcome outcome) = 0;
};

// Starts the desktop's default application for a file. Safe from any thread.
class Opener {
public:
    virtual ~Opener() = default;
    // Starts one opener for `path` and returns without waiting for it; the error of the last
    // attempt when none could be started.
    virtual Result<void> open_path(const std::string& path) = 0;
};

// The native file dialogs, modal to the window "main". Blocking: call only from a blocking-pool
// thread, never from the main thread (the dialog runs there and the call would never return).
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen URI, or none when the user cancelled. Overwriting asks for confirmation.
    virtual std::optional<std::string> save(const std::string& title, const std::string& default_name, const std::optional<std::string>& start_dir) = 0;
    // The chosen URIs, or none when the user cancelled.
    virtual std::optional<std::vector<std::string>> open_many(const std::string& title) = 0;
};

} // namespace qm::ports
