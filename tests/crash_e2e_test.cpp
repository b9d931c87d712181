// Crash tests of the GUI routes: the program killed with SIGKILL at random moments while clients
// add records and the manager drops files; after each restart nothing acknowledged is lost.
#include "crash_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using qel::crash::CrashContext;
using qel::crash::CrashHarness;
using qel::crash::CrashOptions;
using qel::crash::database_column;
using qel::crash::database_text;

// The number of kills. The loop starts the program 31 times, checks after each start and kills
// after each start but the last.
constexpr int CYCLES = 30;

// Thread 0 drops reports the plant does not know into the input folder; the others add
// materials through the GUI route. Acknowledged: "file:NAME" and "material:NAME".
void drive_gui(CrashContext& ctx, int cycle) {
    // Names of the form "c<cycle>-t<thread>-<index>", such as "c4-t1-12", are unique across
    // threads and cycles, so a repeat in Material means one add was stored twice.
    for (int index = 0; !ctx.stopping(); ++index) {
        const std::string name = "c" + std::to_string(cycle) + "-t" +
                                 std::to_string(ctx.thread_index()) + "-" + std::to_string(index);
        if (ctx.thread_index() == 0) {
            // Thread 0 acknowledges a file only after drop_file has renamed it into place, then
            // waits a random 0 to 39 ms.
            ctx.drop_file("comm/man_dis", name + ".txt", "[Unknown]\nvalue = 1\n");
            ctx.acknowledge("file:" + name + ".txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(ctx.random()() % 40));
            continue;
        }
        const nlohmann::json fields = {{"type", "Aggregate"}, {"name", name}};
        const auto answer = ctx.request("POST", "/add/Material", fields.dump());
        // No answer comes only once the kill has begun, so the thread ends quietly.
        if (!answer) {
            return;
        }
        if (answer->status != 200) {
            // Any other status while the program runs is a failure; drive_and_kill reports it
            // unless the kill has begun.
            throw std::runtime_error("/add/Material answered " + std::to_string(answer->status) +
                                     ": " + answer->body);
        }
        ctx.acknowledge("material:" + name);
    }
}

TEST(CrashGui, NothingAcknowledgedIsLostAcrossThirtyKills) {
    CrashOptions options;
    // One thread drops files and two add materials.
    options.threads = 3;
    options.earliest_kill = std::chrono::milliseconds(50);
    options.latest_kill = std::chrono::milliseconds(600);
    CrashHarness harness(options);
    // The seed appears in every failure message, so a run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(harness.seed()));
    const fs::path input = harness.root() / "comm/man_dis";

    std::set<std::string> materials;
    std::set<std::string> files;
    for (int cycle = 0; cycle <= CYCLES; ++cycle) {
        ASSERT_NO_THROW(harness.start()) << "restart after kill " << cycle;
        EXPECT_EQ(database_text(harness.database_file(), "PRAGMA integrity_check"), "ok")
            << "after kill " << cycle;
        const auto stored = database_column(harness.database_file(), "SELECT name FROM Material");
        const std::set<std::string> stored_names(stored.begin(), stored.end());
        EXPECT_EQ(stored_names.size(), stored.size()) << "a material stored twice";
        for (const std::string& name : materials) {
            ASSERT_TRUE(stored_names.contains(name))
                << name << " was acknowledged before kill " << cycle << " and is lost";
        }
        for (const std::string& name : files) {
            // A dropped file may still be waiting or may already have been moved into archive.
            ASSERT_TRUE(fs::exists(input / name) || fs::exists(input / "archive" / name))
                << name << " was dropped before kill " << cycle << " and is gone";
        }
        if (cycle == CYCLES) {
            break;
        }
        const auto acknowledged =
            harness.drive_and_kill([cycle](CrashContext& ctx) { drive_gui(ctx, cycle); });
        // "material:" is 9 characters and "file:" is 5, so substr keeps only the name.
        for (const std::string& item : acknowledged) {
            if (item.starts_with("material:")) {
                materials.insert(item.substr(9));
            } else {
                files.insert(item.substr(5));
            }
        }
    }
    // More than 30 materials over 30 kills shows that the drivers did work.
    EXPECT_GT(materials.size(), static_cast<std::size_t>(CYCLES)) << "the drivers did no work";
    // The final stop ends the program through the quit file, and the program must exit with 0.
    const auto result = harness.stop();
    ASSERT_TRUE(result) << "the server did not stop after the last restart";
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
}

} // namespace
