/*
 * Runs the server's turns and the input-folder scan that the default mode hands them. Each
 * MainLoop::turn first checks the web thread, then writes the material list if the shared export
 * flag asks for it, then runs exactly one feeder chosen by the global configuration. Standby takes
 * precedence over Velbo, and the input scan runs when neither mode is set. The scan sorts files by
 * kind, counts failed turns per file across turns, and moves a file aside once the count reaches
 * its limit. Interrupts go through one process-wide flag, read by both run and the pause between
 * turns.
 */
#include "qeldispatch/app/main_loop.hpp"

#include "common/comm/folder_scan.hpp"
#include "common/text/excerpt.hpp"
#include "common/util/background_thread.hpp"
#include "common/util/exception_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

namespace qeldispatch::app {

namespace {

// Process-wide and shared by every MainLoop. A volatile sig_atomic_t is what a signal handler may
// write.
volatile std::sig_atomic_t interrupt_flag = 0;

double wall_clock() {
    using namespace std::chrono;
    // Seconds since the epoch with a fractional part, so turn times carry sub-second precision.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Sleeps in short steps so that a console interrupt ends the pause at once.
void interruptible_sleep(int seconds) {
    using namespace std::chrono;
    // Uses the steady clock, so a change of the wall clock neither stretches nor shortens the
    // pause. Zero or negative seconds return at once.
    const auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (!MainLoop::interrupted() && steady_clock::now() < until) {
        // Each step lasts at most 50 ms and never runs past the deadline, so an interrupt ends the
        // pause within about 50 ms.
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(milliseconds(50), until - steady_clock::now()));
    }
}

} // namespace

void VelboSchedule::after_pass(double t, bool had_errors) {
    // Doubling is capped: e.g. a pause of 16 becomes 32 and is cut to a ceiling of 30. Any good
    // pass goes straight back to the base interval. The next pass is due only strictly after t +
    // pause.
    pause_ = had_errors ? std::min(pause_ * 2, MAX_SLEEP_INTERVAL) : SLEEP_INTERVAL;
    next_tick_ = t + pause_;
}

InputFolderScanner::InputFolderScanner(FileHandler file_handler)
    : file_handler_(std::move(file_handler)) {}

int InputFolderScanner::failed_turns(const std::string& file_name) const {
    const auto found = failed_turns_.find(file_name);
    // A file that has never failed, or whose count was cleared, reports 0.
    return found == failed_turns_.end() ? 0 : found->second;
}

void InputFolderScanner::process_input_folder(const std::string& folder, double t) {
    // Each name's key is made once, not at every comparison of the sort.
    std::vector<std::pair<int, std::string>> keyed;
    // A missing or unreadable folder throws out of this function; MainLoop::turn catches it.
    for (const std::string& file_name : qel::comm::list_of_files(folder)) {
        keyed.push_back(qel::comm::comm_file_sort_key(file_name));
    }
    // Pairs sort by kind rank first and by name within a rank, e.g. two .be1 files come in name
    // order after every .std file.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> files;
    files.reserve(keyed.size());
    for (auto& [rank, file_name] : keyed) {
        files.push_back(std::move(file_name));
    }
    // Forget files that are gone (filed, taken away by hand, renamed into place).
    const std::set<std::string> present(files.begin(), files.end());
    // Dropping the entries of files no longer listed keeps both maps bounded. It also makes a file
    // that comes back count and log as new.
    std::erase_if(failed_turns_, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(temporary_logged_,
                  [&](const auto& entry) { return !present.contains(entry.first); });

    for (const auto& file_name : files) {
        // The name as the log shows it, made only for a line that is written.
        const auto name = [&file_name] { return qel::text::escape_controls(file_name); };
        // Read for each file, so the escaped name is built only when debug lines will be written.
        const bool debug = spdlog::should_log(spdlog::level::debug);
        if (qel::comm::is_fn_temporary(file_name)) {
            // The first sighting records t; later sightings keep the time of the last logged line.
            // With the hour interval, a file first seen at 0 is logged again at 3600 but not at
            // 3599.
            const auto [logged, first_time] = temporary_logged_.try_emplace(file_name, t);
            if (debug && (first_time || t - logged->second >= TEMPORARY_LOG_INTERVAL)) {
                logged->second = t;
                spdlog::debug("found file {}", name());
                spdlog::debug("skipping {} - assuming it is temporary", name());
            }
            continue;
        }
        if (debug) {
            spdlog::debug("found file {}", name());
        }
        try {
            // The handler is expected to move the file away. A file it leaves in place is listed
            // and handed over again on the next turn.
            file_handler_(file_name, t);
            // Success clears the count. A file is moved aside only after ATTEMPTS_BEFORE_BROKEN
            // failed turns with no success between them.
            failed_turns_.erase(file_name);
        } catch (const qel::comm::FileNotFoundError&) {
            spdlog::warn("file {} disappeared!?!", name());
            failed_turns_.erase(file_name);
        } catch (const Transient& error) {
            const auto* exception = dynamic_cast<const std::exception*>(&error);
            spdlog::warn("processing of {} postponed: {}", name(),
                         exception != nullptr ? exception->what() : "transient failure");
        } catch (...) {
            // Called inside the handler so that the current exception is still active for its
            // trace.
            file_failed(file_name);
        }
    }
}

void InputFolderScanner::file_failed(const std::string& file_name) {
    // Needs an active exception, so this function is called only from a catch block.
    const std::string trace = qel::format_current_exception();
    const std::string name = qel::text::escape_controls(file_name);
    // operator[] starts a new name at 0, so the first failure makes the count 1.
    const int failures = ++failed_turns_[file_name];
    if (failures < ATTEMPTS_BEFORE_BROKEN) {
        spdlog::error("processing of {} failed (attempt {} of {}), will try again\n{}", name,
                      failures, ATTEMPTS_BEFORE_BROKEN, trace);
        return;
    }
    // Erased before the move, so if the move fails the file stays and its count starts again from
    // 1 at the next failure.
    failed_turns_.erase(file_name);
    try {
        // Moves the file into "broken" and writes the trace beside it.
        const std::string moved = qel::comm::archive_input_file(file_name, "broken", trace);
        spdlog::error("processing of {} failed {} times, moved to {}\n{}", name, failures,
                      qel::text::escape_controls(moved), trace);
    } catch (const qel::comm::FileNotFoundError&) {
        spdlog::warn("file {} disappeared!?!", name);
    } catch (const std::exception& error) {
        spdlog::error("processing of {} failed {} times and it cannot be moved aside: {}", name,
                      failures, error.what());
    }
}

void RepeatedFailure::failed(const std::string& reason) {
    // reason_ is empty before the first failure, so the first failure always logs. A repeat with
    // the same text stays silent.
    if (reason_ != reason) {
        spdlog::error("{} failed, trying again every turn: {}", what_, reason);
        reason_ = reason;
    }
}

void RepeatedFailure::succeeded() {
    // Logs only when a failure was active, so steady success writes nothing.
    if (reason_) {
        spdlog::info("{} works again", what_);
        reason_.reset();
    }
}

MainLoop::MainLoop(LoopFeeders feeders, const qel::BackgroundThread* web_thread)
    : feeders_(std::move(feeders)), web_thread_(web_thread), clock_(wall_clock),
      sleeper_(interruptible_sleep) {}

void MainLoop::interrupt() {
    interrupt_flag = 1;
}
bool MainLoop::interrupted() {
    return interrupt_flag != 0;
}
void MainLoop::clear_interrupt() {
    interrupt_flag = 0;
}

LoopEnd MainLoop::run() {
    // The run flag is read only here, so a stop requested during a turn or a pause ends the loop
    // before the next turn.
    while (running_.load()) {
        if (interrupted()) {
            return LoopEnd::INTERRUPTED;
        }
        if (!turn(clock_())) {
            return LoopEnd::WEB_THREAD_DIED;
        }
        // One SLEEP_INTERVAL pause follows each turn, however long the turn took.
        sleeper_(SLEEP_INTERVAL);
    }
    // The loop reaches this line only after a stop request. An interrupt that came in the meantime
    // still reports INTERRUPTED.
    return interrupted() ? LoopEnd::INTERRUPTED : LoopEnd::QUIT;
}

bool MainLoop::turn(double t) {
    const glo::GlobalConfig& cfg = glo::cfg;
    // Checked first, so a dead web thread ends the turn before any feeder runs.
    if (web_thread_ != nullptr && !web_thread_->alive()) {
        spdlog::error("Web thread is no longer alive; shutting down");
        return false;
    }

    // exchange clears the flag before the write, so a request that arrives during the write sets
    // it again and is written on the next turn. A failed write is not retried until the next
    // request. The flag is cleared even when no writer is set, because the exchange runs first.
    if (glo::export_material_ini.exchange(false) && feeders_.write_material_list) {
        try {
            feeders_.write_material_list();
        } catch (...) {
            spdlog::error("writing the material list {} failed, the old one stays\n{}",
                          cfg.material_ini_fn, qel::format_current_exception());
        }
    }

    if (cfg.standby_mode) {
        const auto mtime = qel::comm::_get_mtime(cfg.material_ini_fn);
        // Imports when the file first appears and whenever its time changes. A missing file skips
        // the import, but the bridge still runs.
        if (mtime && mtime != last_material_list_time_) {
            feeders_.import_standby_material_list(cfg.material_ini_fn);
            last_material_list_time_ = mtime;
        }
        feeders_.run_standby_bridge(cfg.standby_path, t);
    } else if (cfg.velbo_bridge_mode) {
        if (velbo_schedule_.due(t)) {
            // Set only after the read returns, so the configuration is read on the first due pass
            // and not again.
            if (!velbo_config_read_) {
                feeders_.read_velbo_config();
                velbo_config_read_ = true;
            }
            const bool had_errors = feeders_.run_velbo_pass(t);
            velbo_schedule_.after_pass(t, had_errors);
        }
    } else {
        // A missing or renamed folder (a share dropped, the manager recreating it) must not end
        // the program: the scan goes on when the folder is back.
        try {
            feeders_.scan_input_folder(cfg.input_path, t);
            scan_failure_.succeeded();
        } catch (...) {
            // A lasting outage gives the same message every turn, so RepeatedFailure logs it once.
            scan_failure_.failed(qel::format_current_exception());
        }
    }
    return true;
}

} // namespace qeldispatch::app
