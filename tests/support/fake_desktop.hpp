/*
 * Stands in for the start-at-login and tray ports in memory. A test sets a failure flag first,
 * lets the code under test call the port, then reads the public fields to see what it did.
 */
#pragma once

#include <optional>
#include <vector>

#include "ports/desktop.hpp"

namespace qm::test {

// Start at login held in memory; each operation can be made to fail.
class FakeAutostart : public ports::Autostart {
public:
    Result<bool> is_enabled() override
    {
        if (fail_query)
            return std::unexpected(AppError::other("query failed"));
        return enabled;
    }
    Result<void> enable() override { return change(true); }
    Result<void> disable() override { return change(false); }

    bool enabled = false;
    bool fail_query = false;
    bool fail_change = false;
    int changes = 0; // attempts to switch, failed ones included

private:
    // Both switches end here; a refused change leaves `enabled` as it was.
    Result<void> change(bool on)
    {
        ++changes;
        if (fail_change)
            return std::unexpected(AppError::other("not allowed"));
        enabled = on;
        return {};
    }
};

class FakeTray : public ports::TrayPort {
public:
    Result<void> build(bool autostart_checked) override
    {
        // A refused build leaves `built` and `checked` untouched.
        if (fail_build)
            return std::unexpected(AppError::other("no tray here"));
        built = true;
        checked = autostart_checked;
        return {};
    }
    void set_autostart_checked(bool on) override { checked = on; }
    Result<void> set_unread_count(std::uint32_t count) override
    {
        counts.push_back(count);
        return {};
    }
    void quit(int status) override { quit_status = status; }

    bool fail_build = false;
    bool built = false;
    bool checked = false;
    // Keeps repeated values too, in call order.
    std::vector<std::uint32_t> counts;
    // Empty until quit() is called, so a status of 0 can be told from no call.
    std::optional<int> quit_status;
};

} // namespace qm::test
