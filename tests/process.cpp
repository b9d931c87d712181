/*
 * Starts a program as a child process whose standard input reads /dev/null and whose standard
 * output and error go to two files of its own in the temporary folder, then collects its exit code
 * and both outputs. The constructor forks at once; wait polls until the child ends and caches the
 * result, and that cached result is what makes send_signal do nothing and the destructor skip the
 * kill. A child never waited for is killed and reaped on destruction, and its two output files are
 * removed either way. run_process is the blocking shortcut with a 30 s limit.
 */
#include "process.hpp"

#include "common/testing/test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qel::testing {

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& working_folder,
                           const std::map<std::string, std::string>& environment) {
    // Numbers each child of this test process, so two children never share output files.
    static int counter = 0;
    // The stem is the temporary folder plus this process's pid and the counter, e.g.
    // qelproc-4321-0, giving qelproc-4321-0.out and qelproc-4321-0.err.
    const std::string stem =
        (std::filesystem::temp_directory_path() /
         ("qelproc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
            .string();
    output_file_ = stem + ".out";
    error_file_ = stem + ".err";

    std::vector<std::string> argv_storage = {executable};
    argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
    // Everything the child needs is built before the fork: only async-signal-safe calls after it.
    std::map<std::string, std::string> merged = environment;
    // Inherited variables come second: emplace leaves any name already in `merged` alone, so a
    // value passed in `environment` wins over ours.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // An entry with no '=' is kept under its whole text with an empty value.
        merged.emplace(text.substr(0, equals),
                       equals == std::string::npos ? "" : text.substr(equals + 1));
    }
    std::vector<std::string> environment_storage;
    for (const auto& [name, value] : merged) {
        environment_storage.push_back(name + "=" + value);
    }
    // These pointers point into argv_storage and environment_storage, which stay alive in the
    // child's copy of the stack until execve.
    std::vector<char*> argv;
    for (auto& argument : argv_storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // A failed fork throws from the constructor, so the destructor never runs with pid_ below
    // zero.
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int output = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int error = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int input = ::open("/dev/null", O_RDONLY);
        // Exit code 127 is the only sign the parent gets that the files, /dev/null or the working
        // folder could not be opened, or that execve failed.
        if (output < 0 || error < 0 || input < 0 || ::chdir(working_folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(error, 2);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Only a child whose end was never collected is killed; waitpid then reaps it so no zombie is
    // left.
    if (!result_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The removals ignore errors, for example when the child never created a file.
    std::error_code ignored;
    std::filesystem::remove(output_file_, ignored);
    std::filesystem::remove(error_file_, ignored);
}

std::optional<ProcessResult> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (result_) {
        return result_;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        // WNOHANG lets the loop check its limit; if waitpid fails instead of returning the pid,
        // the loop runs on until the limit and then gives nothing.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ProcessResult result;
            // A child killed by a signal gets 128 plus the signal number, e.g. SIGKILL (9) gives
            // 137.
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.standard_output = read_file(output_file_);
            result.standard_error = read_file(error_file_);
            // Caching the result matters because the child is reaped now: a second waitpid for it
            // would fail.
            result_ = result;
            return result_;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::send_signal(int signal_number) {
    // After the child is reaped its pid may belong to another process, so no signal is sent then.
    if (!result_) {
        ::kill(pid_, signal_number);
    }
}

ProcessResult run_process(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& working_folder,
                          const std::map<std::string, std::string>& environment) {
    ChildProcess child(executable, arguments, working_folder, environment);
    // A child still running after 30 s is killed by the destructor as the exception leaves this
    // scope.
    auto result = child.wait(std::chrono::seconds(30));
    if (!result) {
        throw std::runtime_error("the program did not end within 30 seconds");
    }
    return *result;
}

} // namespace qel::testing
