/*
 * Declares the Material table (fields, form, list columns, routes and menu) and builds the model
 * on it, with queries for the recipe form, the material list and the reports. The consumption and
 * stock queries are built as SQL text. In each, the caller's condition goes in front of a closing
 * time range, and the range's two bound parameters come last. Saves pass through validate, and
 * existing records pass through a type-change check that runs before the base update. GUI saves
 * and deletes set glo::export_material_ini only after the base call returns. One lazily built
 * instance is shared through material_model().
 */
#include "qeldispatch/model/material.hpp"

#include "common/text/encoding.hpp"
#include "common/text/normalize.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/stock_movement.hpp"

#include <algorithm>
#include <cctype>

namespace qeldispatch::model {

namespace {

// Key of the type caption that as_enhanced_dict adds; the list shows it as a column but does not
// search it, since the table has no such field.
constexpr const char* TYPE_STR = "_type_str";

// The cast to unsigned char matters because std::tolower is undefined for negative char values,
// which bytes of non-ASCII text would otherwise be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// A text value, or the empty text for null and anything else.
std::string text_or_empty(const Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Wraps the type in braces like the other caption keys here, so "Cement" becomes "{Cement}".
std::string caption_of_type(const std::string& type) {
    return "{" + type + "}";
}

TableDeclaration declaration() {
    TableFacts facts{
        .position = 30,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = material::name.name,
        .extra_actions = {{{{"icon", "fa-layer-group"},
                            {"name", "{StockMovements}"},
                            {"route", "StockMovement.list"}},
                           Switch::MODULE_STOCK,
                           true}},
        .lists_menu = {{"/materials", "{Materials}", 1, Switch::NONE, true}},
        .rest = {"materials", REST_ALL, {}},
    };
    return {
        TableSpec("Material", HIDEABLE | SEARCHABLE,
                  {
                      text_enum_field(material::type, {ALLOWED_TYPES.begin(), ALLOWED_TYPES.end()}),
                      text_field(material::name).set_unique().set_required(),
                      text_field(material::long_name).set_nullable(),
                      text_field(material::name_for_print).set_nullable(),
                      real_field(material::density).set_nullable(),
                      real_field(material::internal_moisture).set_nullable(),
                      text_field(material::comment).set_nullable().set_widget(Widget::STRETCHED),
                  }),
        std::move(facts),
        {
            form_row(material::type),
            form_row(material::name),
            form_row(material::long_name),
            form_row(material::name_for_print),
            form_row(material::density),
            // Only an aggregate holds water of its own.
            form_row(material::internal_moisture).only_if([](const Value& item) {
                // Compares the type exactly, so a form item of type "aggregate" in lower case does
                // not show the field.
                return item.is_object() &&
                       item.value(material::type.name, Value(nullptr)) == "Aggregate";
            }),
            form_row(material::comment),
        },
        {
            list_column(material::name),
            list_column(TYPE_STR).with_title("{type}").not_searched(),
            list_column(material::long_name),
            list_column(material::name_for_print),
            list_column(material::density),
            list_column(material::internal_moisture),
            list_column(material::comment),
        },
    };
}

} // namespace

MaterialModel::MaterialModel() : Model(declaration()) {}

// Each allowed type gets an empty array before any record is read, so types without materials
// still appear. A record whose type is missing (read as "") or not allowed is dropped.
Value MaterialModel::get_by_types() const {
    Value by_types = Value::object();
    for (const char* type : ALLOWED_TYPES) {
        by_types[type] = Value::array();
    }
    for (const Record& record : select().visible_only().all()) {
        const std::string type = record.get(material::type).value_or("");
        if (by_types.contains(type)) {
            by_types[type].push_back(as_form_option(record));
        }
    }
    // The sort is stable, so options with equal normalised titles keep the order the query
    // returned them in. A non-string title sorts as the empty text, ahead of all others.
    for (auto& [type, options] : by_types.items()) {
        std::stable_sort(options.begin(), options.end(), [](const Value& left, const Value& right) {
            const auto title = [](const Value& option) {
                return option["title"].is_string()
                           ? qel::text::normalize_text(option["title"].get<std::string>())
                           : std::string();
            };
            return title(left) < title(right);
        });
    }
    return by_types;
}

// The record's first value serves as the id.
Value MaterialModel::as_ini_section(const Record& record) const {
    return {{"id", record.values()[0]},
            {"Type", record.get(material::type.name)},
            {"Name", record.get(material::name.name)},
            {"LongName", record.get(material::long_name.name)}};
}

// first() only has to find one matching recipe line; only its existence is used.
bool MaterialModel::is_used_in_recipe(long long id) const {
    return recipe_material_model()
        .select()
        .where(recipe_material::material.name, "=", id)
        .first()
        .has_value();
}

namespace {

// "SELECT <name>, total(recipe), total(requested), total(dosed) FROM ... WHERE <order in the
// period>": the consumption query over the batch materials, their order copies and orders.
std::string consumption_sql(const std::string& extra_condition, const std::string& grouping) {
    // Qualifies a quoted column with a table alias, e.g. ("copy", "name") gives copy. followed by
    // the quoted name.
    const auto column = [](const char* alias, const char* field) {
        return std::string(alias) + "." + sql_identifier(field);
    };
    // Each batch material joins its order copy through the copy's id, and the copy joins its order
    // the same way. extra_condition must be empty or end in " AND ", since it is glued straight
    // onto the BETWEEN test.
    return "SELECT " + column("copy", order_material::name.name) + ", total(" +
           column("dosed", batch_material::weight_recipe.name) + "), total(" +
           column("dosed", batch_material::weight_rq.name) + "), total(" +
           column("dosed", batch_material::weight_e1.name) + ") FROM " +
           batch_material_model().table().sql_name() + " dosed JOIN " +
           order_material_model().table().sql_name() + " copy ON copy." + sql_identifier(ID) +
           " = " + column("dosed", batch_material::material.name) + " JOIN " +
           order_model().table().sql_name() + " made ON made." + sql_identifier(ID) + " = " +
           column("copy", order_material::order.name) + " WHERE " + extra_condition +
           column("made", order::t.name) + " BETWEEN ? AND ?" + grouping;
}

// SQLite's total() returns 0.0 rather than NULL when it has no non-null value, so get<double>
// finds a number even for an empty period.
Consumption consumption_of(const Value& recipe, const Value& requested, const Value& dosed) {
    return {recipe.get<double>(), requested.get<double>(), dosed.get<double>()};
}

// "SELECT material, total(positive), total(others) FROM StockMovement WHERE <t in the range>":
// the stock sums over the movements.
std::string stock_sums_sql(const std::string& extra_condition, const std::string& grouping) {
    // The first CASE has no ELSE, so it yields NULL for weights of 0 or less, and total() skips
    // them. The second nulls the positive weights instead. Movements of +500, -200 and 0 give
    // positive 500 and negative -200. A NULL weight is NULL in both sums and counts in neither.
    const std::string weight = sql_identifier(stock_movement::weight.name);
    return "SELECT " + sql_identifier(stock_movement::material.name) + ", total(CASE WHEN " +
           weight + " > 0 THEN " + weight + " END), total(CASE WHEN " + weight +
           " > 0 THEN NULL ELSE " + weight + " END) FROM " +
           stock_movement_model().table().sql_name() + " WHERE " + extra_condition +
           sql_identifier(stock_movement::t.name) + " BETWEEN ? AND ?" + grouping;
}

} // namespace

StockSums MaterialModel::get_stock_sums(const Record& material, long long since,
                                        long long until) const {
    // With no GROUP BY, the aggregate query returns exactly one row even when nothing matches, so
    // rows.at(0) exists and both totals are 0.0. Column 0 is not read. The record must have an id,
    // since it is dereferenced.
    const std::string sql =
        stock_sums_sql(sql_identifier(stock_movement::material.name) + " = ? AND ", "");
    const auto rows = db::database().query(sql, {*material.id(), since, until});
    return {rows.at(0)[1].get<double>(), rows.at(0)[2].get<double>()};
}

std::map<long long, StockSums> MaterialModel::get_stock_sums_by_material(long long since,
                                                                         long long until) const {
    const std::string sql =
        stock_sums_sql("", " GROUP BY " + sql_identifier(stock_movement::material.name));
    std::map<long long, StockSums> sums;
    // Only materials with at least one movement in the range get an entry; callers must treat a
    // missing id as zero sums.
    for (const auto& row : db::database().query(sql, {since, until})) {
        sums[row[0].get<long long>()] = {row[1].get<double>(), row[2].get<double>()};
    }
    return sums;
}

Consumption MaterialModel::get_consumptions(const Record& material, long long since,
                                            long long until) const {
    // The name is qualified with "copy." because the other joined tables are not limited to it.
    // The parameters follow the placeholders in order: name, since, until.
    const std::string sql =
        consumption_sql("copy." + sql_identifier(order_material::name.name) + " = ? AND ", "");
    const auto rows = db::database().query(sql, {material.get(material::name.name), since, until});
    const auto& sums = rows.at(0);
    return consumption_of(sums[1], sums[2], sums[3]);
}

std::map<std::string, Consumption> MaterialModel::get_consumptions_by_name(long long since,
                                                                           long long until) const {
    const std::string sql =
        consumption_sql("", " GROUP BY copy." + sql_identifier(order_material::name.name));
    std::map<std::string, Consumption> sums;
    for (const auto& row : db::database().query(sql, {since, until})) {
        // A group whose copy has a NULL name is left out of the map.
        if (row[0].is_string()) {
            sums[row[0].get<std::string>()] = consumption_of(row[1], row[2], row[3]);
        }
    }
    return sums;
}

void MaterialModel::validate(Record& record) const {
    // The names go into the material list, which the plant reads in Windows-1250.
    for (const auto& field : {material::name, material::long_name}) {
        // A name or long name the plant's encoding cannot hold is refused with the model name, the
        // field and the reason in the message. A missing value is checked as the empty text.
        if (const auto reason = qel::text::unwritable_for_plant(record.get(field).value_or(""))) {
            throw UserInputError("{text_not_for_plant} " + name() + "." + field.name + ": " +
                                 *reason);
        }
    }
    // Refused like a constraint of the database: the routes answer them as bad input.
    const auto type = record.get(material::type);
    // Any set moisture, even 0, is refused on a typed non-aggregate. A material with no type may
    // keep one. "Aggregate" is compared exactly.
    if (type && *type != "Aggregate" && record.get(material::internal_moisture)) {
        throw RuleViolation(
            "Value of internal_moisture can be set only for Material of type Aggregate");
    }
    const auto density = record.get(material::density);
    // 0 counts as not set. With the bounds included, 0.05 is refused while 0.1 and 10 pass.
    if (density && *density != 0.0 && (*density < DENSITY_MIN || *density > DENSITY_MAX)) {
        throw RuleViolation(
            "Value of density must be in range [0.1, 10]. Density is measured in kg/l.");
    }
}

Value MaterialModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const std::string long_name = record.get(material::long_name).value_or("");
    // An empty or missing long name falls back to the name value as stored.
    mapping["_name"] = long_name.empty() ? record.get(material::name.name) : Value(long_name);
    const auto type = record.get(material::type);
    mapping[TYPE_STR] = type ? Value(caption_of_type(*type)) : Value(nullptr);
    return mapping;
}

void MaterialModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // Only records that already have an id are checked; a new material may take any type.
    if (record.id()) {
        const std::string current = record.get(material::type).value_or("");
        const std::string incoming =
            data.is_object() ? text_or_empty(data.value(material::type.name, Value(nullptr))) : "";
        // Lower-casing both sides means "cement" against "Cement" is no change. The recipe query
        // only runs when the types differ. Data that is not an object counts as the empty type, so
        // a typed material used in a recipe is refused. The refusal comes before the base call, so
        // nothing of data is applied.
        if (lower(current) != lower(incoming) && is_used_in_recipe(*record.id())) {
            throw UserInputError("{material_used}");
        }
    }
    Model::from_enhanced_dict(record, std::move(data), create);
}

void MaterialModel::from_json_dict(Record& record, const Value& mapping) const {
    Model::from_json_dict(record, mapping);
    // Set only after the base call returns, so a save that throws leaves the flag as it was.
    glo::export_material_ini.store(true);
}

void MaterialModel::delete_instance(const Record& record) const {
    Model::delete_instance(record);
    glo::export_material_ini.store(true);
}

// The long name is stripped of a leading copy of the name and trimmed before it is added. "S1"
// with "River sand" gives "S1 (River sand)". A long name equal to the name trims to nothing, and
// the title stays as it was.
Value MaterialModel::as_form_option(const Record& record, const std::string& option_key) const {
    Value option = Model::as_form_option(record, option_key);
    const std::string title = text_or_empty(option["title"]);
    const std::string long_name = record.get(material::long_name).value_or("");
    if (title.empty() || long_name.empty()) {
        return option;
    }
    const std::string name = record.get(material::name).value_or("");
    std::string_view addition = long_name;
    if (addition.starts_with(name)) {
        addition.remove_prefix(name.size());
    }
    const std::string trimmed(qel::text::trim_blanks(addition));
    if (!trimmed.empty()) {
        option["title"] = title + " (" + trimmed + ")";
    }
    return option;
}

const MaterialModel& material_model() {
    // A function-local static: built on the first call, with initialisation that C++11 makes run
    // once even across threads.
    static const MaterialModel model;
    return model;
}

} // namespace qeldispatch::model
