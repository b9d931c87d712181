// Reading the installation's configuration: the HJSON settings, the captions file and the master
// password digest, with the defaults and the switch rule.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeldispatch {

// A configuration file that exists but cannot be used (unreadable, not parsed, wrong shape).
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The four rounding defaults laid under the file's top-level object; `rounding_precision` stands
// for `currency_rounding_precision` when the file gives only the older key.
nlohmann::ordered_json load_config(const std::string& file_name);

// The parsed captions file, or an empty mapping when it does not exist.
nlohmann::ordered_json load_captions(const std::string& file_name);

// A switch is on for any value but false, null, 0, "", [] and {}; absent means off.
bool is_switch_on(const nlohmann::ordered_json& settings, const std::string& key);

// The first entry that is an existing file / folder.
std::optional<std::string> try_file(const std::vector<std::string>& names);
std::optional<std::string> try_dir(const std::vector<std::string>& names);

// The master password digest (64 lowercase hexadecimal characters) from its own file, or nothing
// when the file is missing; a file with anything else is a ConfigError.
std::optional<std::string> load_master_password_hash(const std::string& file_name);

} // namespace qeldispatch
