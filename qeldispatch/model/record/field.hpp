// Field declarations and the validated field types. Every value is converted and checked when
// it is assigned to a record, when it is read from the database and when it is used as a query
// parameter; a refusal names the table, the field, the value and the reason.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace qeldispatch::model {

using Value = nlohmann::ordered_json;

struct EnumerationInfo;

// A value refused by a field or a record rule: "Table.field=literal: reason".
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A key of incoming data that is not a field of the table: "Field {key} does not exist in {table}".
class KeyError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

enum class FieldKind {
    TEXT,        // StrippedTextField
    INTEGER,     // StrictIntegerField
    REAL,        // StrictDoubleField
    TIMESTAMP,   // TimestampField: whole seconds since the epoch
    TEXT_ENUM,   // TextEnumField
    INT_ENUM,    // IntEnumField
    BOOLEAN,     // plain boolean field
    FOREIGN_KEY, // plain or NullableForeignKeyField
};

enum class OnDelete { CASCADE, SET_NULL, RESTRICT };

struct FieldSpec {
    std::string name;
    FieldKind kind = FieldKind::TEXT;
    bool nullable = false;
    Value default_value; // null: no default
    bool unique = false;
    std::string references; // foreign keys: the referenced table
    OnDelete on_delete = OnDelete::RESTRICT;
    std::vector<std::string> allowed_texts;       // TEXT_ENUM
    std::vector<long long> allowed_integers;      // INT_ENUM
    const EnumerationInfo* enumeration = nullptr; // INT_ENUM of a named enumeration

    // Builder steps, so that a table reads like its documentation.
    FieldSpec& set_nullable() {
        nullable = true;
        return *this;
    }
    FieldSpec& set_unique() {
        unique = true;
        return *this;
    }
    FieldSpec& set_default(Value value) {
        default_value = std::move(value);
        return *this;
    }
    FieldSpec& set_on_delete(OnDelete rule) {
        on_delete = rule;
        return *this;
    }

    bool is_foreign_key() const { return kind == FieldKind::FOREIGN_KEY; }
    // The SQLite storage class of the column: "INTEGER", "REAL" or "TEXT".
    const char* storage_class() const;
};

FieldSpec text_field(std::string name);
FieldSpec integer_field(std::string name);
FieldSpec real_field(std::string name);
FieldSpec timestamp_field(std::string name);
FieldSpec boolean_field(std::string name);
FieldSpec text_enum_field(std::string name, std::vector<std::string> allowed);
FieldSpec int_enum_field(std::string name, const EnumerationInfo& enumeration);
FieldSpec int_enum_field(std::string name, std::vector<long long> allowed);
FieldSpec foreign_key(std::string name, std::string references, OnDelete on_delete);
// NullableForeignKeyField: always nullable, whatever else is declared.
FieldSpec nullable_foreign_key(std::string name, std::string references, OnDelete on_delete);

// The value written as a literal: text in single quotes, None, True, False, numbers as such.
std::string literal(const Value& value);

// Converts `value` for `field` of `table` or throws ValueError "table.field=literal: reason".
Value convert_field_value(const std::string& table, const FieldSpec& field, const Value& value);

} // namespace qeldispatch::model
