/*
 * Describes the fields of a table and turns incoming JSON values into the stored form of each
 * field kind. The builders create a FieldSpec of one kind, optionally from a typed Field whose
 * name they take; storage_class and form_widget derive the column type and the form control from
 * the kind. convert_field_value is the entry point: convert dispatches on the kind to helpers that
 * throw a Refusal carrying only the reason, and convert_field_value turns it into a ValueError
 * naming table, field and the value's literal.
 */
#include "qeldispatch/model/record/field.hpp"

#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/model/record/enumeration.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace qeldispatch::model {

namespace {

using Kind = FieldKind;

// Names a value's type in the wording of the refusal messages, such as "NoneType" for null and
// "dict" for an object; signed and unsigned integers both fall to "int".
std::string type_word(const Value& value) {
    switch (value.type()) {
    case Value::value_t::array:
        return "list";
    case Value::value_t::object:
        return "dict";
    case Value::value_t::string:
        return "str";
    case Value::value_t::boolean:
        return "bool";
    case Value::value_t::null:
        return "NoneType";
    case Value::value_t::number_float:
        return "float";
    default:
        return "int";
    }
}

// Trims blanks and lower-cases byte by byte, passing each char as unsigned char so tolower gets a
// valid argument.
std::string lower_stripped(std::string_view original) {
    std::string text(qel::text::trim_blanks(original));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// Thrown inside the conversions with the bare reason; the caller adds table, field and value.
struct Refusal {
    std::string reason;
};

// Booleans become 1 or 0 and floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2;
// strings go through parse_integer, and nulls, arrays and objects are refused with their type
// word.
long long to_integer(const Value& value) {
    switch (value.type()) {
    case Value::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer:
        return value.get<long long>();
    case Value::value_t::number_unsigned: {
        const auto number = value.get<unsigned long long>();
        // Unsigned numbers above the long long maximum cannot be cast and are refused.
        if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            throw Refusal{"integer out of range"};
        }
        return static_cast<long long>(number);
    }
    case Value::value_t::number_float: {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            throw Refusal{"cannot convert float NaN to integer"};
        }
        if (std::isinf(number)) {
            throw Refusal{"cannot convert float infinity to integer"};
        }
        const double truncated = std::trunc(number);
        // The range check runs on the truncated value before the cast, because casting a double
        // outside long long's range is undefined.
        if (truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18) {
            throw Refusal{"integer out of range"};
        }
        return static_cast<long long>(truncated);
    }
    case Value::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (auto number = qel::text::parse_integer(text)) {
            return *number;
        }
        throw Refusal{"invalid literal for int() with base 10: " + literal(value)};
    }
    default:
        throw Refusal{"int() argument must be a string or a number, not '" + type_word(value) +
                      "'"};
    }
}

// Booleans count as 1.0 or 0.0 and every JSON number is read as a double; the result must be
// finite whatever path produced it.
double to_real(const Value& value) {
    double number = 0;
    switch (value.type()) {
    case Value::value_t::boolean:
        number = value.get<bool>() ? 1.0 : 0.0;
        break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        number = value.get<double>();
        break;
    case Value::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (auto parsed = qel::text::parse_real(text)) {
            number = *parsed;
            break;
        }
        // A text parse_real rejects is looked at again, sign dropped and lower-cased, so " -Inf "
        // is refused as not finite instead of as an unreadable number.
        std::string word = lower_stripped(text);
        if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
            word.erase(0, 1);
        }
        if (word == "nan" || word == "inf" || word == "infinity") {
            throw Refusal{"Only finite values allowed"};
        }
        throw Refusal{"could not convert string to float: " + literal(value)};
    }
    default:
        throw Refusal{"float() argument must be a string or a number, not '" + type_word(value) +
                      "'"};
    }
    // Catches infinite or NaN results from the number and parsed-text cases, which share this one
    // message.
    if (!std::isfinite(number)) {
        throw Refusal{"Only finite values allowed"};
    }
    return number;
}

// Only strings are accepted; after trimming, a blank text becomes null for a nullable field and ""
// otherwise, so "  " never fails here.
Value to_text(const FieldSpec& field, const Value& value) {
    if (!value.is_string()) {
        throw Refusal{"String expected"};
    }
    const std::string_view text = qel::text::trim_blanks(value.get_ref<const std::string&>());
    if (text.empty()) {
        return field.nullable ? Value(nullptr) : Value("");
    }
    return std::string(text);
}

// Builds the set shown in the enum refusal, texts quoted by literal, e.g. {'a', 'b'} or {0, 1, 2};
// size() > 1 tells whether an item already follows the opening brace.
std::string allowed_set(const FieldSpec& field) {
    std::string text = "{";
    if (field.kind == Kind::TEXT_ENUM) {
        for (const auto& allowed : field.allowed_texts) {
            text += (text.size() > 1 ? ", " : "") + literal(allowed);
        }
    } else {
        for (const auto allowed : field.allowed_integers) {
            text += (text.size() > 1 ? ", " : "") + std::to_string(allowed);
        }
    }
    return text + "}";
}

Value convert(const FieldSpec& field, const Value& value) {
    // Null is settled before the kind: it passes only for nullable fields, so no helper below ever
    // sees null.
    if (value.is_null()) {
        if (!field.nullable) {
            throw Refusal{"Non-nullable field"};
        }
        return nullptr;
    }
    switch (field.kind) {
    case Kind::TEXT:
        return to_text(field, value);
    case Kind::INTEGER:
    case Kind::TIMESTAMP:
        return to_integer(value);
    case Kind::REAL:
        return to_real(value);
    case Kind::TEXT_ENUM: {
        Value text = to_text(field, value);
        // A blank text on a nullable field reaches here as null and skips the allowed-set check.
        if (text.is_null()) {
            return text;
        }
        const auto& word = text.get_ref<const std::string&>();
        if (std::find(field.allowed_texts.begin(), field.allowed_texts.end(), word) ==
            field.allowed_texts.end()) {
            throw Refusal{"Only values of " + allowed_set(field) + " allowed"};
        }
        return text;
    }
    case Kind::INT_ENUM: {
        // Tested first because to_integer would turn true into 1 and let it pass as a member.
        if (value.is_boolean()) {
            throw Refusal{"Boolean value not allowed"};
        }
        // Floats are truncated before the membership test, so 1.7 is accepted where 1 is allowed.
        const long long number = to_integer(value);
        if (std::find(field.allowed_integers.begin(), field.allowed_integers.end(), number) ==
            field.allowed_integers.end()) {
            throw Refusal{"Only values of " + allowed_set(field) + " allowed"};
        }
        return number;
    }
    case Kind::BOOLEAN:
        if (value.is_boolean()) {
            return value;
        }
        // Any number counts as true unless it equals zero: 2 and -0.5 give true, 0.0 gives false.
        if (value.is_number()) {
            return value.get<double>() != 0.0;
        }
        throw Refusal{"Boolean expected"};
    case Kind::FOREIGN_KEY: {
        // No selection arrives from forms as 0 or as an empty text.
        if ((value.is_string() && value.get_ref<const std::string&>().empty()) ||
            (value.is_number() && value.get<double>() == 0.0)) {
            if (!field.nullable) {
                throw Refusal{"Non-nullable field"};
            }
            return nullptr;
        }
        // Other values, including numeric texts, go through to_integer; a float key such as 3.5
        // becomes 3.
        return to_integer(value);
    }
    }
    return value;
}

} // namespace

namespace {
FieldSpec make_field(std::string name, FieldKind kind) {
    FieldSpec field;
    field.name = std::move(name);
    field.kind = kind;
    return field;
}
} // namespace

// Boolean, timestamp, both integer kinds and foreign keys all fall to INTEGER.
const char* FieldSpec::storage_class() const {
    switch (kind) {
    case Kind::REAL:
        return "REAL";
    case Kind::TEXT:
    case Kind::TEXT_ENUM:
        return "TEXT";
    default:
        return "INTEGER";
    }
}

FieldSpec text_field(std::string name) {
    return make_field(std::move(name), Kind::TEXT);
}
FieldSpec integer_field(std::string name) {
    return make_field(std::move(name), Kind::INTEGER);
}
FieldSpec real_field(std::string name) {
    return make_field(std::move(name), Kind::REAL);
}
FieldSpec timestamp_field(std::string name) {
    return make_field(std::move(name), Kind::TIMESTAMP);
}
FieldSpec boolean_field(std::string name) {
    return make_field(std::move(name), Kind::BOOLEAN);
}

FieldSpec text_enum_field(std::string name, std::vector<std::string> allowed) {
    FieldSpec field = make_field(std::move(name), Kind::TEXT_ENUM);
    field.allowed_texts = std::move(allowed);
    return field;
}

// Copies the member values as the allowed set and keeps a pointer to the enumeration, which
// therefore must outlive the field; the accessors in enumeration.cpp return statics that do.
FieldSpec int_enum_field(std::string name, const EnumerationInfo& enumeration) {
    FieldSpec field = make_field(std::move(name), Kind::INT_ENUM);
    for (const auto& member : enumeration.members) {
        field.allowed_integers.push_back(member.value);
    }
    field.enumeration = &enumeration;
    return field;
}

// This overload sets no enumeration pointer, only the allowed integers.
FieldSpec int_enum_field(std::string name, std::vector<long long> allowed) {
    FieldSpec field = make_field(std::move(name), Kind::INT_ENUM);
    field.allowed_integers = std::move(allowed);
    return field;
}

FieldSpec foreign_key(std::string name, std::string references, OnDelete on_delete) {
    FieldSpec field = make_field(std::move(name), Kind::FOREIGN_KEY);
    field.references = std::move(references);
    field.on_delete = on_delete;
    return field;
}

FieldSpec nullable_foreign_key(std::string name, std::string references, OnDelete on_delete) {
    return foreign_key(std::move(name), std::move(references), on_delete).set_nullable();
}

// An explicitly chosen widget wins; under AUTO, text, timestamp and foreign key fields get a plain
// text control.
Widget FieldSpec::form_widget() const {
    if (widget != Widget::AUTO) {
        return widget;
    }
    switch (kind) {
    case Kind::REAL:
        return Widget::NUMBER;
    case Kind::INTEGER:
        return Widget::INTEGER;
    case Kind::BOOLEAN:
        return Widget::CHECKBOX;
    case Kind::TEXT_ENUM:
    case Kind::INT_ENUM:
        return Widget::DROPDOWN;
    default:
        return Widget::TEXT;
    }
}

// The typed overloads copy the name out of the Field and delegate, so the value type of the Field
// decides which builders accept it.
FieldSpec text_field(Field<std::string> field) {
    return text_field(std::string(field.name));
}
FieldSpec integer_field(Field<long long> field) {
    return integer_field(std::string(field.name));
}
FieldSpec real_field(Field<double> field) {
    return real_field(std::string(field.name));
}
FieldSpec boolean_field(Field<bool> field) {
    return boolean_field(std::string(field.name));
}
FieldSpec timestamp_field(Field<long long> field) {
    return timestamp_field(std::string(field.name));
}
FieldSpec text_enum_field(Field<std::string> field, std::vector<std::string> allowed) {
    return text_enum_field(std::string(field.name), std::move(allowed));
}
FieldSpec int_enum_field(Field<long long> field, const EnumerationInfo& enumeration) {
    return int_enum_field(std::string(field.name), enumeration);
}
FieldSpec int_enum_field(Field<long long> field, std::vector<long long> allowed) {
    return int_enum_field(std::string(field.name), std::move(allowed));
}
FieldSpec foreign_key(Field<long long> field, std::string references, OnDelete on_delete) {
    return foreign_key(std::string(field.name), std::move(references), on_delete);
}
FieldSpec nullable_foreign_key(Field<long long> field, std::string references, OnDelete on_delete) {
    return nullable_foreign_key(std::string(field.name), std::move(references), on_delete);
}

// Renders a value for error messages: null as None, booleans as True or False, strings in single
// quotes with quote and backslash escaped, so it's becomes 'it\'s'.
std::string literal(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return "None";
    case Value::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Value::value_t::number_float:
        return qel::text::real_text(value.get<double>());
    case Value::value_t::string: {
        std::string text = "'";
        for (char ch : value.get_ref<const std::string&>()) {
            if (ch == '\'' || ch == '\\') {
                text += '\\';
            }
            text += ch;
        }
        return text + "'";
    }
    default:
        return value.dump();
    }
}

Value convert_field_value(const std::string& table, const FieldSpec& field, const Value& value) {
    // Every Refusal from convert leaves as a ValueError such as "t.f=9: Only values of {0, 1}
    // allowed"; other exceptions pass through unchanged.
    try {
        return convert(field, value);
    } catch (const Refusal& refusal) {
        throw ValueError(table + "." + field.name + "=" + literal(value) + ": " + refusal.reason);
    }
}

} // namespace qeldispatch::model
