/*
 * Implements the test helpers. TempDir creates a uniquely named folder and removes it with
 * everything in it. There are file read and write helpers, UTC seconds via timegm, and polling
 * with a deadline. LogCapture installs a private sink through setup_with_sink, making it the only
 * sink of the root and query loggers, and keeps each formatted line without its time stamp or line
 * end.
 */
#include "common/testing/test_support.hpp"

#include "common/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qel::testing {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name joins the process id, a counter shared by all TempDirs in the process and a
        // random number; create_directory returns false on an existing folder, so up to 100 names
        // are tried before throwing.
        auto candidate = base / ("qeltest-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, and timegm reads the fields as UTC, not
    // local time.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&parts));
}

void write_file(const std::filesystem::path& file_name, const std::string& content) {
    if (file_name.has_parent_path()) {
        std::filesystem::create_directories(file_name.parent_path());
    }
    std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream state is checked after the write, so both a failed open and a failed write throw.
    if (!out) {
        throw std::runtime_error("cannot write " + file_name.string());
    }
}

std::string read_file(const std::filesystem::path& file_name) {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file_name.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        // The condition is always tested once before the deadline is looked at, even with zero
        // patience.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        // formatter_ is the one install gives every sink, so lines follow LINE_PATTERN.
        formatter_->format(message, formatted);
        std::string line(formatted.data(), formatted.size());
        // Drop the time stamp: "YYYY-MM-DD HH:MM:SS.ffffff: "
        if (line.size() > 28) {
            // 28 is the stamp's length: 10 for the date, 1 space, 15 for the time with
            // microseconds, and 2 for ": ".
            line.erase(0, 28);
        }
        // Removes the line end that the formatter adds.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    // Replaces the default logger, so only lines logged after this capture is constructed are
    // collected.
    log::setup_with_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->lines();
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace qel::testing
