/*
 * Tests the option parser and the usage text. Help and version stop parsing with exit code 0, and
 * every refusal prints the usage to standard error with exit code 1. Both argument forms fill the
 * right fields, and the usage lists the table in order.
 */
#include "qeldispatch/app/command_line.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::app {
namespace {

ParsedCommandLine parse(std::vector<std::string> arguments) {
    return parse_command_line(arguments);
}

TEST(CommandLine, HelpAndVersionPrintAndEndWithZero) {
    for (const char* help : {"-h", "--help"}) {
        // Help sits between a valid flag and a bogus option. The flag does not stop it, and the
        // bogus option after it is never read.
        const auto parsed = parse({"--no-web", help, "--bogus"});
        EXPECT_FALSE(parsed.command_line);
        EXPECT_EQ(parsed.exit_code, 0);
        EXPECT_TRUE(parsed.standard_output.starts_with("usage: dispatch")) << help;
    }
    const auto version = parse({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.standard_output, "7.10\n");
}

TEST(CommandLine, UsageListsEveryOptionInOrderAndEndsWithTheModulesNote) {
    const std::string usage = usage_text();
    size_t previous = 0;
    // find returns the first occurrence, so each form must come after the one before it. The
    // trailing space lets the two import flags match only their own padded line, never the start
    // of a "-path" option.
    for (const char* form : {"--no-web",
                             "--port <port>",
                             "--no-reindex",
                             "--api",
                             "--input-path <path>",
                             "--output-path <path>",
                             "--material-ini <fn>",
                             "--captions-json <fn>",
                             "--db <fn>",
                             "--import-lunevard ",
                             "--import-lunevard-path=<path>",
                             "--import-lunevard-be2s-path=<path>",
                             "--import-krellix ",
                             "--import-krellix-path=<path>",
                             "--clear",
                             "--populate <count>",
                             "--users",
                             "--integrity-check",
                             "--log-db-queries",
                             "--rnq-material-ini <path>",
                             "--standby-path <path>",
                             "--velbo-config-path <path>"}) {
        const size_t at = usage.find(form);
        ASSERT_NE(at, std::string::npos) << form;
        // The check is strictly greater: previous starts at 0, and the header line puts every
        // option after it.
        EXPECT_GT(at, previous) << form;
        previous = at;
    }
    EXPECT_NE(usage.find("HJSON configuration file"), std::string::npos);
}

TEST(CommandLine, RefusalsPrintUsageAndEndWithOne) {
    // One case per kind of refusal: unknown option, single dash, stray word, argument missing at
    // the end, next word an option, flag with a value, abbreviated name, missing path.
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},       {"-x"},         {"stray"},       {"--port"},
        {"--db", "--api"}, {"--no-web=1"}, {"--por", "80"}, {"--input-path"},
    };
    for (const auto& arguments : refused) {
        const auto parsed = parse(arguments);
        EXPECT_FALSE(parsed.command_line) << arguments[0];
        EXPECT_EQ(parsed.exit_code, 1) << arguments[0];
        EXPECT_TRUE(parsed.standard_error.starts_with("usage: dispatch")) << arguments[0];
        EXPECT_NE(parsed.standard_error.find("error: "), std::string::npos);
    }
}

TEST(CommandLine, OptionsTakeSpacedOrEqualsArguments) {
    // Mixes the spaced and equals forms. "--port" appears twice to check that the later value
    // replaces the earlier one.
    const auto parsed = parse({"--no-web", "--port", "8000", "--db=~/x.sqlite3",
                               "--import-lunevard-path=/l/", "--import-lunevard-be2s-path", "/b",
                               "--populate", "12", "--api", "--rnq-material-ini", "/anything",
                               "--standby-path=/s", "--log-db-queries", "--port=abc"});
    ASSERT_TRUE(parsed.command_line);
    const CommandLine& line = *parsed.command_line;
    EXPECT_TRUE(line.no_web);
    EXPECT_TRUE(line.api);
    EXPECT_TRUE(line.log_db_queries);
    EXPECT_FALSE(line.no_reindex);
    EXPECT_EQ(line.port, "abc"); // the last one wins; checked at start-up
    EXPECT_EQ(line.db, "~/x.sqlite3");
    EXPECT_EQ(line.import_lunevard_path, "/l/");
    EXPECT_EQ(line.import_lunevard_be2s_path, "/b");
    EXPECT_EQ(line.populate, "12");
    // Stored even though nothing else in the shown code reads it.
    EXPECT_EQ(line.rnq_material_ini, "/anything");
    EXPECT_EQ(line.standby_path, "/s");
    // An option that is never given stays empty; it is not filled with a default.
    EXPECT_FALSE(line.input_path);
}

TEST(CommandLine, NegativeNumberIsAnArgumentNotAnOption) {
    // Only words starting with "--" are refused as values, so a number with a single dash is the
    // port's argument.
    const auto parsed = parse({"--port", "-5"});
    ASSERT_TRUE(parsed.command_line);
    EXPECT_EQ(parsed.command_line->port, "-5");
}

} // namespace
} // namespace qeldispatch::app
