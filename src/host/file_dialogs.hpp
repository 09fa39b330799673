#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/desktop.hpp"

typedef struct _GtkWindow GtkWindow;

namespace qm::host {

// The GTK file choosers behind the FileDialogs port. A call from a blocking-pool thread puts the
// dialog up on the main thread, modal to the parent window, and waits there for the user's answer.
class GtkFileDialogs final : public ports::FileDialogs {
public:
    // `parent` is asked on the main thread each time; it may give null (no window).
    explicit GtkFileDialogs(std::function<GtkWindow*()> parent)
        : m_parent(std::move(parent))
    {
    }

    // Aborts when called on the main thread: the dialog needs that thread, so the call could
    // never return.
    std::optional<std::string> save(const std::string& title, const std::string& default_name, const std::optional<std::string>& start_dir) override;
    std::optional<std::vector<std::string>> open_many(const std::string& title) override;

private:
    std::function<GtkWindow*()> m_parent;
};

} // namespace qm::host
