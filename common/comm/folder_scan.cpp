/*
 * Helpers for a folder of communication files. They split off a file's base name and suffix, tell
 * temporary names apart, and give a sort key that orders files by suffix through COMM_FILES_ORDER.
 * They also list a folder's regular files, move a processed file into an archive subfolder with an
 * optional trace beside it, and read a file's modification time. Names are handled as
 * '/'-separated strings, and the suffix functions work on base_name, so folder names never affect
 * them. archive_input_file reports a vanished file as FileNotFoundError and other rename failures
 * as filesystem_error.
 */
#include "common/comm/folder_scan.hpp"

#include "common/text/excerpt.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qel::comm {

namespace fs = std::filesystem;

FileNotFoundError::FileNotFoundError(const std::string& file_name)
    : std::runtime_error("No such file: '" + file_name + "'"), file_name_(file_name) {}

// "a/b.txt" gives "b.txt"; a name without a slash is returned whole.
std::string_view base_name(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    return slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
}

// The suffix is the text after the last dot, and leading dots do not start one. ".profile" and
// "..." give empty, "a.tar.gz" gives "gz", and "a." gives empty.
std::string_view file_suffix(std::string_view file_name) {
    std::string_view name = base_name(file_name);
    const auto first_other = name.find_first_not_of('.');
    if (first_other == std::string_view::npos) {
        return {};
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first_other) {
        return {};
    }
    return name.substr(dot + 1);
}

// The four forms of TMP_FN_RE tested on the whole name directly: a regular expression's "."
// would stop at a carriage return or a line feed, which a name may hold.
bool is_fn_temporary(std::string_view file_name) {
    const std::string_view name = base_name(file_name);
    if (name.starts_with('_') || name.ends_with('_') || name.ends_with(".wrk")) {
        return true;
    }
    // A dot followed by an underscore: "data._1" is temporary, "data." is not.
    const std::size_t last_dot = name.rfind('.');
    return last_dot != std::string_view::npos && last_dot + 1 < name.size() &&
           name[last_dot + 1] == '_';
}

// Rank of the suffix in COMM_FILES_ORDER, with the full name breaking ties. An unknown suffix
// ranks after every listed one.
std::pair<int, std::string> comm_file_sort_key(const std::string& file_name) {
    const std::string_view suffix = file_suffix(file_name);
    const auto* found = std::find(COMM_FILES_ORDER.begin(), COMM_FILES_ORDER.end(), suffix);
    return {static_cast<int>(found - COMM_FILES_ORDER.begin()), file_name};
}

// Lists only the regular files directly in folder, in directory order. An entry whose type cannot
// be read is skipped, while a missing folder throws from the iterator.
std::vector<std::string> list_of_files(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code error;
        if (entry.is_regular_file(error)) {
            files.push_back(folder + "/" + entry.path().filename().string());
        }
    }
    return files;
}

std::string archive_input_file(const std::string& file_name, const std::string& archive_name,
                               const std::optional<std::string>& trace) {
    std::error_code error;
    if (!fs::is_regular_file(file_name, error)) {
        throw FileNotFoundError(file_name);
    }
    const fs::path path(file_name);
    // The archive is a subfolder of the file's own folder: "in/a.txt" with "done" goes to
    // "in/done/a.txt".
    const std::string target_folder = path.parent_path().string() + "/" + archive_name;
    const std::string new_name = target_folder + "/" + path.filename().string();
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("moving {} to {}", text::escape_controls(file_name),
                      text::escape_controls(new_name));
    }
    // Renames first and creates the folder only on failure, so the common case costs one call. A
    // file already at new_name is replaced.
    fs::rename(file_name, new_name, error);
    if (error == std::errc::no_such_file_or_directory) {
        // The first file archived into the folder, or one made again.
        fs::create_directories(target_folder);
        fs::rename(file_name, new_name, error);
    }
    if (error) {
        // Still missing after the folder exists means the source file is gone.
        if (error == std::errc::no_such_file_or_directory) {
            throw FileNotFoundError(file_name);
        }
        throw fs::filesystem_error("cannot archive file", file_name, new_name, error);
    }
    if (trace) {
        // The trace goes beside the archived file as name.traceback and overwrites an earlier one.
        std::ofstream out(new_name + ".traceback", std::ios::binary | std::ios::trunc);
        out << *trace << '\n';
    }
    return new_name;
}

// Modification time in seconds, with nanoseconds as the fraction. Returns nullopt when stat fails,
// such as for a missing file.
std::optional<double> _get_mtime(const std::string& file_name) {
    struct stat status {};
    if (::stat(file_name.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<double>(status.st_mtim.tv_sec) +
           static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

} // namespace qel::comm
