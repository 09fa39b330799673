/*
 * In-memory window, event, opener and file dialog ports for an Application, bundled in FakePorts.
 * A test scripts the answers beforehand, the code under test calls the overrides, and the test
 * looks at the records afterwards. Lists and queues are guarded by a mutex in each fake, while the
 * window uses atomics instead, so the overrides can be called from several threads.
 */
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "state/application.hpp"

namespace qm::test {

class FakeWindow : public ports::WindowPort {
public:
    void show_main_window() override { ++shown; }
    bool main_window_focused() override { return focused; }

    std::atomic<int> shown = 0;
    std::atomic<bool> focused = false;
};

class CollectingEvents : public ports::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload_json));
    }
    // Hands over the events and leaves the list empty, so a second call returns just what was
    // emitted in between.
    std::vector<std::pair<std::string, std::string>> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

// Records every path and answers with `result` (success unless a test sets an error).
class FakeOpener : public ports::Opener {
public:
    Result<void> open_path(const std::string& path) override
    {
        std::lock_guard lock(mutex);
        opened.push_back(path);
        return result;
    }
    // Returns a copy; unlike taken() above, the record stays.
    std::vector<std::string> paths()
    {
        std::lock_guard lock(mutex);
        return opened;
    }

    std::mutex mutex;
    std::vector<std::string> opened;
    Result<void> result {};
};

// Answers the dialogs from scripted queues (an empty queue is a cancel) and records each call.
class FakeFileDialogs : public ports::FileDialogs {
public:
    struct SaveCall {
        std::string title;
        std::string default_name;
        std::optional<std::string> start_dir;
    };

    std::optional<std::string> save(const std::string& title, const std::string& default_name, const std::optional<std::string>& start_dir) override
    {
        std::lock_guard lock(mutex);
        // Recorded before the queue is looked at, so a cancelled dialog shows up too.
        save_calls.push_back({title, default_name, start_dir});
        if (save_answers.empty())
            return std::nullopt;
        auto answer = std::move(save_answers.front());
        save_answers.pop_front();
        return answer;
    }
    std::optional<std::vector<std::string>> open_many(const std::string& title) override
    {
        std::lock_guard lock(mutex);
        open_titles.push_back(title);
        if (open_answers.empty())
            return std::nullopt;
        auto answer = std::move(open_answers.front());
        open_answers.pop_front();
        return answer;
    }

    std::mutex mutex;
    // An entry may itself be empty, which scripts a cancel between two answers; the front one is
    // used first.
    std::deque<std::optional<std::string>> save_answers;
    std::deque<std::optional<std::vector<std::string>>> open_answers;
    std::vector<SaveCall> save_calls;
    std::vector<std::string> open_titles;
};

// The desktop ports of an application under test.
struct FakePorts {
    FakeWindow window;
    CollectingEvents events;
    FakeOpener opener;
    FakeFileDialogs file_dialogs;

    // The app gets pointers to these members, so this struct must stay in place and outlive it.
    // Calling this twice gives two apps that share the same fakes.
    AppHandle make_app(std::vector<std::string> args)
    {
        return std::make_shared<Application>(
            Application::Ports {.events = &events, .window = &window, .opener = &opener, .file_dialogs = &file_dialogs}, std::move(args));
    }
};

} // namespace qm::test
