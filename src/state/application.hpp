#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "ports/desktop.hpp"
#include "state/app_state.hpp"

namespace qm {

// The application handle that commands and tasks hold: the desktop ports, the process's
// arguments and the state registry. It lives for the whole process.
class Application {
public:
    struct Ports {
        ports::EventSink* events = nullptr;
        ports::WindowPort* window = nullptr;
        ports::TrayPort* tray = nullptr; // null where there is no desktop tray
        ports::Autostart* autostart = nullptr;
        ports::Notifier* notifier = nullptr; // null where no notifications are shown
        ports::Opener* opener = nullptr;
        ports::FileDialogs* file_dialogs = nullptr;
    };

    Application(Ports ports, std::vector<std::string> args)
        : m_ports(ports)
        , m_args(std::move(args))
    {
    }

    ports::EventSink& events() const { return *m_ports.events; }
    ports::WindowPort& window() const { return *m_ports.window; }
    ports::TrayPort* tray() const { return m_ports.tray; }
    ports::Autostart* autostart() const { return m_ports.autostart; }
    ports::Notifier* notifier() const { return m_ports.notifier; }
    ports::Opener* opener() const { return m_ports.opener; }
    ports::FileDialogs* file_dialogs() const { return m_ports.file_dialogs; }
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

} // namespace qm
