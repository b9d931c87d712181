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

std::string read_template(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Template " + file.filename().string() + " not found");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mustache::data to_mustache(const Value& value) {
    switch (value.type()) {
    case Value::value_t::object: {
        mustache::data object = mustache::data::type::object;
        for (const auto& [key, item] : value.items()) {
            object.set(key, to_mustache(item));
        }
        return object;
    }
    case Value::value_t::array: {
        mustache::data list = mustache::data::type::list;
        for (const auto& item : value) {
            list.push_back(to_mustache(item));
        }
        return list;
    }
    case Value::value_t::string:
        // An empty text opens no section ({{#note}}...{{/note}}), as a missing value should not;
        // as a variable it prints nothing either way.
        if (value.get_ref<const std::string&>().empty()) {
            return mustache::data::type::bool_false;
        }
        return value.get<std::string>();
    case Value::value_t::boolean:
        return value.get<bool>() ? mustache::data::type::bool_true
                                 : mustache::data::type::bool_false;
    case Value::value_t::number_integer:
        return std::to_string(value.get<long long>());
    case Value::value_t::number_unsigned:
        return std::to_string(value.get<unsigned long long>());
    case Value::value_t::number_float:
        return qel::text::real_text(value.get<double>());
    default:
        return std::string();
    }
}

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
        return "";
    default:
        return value;
    }
}

namespace {

// A template text that asks for unescaped output is refused: printouts escape every value.
void refuse_unescaped(const std::string& text, const std::string& name) {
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
    refuse_unescaped(text, name);
    mustache::mustache page(text);
    if (!page.is_valid()) {
        throw std::runtime_error("Template " + name + ": " + page.error_message());
    }
    mustache::data data = to_mustache(serialize_for_template(record));
    data.set("tran", mustache::lambda2{
                         [translator](const std::string& inner, const mustache::renderer& render) {
                             return translator(render(inner, false));
                         }});
    data.set("tran_key", mustache::lambda2{[translator](const std::string& inner,
                                                        const mustache::renderer& render) {
                 const std::string key = render(inner, false);
                 return key.empty() ? key : translator("{" + key + "}");
             }});
    // The partials of the page: the files of its folder whose names begin with "_", as
    // {{> _name}} without the suffix ("_delivery_sheet_body.html" is {{> _delivery_sheet_body}}).
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string partial_name = entry.path().filename().string();
        if (!partial_name.starts_with("_") || !entry.is_regular_file(error)) {
            continue;
        }
        std::string partial = read_template(entry.path());
        refuse_unescaped(partial, partial_name);
        data.set(entry.path().stem().string(),
                 mustache::partial{[partial = std::move(partial)] { return partial; }});
    }
    data.set("lines",
             mustache::lambda2{[](const std::string& inner, const mustache::renderer& render) {
                 return break_lines(render(inner, false));
             }});
    std::string html = page.render(data);
    if (!page.is_valid()) {
        throw std::runtime_error("Template " + name + ": " + page.error_message());
    }
    return html;
}

std::optional<std::string> listed_template_name(const std::string& name,
                                                const std::vector<std::string>& allowed) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        return std::nullopt;
    }
    return name;
}

} // namespace qeldispatch::exporting
