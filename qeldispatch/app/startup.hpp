// Start-up, one-shot commands and shutdown of the server process.
#pragma once

#include <ctime>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeldispatch::db {
class Database;
}

namespace qeldispatch::app {

// A start-up failure: logged at CRITICAL and the program ends with code 1.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the program with its command-line arguments (without the program name); returns the
// exit code.
int run(const std::vector<std::string>& arguments);

// Prints "WARNING: {message}. Proceed (yes/no)?" and reads a line; only "yes" confirms.
bool confirm(const std::string& message, std::istream& in, std::ostream& out);

// Backs the database up into `backup_folder` (created when missing) as "{time}.sqlite3", the
// local time `now` in the pattern %Y%m%d-%H%M%S, through Database::backup (a consistent copy,
// checked); returns the copy's name. Throws what Database::backup throws.
std::string backup_database(db::Database& database, const std::string& backup_folder,
                            std::time_t now);

// The quit-file callback: logs the signal and asks the main loop to stop for a quit file.
void sig_callback(const std::string& file_name, const std::optional<std::string>& user_data);

} // namespace qeldispatch::app
