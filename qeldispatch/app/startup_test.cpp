#include "common/testing/test_support.hpp"
#include "qeldispatch/app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace qeldispatch::app {
namespace {

namespace fs = std::filesystem;

TEST(Confirm, OnlyTheExactAnswerYesConfirms) {
    const std::pair<const char*, bool> answers[] = {
        {"yes\n", true},   {"yes", true}, {"y\n", false},  {"Yes\n", false},
        {"yes \n", false}, {"", false},   {"no\n", false},
    };
    for (const auto& [answer, confirmed] : answers) {
        std::istringstream in(answer);
        std::ostringstream out;
        EXPECT_EQ(confirm("This will irreversibly clear entire database", in, out), confirmed)
            << answer;
        EXPECT_EQ(out.str(),
                  "WARNING: This will irreversibly clear entire database. Proceed (yes/no)?");
    }
}

TEST(Backup, CopiesTheDatabaseByteForByteUnderItsLocalTime) {
    qel::testing::TempDir dir;
    const std::string content("SQLite format 3\0binary\xff", 23);
    qel::testing::write_file(dir / "dispatch.sqlite3", content);
    const std::time_t now = 1700000000;
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    const auto backup = backup_database(dir / "dispatch.sqlite3", dir / "history/dispatch/", now);
    ASSERT_TRUE(backup);
    EXPECT_EQ(*backup, dir / "history/dispatch/" + "/" + stamp + ".sqlite3");
    EXPECT_EQ(qel::testing::read_file(*backup), content);

    EXPECT_FALSE(backup_database(dir / "none.sqlite3", dir / "other", now));
    EXPECT_FALSE(fs::exists(dir / "other"));
}

} // namespace
} // namespace qeldispatch::app
