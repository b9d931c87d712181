// Runs the built program as a child process with its own environment and working folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::testing {

// The dispatch program of this build.
std::string dispatch_executable();
#define QEL_DISPATCH_EXECUTABLE (::qel::testing::dispatch_executable())
// The plant simulator of this build (tools/plant_simulator).
std::string plant_simulator_executable();

struct ProcessResult {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

class ChildProcess {
public:
    // Starts `executable` with `arguments` in `working_folder`, with `environment` added to ours.
    ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& working_folder,
                 const std::map<std::string, std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the end at most `limit`; nothing when it is still running then.
    std::optional<ProcessResult> wait(std::chrono::milliseconds limit);

    void send_signal(int signal_number);

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string output_file_;
    std::string error_file_;
    std::optional<ProcessResult> result_;
};

// Starts and waits (at most 30 seconds) in one go.
ProcessResult run_process(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& working_folder,
                          const std::map<std::string, std::string>& environment);

} // namespace qel::testing
