/*
 * Turns one installation root into the program's full set of fixed paths, and decides which root
 * is in force. installation() asks installation_root() once, builds the Installation with
 * Installation::at and keeps it for the rest of the process, so a later change to QELDISPATCH_ROOT
 * has no effect after the first call. The template and static folders are found beside the
 * executable, not under the root.
 */
#include "qeldispatch/base/installation.hpp"

#include <cstdlib>
#include <filesystem>

namespace qeldispatch {

Installation Installation::at(const std::string& root) {
    Installation paths;
    paths.root = root;
    paths.input_path = root + "/comm/man_dis/";
    paths.output_path = root + "/comm/dis_man/";
    paths.material_ini_file = root + "/comm/material/material.ini";
    paths.thermometer_ini_file = root + "/conf/thermometer.ini";
    paths.db_backup_path = root + "/history/dispatch/";
    paths.log_file = root + "/log/dispatch.log";
    paths.default_db_file = root + "/data/dispatch.sqlite3";
    paths.config_file = root + "/conf/dispatch.hjson";
    paths.state_file = root + "/state/dispatch.json";
    paths.master_password_file = root + "/conf/master_password.sha256";
    // Only the quit and production files go through this joined root, so the default "/vantor/"
    // gives "/vantor/dispatch/quit" while "/tmp/plant" still gets its slash.
    const std::string joined = root.ends_with('/') ? root : root + "/";
    paths.root_quit_file = joined + "dispatch/quit";
    paths.enable_production_file = joined + "comm/ENABLE_PRODUCTION";
    paths.default_lunevard_paths = {root + "/lunevard/data/cs", root + "/lunevard/data/sk"};
    return paths;
}

std::string installation_root() {
    const char* moved = std::getenv(ROOT_ENVIRONMENT_VARIABLE);
    return moved != nullptr && *moved != '\0' ? std::string(moved) : std::string(QEL_ROOT_PATH);
}

const Installation& installation() {
    static const Installation current = Installation::at(installation_root());
    return current;
}

std::string executable_folder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When /proc/self/exe can't be read, the working folder stands in for the executable's folder.
    if (error) {
        return std::filesystem::current_path().string();
    }
    return executable.parent_path().string();
}

std::string template_folder() {
    return executable_folder() + "/templates";
}

std::string static_folder() {
    return executable_folder() + "/static";
}

} // namespace qeldispatch
