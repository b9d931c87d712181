// Surcharges: the catalogues of extra charges (Surcharge for orders, PumpSurcharge for pump
// orders) and what every line of a surcharge needs: its total by price type, its comparison with
// the template it was copied from, and the surcharge lines of the order forms. A line copied into
// an order keeps its own name, price and type, so that a later change or deletion of the
// template never changes an issued order.
#pragma once

#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

// The fields of every surcharge table, templates and lines alike.
namespace surcharge {
inline constexpr Field<long long> price_type{"price_type"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<double> price{"price"}; // without VAT; empty for the percentage type
inline constexpr Field<double> percentage{"percentage"};
inline constexpr Field<std::string> unit_name{"unit_name"};
// Templates.
inline constexpr Field<bool> auto_apply{"auto_apply"};
// PumpSurcharge and its lines.
inline constexpr Field<std::string> export_name{"export_name"};
// Lines.
inline constexpr Field<long long> template_{"template"};
inline constexpr Field<double> amount{"amount"};
} // namespace surcharge

// The total of one line: FIXED the price; PER_CUBIC_METER price × volume; PER_OTHER_UNIT
// price × amount; PRICE_CONCRETE_PERCENTAGE price × percentage ÷ 100, where the caller passes the
// order's concrete price as the price. Empty when the price or the value the type needs (volume,
// amount, percentage) is empty.
std::optional<double> price_calc(SurchargePriceType type, std::optional<double> price,
                                 std::optional<double> volume, std::optional<double> amount,
                                 std::optional<double> percentage);

// The base of the surcharge tables: the price types a table allows (its `price_type` field
// refuses the others).
class BaseSurchargeModel : public Model {
public:
    BaseSurchargeModel(TableDeclaration declaration, std::vector<SurchargePriceType> allowed);

    const std::vector<SurchargePriceType>& allowed_price_types() const { return allowed_; }
    // The record's price type (FIXED while none is set).
    static SurchargePriceType price_type_of(const Record& record);

private:
    std::vector<SurchargePriceType> allowed_;
};

// A catalogue of surcharge templates (Surcharge, PumpSurcharge). Saving runs the template rule:
// a field that its price type does not use must stay empty.
class SurchargeTemplateModel : public BaseSurchargeModel {
public:
    using BaseSurchargeModel::BaseSurchargeModel;

    // Refuses with ValueError "<Table>(price_type=<NAME>) cannot set field '<field>'" a
    // `unit_name` on a type other than PER_OTHER_UNIT, a price other than 0 on the percentage
    // type and a percentage other than 0 on any other type.
    void validate(Record& record) const override;
    // The price type is the data's (when given), else the record's. The fields that this type
    // does not use are emptied instead of taken from the data: `unit_name` unless
    // PER_OTHER_UNIT, `price` for the percentage type, `percentage` for the others. So a change
    // of type through the form clears what the old type had set.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // Adds `_price_type_str` (the type's caption), `_price_str` (the price for display with the
    // currency symbol) and, when a percentage is set, `_percentage_str` ("+10.0 %"). `price`
    // stays as stored: the form sends the mapping back, and a rounded price would be saved.
    Value as_enhanced_dict(const Record& record) const override;

    // Every template in its enhanced form, in the order of their ids (`_all_surcharges`).
    Value all_enhanced() const;
    // The templates put on every new order (pump order) form: those with `auto_apply`.
    Value auto_applied() const;
    // The fields that a line is compared on with its template, in the order of the comparison.
    virtual std::vector<std::string> compared_fields() const;
};

// The templates of order surcharges: all four price types.
class SurchargeModel : public SurchargeTemplateModel {
public:
    SurchargeModel();
};

// The templates of pump-order surcharges: FIXED and PER_OTHER_UNIT, with an export name.
class PumpSurchargeModel : public SurchargeTemplateModel {
public:
    PumpSurchargeModel();
    std::vector<std::string> compared_fields() const override;
};

const SurchargeModel& surcharge_model();
const PumpSurchargeModel& pump_surcharge_model();

// How a line differs from its template, from both enhanced forms: null when they agree on every
// compared field; "| {record_deleted}." without a template; else "| {changed}. (" + one item per
// differing field, "{<field>} <line value> -> <template value>", joined by ", " + ")". Prices
// are compared at the currency precision and the template's is shown rounded; reals are written
// in their shortest exact form with a decimal (100.0), empty values as None.
Value template_diff(const Value& line, const std::optional<Value>& template_mapping,
                    const std::vector<std::string>& fields);

// ---- surcharge lines of the order forms ----

// The lines of a form and the templates offered beside them.
struct SurchargeChoices {
    Value lines = Value::array(); // the lines being edited
    Value all = Value::array();   // `_all_surcharges`
};

// Matches a stored order's (pump order's) lines, in their enhanced forms (with `_template_diff`),
// to the offered templates: a line whose template is gone or differs gets the negative of its
// own id as `id` and goes to the front of the offered list (so that it can be chosen again
// unchanged); any other line takes its template's id.
SurchargeChoices match_lines_to_templates(const Value& line_mappings, Value all_templates);

// The total of a line as a form holds it: `price_calc` of the line's type, price, amount and
// percentage with the given volume; for the percentage type `concrete_price` stands for the price
// when given. Empty when a value cannot be read as a number.
std::optional<double> line_total(const Value& line, std::optional<double> volume,
                                 std::optional<double> concrete_price = std::nullopt);

// The lines without the empty ones, each with `_price_str` (its unit price) and
// `_price_total_str` (its `total`) for display with the currency symbol, then one empty line for
// a new entry.
Value form_lines(const Value& lines,
                 const std::function<std::optional<double>(const Value&)>& total);

// The surcharge-lines field record of the form protocol.
Value surcharge_field(const std::string& key, Value lines, Value all_templates,
                      bool full_width = true);

// Whether a line of a form carries a name (lines without one are not stored).
bool line_has_name(const Value& line);

// The surcharge lines of an order: copies of the templates (or lines of the user's own) that keep
// their name, price and type whatever later happens to the template. Written only by
// update_surcharges; deleted with the order.
class OrderSurchargeModel : public BaseSurchargeModel {
public:
    OrderSurchargeModel();

    std::vector<std::string> get_prefetches() const override { return {"Surcharge", "Order"}; }

    // The line total with the order's volume; a percentage line takes `concrete_price` (the
    // order's concrete price), without it nothing.
    std::optional<double> calc_price_total(const Record& line,
                                           std::optional<double> concrete_price) const;
    // Adds `_template` (the template's mapping or null), the total `_price_total_calculated`
    // (a percentage line of the order's concrete price: unit price × volume) with its VAT and
    // texts, the unit price texts and `_template_diff`.
    Value as_enhanced_dict(const Record& record) const override;

    // Replaces every line of the order, in one exclusive transaction: each form line with a
    // name becomes a line of the order, in the given order, with its template (the line's
    // `template`, else its `id` when that is positive; a template since deleted is none), name,
    // price, price type, unit name (the key must be there), amount (1 when the line has no
    // `amount` key) and percentage. A refused line (two of one name, no `unit_name`) undoes the
    // whole replacement, and the order keeps its old lines.
    void update_surcharges(const Record& order, const Value& lines) const;

    // The surcharge lines of the order form: every template offered, the order's lines matched
    // to them (see match_lines_to_templates) unless `item` already carries `_all_surcharges`,
    // each shown with its unit price and its total for the item's volume.
    SurchargeChoices order_form_lines(const Value& item) const;
};

const OrderSurchargeModel& order_surcharge_model();

} // namespace qeldispatch::model
