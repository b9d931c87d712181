/*
 * Watches a fixed list of paths from a background thread: every interval the worker deletes each
 * listed path that is a regular file and passes its name, with the stored user data, to the
 * callback. running_, guarded by mutex_, is the shared state. start_checking sets it and creates
 * the worker; stop_checking clears it, wakes the condition variable so the wait ends early, then
 * joins. check_and_delete also works on its own, with no worker.
 */
#include "common/filesig/filesig.hpp"

#include "common/util/background_thread.hpp"
#include "common/util/exception_text.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qel {

FileSig::FileSig(std::vector<std::string> file_names, Callback callback,
                 std::optional<std::string> user_data)
    : file_names_(std::move(file_names)), callback_(std::move(callback)),
      user_data_(std::move(user_data)) {}

// The worker's lambda captures this, so a running thread is stopped before the members it uses are
// destroyed; errors are only logged because a destructor must not throw.
FileSig::~FileSig() {
    try {
        if (running()) {
            stop_checking();
        }
    } catch (const std::exception& error) {
        spdlog::error("stopping the signal-file watcher failed: {}", error.what());
    }
}

std::vector<std::string> FileSig::check_and_delete() {
    std::vector<std::string> found;
    for (const auto& file_name : file_names_) {
        // The error_code overloads keep filesystem failures from throwing: a missing or unreadable
        // path reads as not a regular file, so absent names and directories are skipped.
        std::error_code error;
        if (!std::filesystem::is_regular_file(file_name, error)) {
            continue;
        }
        // remove returns false with no error when the file vanished after the check; only a real
        // error is logged, and the name is not reported.
        if (std::filesystem::remove(file_name, error)) {
            found.push_back(file_name);
        } else if (error) {
            spdlog::error("cannot delete signal file {}: {}", file_name, error.message());
        }
    }
    return found;
}

void FileSig::start_checking(std::chrono::milliseconds interval) {
    const std::lock_guard lock(mutex_);
    if (running_) {
        throw std::logic_error("checking thread already running");
    }
    running_ = true;
    worker_ = std::make_unique<BackgroundThread>("FileSig", [this, interval] { work(interval); });
}

void FileSig::stop_checking() {
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            throw std::logic_error("no checking thread running");
        }
        // The flag is cleared under the lock before notifying, so the worker's wait predicate sees
        // it and cannot miss the wake-up.
        running_ = false;
    }
    wake_.notify_all();
    // The join happens outside the lock because the worker must take mutex_ again to test
    // running_; holding it here would deadlock.
    worker_->join();
    worker_.reset();
}

bool FileSig::running() const {
    const std::lock_guard lock(mutex_);
    return running_;
}

void FileSig::work(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    while (running_) {
        // The lock is released while files are checked and callbacks run, so running() and
        // stop_checking never wait on file operations or callbacks.
        lock.unlock();
        for (const auto& file_name : check_and_delete()) {
            try {
                callback_(file_name, user_data_);
            } catch (...) {
                spdlog::error("signal callback for {} failed\n{}", file_name,
                              format_current_exception());
            }
        }
        lock.lock();
        // The predicate ends the wait as soon as stop_checking clears running_, and rechecks the
        // flag after a spurious wake-up.
        wake_.wait_for(lock, interval, [this] { return !running_; });
    }
}

} // namespace qel
