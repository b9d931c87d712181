// The server run as a process against a temporary installation root.
#include "common/testing/test_support.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::ChildProcess;
using qel::testing::read_file;
using qel::testing::run_process;
using qel::testing::TempDir;
using qel::testing::write_file;

// Each test runs the program against a fresh temporary root, which is also its working folder, so
// relative paths in arguments and configuration resolve inside it.
class Server : public ::testing::Test {
protected:
    TempDir root;

    void SetUp() override {
        // The two exchange folders under comm are created before any start; the start-up tests
        // expect them present.
        fs::create_directories(root / "comm/man_dis");
        fs::create_directories(root / "comm/dis_man");
    }

    std::map<std::string, std::string> environment() const {
        // These two variables are added to the test's own environment and win over inherited
        // values; the root variable points the program at the temporary folder.
        return {{"QELDISPATCH_ROOT", root.str()}, {"ASAN_OPTIONS", "detect_leaks=1"}};
    }

    qel::testing::ProcessResult run(const std::vector<std::string>& arguments) {
        // Blocks until the program ends, at most 30 s.
        return run_process(QEL_DISPATCH_EXECUTABLE, arguments, root.str(), environment());
    }

    // The returned process runs on; dropping it kills a program still running.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments = {}) {
        return std::make_unique<ChildProcess>(QEL_DISPATCH_EXECUTABLE, arguments, root.str(),
                                              environment());
    }

    std::string log() const { return read_file(root / "log/dispatch.log"); }

    // Waits until the log holds `text` (the server runs on) or the limit passes.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(root / "log/dispatch.log") && log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(Server, HelpAndVersion) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.standard_output.starts_with("usage: dispatch"));
    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.standard_output, "7.10\n");
    // Neither option creates the log folder.
    EXPECT_FALSE(fs::exists(root / "log"));
}

TEST_F(Server, UnknownOptionEndsWithUsageBeforeTheLogExists) {
    // An unknown option ends with 1 and the usage on standard error, without a log folder.
    const auto result = run({"--no-such-option"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_error.find("usage: dispatch"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "log"));
}

TEST_F(Server, StartUpErrorsAreLoggedCriticalAndEndWithOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string file_name;
        std::string file_content;
        std::string message;
    };
    // Each case either passes a bad argument or writes a bad file under the root; paths such as
    // "nowhere" and "captions.json" are relative to the root.
    const std::vector<Case> cases = {
        {{"--port", "80a"}, "", "", "argument --port: invalid int value: '80a'"},
        {{"--populate", "x"}, "", "", "argument --populate: invalid int value: 'x'"},
        {{"--input-path", "nowhere"}, "", "", "input_path folder nowhere not found"},
        {{"--output-path", "/nowhere/out"}, "", "", "output_path folder /nowhere/out not found"},
        {{},
         "conf/dispatch.hjson",
         "{\n  module_prices: true\n  bad key: 1\n}\n",
         "dispatch.hjson: Found whitespace in your key name (use quotes to include) at line 3, "
         "column 6"},
        {{}, "conf/dispatch.hjson", "[1, 2]\n", "the top level is not an object"},
        // A name saved in Windows-1250 ("Dispečink"): refused where it is, not later as JSON.
        {{},
         "conf/dispatch.hjson",
         "module_prices: true\nname: Dispe\xE8ink\n",
         "dispatch.hjson: Invalid UTF-8 byte 0xE8 (the file must be UTF-8) at line 2, column 12"},
        {{"--captions-json", "captions.json"}, "captions.json", "{\"a\": ", "captions file"},
        {{"--standby-path", "missing"},
         "",
         "",
         "The --standby-path '" + root.str() + "/missing' is not a directory"},
        {{"--velbo-config-path", "comm"},
         "",
         "",
         "The --velbo-config-path '" + root.str() + "/comm' is not a file"},
        {{"--clear"}, "", "", "--clear (clearing the database) is not available"},
        {{"--import-krellix-path=nowhere/"}, "", "", "Krellix data folder"},
        {{"--import-lunevard"}, "", "", "no Lunevard data folder found"},
    };
    for (const auto& c : cases) {
        // The configuration, captions file and log left by the case before are removed, so each
        // case sees only its own file and its own log.
        fs::remove_all(root / "conf");
        fs::remove(root / "captions.json");
        fs::remove_all(root / "log");
        if (!c.file_name.empty()) {
            write_file(root / c.file_name, c.file_content);
        }
        const auto result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 1) << c.message;
        EXPECT_NE(result.standard_error.find("CRITICAL: "), std::string::npos) << c.message;
        EXPECT_NE(result.standard_error.find(c.message), std::string::npos)
            << result.standard_error;
        // Unlike an unknown option, these errors are written both to standard error with CRITICAL
        // and to the log.
        EXPECT_NE(log().find(c.message), std::string::npos) << c.message;
    }
    // No history folder appears, so a failed start makes no database backup.
    EXPECT_FALSE(fs::exists(root / "history"));
}

TEST_F(Server, StandbyPathFromConfigurationTurnsTheModeOn) {
    // The standby path given in the configuration is checked like the option and resolved against
    // the root.
    write_file(root / "conf/dispatch.hjson", "standby_path: standby\n");
    const auto result = run({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(log().find("The --standby-path '" + root.str() + "/standby' is not a directory"),
              std::string::npos);
}

TEST_F(Server, QuitFileStopsTheServerAndLeavesABackup) {
    // A quit file at the root left from before the start.
    write_file(root / "quit", "left over");
    // The order file and notes.txt are to be moved to the archive; x.ord_ is to stay where it is.
    write_file(root / "comm/man_dis/20240101120100_6.ord", "[Order]\nID = 6\n");
    write_file(root / "comm/man_dis/notes.txt", "");
    write_file(root / "comm/man_dis/x.ord_", "");
    write_file(root / "captions.json", R"({"Order": {"cs": "Zakázka"}})");

    auto server = start({"--no-web", "--no-reindex"});
    // The message about notes.txt shows that the scan of man_dis has run.
    ASSERT_TRUE(
        wait_for_log("no matching order for " + root.str() + "/comm/man_dis//notes.txt found"))
        << log();
    EXPECT_FALSE(fs::exists(root / "quit")); // deleted at start, without stopping the server
    // The program is still running 1.5 s later, so the old quit file did not stop it.
    EXPECT_FALSE(server->wait(1500ms)) << "stopped by a quit file left from before";
    EXPECT_TRUE(fs::exists(root / "comm/man_dis/archive/20240101120100_6.ord"));
    EXPECT_TRUE(fs::exists(root / "comm/man_dis/archive/notes.txt"));
    EXPECT_TRUE(fs::exists(root / "comm/man_dis/x.ord_"));

    // The quit file that stops the server is the one in the dispatch folder, not the one at the
    // root.
    write_file(root / "dispatch/quit", "");
    const auto stopped_at = std::chrono::steady_clock::now();
    const auto result = server->wait(10s);
    ASSERT_TRUE(result);
    // The server must stop within 3.5 s of the quit file being written.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3500ms);
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;

    const std::string text = log();
    EXPECT_NE(text.find("INFO: ****************************************\n"), std::string::npos);
    EXPECT_NE(text.find("INFO: starting dispatch v7.10"), std::string::npos);
    EXPECT_NE(text.find("DEBUG: sqlite3 version: 3."), std::string::npos);
    EXPECT_NE(text.find("does not exist, performing auto initialization"), std::string::npos);
    EXPECT_NE(text.find("INFO: applied migrations: 0001_preferred_ordering.sql"),
              std::string::npos);
    EXPECT_NE(text.find("INFO: using captions.json in ./captions.json"), std::string::npos);
    EXPECT_NE(text.find("INFO: sig_callback: " + root.str() + "/dispatch/quit None"),
              std::string::npos);
    EXPECT_NE(text.find("DEBUG: after loop"), std::string::npos);
    ASSERT_NE(text.find("INFO: Database backed up to " + root.str() + "/history/dispatch/"),
              std::string::npos);
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(root / "history/dispatch")) {
        backups.push_back(entry.path());
    }
    // Exactly one backup is made in history/dispatch.
    ASSERT_EQ(backups.size(), 1U);
    const std::string backup = read_file(backups[0]);
    // The string is built with length 16 so that the header's terminating zero byte is compared
    // too.
    EXPECT_EQ(backup.substr(0, 16), std::string("SQLite format 3\0", 16));
    // Closed at the end: the write-ahead log is folded into the file and removed.
    EXPECT_FALSE(fs::exists(root / "data/dispatch.sqlite3-wal"));
}

TEST_F(Server, ConsoleInterruptShutsDownCleanly) {
    auto server = start({"--no-web"});
    ASSERT_TRUE(wait_for_log("DEBUG: cfg: "));
    // The missing captions message comes from this test's root, which has no captions.json.
    ASSERT_TRUE(wait_for_log("no captions.json file!"));
    // The handler is installed right before the main loop starts: a file seen by the loop's scan
    // shows that it runs, however slowly the start-up went on a loaded machine.
    write_file(root / "comm/man_dis/probe.txt", "");
    ASSERT_TRUE(wait_for_log("probe.txt"));
    // SIGINT is sent only once the main loop has been seen at work; the program must then end with
    // 0 and still write its backup.
    server->send_signal(SIGINT);
    const auto result = server->wait(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_NE(log().find("DEBUG: KeyboardInterrupt"), std::string::npos);
    EXPECT_NE(log().find("INFO: Database backed up to "), std::string::npos);
}

} // namespace
