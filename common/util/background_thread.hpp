// A named background thread that never keeps the process alive and whose death can be watched.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qel {

class BackgroundThread {
public:
    // Starts `body` at once. An exception escaping it is logged at CRITICAL as
    // "unhandled exception in thread {name}" with its trace; the thread then ends.
    BackgroundThread(std::string name, std::function<void()> body);

    // Waits for a thread that has ended; one still running is left to run on and ends with
    // the process, like a daemon thread.
    ~BackgroundThread();

    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    const std::string& name() const { return name_; }
    bool alive() const { return state_->alive.load(); }

    // Waits until the thread has ended.
    void join();

private:
    struct State {
        std::atomic<bool> alive{true};
    };
    std::string name_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace qel
