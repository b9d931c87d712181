/*
 * Tests that confirm accepts only the exact answer "yes" and always prints its prompt, and that
 * backup_database writes a readable copy with the committed rows under a name built from the local
 * time.
 */
#include "common/testing/test_support.hpp"
#include "qeldispatch/app/startup.hpp"
#include "qeldispatch/model/db/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace qeldispatch::app {
namespace {

namespace fs = std::filesystem;

TEST(Confirm, OnlyTheExactAnswerYesConfirms) {
    // "yes" without a newline still confirms because getline reads to the end of input; "" fails
    // the read and declines.
    const std::pair<const char*, bool> answers[] = {
        {"yes\n", true},   {"yes", true}, {"y\n", false},  {"Yes\n", false},
        {"yes \n", false}, {"", false},   {"no\n", false},
    };
    for (const auto& [answer, confirmed] : answers) {
        std::istringstream in(answer);
        std::ostringstream out;
        EXPECT_EQ(confirm("This will irreversibly clear entire database", in, out), confirmed)
            << answer;
        // The prompt is the same whatever the answer, with no trailing newline.
        EXPECT_EQ(out.str(),
                  "WARNING: This will irreversibly clear entire database. Proceed (yes/no)?");
    }
}

TEST(Backup, ACheckedCopyWithTheCommittedRowsUnderTheLocalTime) {
    qel::testing::LogCapture log;
    qel::testing::TempDir dir;
    auto database = db::Database::mount(dir / "dispatch.sqlite3");
    database->execute("CREATE TABLE material (id INTEGER PRIMARY KEY, name TEXT) STRICT");
    for (const char* name : {"Cement", "Sand 0/4", "Gravel 8/16"}) {
        database->execute("INSERT INTO material (name) VALUES (?)", {name});
    }
    // The expected stamp is built the same way as in backup_database, so the test holds in any
    // time zone.
    const std::time_t now = 1700000000;
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    const std::string backup = backup_database(*database, dir / "history/dispatch/", now);
    EXPECT_EQ(backup, dir / "history/dispatch/" + "/" + stamp + ".sqlite3");
    auto copy = db::Database::mount(backup);
    // The copy must return the same rows in the same order as the original.
    EXPECT_EQ(copy->query("SELECT id, name FROM material ORDER BY id"),
              database->query("SELECT id, name FROM material ORDER BY id"));
    EXPECT_EQ(copy->query("SELECT count(*) FROM material")[0][0], 3);
}

} // namespace
} // namespace qeldispatch::app
