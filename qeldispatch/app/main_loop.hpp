// The main loop: once a second it watches the web thread, rewrites the material list when asked
// to, and runs exactly one feeder: the standby bridge, the Velbo bridge or the input-folder scan.
#pragma once

#include "qeldispatch/base/installation.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qel {
class BackgroundThread;
}

namespace qeldispatch::app {

// Pause between Velbo passes: doubled after a pass with errors, up to MAX_SLEEP_INTERVAL, and
// back to SLEEP_INTERVAL after a good pass.
class VelboSchedule {
public:
    bool due(double t) const { return t > next_tick_; }
    void after_pass(double t, bool had_errors);
    int pause() const { return pause_; }
    double next_tick() const { return next_tick_; }

private:
    int pause_ = SLEEP_INTERVAL;
    double next_tick_ = 0.0;
};

// The scan of the manager's output folder. Every finished file is handed to the filing function
// in the order of file kinds. A file whose filing fails stays and is tried again on later turns;
// after ATTEMPTS_BEFORE_BROKEN failed turns it is moved into the subfolder "broken" with its
// error beside it. Failures marked transient (a busy database) are retried without counting.
//
// A file with a temporary name is logged when it first shows, then at most once an hour while it
// stays (a stale one would otherwise fill the log). Names from the folder are logged with their
// control characters escaped.
class InputFolderScanner {
public:
    static constexpr int ATTEMPTS_BEFORE_BROKEN = 3;
    static constexpr double TEMPORARY_LOG_INTERVAL = 3600.0;
    using FileHandler = std::function<void(const std::string& file_name, double t)>;

    explicit InputFolderScanner(FileHandler file_handler);

    // process_input_folder: handles every finished file of the folder once.
    void process_input_folder(const std::string& folder, double t);

    // Failed turns so far of a file still waiting.
    int failed_turns(const std::string& file_name) const;

private:
    void file_failed(const std::string& file_name);

    FileHandler file_handler_;
    std::map<std::string, int> failed_turns_;
    // Temporary files present: when a line about each was last logged (turn time).
    std::map<std::string, double> temporary_logged_;
};

// A failure that repeats on every turn until its cause goes away (a missing folder): logged at
// ERROR when it starts and whenever its text changes, and its end at INFO.
class RepeatedFailure {
public:
    explicit RepeatedFailure(std::string what) : what_(std::move(what)) {}
    void failed(const std::string& reason);
    void succeeded();

private:
    std::string what_;
    std::optional<std::string> reason_;
};

// The work of one turn besides the watch, each part replaceable for tests.
struct LoopFeeders {
    // Writes the material list (the export flag has been taken already).
    std::function<void()> write_material_list;
    // Standby mode: imports the other program's material list, then runs the bridge.
    std::function<void(const std::string& material_list)> import_standby_material_list;
    std::function<void(const std::string& standby_folder, double t)> run_standby_bridge;
    // Velbo mode: reads its configuration on the first tick, then one pass that reports errors.
    std::function<void()> read_velbo_config;
    std::function<bool(double t)> run_velbo_pass;
    // Otherwise: the scan of the input folder. When it fails (the folder is missing or cannot be
    // read), the loop logs it and tries again on the next turn.
    std::function<void(const std::string& folder, double t)> scan_input_folder;
};

enum class LoopEnd { QUIT, INTERRUPTED, WEB_THREAD_DIED };

class MainLoop {
public:
    using Clock = std::function<double()>;
    using Sleeper = std::function<void(int seconds)>;

    // `web_thread` is the HTTP server's thread when start-up started one.
    MainLoop(LoopFeeders feeders, const qel::BackgroundThread* web_thread);

    // Replace the wall clock and the pause between turns (tests).
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

    // Clears the run flag; the loop ends at the start of its next turn.
    void request_stop() { running_.store(false); }

    // Runs turns until stopped, interrupted or the web thread has died.
    LoopEnd run();

    // One turn with the time t; false when the web thread has died and the loop must end.
    bool turn(double t);

    // Console interrupt: safe to call from a signal handler; wakes the pause between turns.
    static void interrupt();
    static bool interrupted();
    static void clear_interrupt();

private:
    LoopFeeders feeders_;
    const qel::BackgroundThread* web_thread_;
    std::atomic<bool> running_{true};
    Clock clock_;
    Sleeper sleeper_;
    std::optional<double> last_material_list_time_;
    bool velbo_config_read_ = false;
    VelboSchedule velbo_schedule_;
    RepeatedFailure scan_failure_{"the scan of the input folder"};
};

} // namespace qeldispatch::app
