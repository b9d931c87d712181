/*
 * Tests the log set up by setup by reading back its file. One test checks the line format, the
 * level names, that earlier file content is kept, and that query lines appear only once switched
 * on. The other test checks that a very long message is cut and its length reported.
 */
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qel::log {
namespace {

TEST(Log, FileLinesHaveMicrosecondsAndLevelNames) {
    qel::testing::TempDir dir;
    const auto log_file = dir.path() / "log" / "dispatch.log";
    qel::testing::write_file(log_file, "earlier line\n");
    setup(log_file);
    spdlog::debug("d");
    spdlog::info("i");
    spdlog::warn("w");
    spdlog::error("e");
    spdlog::critical("c");
    // Expected to be missing from the file, because the query logger is still at CRITICAL.
    query_log()->debug("SELECT 1");
    set_query_logging(true);
    query_log()->debug("SELECT 2");
    spdlog::default_logger()->flush();

    const std::string content = qel::testing::read_file(log_file);
    const std::regex expected("earlier line\n"
                              R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: DEBUG: d
\S+ \S+: INFO: i
\S+ \S+: WARNING: w
\S+ \S+: ERROR: e
\S+ \S+: CRITICAL: c
\S+ \S+: DEBUG: SELECT 2
)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    set_query_logging(false);
}

TEST(Log, AnOverlongMessageIsCutWithItsLength) {
    qel::testing::TempDir dir;
    const auto log_file = dir.path() / "dispatch.log";
    setup(log_file);
    // The payload is "value " (6 bytes) plus 10 * 1024 * 1024 = 10485760 bytes, 10485766 in all;
    // that is the length the cut line must report.
    spdlog::error("value {}", std::string(10 * 1024 * 1024, 'x'));
    spdlog::default_logger()->flush();
    const std::string content = qel::testing::read_file(log_file);
    EXPECT_LT(content.size(), MAX_MESSAGE_LENGTH + 100);
    EXPECT_NE(content.find("ERROR: value xxx"), std::string::npos);
    EXPECT_TRUE(content.ends_with("xxx... (10485766 bytes)\n"))
        << content.substr(content.size() - 80);
}

} // namespace
} // namespace qel::log
