/*
 * Parses the server's arguments against one table of options, and builds the usage text from that
 * same table, so every table option appears in both. Each table row pairs an option name with a
 * setter that writes one CommandLine field through a member pointer. Flags set a bool; the other
 * options store their text unchecked. parse_command_line walks the arguments left to right and
 * stops at the first help, version or error. It returns the text and the exit code for the caller
 * to print, rather than printing anything itself.
 */
#include "qeldispatch/app/command_line.hpp"

#include "qeldispatch/base/installation.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace qeldispatch::app {

namespace {

using Setter = std::function<void(CommandLine&, const std::string&)>;

// One row of the option table. The order of the rows is the order of the usage text, which the
// tests check.
struct Option {
    const char* name;
    const char* argument; // placeholder shown in the usage, or nullptr for a flag
    // Affects only how the usage shows the placeholder, as "--name=<x>" or "--name <x>". The
    // parser takes both forms for every option that has an argument.
    bool argument_after_equals;
    const char* description;
    // Writes the parsed value into one CommandLine field. Flags receive an empty string and ignore
    // it.
    Setter set;
};

// Builds a setter for a bool field through a member pointer. The value is ignored, so repeating a
// flag changes nothing.
Setter flag(bool CommandLine::*member) {
    return [member](CommandLine& line, const std::string&) { line.*member = true; };
}

// Builds a setter that stores the raw text in an optional field. A later occurrence overwrites an
// earlier one, so the last one wins.
Setter text(std::optional<std::string> CommandLine::*member) {
    return [member](CommandLine& line, const std::string& value) { line.*member = value; };
}

const std::vector<Option>& options() {
    // Built once on first use and kept for the life of the program, so the Option pointers that
    // find_option returns stay valid.
    static const std::vector<Option> table = {
        {"--no-web", nullptr, false, "do not run the HTTP server", flag(&CommandLine::no_web)},
        {"--port", "<port>", false, "port of the HTTP server (default 7781)",
         text(&CommandLine::port)},
        {"--no-reindex", nullptr, false, "do not start the background re-indexer",
         flag(&CommandLine::no_reindex)},
        {"--api", nullptr, false, "publish the REST API under /api/v1", flag(&CommandLine::api)},
        {"--input-path", "<path>", false, "folder of the manager's reports",
         text(&CommandLine::input_path)},
        {"--output-path", "<path>", false, "folder for order and cancel files to the manager",
         text(&CommandLine::output_path)},
        {"--material-ini", "<fn>", false, "material list file shared with the manager",
         text(&CommandLine::material_ini)},
        {"--captions-json", "<fn>", false,
         "captions file (default: ./captions.json when it exists)",
         text(&CommandLine::captions_json)},
        {"--db", "<fn>", false, "database file; a leading ~ stands for the home folder",
         text(&CommandLine::db)},
        {"--import-lunevard", nullptr, false,
         "import Lunevard data from the first existing default folder",
         flag(&CommandLine::import_lunevard)},
        {"--import-lunevard-path", "<path>", true, "import Lunevard data from this folder",
         text(&CommandLine::import_lunevard_path)},
        {"--import-lunevard-be2s-path", "<path>", true,
         "folder of historical be2 files that fill customer and site names of imported orders",
         text(&CommandLine::import_lunevard_be2s_path)},
        {"--import-krellix", nullptr, false, "import Krellix data from /qelmora/krellix/data",
         flag(&CommandLine::import_krellix)},
        {"--import-krellix-path", "<path>", true, "import Krellix data from this folder",
         text(&CommandLine::import_krellix_path)},
        {"--clear", nullptr, false, "clear the whole database after confirmation",
         flag(&CommandLine::clear)},
        {"--populate", "<count>", false, "fill the database with <count> test records per table",
         text(&CommandLine::populate)},
        {"--users", nullptr, false, "interactive user management", flag(&CommandLine::users)},
        {"--integrity-check", nullptr, false, "database integrity check",
         flag(&CommandLine::integrity_check)},
        {"--log-db-queries", nullptr, false, "log every executed database query at DEBUG level",
         flag(&CommandLine::log_db_queries)},
        {"--rnq-material-ini", "<path>", false,
         "accepted and without effect; the standby bridge reads the --material-ini file",
         text(&CommandLine::rnq_material_ini)},
        {"--standby-path", "<path>", false, "run the standby bridge on this folder",
         text(&CommandLine::standby_path)},
        {"--velbo-config-path", "<path>", false, "run the Velbo bridge with this configuration",
         text(&CommandLine::velbo_config_path)},
    };
    return table;
}

// Linear search for an exact name, with no abbreviation: "--por" matches nothing. The caller must
// cut off any "=value" part first.
const Option* find_option(std::string_view name) {
    for (const auto& option : options()) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// Refusals go to standard error with exit code 1, the full usage first, then the message, e.g.
// "dispatch: error: unrecognized argument: -x".
ParsedCommandLine usage_error(const std::string& message) {
    return {std::nullopt, 1, "", usage_text() + "dispatch: error: " + message + "\n"};
}

} // namespace

std::string usage_text() {
    std::string text = "usage: dispatch [options]\n\nOptions:\n";
    // Help and version are not in the table because the parser handles them before any lookup, so
    // their lines are added here by hand. The 37-wide left-aligned column lines up every
    // description.
    text += fmt::format("  {:<37} {}\n", "-h, --help", "show this help and exit");
    text += fmt::format("  {:<37} {}\n", "--version", "print the version and exit");
    for (const auto& option : options()) {
        std::string form = option.name;
        if (option.argument != nullptr) {
            // Gives, e.g., "--import-krellix-path=<path>" but "--port <port>".
            form += option.argument_after_equals ? "=" : " ";
            form += option.argument;
        }
        text += fmt::format("  {:<37} {}\n", form, option.description);
    }
    text += "\nModules (prices, cars, delivery sheets, login, contracts, pumps, stock, samples,\n"
            "statistics ...) are switched on and off in the HJSON configuration file\n"
            "<root>/conf/dispatch.hjson.\n";
    return text;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // Help and version end parsing at once, so the arguments after them are never checked. An
        // error in an earlier argument still wins, because it returns first.
        if (argument == "-h" || argument == "--help") {
            return {std::nullopt, 0, usage_text(), ""};
        }
        if (argument == "--version") {
            return {std::nullopt, 0, std::string(VERSION) + "\n", ""};
        }
        // For "--db=~/x" the name is "--db" and the value "~/x". Without '=', find gives npos and
        // substr keeps the whole argument as the name. "--help=x" therefore fails the lookup,
        // because help is matched only as a whole word above.
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // Only words starting with "--" are looked up. A word with a single leading dash is
        // reported as unrecognized, and any other word as unexpected.
        const Option* option = argument.starts_with("--") ? find_option(name) : nullptr;
        if (option == nullptr) {
            return usage_error(
                (argument.starts_with("-") ? "unrecognized argument: " : "unexpected argument: ") +
                argument);
        }
        if (option->argument == nullptr) {
            // A flag given "=value" is refused, even "--no-web=1".
            if (equals != std::string::npos) {
                return usage_error("option " + name + " takes no argument");
            }
            option->set(line, "");
            continue;
        }
        if (equals != std::string::npos) {
            // The value after '=' may be empty: "--port=" stores an empty string.
            option->set(line, argument.substr(equals + 1));
            continue;
        }
        // Only a following word that starts with "--" counts as a missing argument, so a value
        // such as "-5" or "-" is taken as the argument.
        if (index + 1 >= arguments.size() || arguments[index + 1].starts_with("--")) {
            return usage_error("option " + name + " expects one argument");
        }
        // Consumes the next word as well, so the loop skips it.
        option->set(line, arguments[++index]);
    }
    // An empty argument list gives a CommandLine with every default.
    return {line, 0, "", ""};
}

} // namespace qeldispatch::app
