/*
 * Renders a printout template with a data record through the mustache engine. render_template
 * reads the page, refuses unescaped tags and checks that the page parses. It then gathers the
 * names used by the page and by every partial beside it with TemplateNames::collect. to_mustache
 * converts the record into engine data, keeping only those names, and the tran, tran_key and lines
 * helpers and the partials are set on the same data before rendering. serialize_for_template and
 * TemplateNames::visible do the same conversion and filtering on a JSON value instead of engine
 * data, and listed_template_name checks a requested name against a list before it is joined to a
 * folder.
 */
#include "qeldispatch/export/template_render.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/helpers.hpp"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qeldispatch::exporting {

namespace mustache = kainjow::mustache;

namespace {

// Reads the whole file in binary mode, so "\r\n" line ends reach the engine and break_lines
// unchanged. A file that cannot be opened throws with only its file name in the message, without
// the folder.
std::string read_template(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Template " + file.filename().string() + " not found");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// serialize_for_template and the engine's data in one pass, leaving out the keys that the page
// cannot see: the records of the period reports carry far more than a template prints.
mustache::data to_mustache(const Value& value, const TemplateNames& names) {
    switch (value.type()) {
    case Value::value_t::object: {
        mustache::data object = mustache::data::type::object;
        for (const auto& [key, item] : value.items()) {
            // A key that the page and its partials never name is dropped with its whole subtree,
            // so large unnamed parts of the record are never converted.
            if (names.contains(key)) {
                object[key] = to_mustache(item, names);
            }
        }
        return object;
    }
    case Value::value_t::array: {
        mustache::data list = mustache::data::type::list;
        // The engine offers only a copying push_back; a list of large rows is moved in instead
        // (the vector behind list_value() is the data's own, not a const object).
        auto& items = const_cast<mustache::basic_list<std::string>&>(list.list_value());
        items.reserve(value.size());
        for (const auto& item : value) {
            items.push_back(to_mustache(item, names));
        }
        return list;
    }
    case Value::value_t::string:
        // An empty text opens no section ({{#note}}...{{/note}}), as a missing value should not;
        // as a variable it prints nothing either way.
        if (value.get_ref<const std::string&>().empty()) {
            return mustache::data::type::bool_false;
        }
        return value.get_ref<const std::string&>();
    case Value::value_t::boolean:
        return value.get<bool>() ? mustache::data::type::bool_true
                                 : mustache::data::type::bool_false;
    // Integers print as their decimal text with no rounding; only reals go through round_default.
    case Value::value_t::number_integer:
        return std::to_string(value.get<long long>());
    case Value::value_t::number_unsigned:
        return std::to_string(value.get<unsigned long long>());
    case Value::value_t::number_float:
        // A real is rounded as serialize_for_template rounds it and then printed as text, so
        // 1234.5678 prints as 1234.57.
        return qel::text::real_text(round_default(value.get<double>()));
    case Value::value_t::null: // the empty text
        return mustache::data::type::bool_false;
    // The remaining JSON kinds, binary and discarded, print as an empty text.
    default:
        return std::string();
    }
}

// The files of the template's folder whose names begin with "_": its partials, as
// {{> _name}} without the suffix ("_delivery_sheet_body.html" is {{> _delivery_sheet_body}}).
std::vector<std::pair<std::string, std::string>>
read_partials(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> partials;
    // The error_code overloads keep a missing or unreadable folder from throwing: the loop then
    // yields nothing and the page renders with no partials.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string partial_name = entry.path().filename().string();
        if (!partial_name.starts_with("_") || !entry.is_regular_file(error)) {
            continue;
        }
        // stem() drops only the last suffix, so "_a.b.html" registers as "_a.b". A partial that
        // cannot be read throws through read_template.
        partials.emplace_back(entry.path().stem().string(), read_template(entry.path()));
    }
    return partials;
}

// Turns each line end into "<br>\n". The '\r' of a "\r\n" pair is skipped, so the pair counts as
// one line end, while a lone '\r' is kept; for example, "a\r\nb" gives "a<br>\nb". It runs on
// rendered, already escaped text, so the inserted tag is the only markup it adds.
std::string break_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            continue;
        }
        if (text[at] == '\n') {
            out += "<br>\n";
        } else {
            out += text[at];
        }
    }
    return out;
}

} // namespace

// Collects names from the template and from every "_" file in the folder that holds it, whether or
// not the template includes that file.
TemplateNames TemplateNames::of(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path file = folder / name;
    TemplateNames names;
    names.collect(read_template(file));
    for (const auto& [partial_name, partial] : read_partials(file.parent_path())) {
        names.collect(partial);
    }
    return names;
}

// As the engine reads a tag: the text between "{{" and "}}" trimmed, a sigil and the blanks after
// it dropped, a dotted name looked up part by part.
void TemplateNames::collect(const std::string& text) {
    std::size_t at = 0;
    while ((at = text.find("{{", at)) != std::string::npos) {
        const std::size_t end = text.find("}}", at + 2);
        // An opening "{{" with no closing "}}" ends the scan; the names found before it stay.
        if (end == std::string::npos) {
            return;
        }
        std::string name = mustache::trim(text.substr(at + 2, end - at - 2));
        at = end + 2;
        // The sigil of a section, inverted section, close, partial or unescaped tag is dropped, so
        // "{{# rows }}" and "{{/rows}}" both record "rows". A comment's text is not recorded, so
        // words inside it keep no key.
        if (!name.empty() && std::string_view("#^/>&!").find(name.front()) != std::string::npos) {
            if (name.front() == '!') {
                continue; // a comment
            }
            name = mustache::trim(name.substr(1));
        }
        std::size_t part_start = 0;
        // Records each dotted part and then the full name: "a.b.c" adds "a", "b", "c" and "a.b.c",
        // so the lookup at every level of the record finds its key.
        for (std::size_t dot; (dot = name.find('.', part_start)) != std::string::npos;
             part_start = dot + 1) {
            names_.insert(name.substr(part_start, dot - part_start));
        }
        names_.insert(name.substr(part_start));
        names_.insert(std::move(name));
    }
}

// Takes the value by copy and moves the subtrees out of it. Only mappings are filtered, at every
// depth; lists keep every element.
Value TemplateNames::visible(Value value) const {
    if (value.is_object()) {
        Value kept = Value::object();
        for (auto& [key, item] : value.items()) {
            if (contains(key)) {
                kept[key] = visible(std::move(item));
            }
        }
        return kept;
    }
    if (value.is_array()) {
        for (auto& item : value) {
            item = visible(std::move(item));
        }
    }
    return value;
}

Value serialize_for_template(const Value& value) {
    switch (value.type()) {
    case Value::value_t::object: {
        Value converted = Value::object();
        for (const auto& [key, item] : value.items()) {
            converted[key] = serialize_for_template(item);
        }
        return converted;
    }
    case Value::value_t::array: {
        Value converted = Value::array();
        for (const auto& item : value) {
            converted.push_back(serialize_for_template(item));
        }
        return converted;
    }
    case Value::value_t::number_float:
        return round_default(value.get<double>());
    case Value::value_t::null:
        // Null becomes the empty text, which to_mustache in turn treats as false, so a null value
        // opens no section.
        return "";
    default:
        return value;
    }
}

namespace {

// A template text that asks for unescaped output is refused: printouts escape every value.
void refuse_unescaped(const std::string& text, const std::string& name) {
    // A plain substring search, so the sequences are refused anywhere in the text, also inside a
    // comment. "{{=" is refused because a change of delimiters would let later tags pass this
    // search unseen.
    for (const char* unescaped : {"{{{", "{{&", "{{="}) {
        if (text.find(unescaped) != std::string::npos) {
            throw std::runtime_error("Template " + name + " asks for unescaped output (" +
                                     unescaped + "), which printouts do not allow");
        }
    }
}

} // namespace

std::string render_template(const std::filesystem::path& folder, const std::string& name,
                            const Value& record, const Translator& translator) {
    const std::filesystem::path file = folder / name;
    const std::string text = read_template(file);
    // The page is refused before parsing; the partials are checked the same way below, each under
    // its file stem.
    refuse_unescaped(text, name);
    mustache::mustache page(text);
    // A template that does not parse throws here with the engine's message instead of rendering.
    if (!page.is_valid()) {
        throw std::runtime_error("Template " + name + ": " + page.error_message());
    }
    TemplateNames names;
    names.collect(text);
    auto partials = read_partials(file.parent_path());
    for (const auto& [partial_name, partial] : partials) {
        refuse_unescaped(partial, partial_name);
        names.collect(partial);
    }
    mustache::data data = to_mustache(record, names);
    // Renders the content first, which escapes the values in it, then translates the caption keys
    // in the result. Failures of the translator, such as CaptionCycleError, pass out of render.
    data.set("tran", mustache::lambda2{
                         [translator](const std::string& inner, const mustache::renderer& render) {
                             return translator(render(inner, false));
                         }});
    data.set("tran_key", mustache::lambda2{[translator](const std::string& inner,
                                                        const mustache::renderer& render) {
                 const std::string key = render(inner, false);
                 // An empty content gives an empty text instead of "{}", which the translator
                 // would mark as "!!".
                 return key.empty() ? key : translator("{" + key + "}");
             }});
    // Partials are registered after their names were collected, so each text can be moved into its
    // lambda; the lambda returns a copy on every use.
    for (auto& [partial_name, partial] : partials) {
        data.set(partial_name,
                 mustache::partial{[partial = std::move(partial)] { return partial; }});
    }
    data.set("lines",
             mustache::lambda2{[](const std::string& inner, const mustache::renderer& render) {
                 return break_lines(render(inner, false));
             }});
    std::string html = page.render(data);
    // Rendering can leave the page invalid as well, so validity is checked again and the output is
    // discarded with an error.
    if (!page.is_valid()) {
        throw std::runtime_error("Template " + name + ": " + page.error_message());
    }
    return html;
}

std::optional<std::string> listed_template_name(const std::string& name,
                                                const std::vector<std::string>& allowed) {
    // The explicit length 3 keeps the NUL in the set of refused characters beside '/' and '\\', so
    // a name with a separator or an embedded NUL is refused before the list is searched.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    // Only an exact match counts, with no case folding or trimming: "Delivery_sheet.html" is
    // refused when the list holds "delivery_sheet.html".
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        return std::nullopt;
    }
    return name;
}

} // namespace qeldispatch::exporting
