#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"

namespace qm::test {

class FakeWindow : public app::WindowPort {
public:
    void show_main_window() override { ++shown; }
    bool main_window_focused() override { return focused; }

    std::atomic<int> shown = 0;
    std::atomic<bool> focused = false;
};

class CollectingEvents : public app::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

// The desktop ports of an application under test.
struct FakePorts {
    FakeWindow window;
    CollectingEvents events;

    app::AppHandle make_app(std::vector<std::string> args)
    {
        return std::make_shared<app::Application>(app::Application::Ports {&events, &window}, std::move(args));
    }
};

} // namespace qm::test
