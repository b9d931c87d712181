/*
 * Runs a body on its own thread and keeps an alive flag in a shared State, which the destructor
 * reads to join a thread that has ended or detach one still running.
 */
#include "common/util/background_thread.hpp"

#include "common/util/exception_text.hpp"

#include <spdlog/spdlog.h>

namespace qel {

BackgroundThread::BackgroundThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    // State and name are captured by copy, so a thread that the destructor detached never touches
    // this destroyed object.
    thread_ = std::thread([state = state_, thread_name = name_, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            spdlog::critical("unhandled exception in thread {}\n{}", thread_name,
                             format_current_exception());
        }
        state->alive.store(false);
    });
}

BackgroundThread::~BackgroundThread() {
    if (!thread_.joinable()) {
        return;
    }
    if (alive()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void BackgroundThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace qel
