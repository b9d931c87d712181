/*
 * Tests the input-folder scanner on real temporary folders, and the main loop with feeders that
 * only record their calls. The scanner tests cover file order, temporary names, files that
 * disappear, the retry count and the move to "broken", transient failures, log throttling and
 * escaped names. The loop tests cover the material-list flag, the choice of feeder by mode, the
 * Velbo back-off and the three ways run ends. LoopTurns replaces the global configuration for each
 * test and restores it afterwards.
 */
#include "common/comm/folder_scan.hpp"
#include "common/testing/test_support.hpp"
#include "common/util/background_thread.hpp"
#include "qeldispatch/app/main_loop.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/production/feedback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qeldispatch::app {
namespace {

namespace fs = std::filesystem;
using qel::testing::LogCapture;
using qel::testing::TempDir;
using qel::testing::write_file;

// Each test gets its own temporary folder. handled collects the base names that the recording
// handler saw.
class InputScan : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> handled;

    // The scan with the real filing, on an empty database.
    InputFolderScanner filing_scanner() {
        // Mounts a fresh database in the test folder; TearDown unbinds it again.
        db::mount_and_migrate_db(dir / "scan.sqlite3", QEL_SOURCE_DIR + "/migrations");
        return InputFolderScanner(production::process_input_file_and_print);
    }
    void TearDown() override { db::unbind_database(); }

    InputFolderScanner recording_scanner() {
        // Archives each handled file, so the next scan of the folder no longer sees it.
        return InputFolderScanner([this](const std::string& file, double) {
            handled.push_back(fs::path(file).filename().string());
            qel::comm::archive_input_file(file);
        });
    }
};

TEST_F(InputScan, HandlesKindsInOrderAndSkipsTemporaryNames) {
    // The names are in no kind order, and four temporary forms are mixed in that must be skipped.
    for (const char* name :
         {"20240101120000_5.be2", "notes.txt", "20240101115900_5.std", "20240101120100_6.ord",
          "20240101120500_7.be1", "20240101120400_8.be1", "x.ord_", "_x.ord", "x.wrk", "x._ord"}) {
        write_file(dir / name, "");
    }
    // A folder to archive into. Being a folder, it is never handed over.
    fs::create_directory(dir / "archive");
    auto scanner = recording_scanner();
    scanner.process_input_folder(dir.str(), 0);
    // Kind order is .ord, .std, .be1, .be2, then anything else. The two .be1 files come in name
    // order.
    EXPECT_EQ(handled, (std::vector<std::string>{"20240101120100_6.ord", "20240101115900_5.std",
                                                 "20240101120400_8.be1", "20240101120500_7.be1",
                                                 "20240101120000_5.be2", "notes.txt"}));
    handled.clear();
    // Handled files were archived and temporary files stay, so the second scan hands over nothing.
    scanner.process_input_folder(dir.str(), 1);
    EXPECT_TRUE(handled.empty());
    for (const char* name : {"x.ord_", "_x.ord", "x.wrk", "x._ord"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

TEST_F(InputScan, FileWithoutOrderIsLoggedAndArchived) {
    LogCapture log;
    write_file(dir / "notes.txt", "hello");
    InputFolderScanner scanner = filing_scanner();
    // The real filing finds no order for a plain text file, logs it at INFO and archives it.
    scanner.process_input_folder(dir.str(), 0);
    EXPECT_TRUE(fs::exists(dir / "archive/notes.txt"));
    EXPECT_FALSE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(log.contains("INFO: no matching order for " + dir.str() +
                             "/notes.txt found, ignoring. Reason: "));
}

TEST_F(InputScan, DisappearedFileIsWarnedAndTheScanGoesOn) {
    LogCapture log;
    write_file(dir / "a.ord", "");
    write_file(dir / "b.std", "");
    InputFolderScanner scanner([this](const std::string& file, double) {
        handled.push_back(fs::path(file).filename().string());
        // Removing the file makes archive_input_file throw FileNotFoundError. That is warned
        // about, and the scan still goes on to b.std.
        if (file.ends_with("a.ord")) {
            fs::remove(file);
        }
        qel::comm::archive_input_file(file);
    });
    scanner.process_input_folder(dir.str(), 0);
    EXPECT_EQ(handled, (std::vector<std::string>{"a.ord", "b.std"}));
    EXPECT_TRUE(log.contains("WARNING: file " + dir.str() + "/a.ord disappeared!?!"));
    EXPECT_TRUE(fs::exists(dir / "archive/b.std"));
}

TEST_F(InputScan, FailingFileIsRetriedThenMovedToBrokenWithItsError) {
    LogCapture log;
    write_file(dir / "bad.std", "");
    write_file(dir / "locked.be1", "");
    int good_files = 0;
    // bad.std fails with an ordinary error that counts, and locked.be1 with a transient one that
    // does not. Every other file succeeds.
    InputFolderScanner scanner([&](const std::string& file, double) {
        if (file.ends_with("bad.std")) {
            throw CommFileException("Order not found in " + file);
        }
        if (file.ends_with("locked.be1")) {
            throw TransientError("database is locked");
        }
        ++good_files;
        qel::comm::archive_input_file(file);
    });
    // In turns 1 and 2, bad.std stays and its count equals the turn number, while a new good file
    // still gets through each turn.
    for (int turn = 1; turn <= 2; ++turn) {
        write_file(dir / ("good" + std::to_string(turn) + ".be2"), "");
        scanner.process_input_folder(dir.str(), turn);
        EXPECT_TRUE(fs::exists(dir / "bad.std"));
        EXPECT_EQ(scanner.failed_turns(dir / "bad.std"), turn);
    }
    EXPECT_EQ(good_files, 2);
    // The third failed turn reaches ATTEMPTS_BEFORE_BROKEN. The file moves into broken, with a
    // .traceback beside it that names the exception type and message.
    scanner.process_input_folder(dir.str(), 3);
    EXPECT_FALSE(fs::exists(dir / "bad.std"));
    ASSERT_TRUE(fs::exists(dir / "broken/bad.std"));
    const std::string trace = qel::testing::read_file(dir / "broken/bad.std.traceback");
    EXPECT_NE(trace.find("CommFileException: Order not found in"), std::string::npos) << trace;
    EXPECT_TRUE(log.contains("ERROR: processing of " + dir.str() + "/bad.std failed 3 times"));

    // A busy database is no fault of the file: it waits for as long as it takes.
    EXPECT_TRUE(fs::exists(dir / "locked.be1"));
    EXPECT_EQ(scanner.failed_turns(dir / "locked.be1"), 0);
}

TEST_F(InputScan, MissingFolderFailsTheScan) {
    auto scanner = recording_scanner();
    // The scanner does not catch this itself; the loop's RepeatedFailure does.
    EXPECT_THROW(scanner.process_input_folder(dir / "none", 0), fs::filesystem_error);
}

// Counts the log lines that contain text, for checks of how often something was logged.
int lines_containing(const LogCapture& log, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST_F(InputScan, AStaleTemporaryFileIsLoggedOnceThenHourly) {
    LogCapture log;
    write_file(dir / "x.ord_", "");
    auto scanner = recording_scanner();
    // At 0 the file is logged first. At 1, 2 and 3599 it is still within the hour interval, so
    // nothing is logged.
    for (const double t : {0.0, 1.0, 2.0, 3599.0}) {
        scanner.process_input_folder(dir.str(), t);
    }
    EXPECT_EQ(lines_containing(log, "DEBUG: skipping " + dir.str() + "/x.ord_ - assuming"), 1);
    EXPECT_EQ(lines_containing(log, "DEBUG: found file " + dir.str() + "/x.ord_"), 1);
    // 3600 is exactly one interval after 0, so it logs; 3601 is only 1 s later and does not.
    scanner.process_input_folder(dir.str(), 3600.0);
    scanner.process_input_folder(dir.str(), 3601.0);
    EXPECT_EQ(lines_containing(log, "skipping " + dir.str() + "/x.ord_"), 2);

    // Renamed into place and back again, it is a new file.
    fs::rename(dir / "x.ord_", dir / "y.txt_");
    // At 3602 x.ord_ is missing, so its entry is dropped. Back at 3603 it counts as first seen and
    // is logged at once.
    scanner.process_input_folder(dir.str(), 3602.0);
    fs::rename(dir / "y.txt_", dir / "x.ord_");
    scanner.process_input_folder(dir.str(), 3603.0);
    EXPECT_EQ(lines_containing(log, "skipping " + dir.str() + "/x.ord_"), 3);
    EXPECT_TRUE(handled.empty());
}

TEST_F(InputScan, ANameCannotForgeALogLine) {
    LogCapture log;
    // A name with a line break that would look like a separate log line if it were written raw.
    const std::string forged = "a.txt\n2024-01-01 00:00:00.000000: CRITICAL: forged";
    write_file(dir / forged, "");
    write_file(dir / ("b\r.ord_"), "");
    InputFolderScanner scanner = filing_scanner();
    scanner.process_input_folder(dir.str(), 0);
    EXPECT_TRUE(fs::exists(dir / ("archive/" + forged)));
    EXPECT_TRUE(log.contains("found file " + dir.str() +
                             "/a.txt\\n2024-01-01 00:00:00.000000: CRITICAL: forged"));
    EXPECT_TRUE(log.contains("skipping " + dir.str() + "/b\\r.ord_ - assuming"));
    // No log line may hold a raw carriage return or line feed.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

TEST(VelboSchedule, DoublesAfterErrorsUpToCeilingAndResetsAfterGoodPass) {
    VelboSchedule schedule;
    // next_tick starts at 0, so the first pass is due at once.
    EXPECT_TRUE(schedule.due(0.5));
    std::vector<int> pauses;
    double t = 100;
    for (int pass = 0; pass < 6; ++pass) {
        schedule.after_pass(t, true);
        pauses.push_back(schedule.pause());
    }
    // Doubling from the base pause of 1 stops at the ceiling of 30.
    EXPECT_EQ(pauses, (std::vector<int>{2, 4, 8, 16, 30, 30}));
    // The last t plus the capped pause: 100 + 30.
    EXPECT_DOUBLE_EQ(schedule.next_tick(), 130);
    // due is strict, so 130 itself is not yet due.
    EXPECT_FALSE(schedule.due(130));
    EXPECT_TRUE(schedule.due(130.5));
    schedule.after_pass(t, false);
    EXPECT_EQ(schedule.pause(), 1);
}

// Runs turns of a loop whose feeders only record what they were asked to do.
class LoopTurns : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> calls;
    LoopFeeders feeders;

    // Saves the global configuration and replaces it with one whose paths lie in the test folder.
    // Neither mode is set, so turns scan by default.
    void SetUp() override {
        saved_ = glo::cfg;
        glo::GlobalConfig config;
        config.input_path = dir / "in";
        config.material_ini_fn = dir / "material.ini";
        config.standby_path = dir / "standby";
        glo::cfg = config;
        glo::export_material_ini = false;
        feeders.write_material_list = [this] { calls.push_back("write materials"); };
        feeders.import_standby_material_list = [this](const std::string&) {
            calls.push_back("import materials");
        };
        feeders.run_standby_bridge = [this](const std::string& folder, double) {
            calls.push_back("standby " + fs::path(folder).filename().string());
        };
        feeders.read_velbo_config = [this] { calls.push_back("velbo config"); };
        // Returns velbo_fails as the pass's error result. The member is read at each call, so a
        // test may set it after SetUp.
        feeders.run_velbo_pass = [this](double t) {
            calls.push_back("velbo pass " + std::to_string(static_cast<int>(t)));
            return velbo_fails;
        };
        feeders.scan_input_folder = [this](const std::string& folder, double) {
            calls.push_back("scan " + fs::path(folder).filename().string());
        };
    }

    // Restores the configuration and clears the export flag, so the next test starts unchanged.
    void TearDown() override {
        glo::cfg = saved_;
        glo::export_material_ini = false;
    }

    bool velbo_fails = false;

private:
    glo::GlobalConfig saved_;
};

TEST_F(LoopTurns, MaterialListFlagIsTakenBeforeTheFeeder) {
    // Sets the flag again during the first write only, as a request arriving mid-write would.
    feeders.write_material_list = [this] {
        calls.push_back("write materials");
        if (calls.size() == 1) {
            glo::export_material_ini = true; // a request changed materials during the write
        }
    };
    MainLoop loop(feeders, nullptr);
    glo::export_material_ini = true;
    loop.turn(0);
    loop.turn(1);
    loop.turn(2);
    // Turn 0 writes for the initial flag and turn 1 for the flag raised during that write. Turn 2
    // has nothing to write. The scan runs every turn.
    EXPECT_EQ(calls, (std::vector<std::string>{"write materials", "scan in", "write materials",
                                               "scan in", "scan in"}));
}

TEST_F(LoopTurns, FailedMaterialListWriteIsLoggedAndTheTurnGoesOn) {
    LogCapture log;
    feeders.write_material_list = [] { throw std::runtime_error("disk full"); };
    MainLoop loop(feeders, nullptr);
    glo::export_material_ini = true;
    EXPECT_TRUE(loop.turn(0));
    EXPECT_EQ(calls, std::vector<std::string>{"scan in"});
    EXPECT_TRUE(log.contains("ERROR: writing the material list"));
    // The flag was taken before the write, so a failed write is not retried on its own.
    EXPECT_FALSE(glo::export_material_ini);
}

TEST_F(LoopTurns, AMissingInputFolderIsLoggedOnceAndScannedAgainWhenBack) {
    LogCapture log;
    std::vector<std::string> handled;
    // The real scanner runs inside the scan feeder, on dir/in, which does not exist yet.
    InputFolderScanner scanner([&](const std::string& file, double) {
        handled.push_back(fs::path(file).filename().string());
        qel::comm::archive_input_file(file);
    });
    feeders.scan_input_folder = [&](const std::string& folder, double t) {
        scanner.process_input_folder(folder, t);
    };
    MainLoop loop(feeders, nullptr);
    for (const double t : {0.0, 1.0, 2.0}) {
        EXPECT_TRUE(loop.turn(t));
    }
    // Three failing turns with the same message give a single ERROR.
    EXPECT_EQ(lines_containing(log, "ERROR: the scan of the input folder failed"), 1);
    EXPECT_TRUE(log.contains(dir / "in"));

    write_file(dir / "in/notes.txt", "");
    // The folder exists now: the file is handled and the recovery is logged at INFO.
    EXPECT_TRUE(loop.turn(3));
    EXPECT_EQ(handled, std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(log.contains("INFO: the scan of the input folder works again"));

    // Gone again: one more ERROR.
    fs::rename(dir / "in", dir / "in.moved");
    // The success reset the failure, so this second disappearance logs a new ERROR. Turn 5 repeats
    // the same failure silently.
    EXPECT_TRUE(loop.turn(4));
    EXPECT_TRUE(loop.turn(5));
    EXPECT_EQ(lines_containing(log, "ERROR: the scan of the input folder failed"), 2);
}

TEST_F(LoopTurns, StandbyModeRunsOnlyTheBridgeAndImportsAChangedMaterialList) {
    glo::GlobalConfig config;
    config = glo::cfg;
    // Both modes are set: standby wins, and no Velbo feeder is called.
    config.standby_mode = true;
    config.velbo_bridge_mode = true;
    glo::cfg = config;
    MainLoop loop(feeders, nullptr);
    loop.turn(0); // no material list yet
    write_file(dir / "material.ini", "");
    // Turn 1 sees the new file and imports it. Turn 2 sees the same time and does not.
    loop.turn(1);
    loop.turn(2);
    // Moves the file time forward by 5 s, so turn 3 sees a change and imports again.
    fs::last_write_time(dir / "material.ini",
                        fs::last_write_time(dir / "material.ini") + std::chrono::seconds(5));
    loop.turn(3);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"standby standby", "import materials", "standby standby",
                                        "standby standby", "import materials", "standby standby"}));
}

TEST_F(LoopTurns, VelboModeReadsConfigOnceAndBacksOff) {
    glo::GlobalConfig config;
    config = glo::cfg;
    config.velbo_bridge_mode = true;
    glo::cfg = config;
    velbo_fails = true;
    MainLoop loop(feeders, nullptr);
    // With failing passes, turns 2, 3 and 5 to 8 are not due, because due needs t strictly after
    // the next tick.
    for (int t = 1; t <= 8; ++t) {
        loop.turn(t);
    }
    // A pass at 1 fails (pause 2, next after 3), one at 4 fails (pause 4, next after 8).
    EXPECT_EQ(calls, (std::vector<std::string>{"velbo config", "velbo pass 1", "velbo pass 4"}));
}

TEST_F(LoopTurns, DeadWebThreadEndsTheLoop) {
    LogCapture log;
    // A thread with an empty body, joined so that it is no longer alive.
    qel::BackgroundThread web("web", [] {});
    web.join();
    MainLoop loop(feeders, &web);
    // The turn ends before any feeder runs.
    EXPECT_FALSE(loop.turn(0));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.contains("ERROR: Web thread is no longer alive; shutting down"));

    // A fixed clock and a sleeper that does nothing keep run from waiting; it ends on its first
    // turn.
    loop.set_clock([] { return 0.0; });
    loop.set_sleeper([](int) {});
    EXPECT_EQ(loop.run(), LoopEnd::WEB_THREAD_DIED);
}

TEST_F(LoopTurns, StopRequestEndsTheLoopAfterTheCurrentTurn) {
    MainLoop loop(feeders, nullptr);
    int sleeps = 0;
    loop.set_clock([] { return 0.0; });
    // The stop comes during the second pause. run checks its flag after that pause and returns
    // after exactly two turns.
    loop.set_sleeper([&](int seconds) {
        EXPECT_EQ(seconds, 1);
        if (++sleeps == 2) {
            loop.request_stop();
        }
    });
    EXPECT_EQ(loop.run(), LoopEnd::QUIT);
    EXPECT_EQ(calls, (std::vector<std::string>{"scan in", "scan in"}));
}

TEST_F(LoopTurns, ConsoleInterruptEndsTheLoop) {
    MainLoop loop(feeders, nullptr);
    loop.set_clock([] { return 0.0; });
    // The interrupt raised during the first pause is seen at the start of the next iteration,
    // after one turn.
    loop.set_sleeper([](int) { MainLoop::interrupt(); });
    EXPECT_EQ(loop.run(), LoopEnd::INTERRUPTED);
    // The flag is process-wide, so it must be cleared, or later loops in this test binary would
    // end at once.
    MainLoop::clear_interrupt();
    EXPECT_EQ(calls, std::vector<std::string>{"scan in"});
}

} // namespace
} // namespace qeldispatch::app
