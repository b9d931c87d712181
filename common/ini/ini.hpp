// The INI dialect of every file exchanged with the plant's batching controller and the other
// programs of the installation. Windows-1250 by default, strict both ways; the written form is
// exactly what the controller parses.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::ini {

inline constexpr const char* DEFAULT_ENCODING = "CP1250";
inline constexpr const char* DEFAULT_SECTION = "DEFAULT";

// Any failure of this layer: syntax, duplicates, encoding, a missing section or key, a value
// that does not convert.
class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ParsingError : public IniError {
public:
    using IniError::IniError;
};
class DuplicateSectionError : public ParsingError {
public:
    using ParsingError::ParsingError;
};
class DuplicateOptionError : public ParsingError {
public:
    using ParsingError::ParsingError;
};
class MissingSectionHeaderError : public ParsingError {
public:
    using ParsingError::ParsingError;
};
class NoSectionError : public IniError {
public:
    using IniError::IniError;
};
class NoOptionError : public IniError {
public:
    using IniError::IniError;
};
class ConversionError : public IniError {
public:
    using IniError::IniError;
};
class EncodingError : public IniError {
public:
    using IniError::IniError;
};

// A value handed to `set`: written in its text form.
using Value = std::variant<std::nullptr_t, bool, long long, double, std::string>;

// The text form of a value: booleans "1"/"0", null "", integers in decimal, reals shortest
// round-trip with a point (qel::text::real_text), text unchanged.
std::string value_text(const Value& value);

// Ordered key -> text entries of one section.
using Entries = std::vector<std::pair<std::string, std::string>>;

class QelConfigParser {
public:
    QelConfigParser() = default;

    // Reads the file when given; a file that cannot be opened leaves the document empty.
    explicit QelConfigParser(const std::string& file_name, std::string encoding = DEFAULT_ENCODING);

    // Parses more text (UTF-8) into the document.
    void read_string(std::string_view text, const std::string& source = "<string>");

    bool has_section(const std::string& section) const;
    std::vector<std::string> sections() const;
    // The section's entries followed by the defaults it does not override.
    Entries items(const std::string& section) const;
    bool has_option(const std::string& section, const std::string& key) const;

    std::string get(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key,
                    const std::string& fallback) const;
    long long getint(const std::string& section, const std::string& key) const;
    long long getint(const std::string& section, const std::string& key, long long fallback) const;
    double getfloat(const std::string& section, const std::string& key) const;
    double getfloat(const std::string& section, const std::string& key, double fallback) const;

    // The value when the section and key exist, else nothing.
    std::optional<std::string> find(const std::string& section, const std::string& key) const;

    void add_section(const std::string& section);
    void set(const std::string& section, const std::string& key, const Value& value);

    // The written form (UTF-8); `write` converts it to the encoding and fails on a character
    // that the encoding cannot represent, before anything is written.
    std::string to_string() const;
    void write(std::ostream& out, const std::string& encoding = DEFAULT_ENCODING) const;
    void write_file(const std::string& file_name,
                    const std::string& encoding = DEFAULT_ENCODING) const;

private:
    struct Section {
        std::string name;
        Entries entries;
    };
    const Section* find_section(const std::string& name) const;
    Section* find_section(const std::string& name);

    std::vector<Section> sections_;
    Entries defaults_;
};

// Reads the file in `encoding` (UTF-8 by default); a first line that begins with "=" is logged
// as "found excess '=' in {file}" and dropped.
QelConfigParser cleaned_inifile(const std::string& file_name,
                                const std::string& encoding = "UTF-8");

// One mapping (a JSON object of texts) per section in file order, holding the section's entries
// and its name under "_k_orig".
std::vector<nlohmann::ordered_json> ini_to_list(const std::string& file_name);

} // namespace qel::ini
