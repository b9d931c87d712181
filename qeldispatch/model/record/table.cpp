/*
 * Builds a table's full field list from the declared fields and its mixins, rejects duplicate
 * names, and prepares the SELECT, INSERT and UPDATE statements once in the constructor. Field
 * lookup by name is a linear scan, and the throwing accessor reports the table's name.
 */
#include "qeldispatch/model/record/table.hpp"

#include <stdexcept>

namespace qeldispatch::model {

// Wraps the name in double quotes and doubles each quote inside it, so a"b becomes "a""b".
std::string sql_identifier(std::string_view name) {
    std::string text = "\"";
    for (char ch : name) {
        if (ch == '"') {
            text += '"';
        }
        text += ch;
    }
    return text + "\"";
}

TableSpec::TableSpec(std::string name, unsigned mixins, std::vector<FieldSpec> fields,
                     std::vector<std::vector<std::string>> unique_together, std::string primary_key)
    : name_(std::move(name)), sql_name_(sql_identifier(name_)),
      sql_primary_key_(sql_identifier(primary_key)), mixins_(mixins),
      unique_together_(std::move(unique_together)) {
    // primary_key is moved only here, after the initialiser list has already quoted it into
    // sql_primary_key_. sql_name_ likewise relies on name_ being declared, and so initialised,
    // before it.
    FieldSpec id = integer_field(std::move(primary_key));
    id.nullable = true; // null until the first save
    fields_.push_back(std::move(id));
    for (auto& field : fields) {
        fields_.push_back(std::move(field));
    }
    if (hideable()) {
        fields_.push_back(boolean_field(HIDDEN).set_default(false));
    }
    if (searchable()) {
        fields_.push_back(text_field(SEARCH_STRING).set_nullable());
    }
    if (audited()) {
        fields_.push_back(text_field(AUDIT_CREATED_BY).set_nullable());
        fields_.push_back(timestamp_field(AUDIT_CREATED_AT).set_default(0));
        fields_.push_back(text_field(AUDIT_CHANGED_BY).set_nullable());
        fields_.push_back(timestamp_field(AUDIT_CHANGED_AT).set_default(0));
    }
    std::string columns;
    for (size_t index = 0; index < fields_.size(); ++index) {
        // field_index returns the first match, so a later copy of a name gets a different index
        // and throws. This includes a declared field named like a mixin field such as hidden.
        if (field_index(fields_[index].name) != index) {
            throw std::logic_error("field " + fields_[index].name + " declared twice in " + name_);
        }
        columns += (index == 0 ? "" : ", ") + sql_identifier(fields_[index].name);
    }
    select_sql_ = "SELECT " + columns + " FROM " + sql_name_;

    std::string other_columns;
    std::string marks;
    std::string assignments;
    // Starting at 1 leaves out the primary key. For the fields id and name this gives INSERT INTO
    // "T" ("name") VALUES (?), the with-id form ("id", "name") VALUES (?, ?), and UPDATE "T" SET
    // "name" = ? WHERE "id" = ?.
    for (size_t index = 1; index < fields_.size(); ++index) {
        const std::string column = sql_identifier(fields_[index].name);
        other_columns += (index == 1 ? "" : ", ") + column;
        marks += index == 1 ? "?" : ", ?";
        assignments += (index == 1 ? "" : ", ") + column + " = ?";
    }
    insert_sql_ = "INSERT INTO " + sql_name_ + " (" + other_columns + ") VALUES (" + marks + ")";
    insert_with_id_sql_ = "INSERT INTO " + sql_name_ + " (" + columns + ") VALUES (?" +
                          (marks.empty() ? "" : ", ") + marks + ")";
    update_sql_ =
        "UPDATE " + sql_name_ + " SET " + assignments + " WHERE " + sql_primary_key_ + " = ?";
}

std::optional<size_t> TableSpec::field_index(std::string_view field) const {
    // Tables have a few dozen fields at most: a scan beats hashing a copied name.
    for (size_t index = 0; index < fields_.size(); ++index) {
        if (fields_[index].name == field) {
            return index;
        }
    }
    return std::nullopt;
}

const FieldSpec& TableSpec::field(std::string_view field) const {
    if (auto index = field_index(field)) {
        return fields_[*index];
    }
    throw std::out_of_range("Field " + std::string(field) + " does not exist in " + name_);
}

} // namespace qeldispatch::model
