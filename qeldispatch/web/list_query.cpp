#include "qeldispatch/web/list_query.hpp"

#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/preferred_ordering.hpp"
#include "qeldispatch/model/record/registry.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

namespace qeldispatch::web {

namespace {

using model::FieldKind;
using model::FieldSpec;
using model::Model;
using model::sql_identifier;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// The filter value converted to the column's type: a whole number for integer, time-stamp and
// foreign-key columns, a number for real ones, text for text ones.
Value filter_value(const Model& model, const FieldSpec& field, const std::string& text) {
    switch (field.kind) {
    case FieldKind::TEXT:
    case FieldKind::TEXT_ENUM:
        return text;
    case FieldKind::BOOLEAN: {
        const std::string word = lower(std::string(qel::text::trim_blanks(text)));
        if (word == "true" || word == "1") {
            return 1;
        }
        if (word == "false" || word == "0") {
            return 0;
        }
        throw model::ValueError(model.name() + "." + field.name + "=" + model::literal(text) +
                                ": Boolean expected");
    }
    default: {
        // The field types' own conversion, as a plain number of the column's kind.
        FieldSpec number = field;
        number.kind = field.kind == FieldKind::REAL ? FieldKind::REAL : FieldKind::INTEGER;
        number.nullable = false;
        return model::convert_field_value(model.name(), number, text);
    }
    }
}

// Remembered ordering of a table for a user (the anonymous user shares one row per table).
model::Record remembered_ordering(const std::string& table, const std::optional<RequestUser>& user,
                                  const std::string& default_ordering, bool& created) {
    const Model& orderings = model::preferred_ordering_model();
    model::Query query = orderings.select().where("table_name", "=", table);
    if (user) {
        query.where("user", "=", user->id);
    } else {
        query.where_null("user");
    }
    if (auto found = query.first()) {
        created = false;
        return std::move(*found);
    }
    created = true;
    model::Record record = orderings.new_record();
    record.set("table_name", table);
    record.set("user", user ? Value(user->id) : Value(nullptr));
    record.set("order_by", default_ordering);
    orderings.save(record);
    return record;
}

bool reads_true(const std::string& text) {
    const std::string word = lower(text);
    return word == "1" || word == "t" || word == "true";
}

} // namespace

std::optional<FilterCondition> parse_filter(const std::string& text) {
    if (qel::text::trim_blanks(text).empty()) {
        return std::nullopt;
    }
    static const std::regex grammar(
        R"(^([A-Za-z_][A-Za-z0-9_.]*)(==|!=|>=|<=|:isnull:|>|<)\s*(.+?)\s*$)");
    std::smatch match;
    if (!std::regex_match(text, match, grammar)) {
        throw UserInputError("Invalid filter definition: '" + text + "'");
    }
    FilterCondition condition;
    const std::string path = match.str(1);
    size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        condition.path.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (std::any_of(condition.path.begin(), condition.path.end(),
                    [](const std::string& step) { return step.empty(); })) {
        throw UserInputError("Invalid filter definition: '" + text + "'");
    }
    condition.op = match.str(2);
    condition.value = match.str(3);
    return condition;
}

void apply_filter(model::Query& query, const FilterCondition& condition) {
    // Walk the path: every step but the last must be a foreign key of the table reached so far.
    const Model* current = &query.model();
    std::string column_sql;
    std::string joins;
    std::string first_key;
    std::string first_primary_key;
    int alias = 0;
    const FieldSpec* field = nullptr;
    for (size_t step = 0; step < condition.path.size(); ++step) {
        const std::string& name = condition.path[step];
        const auto index = current->table().field_index(name);
        if (!index || name == model::SEARCH_STRING) {
            throw UserInputError("Column '" + name + "' not found in model " + current->name());
        }
        field = &current->table().fields()[*index];
        if (step + 1 == condition.path.size()) {
            break;
        }
        const Model* next =
            field->is_foreign_key() ? model::find_model(field->references) : nullptr;
        if (next == nullptr) {
            throw UserInputError("Column '" + condition.path[step + 1] + "' not found in model " +
                                 current->name() + "." + name);
        }
        const std::string next_alias = "j" + std::to_string(++alias);
        if (step == 0) {
            first_key = name;
            first_primary_key = next->table().sql_primary_key();
            joins = next->table().sql_name() + " " + next_alias;
        } else {
            joins += " JOIN " + next->table().sql_name() + " " + next_alias + " ON " + next_alias +
                     "." + next->table().sql_primary_key() + " = j" + std::to_string(alias - 1) +
                     "." + sql_identifier(name);
        }
        current = next;
    }
    if (alias == 0) {
        column_sql = query.model().table().sql_name() + "." + sql_identifier(field->name);
    } else {
        // A value of a related row: each condition reads it on its own, so every condition
        // starts again from the listed table.
        column_sql = "(SELECT j" + std::to_string(alias) + "." + sql_identifier(field->name) +
                     " FROM " + joins + " WHERE j1." + first_primary_key + " = " +
                     query.model().table().sql_name() + "." + sql_identifier(first_key) + ")";
    }

    if (condition.op == ":isnull:") {
        const std::string word = lower(condition.value);
        if (word != "true" && word != "false") {
            throw UserInputError("Invalid ':isnull:' value: '" + condition.value +
                                 "' (expected 'true' or 'false')");
        }
        query.where_sql(column_sql + (word == "true" ? " IS NULL" : " IS NOT NULL"), {});
        return;
    }
    const std::string op = condition.op == "==" ? "=" : condition.op;
    query.where_sql(column_sql + " " + op + " ?",
                    {filter_value(*current, *field, condition.value)});
}

Value select_list(const Model& model, const QueryParameters& parameters,
                  const std::optional<RequestUser>& user) {
    const auto parameter = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : parameters) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    };

    Value form = model.get_list_form(user);
    const std::string default_ordering = form.value("order_by_default", "");
    form["order_by"] = default_ordering;

    bool created = false;
    model::Record remembered = remembered_ordering(model.name(), user, default_ordering, created);
    if (!created) {
        form["order_by"] = remembered.get("order_by");
    }
    if (auto requested = parameter("order_by")) {
        form["order_by"] = *requested;
        if (remembered.get("order_by") != *requested) {
            remembered.set("order_by", *requested);
            model::preferred_ordering_model().save(remembered);
        }
    }
    std::string ordering = form["order_by"].get<std::string>();
    if (ordering.empty()) {
        ordering = default_ordering;
    }
    model::Query query = model.select();
    try {
        query = model.select_ordered(ordering);
    } catch (const model::ValueError&) {
        // Not a column that can be ordered by: the database's own order.
    }

    for (const auto& [key, value] : parameters) {
        if (key == "filter_by") {
            if (auto condition = parse_filter(value)) {
                apply_filter(query, *condition);
            }
        }
    }
    if (!reads_true(parameter("show_hidden").value_or(""))) {
        query.visible_only();
    }
    if (auto text = parameter("query")) {
        query.search(*text);
    }

    Value pagination = nullptr;
    const auto page_text = parameter("page");
    const auto page = page_text ? qel::text::parse_integer(*page_text) : std::nullopt;
    if (page) {
        const auto size_text = parameter("page_size");
        const auto asked_size = size_text ? qel::text::parse_integer(*size_text) : std::nullopt;
        const long long size =
            std::clamp<long long>(asked_size.value_or(DEFAULT_PAGE_SIZE), 1, MAX_PAGE_SIZE);
        const long long total = query.count();
        const long long pages = std::max<long long>(1, (total + size - 1) / size);
        const long long used = std::clamp<long long>(*page, 1, pages);
        query.limit(size, (used - 1) * size);
        pagination = {{"page", used}, {"page_size", size}, {"total_count", total}};
    }

    Value data = Value::array();
    for (const auto& record : query.all()) {
        data.push_back(model.as_enhanced_dict(record));
    }
    return {{"data", std::move(data)}, {"form", std::move(form)}, {"pagination", pagination}};
}

} // namespace qeldispatch::web
