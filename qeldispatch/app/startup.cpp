/*
 * Drives the server process from parsed arguments to exit. run prints the parser's output and
 * hands a valid command line to start, which sets up logging, checks the options and folders,
 * loads the captions and the HJSON setup into the globals, and opens and migrates the database
 * before it runs either a one-shot command or serve. serve recovers plant files, starts the
 * optional HTTP server, builds the main loop with its feeders, and arms the quit-file watcher and
 * the console signals. The running loop is shared with sig_callback through active_loop, which is
 * set before the loop runs and cleared once it ends. After the loop, shutdown stops the print
 * streams, then the server, backs up the database, and then either unbinds it or exits at once
 * when connections linger.
 */
#include "qeldispatch/app/startup.hpp"

#include "common/filesig/filesig.hpp"
#include "common/http/server.hpp"
#include "common/log/log.hpp"
#include "common/util/background_thread.hpp"
#include "common/util/exception_text.hpp"
#include "qeldispatch/app/command_line.hpp"
#include "qeldispatch/app/main_loop.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/export/print_routes.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/production/feedback.hpp"
#include "qeldispatch/production/material_list.hpp"
#include "qeldispatch/production/order_creation.hpp"
#include "qeldispatch/production/print_jobs.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

namespace qeldispatch::app {

namespace fs = std::filesystem;

namespace {

// Points to serve's MainLoop while it runs and is null otherwise, so a quit file seen outside the
// loop only gets logged; it is atomic because sig_callback reads it from the watcher's side.
std::atomic<MainLoop*> active_loop{nullptr};

// An integer option: the whole text must be a decimal integer.
long long integer_option(const std::string& name, const std::string& value) {
    // from_chars accepts no sign, space or trailing text, so "8080" gives 8080 while "80x" stops
    // at the 'x' and is rejected; a value beyond long long returns result_out_of_range and is
    // rejected too.
    long long number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (value.empty() || error != std::errc() || stop != end) {
        throw StartupError("argument " + name + ": invalid int value: '" + value + "'");
    }
    return number;
}

// Only used for error messages, so a failure falls back to the path as given instead of throwing.
std::string absolute(const std::string& path) {
    std::error_code error;
    const auto full = fs::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_directory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Strips every trailing slash but keeps a lone root, so "data//" becomes "data" and "/" stays "/".
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) {
        path.pop_back();
    }
    return path;
}

[[noreturn]] void not_available(const std::string& what) {
    throw StartupError(what + " is not available in this version of the server");
}

// The one-shot commands, in their fixed order; the first one given ends the program.
std::optional<int> run_one_shot_command(const CommandLine& line) {
    // Every branch below ends by throwing, so the only value this function ever returns is nullopt
    // and start goes on to serve.
    if (line.clear) {
        not_available("--clear (clearing the database)");
    }
    if (line.populate) {
        not_available("--populate (filling the database with test data)");
    }
    if (line.integrity_check) {
        not_available("--integrity-check (the database integrity check)");
    }
    if (line.users) {
        not_available("--users (user management)");
    }
    // The bare switch uses the default folder; the folder is checked before not_available, so a
    // wrong folder is the error reported.
    if (line.import_krellix_path || line.import_krellix) {
        const std::string folder =
            without_trailing_slash(line.import_krellix_path.value_or(DEFAULT_KRELLIX_PATH));
        if (!is_directory(folder)) {
            throw StartupError("Krellix data folder " + absolute(folder) + " not found");
        }
        not_available("the Krellix import");
    }
    if (line.import_lunevard_path || line.import_lunevard) {
        std::optional<std::string> folder = line.import_lunevard_path;
        if (folder) {
            if (!is_directory(*folder)) {
                throw StartupError("Lunevard data folder " + absolute(*folder) + " not found");
            }
        } else {
            const auto& defaults = installation().default_lunevard_paths;
            folder = try_dir({defaults.begin(), defaults.end()});
            if (!folder) {
                // The message indexes the first two defaults, so the installation's list must hold
                // at least two entries.
                throw StartupError("no Lunevard data folder found (tried " + defaults[0] + " and " +
                                   defaults[1] + ")");
            }
        }
        not_available("the Lunevard import");
    }
    return std::nullopt;
}

glo::GlobalConfig build_config(const CommandLine& line) {
    const Installation& paths = installation();
    glo::GlobalConfig config;
    // Each command-line option overrides its installation default.
    config.input_path = line.input_path.value_or(paths.input_path);
    config.output_path = line.output_path.value_or(paths.output_path);
    config.material_ini_fn = line.material_ini.value_or(paths.material_ini_file);
    return config;
}

nlohmann::ordered_json captions_from(const CommandLine& line) {
    std::optional<std::string> file = line.captions_json;
    if (!file) {
        spdlog::warn("captions.json path not specified, trying autodetection");
        // Autodetection tries only the current working folder.
        file = try_file({"./captions.json"});
    }
    std::error_code error;
    // A missing file or one that is not a regular file leaves the captions an empty object; only a
    // file that fails to parse ends start-up.
    if (!file || !fs::is_regular_file(*file, error)) {
        spdlog::warn("no captions.json file!");
        return nlohmann::ordered_json::object();
    }
    spdlog::info("using captions.json in {}", *file);
    try {
        return load_captions(*file);
    } catch (const ConfigError& parse_error) {
        throw StartupError(std::string("captions file does not parse: ") + parse_error.what());
    }
}

// The bridge modes, each from its option or else its HJSON key.
void set_bridge_modes(const CommandLine& line, glo::GlobalConfig& config) {
    const auto& setup = glo::setup;
    auto from_setup = [&](const char* key) -> std::optional<std::string> {
        // Only a string value counts; a key of any other type is treated as absent.
        if (setup.contains(key) && setup[key].is_string()) {
            return setup[key].get<std::string>();
        }
        return std::nullopt;
    };
    // The option wins over the setup key, so glo::setup must already be loaded; either way the
    // path must name an existing directory.
    if (auto path = line.standby_path ? line.standby_path : from_setup("standby_path")) {
        config.standby_mode = true;
        config.standby_path = *path;
        if (!is_directory(*path)) {
            throw StartupError("The --standby-path '" + absolute(*path) + "' is not a directory");
        }
    }
    if (auto path =
            line.velbo_config_path ? line.velbo_config_path : from_setup("velbo_config_path")) {
        config.velbo_bridge_mode = true;
        config.velbo_config_path = *path;
        std::error_code error;
        if (!fs::is_regular_file(*path, error)) {
            throw StartupError("The --velbo-config-path '" + absolute(*path) + "' is not a file");
        }
    }
}

// Opens and migrates the database; a failure ends start-up.
void open_database(const std::string& db_file) {
    std::vector<std::string> applied;
    try {
        // Migrations come from the folder beside the executable; the result names the migrations
        // applied in this run.
        applied = db::mount_and_migrate_db(db_file, executable_folder() + "/migrations");
    } catch (const std::exception& error) {
        throw StartupError(std::string("cannot open or migrate the database: ") + error.what());
    }
    if (!applied.empty()) {
        std::string names;
        for (const auto& name : applied) {
            // Joins the names with commas, so {"a", "b"} is logged as "a, b".
            names += (names.empty() ? "" : ", ") + name;
        }
        spdlog::info("applied migrations: {}", names);
    }
}

// How long the shutdown waits for the requests still running when the HTTP server stops.
constexpr std::chrono::milliseconds SHUTDOWN_CONNECTION_GRACE{3000};

// Waits until the server's connection threads have ended or `limit` has passed; returns the
// number still open.
std::size_t wait_for_connections(const qel::http::Server& server, std::chrono::milliseconds limit) {
    // Polls every 20 ms; the count returned can still be above zero once the limit has passed.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (server.open_connections() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server.open_connections();
}

// C linkage for use with std::signal; the handler only forwards to MainLoop::interrupt.
extern "C" void on_console_interrupt(int /*signal*/) {
    MainLoop::interrupt();
}

// Runs the server until it is told to stop, then the shutdown sequence.
int serve(const CommandLine& line, int port) {
    // The bridge modes end start-up here, after the database has been opened and migrated.
    if (glo::cfg.standby_mode) {
        not_available("the standby bridge (--standby-path)");
    }
    if (glo::cfg.velbo_bridge_mode) {
        not_available("the Velbo bridge (--velbo-config-path)");
    }
    if (line.api) {
        spdlog::warn("the REST API is not available in this version of the server");
    }
    // What a crash left between the commit of an order or a cancel and its file's rename is
    // finished before anything else can write.
    production::recover_plant_files(glo::cfg.output_path);
    std::unique_ptr<qel::http::Server> server;
    // With --no-web the server stays null, the loop gets no server thread, and shutdown skips the
    // server steps.
    if (!line.no_web) {
        auto app = web::make_gui_app({template_folder(), static_folder()});
        exporting::add_printout_routes(*app, template_folder());
        server =
            std::make_unique<qel::http::Server>(std::move(app), web::server_options(glo::setup));
        try {
            // "::" binds the IPv6 wildcard address.
            server->start("::", port);
        } catch (const std::runtime_error& error) {
            throw StartupError(std::string("cannot start the HTTP server: ") + error.what());
        }
    }

    InputFolderScanner scanner(production::process_input_file_and_print);
    LoopFeeders feeders;
    feeders.write_material_list = [] { production::write_material_list(glo::cfg.material_ini_fn); };
    // The scanner is captured by reference; it lives on this frame as long as the loop does.
    feeders.scan_input_folder = [&scanner](const std::string& folder, double t) {
        scanner.process_input_folder(folder, t);
    };
    MainLoop loop(std::move(feeders), server ? server->thread() : nullptr);
    // Published only after the loop is fully built, so sig_callback never reaches a half-built
    // loop.
    active_loop.store(&loop);

    qel::FileSig watcher({QUIT_FILE, installation().root_quit_file}, sig_callback);
    watcher.check_and_delete();
    watcher.start_checking(std::chrono::seconds(1));

    // Clears any earlier interrupt before the handlers go in, so a stale one cannot end this run
    // at once.
    MainLoop::clear_interrupt();
    std::signal(SIGINT, on_console_interrupt);
    std::signal(SIGTERM, on_console_interrupt);
    LoopEnd end{};
    try {
        end = loop.run();
    } catch (...) {
        active_loop.store(nullptr);
        spdlog::critical("unhandled exception\n{}", qel::format_current_exception());
        return 1;
    }
    if (end == LoopEnd::INTERRUPTED) {
        spdlog::debug("KeyboardInterrupt");
    }
    // With the default handlers back, a second interrupt during shutdown ends the process right
    // away.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    spdlog::debug("after loop");
    // Cleared before the watcher stops, so a quit file that arrives late finds no loop to stop.
    active_loop.store(nullptr);
    watcher.stop_checking();
    // The backup comes after the HTTP server has stopped taking requests, so that it holds
    // everything the users were told was saved; a request still running finishes its
    // transaction before the backup starts, and one that starts later waits for it.
    std::size_t open_connections = 0;
    // The print streams end first: they would otherwise hold their connections open past the
    // server's stop.
    production::print_queue().stop();
    if (server) {
        server->stop();
        server->join();
        // After the listener has joined, waits up to SHUTDOWN_CONNECTION_GRACE for the remaining
        // connections.
        open_connections = wait_for_connections(*server, SHUTDOWN_CONNECTION_GRACE);
    }
    try {
        // The backup is named by the current time; a failure is only logged and shutdown carries
        // on.
        const std::string backup =
            backup_database(db::database(), installation().db_backup_path, std::time(nullptr));
        spdlog::info("Database backed up to {}", backup);
    } catch (const std::exception& error) {
        spdlog::error("Database backup failed: {}", error.what());
    }
    if (open_connections > 0) {
        // Connection threads (a print stream, a client that sends slowly) never hold up the
        // end of the process; it ends without running destructors under their feet, and the
        // database, which they may still use, is left to SQLite's recovery at the next start.
        spdlog::debug("{} HTTP connections still open at exit", open_connections);
        // Flushes the logs, since _Exit runs no destructors or atexit handlers.
        spdlog::shutdown();
        std::_Exit(0);
    }
    // Closing the last connection folds the write-ahead log into the file and removes it.
    db::unbind_database();
    return 0;
}

int start(const CommandLine& line) {
    const Installation& paths = installation();
    try {
        // Logging is set up first; its own failure cannot be logged, so it goes to standard error.
        qel::log::setup(paths.log_file);
    } catch (const std::exception& error) {
        std::cerr << "dispatch: cannot open the log " << paths.log_file << ": " << error.what()
                  << "\n";
        return 1;
    }
    qel::log::set_query_logging(line.log_db_queries);
    spdlog::info("****************************************");
    spdlog::info("starting dispatch v{}", VERSION);
    spdlog::debug("sqlite3 version: {}", sqlite3_libversion());

    try {
        model::check_enumeration_captions();
        int port = SERVER_PORT;
        if (line.port) {
            const long long number = integer_option("--port", *line.port);
            // Accepts 0 to 65535, so "70000" and "-1" are rejected as port numbers, while "abc"
            // already fails in integer_option.
            if (number < 0 || number > 65535) {
                throw StartupError("argument --port: not a port number: '" + *line.port + "'");
            }
            port = static_cast<int>(number);
        }
        // The --populate value is checked as an integer here, so a bad value is reported before
        // the command is refused as not available.
        if (line.populate) {
            integer_option("--populate", *line.populate);
        }

        glo::GlobalConfig config = build_config(line);
        // Both folders come from the options or the installation and must already exist; nothing
        // creates them.
        if (!is_directory(config.input_path)) {
            throw StartupError("input_path folder " + config.input_path + " not found");
        }
        if (!is_directory(config.output_path)) {
            throw StartupError("output_path folder " + config.output_path + " not found");
        }
        glo::captions = captions_from(line);
        try {
            glo::setup = load_config(paths.config_file);
        } catch (const ConfigError& error) {
            throw StartupError(std::string("configuration file does not parse: ") + error.what());
        }
        for (const auto& key : unknown_module_switches(glo::setup)) {
            spdlog::warn("configuration key {} names no module and is ignored", key);
        }
        set_bridge_modes(line, config);
        // The global config is assigned only after every check has passed, so later steps never
        // see a half-checked one.
        glo::cfg = config;
        spdlog::debug("setup: {}", glo::setup.dump());
        spdlog::debug("cfg: {}", glo::cfg.describe());

        const std::string db_file = db::db_file(line.db);
        try {
            // The declaration check runs before the database is opened; its logic_error becomes a
            // start-up failure.
            model::check_declarations();
        } catch (const std::logic_error& error) {
            throw StartupError(error.what());
        }
        open_database(db_file);
        model::import_legacy_state(paths.state_file);
        model::install_user_rules();
        model::install_setup_rules();
        // One-shot commands run only after the database is open and the rules are installed.
        if (auto code = run_one_shot_command(line)) {
            return *code;
        }
        return serve(line, port);
    } catch (const StartupError& error) {
        // Called inside the catch, where format_current_exception still has the active exception.
        spdlog::critical("{}\n{}", error.what(), qel::format_current_exception());
        return 1;
    }
}

} // namespace

int run(const std::vector<std::string>& arguments) {
    const ParsedCommandLine parsed = parse_command_line(arguments);
    // The parser's output, such as help text or usage errors, is printed whether or not the
    // program goes on.
    std::cout << parsed.standard_output << std::flush;
    std::cerr << parsed.standard_error << std::flush;
    // Without a command line, the exit code is the parser's.
    if (!parsed.command_line) {
        return parsed.exit_code;
    }
    try {
        return start(*parsed.command_line);
    } catch (...) {
        spdlog::critical("unhandled exception\n{}", qel::format_current_exception());
        return 1;
    }
}

bool confirm(const std::string& message, std::istream& in, std::ostream& out) {
    out << "WARNING: " << message << ". Proceed (yes/no)?" << std::flush;
    std::string answer;
    // End of input or a failed read counts as no.
    if (!std::getline(in, answer)) {
        return false;
    }
    // Exact match only: "Yes", "y" and "yes " all decline.
    return answer == "yes";
}

std::string backup_database(db::Database& database, const std::string& backup_folder,
                            std::time_t now) {
    std::tm local{};
    // The POSIX localtime_r writes into a local tm instead of a shared static one.
    localtime_r(&now, &local);
    char stamp[32];
    // The pattern yields fifteen characters, well within the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::create_directories(backup_folder);
    // The folder is joined with "/" as given, so a folder ending in a slash yields a doubled slash
    // in the name.
    const std::string target = backup_folder + "/" + stamp + ".sqlite3";
    // Exceptions from Database::backup reach the caller; serve logs them.
    database.backup(target);
    return target;
}

void sig_callback(const std::string& file_name, const std::optional<std::string>& user_data) {
    spdlog::info("sig_callback: {} {}", file_name, user_data.value_or("None"));
    // A quit file matches QUIT_FILE exactly or any name ending in "/quit"; any other file is only
    // logged.
    if (file_name == QUIT_FILE || file_name.ends_with("/quit")) {
        // Null when no loop is running, and the request is then dropped.
        if (MainLoop* loop = active_loop.load()) {
            loop->request_stop();
        }
    }
}

} // namespace qeldispatch::app
