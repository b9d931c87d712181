/*
 * Table-driven checks of convert_field_value against the table name "Customer". Each case pairs a
 * field built by the same builders the tables use with an input value, and either the value that
 * must be stored or the exact text of the refusal. One parameterised test runs every case, so a
 * new rule of a field type is covered by adding one row to the list.
 */
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qeldispatch::model {
namespace {

// One row of the table: when refusal is null the value must be accepted and its dump must equal
// that of stored; otherwise conversion must throw a ValueError whose text equals refusal character
// for character.
struct Case {
    const char* name;
    // Built with the declaration builders and their steps, so defaults such as non-nullable are
    // part of what each case checks.
    FieldSpec field;
    Value given;
    Value stored;        // when accepted
    const char* refusal; // when refused: the whole message
};

// googletest finds this overload for the parameter type and prints only the case name, rather than
// the bytes of the FieldSpec inside it, when a case fails.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class FieldTypes : public ::testing::TestWithParam<Case> {};

// The table name is fixed, which is why every refusal text in the list starts with "Customer.".
TEST_P(FieldTypes, ConvertOrRefuseWithTheMessage) {
    const Case& c = GetParam();
    if (c.refusal == nullptr) {
        const Value stored = convert_field_value("Customer", c.field, c.given);
        // Comparing dumps makes the JSON type count as well as the value: an integer 3 dumps as
        // "3" and a real 3.0 as "3.0", so a real left where an integer belongs fails.
        EXPECT_EQ(stored.dump(), c.stored.dump());
    } else {
        try {
            convert_field_value("Customer", c.field, c.given);
            // Reached only when no exception was thrown; the fatal failure ends the test.
            FAIL() << "accepted " << c.given.dump();
        } catch (const ValueError& error) {
            // An exception of another type is not caught here, and googletest reports it as an
            // error of this case.
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

// A NaN as a number, not as text, so the finite check on doubles is reached directly; its literal
// in the message is nan without quotes.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Worked examples from the list: 3.9 and -3.9 become 3 and -3 (truncation toward zero); "  "
// becomes null for a nullable text field but "" for a non-nullable one; 0 becomes null for a
// nullable foreign key; true is refused by an integer enumeration before its members are checked;
// a quote inside a text literal is escaped with a backslash. The last argument names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldTypes,
    ::testing::Values(
        Case{"text_stripped", text_field("name"), "  Kolín ", "Kolín", nullptr},
        Case{"text_blank_nullable_is_null", text_field("city").set_nullable(), "   ", nullptr,
             nullptr},
        Case{"text_blank_not_null_is_empty", text_field("name"), "   ", "", nullptr},
        Case{"text_refuses_number", text_field("name"), 12, nullptr,
             "Customer.name=12: String expected"},
        Case{"text_refuses_null", text_field("name"), nullptr, nullptr,
             "Customer.name=None: Non-nullable field"},
        Case{"integer_truncates_real", integer_field("count"), 3.9, 3, nullptr},
        Case{"integer_negative_real_toward_zero", integer_field("count"), -3.9, -3, nullptr},
        Case{"integer_from_text", integer_field("count"), "12", 12, nullptr},
        Case{"integer_from_boolean", integer_field("count"), true, 1, nullptr},
        Case{"integer_refuses_real_text", integer_field("count"), "12.5", nullptr,
             "Customer.count='12.5': invalid literal for int() with base 10: '12.5'"},
        Case{"integer_refuses_word", integer_field("count"), "abc", nullptr,
             "Customer.count='abc': invalid literal for int() with base 10: 'abc'"},
        Case{"integer_refuses_list", integer_field("count"), Value::array({1}), nullptr,
             "Customer.count=[1]: int() argument must be a string or a number, not 'list'"},
        Case{"real_from_exponent_text", real_field("distance"), "1e3", 1000.0, nullptr},
        Case{"real_from_integer", real_field("distance"), 2, 2.0, nullptr},
        Case{"real_from_boolean", real_field("distance"), false, 0.0, nullptr},
        Case{"real_refuses_nan_text", real_field("distance"), "nan", nullptr,
             "Customer.distance='nan': Only finite values allowed"},
        Case{"real_refuses_infinity_text", real_field("distance"), "-Infinity", nullptr,
             "Customer.distance='-Infinity': Only finite values allowed"},
        Case{"real_refuses_nan", real_field("distance"), NaN, nullptr,
             "Customer.distance=nan: Only finite values allowed"},
        Case{"real_refuses_comma", real_field("distance"), "1,5", nullptr,
             "Customer.distance='1,5': could not convert string to float: '1,5'"},
        Case{"real_nullable_null", real_field("distance").set_nullable(), nullptr, nullptr,
             nullptr},
        Case{"timestamp_truncates", timestamp_field("t"), 90.9, 90, nullptr},
        Case{"text_enum_member", text_enum_field("type", {"Aggregate", "Cement"}), " Cement ",
             "Cement", nullptr},
        Case{"text_enum_refuses_other", text_enum_field("type", {"Aggregate", "Cement"}), "Sand",
             nullptr, "Customer.type='Sand': Only values of {'Aggregate', 'Cement'} allowed"},
        Case{"int_enum_member_from_text",
             int_enum_field("payment_type", payment_type_enumeration()), "2", 2, nullptr},
        Case{"int_enum_refuses_boolean_first",
             int_enum_field("payment_type", payment_type_enumeration()), true, nullptr,
             "Customer.payment_type=True: Boolean value not allowed"},
        Case{"int_enum_refuses_other", int_enum_field("payment_type", payment_type_enumeration()),
             7, nullptr, "Customer.payment_type=7: Only values of {0, 1, 2, 3} allowed"},
        Case{"boolean", boolean_field("hidden"), true, true, nullptr},
        Case{"boolean_refuses_text", boolean_field("hidden"), "yes", nullptr,
             "Customer.hidden='yes': Boolean expected"},
        Case{"foreign_key_id", foreign_key("contract", "Contract", OnDelete::RESTRICT), "5", 5,
             nullptr},
        Case{"foreign_key_zero_is_none",
             nullable_foreign_key("pricelist", "Pricelist", OnDelete::SET_NULL), 0, nullptr,
             nullptr},
        Case{"foreign_key_required", foreign_key("contract", "Contract", OnDelete::RESTRICT),
             nullptr, nullptr, "Customer.contract=None: Non-nullable field"},
        Case{"quote_in_literal", integer_field("count"), "it's", nullptr,
             "Customer.count='it\\'s': invalid literal for int() with base 10: 'it\\'s'"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qeldispatch::model
