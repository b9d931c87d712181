// Rendering of the printout templates (mustache files in "printouts/" of the template folder):
// the conversion of a data record for the templates and the page itself. Every value reaches
// the page HTML-escaped: a template may not ask for unescaped output, and the two helpers that
// the templates call work on text that is already escaped:
//   {{#tran}}...{{/tran}}   renders its content, then translates the caption keys in it (the
//                           captions themselves pass as they are);
//   {{#tran_key}}...{{/tran_key}} renders its content and translates it as one caption key
//                           ("Cement" as "{Cement}"); nothing for an empty content;
//   {{#lines}}...{{/lines}} renders its content, then breaks it into lines with <br>.
// Files of the template's folder whose names begin with "_" are its partials ({{> _name}}).
#pragma once

#include "qeldispatch/export/translator.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace qeldispatch::exporting {

using Value = nlohmann::ordered_json;

// The names that a template and its partials can look up: the name of every tag and each part
// of a dotted name ("batch._delivery_order._full_number"). A value under any other key can never
// reach the page: a lookup finds only keys of the name looked up, and a mapping prints nothing
// as a variable. So a record may leave out every other key, at every level, and render the same
// page; render_template does so, and a report whose record is large builds only what its template
// can see.
class TemplateNames {
public:
    TemplateNames() = default;
    // The names of `name` (a file of `folder`) and of the partials beside it. Throws
    // std::runtime_error for a template that cannot be read.
    static TemplateNames of(const std::filesystem::path& folder, const std::string& name);

    // Adds the names of a template text.
    void collect(const std::string& text);
    bool contains(const std::string& key) const { return names_.contains(key); }
    // `value` with only the named keys in every mapping, at every level.
    Value visible(Value value) const;

private:
    std::unordered_set<std::string> names_;
};

// The data record as the templates receive it, converted recursively: a real number rounded to
// the currency precision (round_default), null as the empty text, lists and mappings converted
// element by element, anything else unchanged.
Value serialize_for_template(const Value& value);

// The page of the template `name` (a file of `folder`) for the record, converted by the rules of
// serialize_for_template and without the keys that the template cannot see (TemplateNames);
// `translator` is handed to the template as `tran`. Throws std::runtime_error for a template that
// cannot be read, does not parse, or asks for unescaped output ("{{{", "{{&", or a change of
// delimiters), and passes on failures of the translator.
std::string render_template(const std::filesystem::path& folder, const std::string& name,
                            const Value& record, const Translator& translator);

// `name` when it is a plain file name (no separator, not "." or "..") among `allowed`;
// nothing otherwise.
std::optional<std::string> listed_template_name(const std::string& name,
                                                const std::vector<std::string>& allowed);

} // namespace qeldispatch::exporting
