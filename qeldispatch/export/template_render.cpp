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

std::string render_template(const std::filesystem::path& folder, const std::string& name,
                            const Value& record, const Translator& translator) {
    const std::string text = read_template(folder / name);
    for (const char* unescaped : {"{{{", "{{&", "{{="}) {
        if (text.find(unescaped) != std::string::npos) {
            throw std::runtime_error("Template " + name + " asks for unescaped output (" +
                                     unescaped + "), which printouts do not allow");
        }
    }
    mustache::mustache page(text);
    if (!page.is_valid()) {
        throw std::runtime_error("Template " + name + ": " + page.error_message());
    }
    mustache::data data = to_mustache(serialize_for_template(record));
    data.set("tran", mustache::lambda2{
                         [translator](const std::string& inner, const mustache::renderer& render) {
                             return translator(render(inner, false));
                         }});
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
