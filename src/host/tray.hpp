#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ports/desktop.hpp"
#include "state/application.hpp"

typedef struct _GtkMenu GtkMenu;
typedef struct _GtkCheckMenuItem GtkCheckMenuItem;

namespace qm::host {

// The tray icon through the desktop's indicator library, loaded at run time. Main thread only.
class HostTray final : public ports::TrayPort {
public:
    // The menu handler reaches the application through `app`; it must be set before build().
    void set_app(std::weak_ptr<Application> app) { m_app = std::move(app); }

    Result<void> build(bool autostart_checked) override;
    void set_autostart_checked(bool checked) override;
    Result<void> set_unread_count(std::uint32_t count) override;
    void quit(int status) override;

    // The status asked for by quit(), once it was called.
    std::optional<int> quit_status() const { return m_quit_status; }

private:
    static void on_activate(void* item, void* data);

    std::weak_ptr<Application> m_app;
    struct Indicator;
    std::shared_ptr<Indicator> m_indicator; // null until build() succeeded
    GtkMenu* m_menu = nullptr;
    GtkCheckMenuItem* m_autostart_item = nullptr;
    unsigned long m_autostart_handler = 0;
    std::optional<int> m_quit_status;
};

} // namespace qm::host
