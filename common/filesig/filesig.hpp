// File-signal watcher: looks every interval for a list of files; each one found is deleted and
// reported to a callback. The server stops when a quit file appears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel {

class BackgroundThread;

class FileSig {
public:
    // Receives the file name and the watcher's user data.
    using Callback =
        std::function<void(const std::string& file_name, const std::optional<std::string>& data)>;

    // Stores the names, the callback and the user data; starts nothing.
    FileSig(std::vector<std::string> file_names, Callback callback,
            std::optional<std::string> user_data = std::nullopt);
    ~FileSig();

    FileSig(const FileSig&) = delete;
    FileSig& operator=(const FileSig&) = delete;

    // Deletes each listed name that is an existing file; returns those, in list order.
    std::vector<std::string> check_and_delete();

    // Starts the worker; throws std::logic_error "checking thread already running".
    void start_checking(std::chrono::milliseconds interval = std::chrono::seconds(1));

    // Stops the worker and waits for it; throws std::logic_error "no checking thread running".
    void stop_checking();

    bool running() const;

private:
    void work(std::chrono::milliseconds interval);

    std::vector<std::string> file_names_;
    Callback callback_;
    std::optional<std::string> user_data_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::unique_ptr<BackgroundThread> worker_;
};

} // namespace qel
