// A table declared once: its fields in order, its mixins and its uniqueness. The record layer,
// the forms, the search text, the REST schema and the drift test all derive from it.
#pragma once

#include "qeldispatch/model/record/field.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch::model {

// The mixins of a table; combine with |.
enum Mixin : unsigned {
    PLAIN = 0,
    HIDEABLE = 1U << 0U,   // `hidden`: a row that any other row refers to stays visible
    SEARCHABLE = 1U << 1U, // `_search_string`: the normalised text that searches match
    AUDITED = 1U << 2U,    // who created and changed the row, and when
};

inline constexpr const char* ID = "id";
inline constexpr const char* HIDDEN = "hidden";
inline constexpr const char* SEARCH_STRING = "_search_string";
inline constexpr const char* AUDIT_CREATED_BY = "audit_created_by";
inline constexpr const char* AUDIT_CREATED_AT = "audit_created_at";
inline constexpr const char* AUDIT_CHANGED_BY = "audit_changed_by";
inline constexpr const char* AUDIT_CHANGED_AT = "audit_changed_at";

class TableSpec {
public:
    // `fields` without the primary key and without the mixins' fields, which the table adds
    // itself: the primary key first (an integer, `id` unless the table names another), the
    // declared fields, then `hidden`, `_search_string` and the four audit fields.
    TableSpec(std::string name, unsigned mixins, std::vector<FieldSpec> fields,
              std::vector<std::vector<std::string>> unique_together = {},
              std::string primary_key = ID);

    const std::string& name() const { return name_; }
    // The name quoted for SQL.
    const std::string& sql_name() const { return sql_name_; }
    // The name of the primary key (the first field), plain and quoted for SQL.
    const std::string& primary_key() const { return fields_[0].name; }
    const std::string& sql_primary_key() const { return sql_primary_key_; }
    const std::vector<FieldSpec>& fields() const { return fields_; }
    std::optional<size_t> field_index(std::string_view field) const;
    // Throws std::out_of_range for a name that is not a field.
    const FieldSpec& field(std::string_view field) const;
    bool has_field(std::string_view field) const { return field_index(field).has_value(); }

    bool hideable() const { return (mixins_ & HIDEABLE) != 0U; }
    bool searchable() const { return (mixins_ & SEARCHABLE) != 0U; }
    bool audited() const { return (mixins_ & AUDITED) != 0U; }
    const std::vector<std::vector<std::string>>& unique_together() const {
        return unique_together_;
    }

    // "SELECT "id", "name", ... FROM "Table"" without a condition.
    const std::string& select_sql() const { return select_sql_; }
    // INSERT of every field but the primary key / of every field; UPDATE of every field but the
    // primary key by the primary key (bound last).
    const std::string& insert_sql() const { return insert_sql_; }
    const std::string& insert_with_id_sql() const { return insert_with_id_sql_; }
    const std::string& update_sql() const { return update_sql_; }

private:
    std::string name_;
    std::string sql_name_;
    std::string sql_primary_key_;
    unsigned mixins_;
    std::vector<FieldSpec> fields_;
    std::vector<std::vector<std::string>> unique_together_;
    std::string select_sql_;
    std::string insert_sql_;
    std::string insert_with_id_sql_;
    std::string update_sql_;
};

// A name quoted as an SQL identifier.
std::string sql_identifier(std::string_view name);

} // namespace qeldispatch::model
