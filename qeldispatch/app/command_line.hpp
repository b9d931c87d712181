// The command line of the server: its options, the usage text and the parser.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::app {

struct CommandLine {
    bool no_web = false;
    std::optional<std::string> port; // checked at start-up, where a bad one is logged
    bool no_reindex = false;
    bool api = false;
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    std::optional<std::string> material_ini;
    std::optional<std::string> captions_json;
    std::optional<std::string> db;
    bool import_lunevard = false;
    std::optional<std::string> import_lunevard_path;
    std::optional<std::string> import_lunevard_be2s_path;
    bool import_krellix = false;
    std::optional<std::string> import_krellix_path;
    bool clear = false;
    std::optional<std::string> populate; // checked at start-up like the port
    bool users = false;
    bool integrity_check = false;
    bool log_db_queries = false;
    std::optional<std::string> rnq_material_ini; // accepted, without effect
    std::optional<std::string> standby_path;
    std::optional<std::string> velbo_config_path;
};

// What parsing decided: either a command line to run, or an exit with text for the console.
struct ParsedCommandLine {
    std::optional<CommandLine> command_line;
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Options are taken as "--name value" or "--name=value". `-h`/`--help` and `--version` print and
// end with 0; an unknown option, a missing argument or a stray word print the usage and end with 1.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

} // namespace qeldispatch::app
