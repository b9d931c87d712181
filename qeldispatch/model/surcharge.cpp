/*
 * Defines the surcharge tables and how surcharge totals are computed. Two template tables share
 * one declaration builder: Surcharge for orders, and PumpSurcharge, which has an export name and
 * fewer price types. OrderSurcharge holds the lines of an order, and each line may point back to
 * its Surcharge template. price_calc turns a price type and its inputs into a total;
 * calc_price_total feeds it from stored lines and line_total from raw form values.
 * update_surcharges replaces an order's lines, while match_lines_to_templates, form_lines and
 * template_diff prepare lines and choices for the order forms.
 */
#include "qeldispatch/model/surcharge.hpp"

#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/setup.hpp"

#include <algorithm>
#include <cmath>

namespace qeldispatch::model {

namespace {

using Type = SurchargePriceType;

// The foreign key from an order line to its order. It is used in the table declaration, the
// related lookups and the DELETE in update_surcharges.
constexpr Field<long long> ORDER{"order"};

constexpr const char* PRICE_TYPE_STR = "_price_type_str";
constexpr const char* PRICE_STR = "_price_str";
constexpr const char* PERCENTAGE_STR = "_percentage_str";
constexpr const char* PRICE_TOTAL_STR = "_price_total_str";

// The price types an order surcharge may take; pump surcharges allow only FIXED and
// PER_OTHER_UNIT. These lists become the allowed integers of the price_type field and the form
// options.
const std::vector<Type> ORDER_TYPES = {Type::FIXED, Type::PER_CUBIC_METER, Type::PER_OTHER_UNIT,
                                       Type::PRICE_CONCRETE_PERCENTAGE};
const std::vector<Type> PUMP_TYPES = {Type::FIXED, Type::PER_OTHER_UNIT};

// The enumerator's underlying integer, as the price_type column and the form values hold it.
long long value_of(Type type) {
    return static_cast<long long>(type);
}

// A number of a form line or mapping: nothing for null and the empty text; std::nullopt in
// `readable` when the value is neither a number nor a text that reads as one.
std::optional<double> number_in(const Value& value, bool& readable) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // A text of only spaces and tabs counts as empty. It yields nothing and leaves `readable`
        // as it is.
        if (text.find_first_not_of(" \t") == std::string::npos) {
            return std::nullopt;
        }
        if (const auto number = qel::text::parse_real(text)) {
            return number;
        }
    }
    // Reached for booleans, arrays, objects and texts that do not parse. For example, "abc" clears
    // `readable` and gives nothing, so callers can tell a bad value from no value. `readable` is
    // never set back to true, so one flag collects several reads.
    readable = false;
    return std::nullopt;
}

std::optional<double> number_at(const Value& mapping, const char* key, bool& readable) {
    // A mapping that is not an object, or that lacks the key, gives nothing and leaves `readable`
    // untouched.
    if (!mapping.is_object()) {
        return std::nullopt;
    }
    const auto found = mapping.find(key);
    return found == mapping.end() ? std::nullopt : number_in(*found, readable);
}

// The price type of a form item or line: its `price_type` as a whole number (a numeric text
// too); FIXED when it has none; nothing when it cannot be read.
std::optional<long long> price_type_in(const Value& item) {
    const Value value =
        item.is_object() ? item.value(surcharge::price_type.name, Value(nullptr)) : Value(nullptr);
    if (value.is_null()) {
        return value_of(Type::FIXED);
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_string()) {
        // A numeric text such as "3" is parsed, and a text that is not an integer gives nothing.
        return qel::text::parse_integer(value.get<std::string>());
    }
    // A float with no fractional part counts, so 2.0 is type 2, while 2.5 cannot be read.
    if (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>()) {
        return static_cast<long long>(value.get<double>());
    }
    return std::nullopt;
}

// The currency symbol from the setup settings, empty when unset. It is read again on each call.
std::string symbol() {
    return setup_model().setting(setup::currency_symbol).value_or("");
}

// Only null and the empty text are blank. A text of spaces, 0 and false are not.
bool is_blank(const Value& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

// A value as the template comparison writes it.
std::string diff_text(const Value& value) {
    if (value.is_null()) {
        return "None";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    // Floats are written by real_text. Integers, arrays and objects fall through to dump(), so 3
    // is written as "3".
    if (value.is_number_float()) {
        return qel::text::real_text(value.get<double>());
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump();
}

// The five fields every surcharge table shares, in this order; template_declaration relies on the
// name being at index 1. The enumeration's allowed integers are replaced by `allowed`, which
// narrows what the field accepts for each table.
std::vector<FieldSpec> base_fields(const std::vector<Type>& allowed) {
    FieldSpec price_type = int_enum_field(surcharge::price_type, surcharge_price_type_enumeration())
                               .set_default(value_of(Type::FIXED));
    price_type.allowed_integers.clear();
    for (const Type type : allowed) {
        price_type.allowed_integers.push_back(value_of(type));
    }
    return {
        std::move(price_type),
        text_field(surcharge::name).set_required(),
        real_field(surcharge::price).set_nullable().set_caption("{Price}"),
        real_field(surcharge::percentage).set_nullable().set_caption("{price_percentage}"),
        text_field(surcharge::unit_name).set_nullable(),
    };
}

// These test the raw form item. An item without price_type counts as FIXED. An unreadable one
// matches no type_is(X), since nothing never equals X, but it matches every type_is_not.
std::function<bool(const Value&)> type_is(Type type) {
    return [type](const Value& item) { return price_type_in(item) == value_of(type); };
}

std::function<bool(const Value&)> type_is_not(Type type) {
    return [type](const Value& item) { return price_type_in(item) != value_of(type); };
}

// The declaration of a template table; `pump` adds the export name.
TableDeclaration template_declaration(bool pump) {
    const std::vector<Type>& allowed = pump ? PUMP_TYPES : ORDER_TYPES;
    std::vector<FieldSpec> fields = base_fields(allowed);
    // Index 1 is the name field from base_fields, so template names must be unique. Order lines do
    // not get this flag.
    fields[1].set_unique();
    fields.push_back(boolean_field(surcharge::auto_apply).set_default(false));
    if (pump) {
        fields.push_back(text_field(surcharge::export_name).set_nullable());
    }
    // The form's price_type choices follow the same allowed list, so pump forms offer only FIXED
    // and PER_OTHER_UNIT.
    std::vector<long long> options;
    for (const Type type : allowed) {
        options.push_back(value_of(type));
    }
    // The price and percentage rows exclude each other. The percentage row shows only for
    // PRICE_CONCRETE_PERCENTAGE and the price row for every other type. The unit name shows only
    // for PER_OTHER_UNIT. Both price rows depend on Switch::MODULE_PRICES.
    std::vector<FormRow> form = {
        form_row(surcharge::name),
        form_row(surcharge::price_type).with_options([options] {
            return surcharge_price_type_enumeration().form_options(options);
        }),
        form_row(surcharge::price)
            .when(Switch::MODULE_PRICES)
            .only_if(type_is_not(Type::PRICE_CONCRETE_PERCENTAGE)),
        form_row(surcharge::percentage)
            .when(Switch::MODULE_PRICES)
            .only_if(type_is(Type::PRICE_CONCRETE_PERCENTAGE)),
        form_row(surcharge::unit_name).only_if(type_is(Type::PER_OTHER_UNIT)),
        form_row(surcharge::auto_apply),
    };
    std::vector<ListColumn> list = {
        list_column(surcharge::name),
        list_column(surcharge::price).when(Switch::MODULE_PRICES),
        list_column(PRICE_TYPE_STR)
            .with_title("{price_type}")
            .ordered_by(surcharge::price_type)
            .not_searched(),
        list_column(surcharge::unit_name),
        list_column(PERCENTAGE_STR)
            .with_title("{price_percentage}")
            .ordered_by(surcharge::percentage)
            .when(Switch::MODULE_PRICES)
            .not_searched(),
        list_column(surcharge::auto_apply),
    };
    TableFacts facts{
        .position = pump ? 6 : 37,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lists_menu = {pump ? MenuEntry{"/pump_surcharges", "{PumpSurcharges}", 16,
                                        Switch::MODULE_PUMPS}
                            : MenuEntry{"/surcharges", "{Surcharges}", 15, Switch::MODULE_PRICES}},
    };
    // Only pump templates get the export name, and only order templates get a REST entry, under
    // the prices module.
    if (pump) {
        form.push_back(form_row(surcharge::export_name));
        list.push_back(list_column(surcharge::export_name));
    } else {
        facts.rest = {"surcharges", REST_ALL, {Switch::MODULE_PRICES}};
    }
    return {
        TableSpec(pump ? "PumpSurcharge" : "Surcharge", SEARCHABLE, std::move(fields)),
        std::move(facts),
        std::move(form),
        std::move(list),
    };
}

// Order lines have no auto_apply. They carry the template link, which becomes null when the
// template is deleted, the amount used by PER_OTHER_UNIT, and the order, whose deletion removes
// its lines.
TableDeclaration order_surcharge_declaration() {
    std::vector<FieldSpec> fields = base_fields(ORDER_TYPES);
    fields.push_back(nullable_foreign_key(surcharge::template_, "Surcharge", OnDelete::SET_NULL));
    fields.push_back(real_field(surcharge::amount).set_nullable());
    fields.push_back(foreign_key(ORDER, "Order", OnDelete::CASCADE));
    return {
        TableSpec("OrderSurcharge", PLAIN, std::move(fields), {{surcharge::name.name, ORDER.name}}),
        TableFacts{.position = 24},
    };
}

// The order's concrete price as the order price calculation has it: unit price × volume.
std::optional<double> concrete_price_of(const std::optional<Record>& order) {
    if (!order) {
        return std::nullopt;
    }
    const auto price = order->get(order::best_price);
    const auto volume = order->get(order::volume);
    if (!price || !volume) {
        return std::nullopt;
    }
    // For example, a best price of 80 per m³ and a volume of 7.5 give 600.
    return *price * *volume;
}

} // namespace

// Every type needs a price, but each other input matters only to its own type. FIXED 25 gives 25
// whatever the volume. PER_CUBIC_METER 10 with volume 8 gives 80, and PER_OTHER_UNIT 4 with amount
// 3 gives 12. For PRICE_CONCRETE_PERCENTAGE the price is the concrete price, so 600 at 5 gives 30.
std::optional<double> price_calc(SurchargePriceType type, std::optional<double> price,
                                 std::optional<double> volume, std::optional<double> amount,
                                 std::optional<double> percentage) {
    if (!price) {
        return std::nullopt;
    }
    switch (type) {
    case Type::FIXED:
        return price;
    case Type::PER_CUBIC_METER:
        return volume ? std::optional(*price * *volume) : std::nullopt;
    case Type::PER_OTHER_UNIT:
        return amount ? std::optional(*price * *amount) : std::nullopt;
    case Type::PRICE_CONCRETE_PERCENTAGE:
        return percentage ? std::optional(*price * *percentage / 100.0) : std::nullopt;
    }
    // Reached only for an integer cast to the type that matches no enumerator.
    return std::nullopt;
}

// ---- the tables ----

BaseSurchargeModel::BaseSurchargeModel(TableDeclaration declaration,
                                       std::vector<SurchargePriceType> allowed)
    : Model(std::move(declaration)), allowed_(std::move(allowed)) {}

SurchargePriceType BaseSurchargeModel::price_type_of(const Record& record) {
    // A missing price_type reads as FIXED.
    return static_cast<Type>(record.get(surcharge::price_type).value_or(value_of(Type::FIXED)));
}

// Refuses each field the price type does not use: unit_name for any type but PER_OTHER_UNIT, a
// nonzero price for PRICE_CONCRETE_PERCENTAGE, and a nonzero percentage for every other type. A
// price or percentage of exactly 0 passes.
void SurchargeTemplateModel::validate(Record& record) const {
    const Type type = price_type_of(record);
    const auto refuse = [&](const char* field) {
        throw ValueError(name() + "(price_type=" +
                         surcharge_price_type_enumeration().member(value_of(type))->name +
                         ") cannot set field '" + field + "'");
    };
    if (type != Type::PER_OTHER_UNIT && record.get(surcharge::unit_name)) {
        refuse(surcharge::unit_name.name);
    }
    if (type == Type::PRICE_CONCRETE_PERCENTAGE && record.get(surcharge::price).value_or(0) != 0) {
        refuse(surcharge::price.name);
    }
    if (type != Type::PRICE_CONCRETE_PERCENTAGE &&
        record.get(surcharge::percentage).value_or(0) != 0) {
        refuse(surcharge::percentage.name);
    }
}

// Clears the fields the effective price type does not use, then runs the base update. Switching a
// template from PER_OTHER_UNIT to FIXED therefore drops its unit name instead of failing validate.
// The effective type is the one in `data`, converted as the field converts it, else the record's
// current one.
void SurchargeTemplateModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    if (data.is_object()) {
        long long type = value_of(price_type_of(record));
        const Value given = data.value(surcharge::price_type.name, Value(nullptr));
        if (!given.is_null()) {
            type = convert_field_value(name(), table().field(surcharge::price_type.name), given)
                       .get<long long>();
        }
        if (type != value_of(Type::PER_OTHER_UNIT)) {
            data[surcharge::unit_name.name] = nullptr;
        }
        // Exactly one of price and percentage is nulled: the price for the percentage type, the
        // percentage for every other type.
        data[type == value_of(Type::PRICE_CONCRETE_PERCENTAGE) ? surcharge::price.name
                                                               : surcharge::percentage.name] =
            nullptr;
    }
    Model::from_enhanced_dict(record, std::move(data), create);
}

Value SurchargeTemplateModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[PRICE_TYPE_STR] =
        surcharge_price_type_enumeration().tran(value_of(price_type_of(record)));
    mapping[PRICE_STR] = format_price(record.get(surcharge::price), symbol());
    if (const auto percentage = record.get(surcharge::percentage)) {
        // std::signbit gives "+" to zero and positive values. A negative percentage keeps the
        // minus sign that real_text writes, and -0.0 gets no sign at all.
        mapping[PERCENTAGE_STR] =
            (std::signbit(*percentage) ? "" : "+") + qel::text::real_text(*percentage) + " %";
    }
    return mapping;
}

// All templates in id order, as full mappings. order_form_lines offers them as the catalogue of
// choices.
Value SurchargeTemplateModel::all_enhanced() const {
    Value templates = Value::array();
    for (const Record& record : select().order_by(ID).all()) {
        templates.push_back(as_enhanced_dict(record));
    }
    return templates;
}

// Only the templates marked auto_apply, in id order, as full mappings.
Value SurchargeTemplateModel::auto_applied() const {
    Value templates = Value::array();
    for (const Record& record :
         select().where(surcharge::auto_apply.name, "=", true).order_by(ID).all()) {
        templates.push_back(as_enhanced_dict(record));
    }
    return templates;
}

// The fields template_diff compares between an order line and its template. Percentage and amount
// are not among them.
std::vector<std::string> SurchargeTemplateModel::compared_fields() const {
    return {surcharge::name.name, surcharge::price.name, surcharge::price_type.name,
            surcharge::unit_name.name};
}

SurchargeModel::SurchargeModel()
    : SurchargeTemplateModel(template_declaration(false), ORDER_TYPES) {}

PumpSurchargeModel::PumpSurchargeModel()
    : SurchargeTemplateModel(template_declaration(true), PUMP_TYPES) {}

// Pump lines also compare the export name.
std::vector<std::string> PumpSurchargeModel::compared_fields() const {
    std::vector<std::string> fields = SurchargeTemplateModel::compared_fields();
    fields.emplace_back(surcharge::export_name.name);
    return fields;
}

const SurchargeModel& surcharge_model() {
    static const SurchargeModel model;
    return model;
}

const PumpSurchargeModel& pump_surcharge_model() {
    static const PumpSurchargeModel model;
    return model;
}

// ---- the lines of an order ----

OrderSurchargeModel::OrderSurchargeModel()
    : BaseSurchargeModel(order_surcharge_declaration(), ORDER_TYPES) {}

// For PRICE_CONCRETE_PERCENTAGE the line's own price is ignored and `concrete_price` is used
// instead. The volume comes only from the related order, so a PER_CUBIC_METER line without an
// order gives nothing.
std::optional<double>
OrderSurchargeModel::calc_price_total(const Record& line,
                                      std::optional<double> concrete_price) const {
    const Type type = price_type_of(line);
    const auto order = related(line, ORDER.name);
    return price_calc(
        type, type == Type::PRICE_CONCRETE_PERCENTAGE ? concrete_price : line.get(surcharge::price),
        order ? order->get(order::volume) : std::nullopt, line.get(surcharge::amount),
        line.get(surcharge::percentage));
}

Value OrderSurchargeModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    // When the template has been deleted and the link set to null, `_template` is null, which
    // template_diff reports as a deleted record.
    const auto found = related(record, surcharge::template_.name);
    const std::optional<Value> template_mapping =
        found ? std::optional(surcharge_model().as_enhanced_dict(*found)) : std::nullopt;
    mapping["_template"] = template_mapping ? *template_mapping : Value(nullptr);

    const std::string currency = symbol();
    const auto price = record.get(surcharge::price);
    // The concrete price is the order's unit price × volume, so percentage lines follow the
    // order's current price.
    const auto total = calc_price_total(record, concrete_price_of(related(record, ORDER.name)));
    const auto vat_of_total = vat(total);
    const auto total_with_vat = with_vat(total);
    const auto or_null = [](const std::optional<double>& value) {
        return value ? Value(*value) : Value(nullptr);
    };
    const auto text_or_null = [](const std::optional<double>& value) {
        const auto text = safe_round(value);
        return text ? Value(*text) : Value(nullptr);
    };
    mapping["_price_total_calculated"] = or_null(total);
    mapping["_price_total_calculated_vat"] = or_null(vat_of_total);
    mapping["_price_total_calculated_vat_str"] = text_or_null(vat_of_total);
    mapping["_price_total_calculated_with_vat"] = or_null(total_with_vat);
    mapping["_price_total_calculated_with_vat_str"] = text_or_null(total_with_vat);
    mapping["_price_amount_str"] = text_or_null(price);
    mapping[PRICE_STR] = format_price(price, currency);
    mapping["_price_total_calculated_str"] = format_price(total, currency);
    mapping["_price_total_calculated_amount_str"] = text_or_null(total);
    // The comparison uses the order surcharge templates' fields, since the line's foreign key
    // points to Surcharge.
    mapping["_template_diff"] =
        template_diff(mapping, template_mapping, surcharge_model().compared_fields());
    return mapping;
}

// Replaces the order's lines wholesale: it deletes them all, then saves one record per named line,
// all inside with_transaction. The order must already have an id, because id().value() needs one.
void OrderSurchargeModel::update_surcharges(const Record& order, const Value& lines) const {
    const long long order_id = order.id().value();
    db::database().with_transaction([&] {
        db::database().execute("DELETE FROM " + table().sql_name() + " WHERE " +
                                   sql_identifier(ORDER.name) + " = ?",
                               {order_id});
        // A `lines` value that is not an array counts as no lines, and all existing lines are
        // still deleted.
        for (const Value& line : lines.is_array() ? lines : Value::array()) {
            // Skips lines without a non-blank name, including the empty object that form_lines
            // appends.
            if (!line_has_name(line)) {
                continue;
            }
            // The template the line was picked from: its own `template`, else the id of a
            // line chosen from the catalogue (own lines carry negative ids).
            Value chosen = line.value(surcharge::template_.name, Value(nullptr));
            // A template of 0 counts as none. A line with id 7 and no template links to template
            // 7, while an own line with id -3 links to none.
            if (chosen.is_null() || chosen == 0) {
                const Value id = line.value(ID, Value(nullptr));
                chosen = id.is_number() && id.get<double>() > 0 ? id : Value(nullptr);
            }
            if (!chosen.is_null() &&
                !surcharge_model().find(
                    convert_field_value(name(), table().field(surcharge::template_.name), chosen)
                        .get<long long>())) {
                chosen = nullptr; // deleted meanwhile: the line stands on its own
            }
            // The key must be present, but its value may be null.
            if (!line.contains(surcharge::unit_name.name)) {
                throw ValueError(name() + ": the surcharge line '" +
                                 line[surcharge::name.name].get<std::string>() +
                                 "' has no unit_name");
            }
            Record record = new_record();
            record.set(ORDER.name, order_id);
            record.set(surcharge::template_.name, chosen);
            record.set(surcharge::name.name, line[surcharge::name.name]);
            record.set(surcharge::price.name, line.value(surcharge::price.name, Value(nullptr)));
            // A missing price_type is stored as FIXED.
            record.set(surcharge::price_type.name,
                       line.value(surcharge::price_type.name, Value(value_of(Type::FIXED))));
            record.set(surcharge::unit_name.name, line[surcharge::unit_name.name]);
            // A missing amount becomes 1.0, so a PER_OTHER_UNIT line without a quantity counts as
            // one unit. An explicit null or "" is stored as null, and that line's total is then
            // nothing.
            const Value amount = line.value(surcharge::amount.name, Value(1.0));
            record.set(surcharge::amount.name, is_blank(amount) ? Value(nullptr) : amount);
            record.set(surcharge::percentage.name,
                       line.value(surcharge::percentage.name, Value(nullptr)));
            save(record);
        }
    });
}

// Builds the surcharge lines of an order form. When the item's `_all_surcharges` is already an
// array, its lines and choices are kept as given. Otherwise the stored line mappings are matched
// against all templates. Each line then gets its price texts, with totals by the item's volume; if
// the volume cannot be read, the totals are computed without a volume.
SurchargeChoices OrderSurchargeModel::order_form_lines(const Value& item) const {
    SurchargeChoices choices;
    const Value given =
        item.is_object() ? item.value("_all_surcharges", Value(nullptr)) : Value(nullptr);
    const Value lines =
        item.is_object() ? item.value("_surcharges", Value::array()) : Value::array();
    if (given.is_array()) {
        choices.lines = lines;
        choices.all = given;
    } else {
        choices = match_lines_to_templates(lines, surcharge_model().all_enhanced());
    }
    bool readable = true;
    const auto volume = number_at(item, order::volume.name, readable);
    choices.lines = form_lines(choices.lines, [&](const Value& line) {
        return line_total(line, readable ? volume : std::nullopt);
    });
    return choices;
}

const OrderSurchargeModel& order_surcharge_model() {
    static const OrderSurchargeModel model;
    return model;
}

// ---- comparison with the template ----

Value template_diff(const Value& line, const std::optional<Value>& template_mapping,
                    const std::vector<std::string>& fields) {
    if (!template_mapping || !template_mapping->is_object()) {
        // Without a template mapping, the line is reported as detached from its template.
        return "| {record_deleted}.";
    }
    std::string items;
    for (const auto& field : fields) {
        Value own = line.value(field, Value(nullptr));
        Value original = template_mapping->value(field, Value(nullptr));
        bool differs = false;
        if (field == surcharge::price.name) {
            // The template's price as the forms show it; a line copied from it carries either
            // that or the full stored price, and both count as unchanged.
            original = round_default(original);
            differs = round_default(own) != original;
        } else {
            // Other fields count null and "" as equal. Everything else compares by JSON equality,
            // where 5 and 5.0 are equal but "5" and 5 are not.
            differs = !(is_blank(own) && is_blank(original)) && own != original;
        }
        if (differs) {
            // Each difference reads "{field} own -> template", and the differences are joined by
            // commas.
            items += (items.empty() ? "" : ", ") + ("{" + field + "} ") + diff_text(own) + " -> " +
                     diff_text(original);
        }
    }
    // With no differences the result is null; otherwise the list is wrapped as "| {changed}.
    // (...)".
    if (items.empty()) {
        return nullptr;
    }
    return "| {changed}. (" + items + ")";
}

// ---- surcharge lines of the order forms ----

SurchargeChoices match_lines_to_templates(const Value& line_mappings, Value all_templates) {
    SurchargeChoices choices;
    Value front = Value::array();
    for (Value line : line_mappings) {
        const bool gone = line.value("_template", Value(nullptr)).is_null() ||
                          line.value(surcharge::template_.name, Value(nullptr)).is_null();
        const bool changed = !line.value("_template_diff", Value(nullptr)).is_null();
        if (gone || changed) {
            // A line without an id gets 0, which update_surcharges also treats as no template.
            line[ID] = -line.value(ID, 0LL);
            front.push_back(line);
        } else {
            line[ID] = line[surcharge::template_.name];
        }
        choices.lines.push_back(std::move(line));
    }
    for (auto& offered : all_templates) {
        front.push_back(std::move(offered));
    }
    choices.all = std::move(front);
    return choices;
}

// The type must be a known enumeration member, and price, amount and percentage must all be
// readable; any unreadable number makes the total nothing. Only for PRICE_CONCRETE_PERCENTAGE with
// a concrete price given does that price replace the line's own price; without one, the line's
// price stands.
std::optional<double> line_total(const Value& line, std::optional<double> volume,
                                 std::optional<double> concrete_price) {
    const auto type = price_type_in(line);
    if (!type || !surcharge_price_type_enumeration().member(*type)) {
        return std::nullopt;
    }
    bool readable = true;
    std::optional<double> price = number_at(line, surcharge::price.name, readable);
    const auto amount = number_at(line, surcharge::amount.name, readable);
    const auto percentage = number_at(line, surcharge::percentage.name, readable);
    if (!readable) {
        return std::nullopt;
    }
    const auto price_type = static_cast<Type>(*type);
    if (price_type == Type::PRICE_CONCRETE_PERCENTAGE && concrete_price) {
        price = concrete_price;
    }
    return price_calc(price_type, price, volume, amount, percentage);
}

// Skips values that are not objects and rows whose values are all blank, and adds the price texts
// to each remaining line. The result always ends with one empty object, so an empty row left from
// a previous pass is dropped and added once again.
Value form_lines(const Value& lines,
                 const std::function<std::optional<double>(const Value&)>& total) {
    const std::string currency = symbol();
    Value result = Value::array();
    for (Value line : lines.is_array() ? lines : Value::array()) {
        if (!line.is_object() || std::all_of(line.begin(), line.end(), is_blank)) {
            continue;
        }
        bool readable = true;
        // An unreadable price is formatted the same as no price.
        const auto price = number_at(line, surcharge::price.name, readable);
        line[PRICE_STR] = format_price(price, currency);
        line[PRICE_TOTAL_STR] = format_price(total(line), currency);
        result.push_back(std::move(line));
    }
    result.push_back(Value::object());
    return result;
}

// The form field mapping for surcharges. `k` is the form key, and the two arrays are the ones
// order_form_lines reads back from an item.
Value surcharge_field(const std::string& key, Value lines, Value all_templates, bool full_width) {
    Value field = {{"k", key},
                   {"_surcharges", std::move(lines)},
                   {"_all_surcharges", std::move(all_templates)}};
    if (full_width) {
        field["full_width"] = true;
    }
    return field;
}

// A line counts only when its name is a text that is not blank after trimming. A numeric name does
// not count.
bool line_has_name(const Value& line) {
    if (!line.is_object()) {
        return false;
    }
    const Value name = line.value(surcharge::name.name, Value(nullptr));
    return name.is_string() && !qel::text::trim_blanks(name.get<std::string>()).empty();
}

} // namespace qeldispatch::model
