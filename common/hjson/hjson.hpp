// HJSON reader over nlohmann::ordered_json: comments, optional root braces, quoteless keys and
// strings, multiline strings and optional commas, read the way the HJSON reference reader does.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::hjson {

// A text that is not HJSON. `line` and `column` count from 1; columns count characters.
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& reason, int line, int column);
    const std::string& reason() const { return reason_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    std::string reason_;
    int line_;
    int column_;
};

// Parses a whole HJSON text (UTF-8). Duplicate keys keep the last value.
nlohmann::ordered_json parse(std::string_view text);

// Reads and parses a file; a ParseError's message then begins with the file name.
// Throws std::runtime_error when the file cannot be read.
nlohmann::ordered_json parse_file(const std::filesystem::path& file_name);

} // namespace qel::hjson
