#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/ports.hpp"
#include "core/async/sync.hpp"

namespace qm::app {

// The application handle that commands and tasks hold: the desktop ports, the process's
// arguments and the state registry. It lives for the whole process.
class Application {
public:
    struct Ports {
        EventSink* events = nullptr;
        WindowPort* window = nullptr;
        TrayPort* tray = nullptr; // null where there is no desktop tray
        Autostart* autostart = nullptr;
        Notifier* notifier = nullptr; // null where no notifications are shown
        Opener* opener = nullptr;
        FileDialogs* file_dialogs = nullptr;
    };

    Application(Ports ports, std::vector<std::string> args)
        : m_ports(ports)
        , m_args(std::move(args))
    {
    }

    EventSink& events() const { return *m_ports.events; }
    WindowPort& window() const { return *m_ports.window; }
    TrayPort* tray() const { return m_ports.tray; }
    Autostart* autostart() const { return m_ports.autostart; }
    Notifier* notifier() const { return m_ports.notifier; }
    Opener* opener() const { return m_ports.opener; }
    FileDialogs* file_dialogs() const { return m_ports.file_dialogs; }
    const std::vector<std::string>& args() const { return m_args; }

    // Registers the state; a second registration is ignored and the first value stays.
    void manage(std::shared_ptr<AppState> state);
    // The registered state, or null before the setup step registered it.
    std::shared_ptr<AppState> state() const;

private:
    Ports m_ports;
    std::vector<std::string> m_args;
    mutable std::mutex m_state_mutex;
    std::shared_ptr<AppState> m_state;
};

using AppHandle = std::shared_ptr<Application>;

// Opens when the setup step has registered the state; app_ready waits for it.
async::ReadyGate& ready_gate();
bool mark_ready();

// Whether any argument, the program path included, is exactly "--hidden".
bool launched_hidden(const std::vector<std::string>& args);

} // namespace qm::app
