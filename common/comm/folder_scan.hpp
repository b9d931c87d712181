// Rules shared by every scan of a communication folder: which names are temporary, the order of
// the file kinds, listing a folder and moving a handled file into an archive subfolder.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::comm {

// Suffixes of the communication files in the order in which they are handled.
inline constexpr std::array<std::string_view, 11> COMM_FILES_ORDER = {
    "ord", "acc", "ddm", "std", "brq", "ce", "be1", "be2", "int", "ddd", "dac"};

// A base name is temporary when the whole name, whatever characters it holds (line breaks
// too), matches this pattern.
inline constexpr const char* TMP_FN_RE = R"(^(?:_.*|.*_|.*\.wrk|.*\._[^.]*)$)";

// A file that should be there is not (it was taken away, or is not a regular file).
class FileNotFoundError : public std::runtime_error {
public:
    explicit FileNotFoundError(const std::string& file_name);
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
};

// The part of a name after the last "/".
std::string_view base_name(std::string_view file_name);

// The suffix of a base name without its dot; leading dots do not start a suffix ("" if none).
std::string_view file_suffix(std::string_view file_name);

// True when the base name of `file_name` is temporary (TMP_FN_RE).
bool is_fn_temporary(std::string_view file_name);

// (rank of the suffix in COMM_FILES_ORDER or 11, the whole name): sorts files by kind, then name.
std::pair<int, std::string> comm_file_sort_key(const std::string& file_name);

// The regular files directly in `folder`, as folder + "/" + name, in file-system order.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> list_of_files(const std::string& folder);

// Moves `file_name` into the subfolder `archive_name` of its folder, replacing a file of the same
// name there, and returns the new name. With `trace`, writes it into new name + ".traceback".
// Throws FileNotFoundError when `file_name` is not an existing regular file.
std::string archive_input_file(const std::string& file_name,
                               const std::string& archive_name = "archive",
                               const std::optional<std::string>& trace = std::nullopt);

// Modification time in Unix seconds, or nothing when the file cannot be examined.
std::optional<double> _get_mtime(const std::string& file_name);

} // namespace qel::comm
