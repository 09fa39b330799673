#pragma once

#include <memory>

#include "ports/desktop.hpp"

namespace qm::notify {

// Notifications through org.freedesktop.Notifications on the session bus.
//
// One thread of its own runs a GLib main context that owns a private bus connection (made on the
// first notification, made again after the bus closed it) and one subscription to the service's
// ActionInvoked and NotificationClosed signals. Each shown notification is recorded by its id
// until its first outcome arrives, which is handed on and ends the record, so a later Closed
// after an action is ignored and no thread waits per notification. Notify is called on that
// same thread and the id recorded before any signal is dispatched, so an early signal cannot
// slip past its record.
class DbusNotifier final : public ports::Notifier {
public:
    DbusNotifier();
    ~DbusNotifier() override;
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    void show(ports::DesktopNotification notification, Outcome outcome) override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace qm::notify
