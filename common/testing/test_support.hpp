// Helpers for the unit tests: a temporary folder, small file helpers and a log capture.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::testing {

// The root of the source tree, for test data and migrations: `QEL_SOURCE_DIR + "/migrations"`.
std::string source_dir();
#define QEL_SOURCE_DIR (::qel::testing::source_dir())

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

// Unix seconds of a UTC reading, computed by the C library as an independent reference.
std::int64_t utc_seconds(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0);

void write_file(const std::filesystem::path& file_name, const std::string& content);
std::string read_file(const std::filesystem::path& file_name);

// Polls `condition` every few milliseconds until it holds (true) or `patience` has passed
// (false). The patience only bounds a hang; it measures nothing.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds patience = std::chrono::seconds(30));

// Collects formatted log lines (without the time stamp) while it lives; restores nothing, since
// every test that logs installs its own capture.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    // True when some line contains `text`.
    bool contains(const std::string& text) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

} // namespace qel::testing
