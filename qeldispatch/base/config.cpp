/*
 * Loads the installation's settings files from disk. load_config lays the top-level keys of an
 * HJSON file over four rounding defaults, load_captions reads a plain JSON mapping, and
 * load_master_password_hash reads and checks a hex digest. Each of the three returns an empty or
 * default result when its file does not exist and raises ConfigError when the file exists but
 * cannot be used. is_switch_on decides whether a setting counts as on, and try_file and try_dir
 * pick the first path of their kind.
 */
#include "qeldispatch/base/config.hpp"

#include "common/hjson/hjson.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qeldispatch {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Reads the whole file as bytes. A stream that failed to open or read becomes a ConfigError naming
// the file.
std::string read_text(const std::string& file_name) {
    std::ifstream in(file_name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || in.bad()) {
        throw ConfigError("cannot read " + file_name);
    }
    return content.str();
}

} // namespace

Json load_config(const std::string& file_name) {
    Json config = {{"currency_rounding_precision", 2},
                   {"tonnes_rounding_precision", 2},
                   {"volume_rounding_precision", 2},
                   {"distance_rounding_precision", 0}};
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be probed counts as absent and
    // yields the defaults.
    if (!fs::exists(file_name, error)) {
        return config;
    }
    spdlog::debug("loading config from {}", file_name);
    Json file;
    try {
        file = qel::hjson::parse_file(file_name);
    } catch (const std::exception& parse_error) {
        // Parser failures keep the parser's own message, which the tests expect to carry the file
        // name and position.
        throw ConfigError(parse_error.what());
    }
    if (!file.is_object()) {
        throw ConfigError(file_name + ": the top level is not an object");
    }
    // This is a shallow merge: a nested object in the file replaces the default value of that key
    // whole.
    for (const auto& [key, value] : file.items()) {
        config[key] = value;
    }
    // The older key fills in only when the newer one is absent. A file with rounding_precision: 3
    // alone gives currency precision 3 and drops the older key. With both keys present, the newer
    // value wins and both keys stay.
    if (file.contains("rounding_precision") && !file.contains("currency_rounding_precision")) {
        config["currency_rounding_precision"] = file["rounding_precision"];
        config.erase("rounding_precision");
    }
    return config;
}

Json load_captions(const std::string& file_name) {
    std::error_code error;
    if (!fs::exists(file_name, error)) {
        return Json::object();
    }
    spdlog::debug("loading captions from {}", file_name);
    Json captions;
    try {
        captions = Json::parse(read_text(file_name));
    } catch (const Json::exception& parse_error) {
        throw ConfigError(file_name + ": " + parse_error.what());
    }
    if (!captions.is_object()) {
        throw ConfigError(file_name + ": the top level is not an object");
    }
    return captions;
}

bool is_switch_on(const Json& settings, const std::string& key) {
    const auto found = settings.find(key);
    if (found == settings.end()) {
        return false;
    }
    const Json& value = *found;
    // Truthiness goes by type. Numbers compare as doubles against zero, so 0 and 0.0 are off. A
    // string is on when non-empty, even "false". Kinds not listed fall to the default and count as
    // on.
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

std::optional<std::string> try_file(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::error_code error;
        // A probe failure counts as not a file, and an empty list gives nothing.
        if (fs::is_regular_file(name, error)) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> try_dir(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::error_code error;
        if (fs::is_directory(name, error)) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> load_master_password_hash(const std::string& file_name) {
    std::error_code error;
    if (!fs::exists(file_name, error)) {
        return std::nullopt;
    }
    std::string digest = read_text(file_name);
    // Trailing whitespace, such as a final newline, is dropped before the check, so 64 hex digits
    // followed by a newline pass.
    while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) {
        digest.pop_back();
    }
    const bool well_formed =
        digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char ch) {
            // Only digits and lowercase a to f are accepted, so uppercase letters are refused.
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
        });
    if (!well_formed) {
        throw ConfigError(file_name +
                          ": expected the SHA-256 digest of the master password as 64 lowercase "
                          "hexadecimal characters");
    }
    return digest;
}

} // namespace qeldispatch
