/*
 * Reads and writes the INI dialect held by QelConfigParser: text is split into lines, each line is
 * taken as blank, comment, continuation, section header or entry, and the result is kept as
 * ordered sections plus a separate defaults list. A read works on copies and stores them only
 * after the whole text has parsed, so a failing read changes nothing. Lookups try the named
 * section first and then the defaults, while set and add_section edit the same lists in place.
 * to_string produces text that read_string turns back into the same entries, and write and
 * write_file encode that text into bytes.
 */
#include "common/ini/ini.hpp"

#include "common/text/encoding.hpp"
#include "common/text/number_text.hpp"

#include <spdlog/spdlog.h>

#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

namespace qel::ini {

namespace {

bool is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v' ||
           (ch >= '\x1c' && ch <= '\x1f');
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Used after parsing to drop the newlines that blank lines leave at the end of continued values.
std::string rstrip(std::string text) {
    while (!text.empty() && is_space(text.back())) {
        text.pop_back();
    }
    return text;
}

// Splits into lines on "\n", "\r\n" and "\r", as text files are read.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\n' || text[index] == '\r') {
            lines.push_back(text.substr(start, index - start));
            // A "\r" directly followed by "\n" is one line end, so "a\r\nb\rc" gives "a", "b" and
            // "c".
            if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') {
                ++index;
            }
            start = index + 1;
        }
    }
    // A final terminator adds no empty line, but text after the last terminator becomes a last
    // line.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Linear search that returns the first entry with this key, or null; the pointer is valid only
// until the vector grows.
std::string* find_entry(Entries& entries, const std::string& key) {
    for (auto& [entry_key, value] : entries) {
        if (entry_key == key) {
            return &value;
        }
    }
    return nullptr;
}

const std::string* find_entry(const Entries& entries, const std::string& key) {
    for (const auto& [entry_key, value] : entries) {
        if (entry_key == key) {
            return &value;
        }
    }
    return nullptr;
}

// Binary mode keeps "\r\n" bytes, so split_lines sees the real line ends; `opened` lets callers
// tell a missing file from an empty one.
std::string read_bytes(const std::string& file_name, bool& opened) {
    std::ifstream in(file_name, std::ios::binary);
    opened = static_cast<bool>(in);
    if (!opened) {
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Rethrows the text layer's failure as this layer's EncodingError, with the file name in front, so
// a caller catching IniError catches it too.
std::string decode_file(const std::string& bytes, const std::string& encoding,
                        const std::string& file_name) {
    try {
        return text::decode(bytes, encoding);
    } catch (const text::EncodingError& error) {
        throw EncodingError(file_name + ": " + error.what());
    }
}

} // namespace

// std::visit picks the overload for the held alternative: true gives "1", 7.5 goes through
// real_text, and null gives "".
std::string value_text(const Value& value) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return {}; }
        std::string operator()(bool flag) const { return flag ? "1" : "0"; }
        std::string operator()(long long number) const { return std::to_string(number); }
        std::string operator()(double number) const { return text::real_text(number); }
        std::string operator()(const std::string& text) const { return text; }
    };
    return std::visit(Visitor{}, value);
}

// A file that cannot be opened leaves the parser empty without error, but one that opens and then
// fails to decode or parse throws.
QelConfigParser::QelConfigParser(const std::string& file_name, std::string encoding) {
    bool opened = false;
    const std::string bytes = read_bytes(file_name, opened);
    if (opened) {
        read_string(decode_file(bytes, encoding, file_name), file_name);
    }
}

// Parses line by line, with one current target (a section or the defaults) and one open value that
// deeper-indented lines extend. Names and keys keep their case and values are never substituted;
// any error throws before the copies are stored.
void QelConfigParser::read_string(std::string_view text, const std::string& source) {
    // Read into a copy so that a failing read leaves the document as it was.
    std::vector<Section> sections = sections_;
    Entries defaults = defaults_;

    // Null until the first header is seen, which is how an entry before any header is detected.
    Entries* current = nullptr;
    std::string current_name;
    std::string* current_value = nullptr; // the entry that continuation lines extend
    size_t current_preexisting = 0;       // entries the section had before this read
    // The indentation of the last line that was not a continuation; a line continues the open
    // value only when it is indented deeper than this.
    size_t indent_level = 0;
    std::set<std::string> sections_seen;
    // Keys of this read (they point into `text`): a section appears once per read, DEFAULT may
    // appear several times.
    std::unordered_set<std::string_view> section_keys;
    std::unordered_set<std::string_view> default_keys;
    std::unordered_set<std::string_view>* keys_seen = nullptr;

    const auto where = [&source](size_t line_number) {
        return "While reading from '" + source + "' [line " + std::to_string(line_number) + "]: ";
    };

    const auto lines = split_lines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const size_t line_number = index + 1;
        const std::string_view line = lines[index];
        const std::string_view value = strip(line);
        const bool comment = value.starts_with('#') || value.starts_with(';');
        // A blank line inside a value adds a newline, so a gap within a continued value survives.
        // Comment lines add nothing, and neither kind closes the open value.
        if (value.empty() || comment) {
            if (!comment && current_value != nullptr) {
                *current_value += '\n';
            }
            continue;
        }
        size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) {
            ++indent;
        }
        // With "Note=one" at indent 0, the line "  two" (indent 2) appends "\ntwo"; a later "ID=1"
        // at indent 0 resets indent_level and starts a new entry.
        if (current_value != nullptr && indent > indent_level) {
            *current_value += '\n';
            *current_value += value;
            continue;
        }
        indent_level = indent;

        // Only a line that starts with "[" can be a header, and the name runs to the last "]" on
        // it: "[a]b]" names "a]b", and text after that bracket is ignored. "[]" has its closing
        // bracket at 1, so it falls through to entry parsing.
        const auto closing = value.front() == '[' ? value.rfind(']') : std::string_view::npos;
        if (closing != std::string_view::npos && closing >= 2) {
            current_name = std::string(value.substr(1, closing - 1));
            current_value = nullptr;
            // A DEFAULT header may repeat; each one resumes the same defaults and the same key
            // set, so a key repeated across two DEFAULT blocks of one read is still a duplicate.
            if (current_name == DEFAULT_SECTION) {
                current = &defaults;
                current_preexisting = defaults.size();
                keys_seen = &default_keys;
                continue;
            }
            // A section may appear once per read; a later read may reopen it to add keys or
            // override them.
            if (sections_seen.contains(current_name)) {
                throw DuplicateSectionError(where(line_number) + "section '" + current_name +
                                            "' already exists");
            }
            sections_seen.insert(current_name);
            auto found = std::find_if(sections.begin(), sections.end(),
                                      [&](const Section& s) { return s.name == current_name; });
            if (found == sections.end()) {
                sections.push_back({current_name, {}});
                found = std::prev(sections.end());
            }
            current = &found->entries;
            // Entries before this index came from earlier reads, and only those may be overridden
            // by this read.
            current_preexisting = current->size();
            section_keys.clear();
            keys_seen = &section_keys;
            continue;
        }
        // Checked before the delimiter, so a first line "=" raises MissingSectionHeaderError
        // rather than an empty-key error.
        if (current == nullptr) {
            throw MissingSectionHeaderError("File contains no section headers.\nfile: '" + source +
                                            "', line: " + std::to_string(line_number) + "\n'" +
                                            std::string(line) + "'");
        }
        // The first "=" or ":" splits the line, so "Note=a:b=c" keeps the value "a:b=c"; nothing
        // after a ";" or "#" is cut from a value.
        const auto delimiter_at = std::find_if(value.begin(), value.end(),
                                               [](char ch) { return ch == '=' || ch == ':'; });
        const size_t delimiter = delimiter_at == value.end()
                                     ? std::string_view::npos
                                     : static_cast<size_t>(delimiter_at - value.begin());
        const std::string_view key_text = delimiter == std::string_view::npos
                                              ? std::string_view()
                                              : strip(value.substr(0, delimiter));
        // No delimiter at all, or nothing before it, as in "=5"; the whole line is reported.
        if (key_text.empty()) {
            throw ParsingError("Source contains parsing errors: '" + source + "'\n\t[line " +
                               std::to_string(line_number) + "]: '" + std::string(line) + "'");
        }
        // The set holds views into `text`, which stays alive for the whole call.
        if (!keys_seen->insert(key_text).second) {
            throw DuplicateOptionError(where(line_number) + "option '" + std::string(key_text) +
                                       "' in section '" + current_name + "' already exists");
        }
        std::string key(key_text);
        std::string entry_value(strip(value.substr(delimiter + 1)));
        // A key can only repeat one that an earlier read gave the section (checked above).
        const auto earlier_end =
            current->begin() + static_cast<std::ptrdiff_t>(current_preexisting);
        const auto earlier = std::find_if(current->begin(), earlier_end,
                                          [&](const auto& entry) { return entry.first == key; });
        // An overridden key keeps its place in the section; a new key goes to the end.
        if (earlier != earlier_end) {
            earlier->second = std::move(entry_value);
            current_value = &earlier->second;
        } else {
            current->emplace_back(std::move(key), std::move(entry_value));
            current_value = &current->back().second;
        }
    }
    // Continuation lines and blank lines end up at the end of values: trailing space goes.
    for (auto& section : sections) {
        for (auto& entry : section.entries) {
            entry.second = rstrip(std::move(entry.second));
        }
    }
    for (auto& entry : defaults) {
        entry.second = rstrip(std::move(entry.second));
    }
    // Stored only now, after every line has parsed.
    sections_ = std::move(sections);
    defaults_ = std::move(defaults);
}

// Linear search by exact name; the defaults are never found here because they are kept apart from
// sections_.
const QelConfigParser::Section* QelConfigParser::find_section(const std::string& name) const {
    for (const auto& section : sections_) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

QelConfigParser::Section* QelConfigParser::find_section(const std::string& name) {
    for (auto& section : sections_) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

bool QelConfigParser::has_section(const std::string& section) const {
    return find_section(section) != nullptr;
}

std::vector<std::string> QelConfigParser::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& section : sections_) {
        names.push_back(section.name);
    }
    return names;
}

// The defaults come after the section's own entries, in their own order: "[Order] B, A" with a
// default Z gives B, A, Z. An unknown section throws, while DEFAULT returns the defaults alone.
Entries QelConfigParser::items(const std::string& section) const {
    if (section == DEFAULT_SECTION) {
        return defaults_;
    }
    const Section* found = find_section(section);
    if (found == nullptr) {
        throw NoSectionError("No section: '" + section + "'");
    }
    Entries entries = found->entries;
    for (const auto& entry : defaults_) {
        if (find_entry(found->entries, entry.first) == nullptr) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// An unknown section yields nothing instead of throwing; otherwise the section's own value wins
// over a default with the same key.
std::optional<std::string> QelConfigParser::find(const std::string& section,
                                                 const std::string& key) const {
    const Entries* entries = &defaults_;
    if (section != DEFAULT_SECTION) {
        const Section* found = find_section(section);
        if (found == nullptr) {
            return std::nullopt;
        }
        entries = &found->entries;
    }
    if (const std::string* value = find_entry(*entries, key)) {
        return *value;
    }
    if (const std::string* value = find_entry(defaults_, key)) {
        return *value;
    }
    return std::nullopt;
}

bool QelConfigParser::has_option(const std::string& section, const std::string& key) const {
    return find(section, key).has_value();
}

// Runs only after find has failed, to tell a missing section from a missing key; for DEFAULT the
// error is always NoOptionError.
std::string QelConfigParser::get(const std::string& section, const std::string& key) const {
    if (auto value = find(section, key)) {
        return *value;
    }
    if (section != DEFAULT_SECTION && !has_section(section)) {
        throw NoSectionError("No section: '" + section + "'");
    }
    throw NoOptionError("No option '" + key + "' in section: '" + section + "'");
}

std::string QelConfigParser::get(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
    return find(section, key).value_or(fallback);
}

// Values are stripped on reading, so " -4 " gives -4; "12.0" is not an integer and throws
// ConversionError, and a missing value throws from get.
long long QelConfigParser::getint(const std::string& section, const std::string& key) const {
    const std::string value = get(section, key);
    if (auto number = text::parse_integer(value)) {
        return *number;
    }
    throw ConversionError("[" + section + "] " + key + ": invalid integer value '" + value + "'");
}

// The fallback covers both a missing value and one that does not convert.
long long QelConfigParser::getint(const std::string& section, const std::string& key,
                                  long long fallback) const {
    const auto value = find(section, key);
    if (!value) {
        return fallback;
    }
    return text::parse_integer(*value).value_or(fallback);
}

// "1e3" converts to 1000.0, "1,5" does not and throws ConversionError.
double QelConfigParser::getfloat(const std::string& section, const std::string& key) const {
    const std::string value = get(section, key);
    if (auto number = text::parse_real(value)) {
        return *number;
    }
    throw ConversionError("[" + section + "] " + key + ": invalid real value '" + value + "'");
}

double QelConfigParser::getfloat(const std::string& section, const std::string& key,
                                 double fallback) const {
    const auto value = find(section, key);
    if (!value) {
        return fallback;
    }
    return text::parse_real(*value).value_or(fallback);
}

// DEFAULT is refused by name, because has_section never sees the defaults.
void QelConfigParser::add_section(const std::string& section) {
    if (section == DEFAULT_SECTION) {
        throw IniError("Invalid section name: '" + section + "'");
    }
    if (has_section(section)) {
        throw DuplicateSectionError("Section '" + section + "' already exists");
    }
    sections_.push_back({section, {}});
}

// Never creates a section: apart from DEFAULT, the section must have been added first. An existing
// key is replaced in place and keeps its position.
void QelConfigParser::set(const std::string& section, const std::string& key, const Value& value) {
    Entries* entries = &defaults_;
    if (section != DEFAULT_SECTION) {
        Section* found = find_section(section);
        if (found == nullptr) {
            throw NoSectionError("No section: '" + section + "'");
        }
        entries = &found->entries;
    }
    std::string text = value_text(value);
    if (std::string* existing = find_entry(*entries, key)) {
        *existing = std::move(text);
    } else {
        entries->emplace_back(key, std::move(text));
    }
}

// A tab follows each newline inside a value, so reading the text back takes the next lines as
// continuations. "a\n\nb" is written "a\n\t\n\tb"; on reading, "\t" is a blank line that adds "\n"
// and "\tb" appends "\nb", which gives back "a\n\nb".
std::string QelConfigParser::to_string() const {
    std::string out;
    const auto write_section = [&out](const std::string& name, const Entries& entries) {
        out += "[" + name + "]\n";
        for (const auto& [key, value] : entries) {
            out += key;
            out += '=';
            for (char ch : value) {
                out += ch;
                if (ch == '\n') {
                    out += '\t';
                }
            }
            out += '\n';
        }
        out += '\n';
    };
    // The defaults are written first and only when there are any; each section ends with a blank
    // line, so an empty section is "[Name]\n\n".
    if (!defaults_.empty()) {
        write_section(DEFAULT_SECTION, defaults_);
    }
    for (const auto& section : sections_) {
        write_section(section.name, section.entries);
    }
    return out;
}

// The whole text is encoded before anything goes to the stream, so a character the encoding cannot
// hold throws with the stream untouched.
void QelConfigParser::write(std::ostream& out, const std::string& encoding) const {
    std::string bytes;
    try {
        bytes = text::encode(to_string(), encoding);
    } catch (const text::EncodingError& error) {
        throw EncodingError(error.what());
    }
    out << bytes;
}

// Encodes into a buffer first, so an encoding failure throws before the file is opened or
// truncated. The stream state is checked after close, so both a failed open and a failed write
// raise IniError.
void QelConfigParser::write_file(const std::string& file_name, const std::string& encoding) const {
    std::ostringstream buffer;
    write(buffer, encoding);
    std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
    out << buffer.str();
    out.close();
    if (!out) {
        throw IniError("cannot write " + file_name);
    }
}

// Unlike the constructor, this throws when the file cannot be read.
QelConfigParser cleaned_inifile(const std::string& file_name, const std::string& encoding) {
    bool opened = false;
    const std::string bytes = read_bytes(file_name, opened);
    if (!opened) {
        throw IniError("cannot read " + file_name);
    }
    std::string text = decode_file(bytes, encoding, file_name);
    // Erases up to the line end but keeps the terminator, so an empty first line remains and later
    // error messages give the same line numbers as the file; with no line end, the whole text
    // goes.
    if (text.starts_with('=')) {
        spdlog::warn("found excess '=' in {}", file_name);
        const auto end_of_line = text.find_first_of("\r\n");
        text.erase(0, end_of_line == std::string::npos ? text.size() : end_of_line);
    }
    QelConfigParser parser;
    parser.read_string(text, file_name);
    return parser;
}

// Uses items, so each mapping also holds the defaults the section does not override. "_k_orig" is
// assigned after the entries, so it replaces any entry with that key.
std::vector<nlohmann::ordered_json> ini_to_list(const std::string& file_name) {
    const QelConfigParser parser = cleaned_inifile(file_name);
    std::vector<nlohmann::ordered_json> list;
    for (const auto& name : parser.sections()) {
        nlohmann::ordered_json mapping = nlohmann::ordered_json::object();
        for (const auto& [key, value] : parser.items(name)) {
            mapping[key] = value;
        }
        mapping["_k_orig"] = name;
        list.push_back(std::move(mapping));
    }
    return list;
}

} // namespace qel::ini
