// The crash-test harness: the program run, driven, killed and restarted on one root.
#include "crash_harness.hpp"

#include "common/http/test_client.hpp"

#include <sqlite3.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

namespace qel::crash {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The flag, mutex and list are references into drive_and_kill's frame. Each context lives inside
// its thread, and every thread is joined before that frame ends.
CrashContext::CrashContext(int thread_index, int port, fs::path root, unsigned seed,
                           const std::atomic<bool>& stopping, std::mutex& acknowledged_mutex,
                           std::vector<std::string>& acknowledged)
    : thread_index_(thread_index), port_(port), root_(std::move(root)), random_(seed),
      stopping_(stopping), acknowledged_mutex_(acknowledged_mutex), acknowledged_(acknowledged) {}

// Sends to the local port of the current run. A runtime_error from the send becomes no answer once
// stopping is set and is rethrown before that, so a driver can tell a kill from a failure.
std::optional<HttpAnswer> CrashContext::request(const std::string& method, const std::string& path,
                                                const std::optional<std::string>& json_body) {
    http::Headers headers;
    // Content-Type is added only when a body is sent.
    if (json_body) {
        headers.add("Content-Type", "application/json");
    }
    try {
        const auto response = http::testing::send(
            {method, "http://127.0.0.1:" + std::to_string(port_) + path, headers, json_body});
        return HttpAnswer{response.status, response.body};
    } catch (const std::runtime_error&) {
        if (stopping()) {
            return std::nullopt; // killed: no answer is the expected end
        }
        throw;
    }
}

// Writes the content under the name plus "_" and then renames it to the name, so the file appears
// under its final name only once it is fully written.
void CrashContext::drop_file(const std::string& folder, const std::string& name,
                             const std::string& content) {
    const fs::path target = root_ / folder / name;
    fs::path temporary = target;
    temporary += "_";
    testing::write_file(temporary, content);
    fs::rename(temporary, target);
}

// The threads of a cycle share one list, so each append takes the mutex.
void CrashContext::acknowledge(std::string item) {
    const std::lock_guard lock(acknowledged_mutex_);
    acknowledged_.push_back(std::move(item));
}

CrashHarness::CrashHarness(CrashOptions options)
    : options_(std::move(options)), random_(options_.seed) {
    fs::create_directories(root_.path() / "comm/man_dis");
    fs::create_directories(root_.path() / "comm/dis_man");
    fs::create_directories(root_.path() / "comm/material");
    // The configuration file is written only when one is given.
    if (!options_.configuration.empty()) {
        testing::write_file(root_.path() / "conf/dispatch.hjson", options_.configuration);
    }
}

CrashHarness::~CrashHarness() = default; // the child process is killed by its own destructor

std::string CrashHarness::database_file() const {
    return (root_.path() / "data/dispatch.sqlite3").string();
}

// Empty when the program has not yet written a log.
std::string CrashHarness::log() const {
    const fs::path file = root_.path() / "log/dispatch.log";
    return fs::exists(file) ? testing::read_file(file) : std::string();
}

void CrashHarness::start() {
    // Only log text written after this start is searched, so the listening line of an earlier run
    // on the same root cannot supply an old port.
    const std::size_t log_start = log().size();
    // Port 0 lets the program choose a port, which is then read from the log line, such as "HTTP
    // server listening on port 41234 ".
    std::vector<std::string> arguments = {"--port", "0", "--no-reindex"};
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    process_ = std::make_unique<testing::ChildProcess>(
        QEL_DISPATCH_EXECUTABLE, arguments, root_.str(),
        std::map<std::string, std::string>{{"QELDISPATCH_ROOT", root_.str()}});
    const std::regex listening("HTTP server listening on port (\\d+) ");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
        const std::string text = log();
        std::smatch match;
        const std::string since_start = text.size() > log_start ? text.substr(log_start) : "";
        if (std::regex_search(since_start, match, listening)) {
            port_ = std::stoi(match[1]);
            return;
        }
        // Polls every 20 ms and gives up after 30 s, or as soon as the process has ended, with
        // this start's log in the message.
        if (std::chrono::steady_clock::now() > until || process_->wait(0ms)) {
            throw std::runtime_error("the program did not start listening:\n" + since_start);
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Runs the driver on options_.threads threads, kills the program at a random moment and returns
// every acknowledged item. start must come first, and after this returns the program is gone until
// the next start.
std::vector<std::string> CrashHarness::drive_and_kill(const Driver& driver) {
    if (!process_) {
        throw std::logic_error("start the program before driving it");
    }
    ++cycle_;
    std::atomic<bool> stopping{false};
    std::mutex acknowledged_mutex;
    std::vector<std::string> acknowledged;
    std::mutex failure_mutex;
    std::string failure;
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < options_.threads; ++thread_index) {
        // The thread seeds and then the kill moment are drawn in turn from the one generator, so a
        // given harness seed repeats them.
        const unsigned thread_seed = static_cast<unsigned>(random_());
        threads.emplace_back([&, thread_index, thread_seed] {
            CrashContext context(thread_index, port_, root_.path(), thread_seed, stopping,
                                 acknowledged_mutex, acknowledged);
            try {
                driver(context);
            } catch (const std::exception& error) {
                // Errors after the flag is set are expected effects of the kill and are dropped.
                if (!stopping.load()) {
                    const std::lock_guard lock(failure_mutex);
                    failure +=
                        "thread " + std::to_string(thread_index) + ": " + error.what() + "\n";
                }
            }
        });
    }
    // Inclusive bounds in milliseconds, 50 to 600 in the GUI crash test.
    std::uniform_int_distribution<long> moment(options_.earliest_kill.count(),
                                               options_.latest_kill.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random_)));
    // The flag first: a request that fails from now on failed because of the kill.
    stopping.store(true);
    process_->send_signal(SIGKILL);
    // The threads are joined before the process is reaped, so no driver is still sending to it.
    for (auto& thread : threads) {
        thread.join();
    }
    // Reaps the killed process; after the reset, a further drive_and_kill throws and stop returns
    // nothing until the next start.
    process_->wait(10s);
    process_.reset();
    // Thrown only after all threads are joined and the process is gone, so no driver outlives the
    // cycle.
    if (!failure.empty()) {
        throw std::runtime_error("a driver failed in cycle " + std::to_string(cycle_) + ":\n" +
                                 failure);
    }
    return acknowledged;
}

// Returns no result when the program is not running. Otherwise it asks the program to end through
// the quit file and waits up to 15 s.
std::optional<testing::ProcessResult> CrashHarness::stop() {
    if (!process_) {
        return std::nullopt;
    }
    testing::write_file(root_.path() / "quit", "");
    auto result = process_->wait(15s);
    process_.reset();
    return result;
}

namespace {

// Opens an existing database read-write without creating it and waits up to 10 s on locks. It
// returns every row with every column as text, and NULL as an empty string.
std::vector<std::vector<std::string>> database_rows(const std::string& file,
                                                    const std::string& sql) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(handle);
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + file + ": " + message);
    }
    sqlite3_busy_timeout(handle, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(handle);
        sqlite3_close(handle);
        throw std::runtime_error(sql + ": " + message);
    }
    std::vector<std::vector<std::string>> rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
        }
        rows.push_back(std::move(row));
    }
    // The message is taken before finalize and close release the handle.
    const std::string message = sqlite3_errmsg(handle);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    // A step that stopped on anything but SQLITE_DONE throws, after the handle is closed.
    if (step != SQLITE_DONE) {
        throw std::runtime_error(sql + ": " + message);
    }
    return rows;
}

} // namespace

// The first column of the first row; no row and a NULL value both give "".
std::string database_text(const std::string& file, const std::string& sql) {
    const auto rows = database_rows(file, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// The first column of each row, in the query's order.
std::vector<std::string> database_column(const std::string& file, const std::string& sql) {
    std::vector<std::string> values;
    for (const auto& row : database_rows(file, sql)) {
        values.push_back(row.empty() ? "" : row[0]);
    }
    return values;
}

} // namespace qel::crash
