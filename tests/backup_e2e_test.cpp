// The shutdown backup of the running program: taken after the HTTP server stopped, it holds every
// row that was committed, also while several clients were writing until the quit file came.
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

using namespace qel::e2e;

// Lists every entry of the root's history/dispatch folder and expects exactly one. The check does
// not stop the test, so with no entry it returns an empty path, which each caller then rejects
// with ASSERT_FALSE. With several entries it returns whichever one the directory iteration yields
// first.
fs::path only_backup(const DispatchServer& server) {
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(server.root.path() / "history/dispatch")) {
        backups.push_back(entry.path());
    }
    EXPECT_EQ(backups.size(), 1U);
    return backups.empty() ? fs::path() : backups[0];
}

// Ordered by id so that the backup's rows and the live database's rows compare element by element.
const char* const MATERIAL_ROWS = "SELECT * FROM Material ORDER BY id";

TEST(ShutdownBackup, HoldsTheMaterialsJustAdded) {
    DispatchServer server(ServerSetup{});
    Browser browser(server);
    // Only "Voda" starts with 'V' and is added as Water; the other two are added as Cement, so
    // three rows are expected.
    for (const char* name : {"CEM I 42,5 R", "Písek 0/4", "Voda"}) {
        const Answer answer = browser.post(
            "/add/Material", Json{{"type", name[0] == 'V' ? "Water" : "Cement"}, {"name", name}});
        ASSERT_EQ(answer.status, 200) << answer.text;
    }
    const auto result = server.stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;

    const fs::path backup = only_backup(server);
    ASSERT_FALSE(backup.empty());
    Database copy(backup.string());
    EXPECT_EQ(copy.single("PRAGMA quick_check"), "ok");
    EXPECT_EQ(copy.single("SELECT count(*) FROM Material"), "3");
    EXPECT_EQ(copy.query(MATERIAL_ROWS), server.database().query(MATERIAL_ROWS));
    // A clean exit leaves no write-ahead log beside the database.
    EXPECT_FALSE(fs::exists(server.root / "data/dispatch.sqlite3-wal"));
}

TEST(ShutdownBackup, UnderFourWritingClientsHoldsEveryAcknowledgedRow) {
    DispatchServer server(ServerSetup{});
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        // Each client posts names of the form "client-index", such as "2-17", so every name is
        // unique. Only names answered with 200 are recorded, under the mutex that the four threads
        // share.
        clients.emplace_back([&, client] {
            Browser browser(server);
            for (int index = 0; !stopping.load(); ++index) {
                const std::string name = std::to_string(client) + "-" + std::to_string(index);
                try {
                    const Answer answer =
                        browser.post("/add/Material", Json{{"type", "Aggregate"}, {"name", name}});
                    if (answer.status == 200) {
                        const std::lock_guard lock(mutex);
                        acknowledged.insert(name);
                    }
                } catch (const std::runtime_error&) {
                    return; // the server has stopped
                }
            }
        });
    }
    std::this_thread::sleep_for(700ms);
    server.request_stop();
    const auto result = server.wait(15s);
    // Set only after the server has ended, so the clients keep writing through the whole shutdown;
    // a client ends here or when a request throws.
    stopping = true;
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
    // Keeps the test from passing with nothing written.
    ASSERT_FALSE(acknowledged.empty());

    const fs::path backup = only_backup(server);
    ASSERT_FALSE(backup.empty());
    Database copy(backup.string());
    EXPECT_EQ(copy.single("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.query(MATERIAL_ROWS), server.database().query(MATERIAL_ROWS));
    std::set<std::string> backed_up;
    for (const auto& row : copy.query("SELECT name FROM Material")) {
        backed_up.insert(row[0]);
    }
    // The check runs one way only: the backup may also hold rows whose answer never reached a
    // client.
    for (const std::string& name : acknowledged) {
        EXPECT_TRUE(backed_up.contains(name)) << name << " was acknowledged, not backed up";
    }
}

} // namespace
