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

// A record rule that refuses a save the way a constraint of the database would (a material's
// moisture or density out of its rule). Callers answer it as bad input, like the database's own
// integrity errors; a ValueError is a programming or data fault and is not.
class RuleViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

// How a field is drawn in a form. AUTO follows the field type: text, number, whole number,
// check box, or a drop-down of the enumeration's members.
enum class Widget {
    AUTO,
    TEXT,
    NUMBER,
    INTEGER,
    CHECKBOX,
    DROPDOWN,
    STRETCHED,
    MULTILINE,
    READ_ONLY
};

// A field reached from business code by a constant declared next to its table, so that a
// misspelt name is a compile error: `customer::name` rather than "name". The type parameter is
// the C++ type of the value; the declaration builders below take only the handle of their type.
template <class T>
struct Field {
    const char* name;
};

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

    // ---- presentation ----
    std::string caption; // caption key; empty: "{name}"
    Widget widget = Widget::AUTO;
    bool required = false; // the form asks for a value

    FieldSpec& set_caption(std::string key) {
        caption = std::move(key);
        return *this;
    }
    FieldSpec& set_widget(Widget kind) {
        widget = kind;
        return *this;
    }
    FieldSpec& set_required() {
        required = true;
        return *this;
    }
    std::string caption_key() const { return caption.empty() ? "{" + name + "}" : caption; }
    // The widget, AUTO resolved by the field type.
    Widget form_widget() const;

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

// The same builders for the handles of a table: the storage type follows the handle's C++ type,
// so a handle of the wrong type does not compile.
FieldSpec text_field(Field<std::string> field);
FieldSpec integer_field(Field<long long> field);
FieldSpec real_field(Field<double> field);
FieldSpec boolean_field(Field<bool> field);
FieldSpec timestamp_field(Field<long long> field);
FieldSpec text_enum_field(Field<std::string> field, std::vector<std::string> allowed);
FieldSpec int_enum_field(Field<long long> field, const EnumerationInfo& enumeration);
FieldSpec int_enum_field(Field<long long> field, std::vector<long long> allowed);
FieldSpec foreign_key(Field<long long> field, std::string references, OnDelete on_delete);
FieldSpec nullable_foreign_key(Field<long long> field, std::string references, OnDelete on_delete);

// The value written as a literal: text in single quotes, None, True, False, numbers as such.
std::string literal(const Value& value);

// Converts `value` for `field` of `table` or throws ValueError "table.field=literal: reason".
Value convert_field_value(const std::string& table, const FieldSpec& field, const Value& value);

} // namespace qeldispatch::model
