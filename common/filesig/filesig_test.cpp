/*
 * Exercises FileSig against temporary files. One test calls check_and_delete directly and checks
 * its ordering, filtering and deletion. Another runs the worker until it reports a file with its
 * user data. The last two check the logic_error messages for misuse and that stopping does not sit
 * out a long interval.
 */
#include "common/filesig/filesig.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qel {
namespace {

using namespace std::chrono_literals;
using qel::testing::TempDir;
using qel::testing::write_file;

TEST(FileSig, CheckAndDeleteReportsExistingFilesInListOrder) {
    TempDir dir;
    write_file(dir / "b", "");
    write_file(dir / "a", "");
    std::filesystem::create_directory(dir / "folder");
    // b is written before a, yet the result follows the list order; the missing name and the
    // directory are skipped. A null callback is enough because check_and_delete never calls it.
    FileSig watcher({dir / "a", dir / "missing", dir / "b", dir / "folder"}, nullptr);
    EXPECT_EQ(watcher.check_and_delete(), (std::vector<std::string>{dir / "a", dir / "b"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::exists(dir / "folder"));
    // Empty the second time because the first call deleted both files.
    EXPECT_TRUE(watcher.check_and_delete().empty());
}

TEST(FileSig, WorkerCallsBackWithUserDataUntilStopped) {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::string> calls;
    FileSig watcher(
        {dir / "quit"},
        [&](const std::string& name, const std::optional<std::string>& data) {
            // The callback runs on the worker thread while the test thread reads calls later, so
            // both sides take the mutex.
            const std::lock_guard lock(mutex);
            calls.push_back(name + " " + data.value_or("None"));
        },
        "main");
    watcher.start_checking(20ms);
    EXPECT_TRUE(watcher.running());
    write_file(dir / "quit", "");
    // Polls up to 500 times 10 ms, about 5 s, for the worker to delete the file, which shows the
    // callback has been reached.
    for (int wait = 0; wait < 500 && std::filesystem::exists(dir / "quit"); ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    watcher.stop_checking();
    EXPECT_FALSE(watcher.running());
    const std::lock_guard lock(mutex);
    // Exactly one call: the file is deleted once, and the user data "main" is passed through
    // instead of the "None" fallback.
    EXPECT_EQ(calls, std::vector<std::string>{dir / "quit" + " main"});
}

TEST(FileSig, StartTwiceAndStopWhenIdleFail) {
    FileSig watcher({}, nullptr);
    try {
        watcher.stop_checking();
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "no checking thread running");
    }
    watcher.start_checking(10ms);
    try {
        watcher.start_checking(10ms);
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "checking thread already running");
    }
    // Destroying a running watcher stops it.
}

TEST(FileSig, StopDoesNotWaitForTheInterval) {
    FileSig watcher({}, nullptr);
    // With a one-hour interval the test would hang if stop_checking did not wake the worker's wait
    // early.
    watcher.start_checking(std::chrono::hours(1));
    watcher.stop_checking();
    EXPECT_FALSE(watcher.running());
}

} // namespace
} // namespace qel
