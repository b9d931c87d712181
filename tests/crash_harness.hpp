// Crash tests of the running program: start it on a temporary root, drive it from a few threads
// (HTTP requests, files dropped into its folders), kill it with SIGKILL at a random moment,
// restart it, and hand the test what the program acknowledged before the kill.
#pragma once

#include "common/testing/test_support.hpp"
#include "process.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qel::crash {

struct CrashOptions {
    // Added to "--port 0 --no-reindex".
    std::vector<std::string> arguments;
    // conf/dispatch.hjson; none when empty.
    std::string configuration;
    // Threads that run the driver at once.
    int threads = 3;
    // The kill comes at a moment drawn evenly from this range after the drivers start.
    std::chrono::milliseconds earliest_kill{100};
    std::chrono::milliseconds latest_kill{1000};
    // Seeds the kill moments and the drivers' random numbers; printed by failing tests.
    unsigned seed = std::random_device{}();
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// What one driver thread sees of the running program.
class CrashContext {
public:
    CrashContext(int thread_index, int port, std::filesystem::path root, unsigned seed,
                 const std::atomic<bool>& stopping, std::mutex& acknowledged_mutex,
                 std::vector<std::string>& acknowledged);

    int thread_index() const { return thread_index_; }
    const std::filesystem::path& root() const { return root_; }
    // True once the program was killed: the driver ends its loop.
    bool stopping() const { return stopping_.load(); }
    std::mt19937& random() { return random_; }

    // Sends a request to the program; nothing when no answer came (it was killed).
    std::optional<HttpAnswer> request(const std::string& method, const std::string& path,
                                      const std::optional<std::string>& json_body = std::nullopt);

    // Writes a file into `folder` (relative to the root) the way the other programs of the
    // installation do: under its name followed by "_", then renamed.
    void drop_file(const std::string& folder, const std::string& name, const std::string& content);

    // Records that the program acknowledged `item` (it answered, the file was dropped).
    void acknowledge(std::string item);

private:
    int thread_index_;
    int port_;
    std::filesystem::path root_;
    std::mt19937 random_;
    const std::atomic<bool>& stopping_;
    std::mutex& acknowledged_mutex_;
    std::vector<std::string>& acknowledged_;
};

// Runs on each driver thread until ctx.stopping(); whatever it throws fails the cycle unless
// the program was already killed.
using Driver = std::function<void(CrashContext& ctx)>;

class CrashHarness {
public:
    explicit CrashHarness(CrashOptions options);
    ~CrashHarness();
    CrashHarness(const CrashHarness&) = delete;
    CrashHarness& operator=(const CrashHarness&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::string database_file() const;
    unsigned seed() const { return options_.seed; }
    int port() const { return port_; }
    std::string log() const;

    // Starts the program on the root and waits until its HTTP server listens. Throws
    // std::runtime_error with the log when it ends or does not listen within 30 seconds.
    void start();
    // Runs `driver` on the threads, kills the program with SIGKILL at a random moment, waits for
    // the threads and returns what they acknowledged before the kill.
    std::vector<std::string> drive_and_kill(const Driver& driver);
    // Stops the running program with a quit file; its result, nothing when it did not end
    // within 15 seconds.
    std::optional<testing::ProcessResult> stop();

private:
    CrashOptions options_;
    testing::TempDir root_;
    std::mt19937 random_;
    std::unique_ptr<testing::ChildProcess> process_;
    int port_ = 0;
    int cycle_ = 0;
};

// The first column of the first row of `sql` in the database file, as text ("" for none).
std::string database_text(const std::string& file, const std::string& sql);

// The texts of the first column of `sql` in the database file.
std::vector<std::string> database_column(const std::string& file, const std::string& sql);

} // namespace qel::crash
