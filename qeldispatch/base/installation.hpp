// Fixed settings of the program and the paths of the installation, which all hang on the root
// folder "/vantor/" (moved by the environment variable QELDISPATCH_ROOT for tests and demos).
#pragma once

#include <array>
#include <string>

namespace qeldispatch {

inline constexpr const char* VERSION = "7.10";
inline constexpr const char* QEL_ROOT_PATH = "/vantor/";
inline constexpr const char* ROOT_ENVIRONMENT_VARIABLE = "QELDISPATCH_ROOT";

inline constexpr int SERVER_PORT = 7781;
inline constexpr int SLEEP_INTERVAL = 1;
inline constexpr int MAX_SLEEP_INTERVAL = 30;
inline constexpr int EXTERNAL_REQUEST_TIMEOUT = 60;
inline constexpr int TEMPERATURE_AGE_THRESHOLD = 3600;
inline constexpr double TEMPERATURE_USER_MIN = -50;
inline constexpr double TEMPERATURE_USER_MAX = 60;
inline constexpr const char* TIMEZONE = "Europe/Prague";
inline constexpr const char* IMPORTED_SUFFIX = "_imported";
inline constexpr int DEFAULT_PAGE_SIZE = 25;
inline constexpr int REINDEX_INTERVAL = 14400;
inline constexpr std::array<const char*, 2> DATETIME_FORMATS = {"YYYY-MM-DD HH:mm:ss",
                                                                "D.M.YYYY H:mm:ss"};
inline constexpr const char* DEFAULT_LANGUAGE = "cs";
inline constexpr const char* DEFAULT_KRELLIX_PATH = "/qelmora/krellix/data";
inline constexpr const char* QUIT_FILE = "quit";

// Every fixed path of one installation root, built the way the program always has: root + "/" +
// relative part, so the default root gives a doubled separator ("/vantor//comm/man_dis/").
struct Installation {
    std::string root;
    std::string input_path;           // INPUT_PATH: the manager's reports
    std::string output_path;          // OUTPUT_PATH: order and cancel files for the manager
    std::string material_ini_file;    // MATERIAL_INI_FILE
    std::string thermometer_ini_file; // THERMOMETER_INI_FILE
    std::string db_backup_path;       // DB_BACKUP_PATH
    std::string log_file;             // LOG_FILE
    std::string default_db_file;      // DEFAULT_DB_FILE
    std::string config_file;          // CONFIG_FILE
    std::string state_file;           // STATE_FILE
    std::string master_password_file; // holds MASTER_PASSWORD_HASH
    std::string root_quit_file;       // second quit file, beside the manager's
    std::string enable_production_file;
    std::array<std::string, 2> default_lunevard_paths;

    static Installation at(const std::string& root);
};

// The root in force: QELDISPATCH_ROOT when set and not empty, else QEL_ROOT_PATH.
std::string installation_root();

// The installation of the root in force, computed on first use.
const Installation& installation();

// The folder that holds the running executable; TEMPLATE_FOLDER and STATIC_FOLDER hang on it.
std::string executable_folder();
std::string template_folder();
std::string static_folder();

} // namespace qeldispatch
