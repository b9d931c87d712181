/*
 * Declares five table models and the behaviour built on them: recipes, their material lines,
 * defaults sets of mixing parameters, one production counter row per recipe, and samples. A
 * recipe's enhanced mapping and form bring together its production row, its material lines and its
 * chosen defaults set. Saving a recipe through my_update replaces all of its material lines and
 * its sampling periods in one transaction. Saving a defaults set can first push changed parameters
 * into the recipes that still hold the set's old values. Production rows decide when a sample is
 * due, and take_sample records one and moves the counters forward.
 */
#include "qeldispatch/model/recipe.hpp"

#include "common/text/normalize.hpp"
#include "common/text/number_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/record/ufi_code.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>

namespace qeldispatch::model {

namespace {

// Shorthands for the nullable real, text and integer specs that most columns below use.
FieldSpec optional_real(Field<double> field) {
    return real_field(field).set_nullable();
}
FieldSpec optional_text(Field<std::string> field) {
    return text_field(field).set_nullable();
}
FieldSpec optional_integer(Field<long long> field) {
    return integer_field(field).set_nullable();
}

// Null, 0, empty text or false: no value for ids, k-values and flags.
bool is_empty(const Value& value) {
    // Example: 0, 0.0, "" and false all count as empty, while the text "0" does not, because only
    // an empty string counts among strings. An id of 0 is therefore treated like no id at all.
    return value.is_null() || (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_boolean() && !value.get<bool>());
}

// Values that the recipe's and the sample's mappings add for the browser.
constexpr const char* SAMPLE_PERIOD_VOLUME = "_sample_period_volume";
constexpr const char* SAMPLE_PERIOD_DAYS = "_sample_period_days";
constexpr const char* MATERIALS = "_materials";
// The chosen set's enhanced mapping, which get_form fills and compares against the recipe's own
// values.
constexpr const char* DEFAULTS = "_defaults";
constexpr const char* DEFAULTS_NAME = "_defaults_name";
constexpr const char* PRODUCED_NOTE_KEY = "_produced_note";
constexpr const char* RECIPE_NAMES = "_recipe_names";
constexpr const char* T_HUMAN = "_t_human";
constexpr const char* RECIPE_NAME = "_recipe_name";
constexpr const char* VOLUME_TOTAL_STR = "_volume_total_str";

// The caption of the produced amounts under the recipe's sampling fields.
constexpr const char* PRODUCED_NOTE =
    "{Produced __produced_amount m3. Last sample: __last_sample_amount m3, date: __date}";

// The real parameters of a defaults set, which may not be negative: all but the last two.
constexpr auto DEFAULTS_REAL_PARAMETERS = std::span(DEFAULTS_PARAMETERS).first<9>();

// A number of a note, rounded for people; "{unknown}" when there is none.
Value note_number(const Value& value) {
    // Null and any other non-number, such as a value missing from a production row that has not
    // been read, become the translatable placeholder.
    return value.is_number() ? round_default(value) : Value("{unknown}");
}

// An entry of the material lines without anything in it (the blank line for a new material).
bool is_blank_entry(const Value& entry) {
    // Anything that is not an object counts as blank, so get_form drops it rather than failing on
    // it.
    if (!entry.is_object()) {
        return true;
    }
    // An empty object is blank too, because all_of over no values is true. A weight of 0 is a
    // number, so an entry holding it is not blank.
    return std::all_of(entry.begin(), entry.end(), [](const Value& value) {
        return value.is_null() ||
               (value.is_string() && value.get_ref<const std::string&>().empty());
    });
}

// The id of a material entry, or nothing for an entry without a material.
std::optional<long long> entry_material(const Value& entry) {
    // Non-objects and entries whose material is null, 0 or "" have no material, so my_update skips
    // them and get_form gives them no type.
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const Value material = entry.value(recipe_material::material.name, Value(nullptr));
    if (is_empty(material)) {
        return std::nullopt;
    }
    // The value is converted by the line table's own material field, so an id that the browser
    // sends as text ends up as the integer read here.
    return convert_field_value(
               recipe_material_model().name(),
               recipe_material_model().table().field(recipe_material::material.name), material)
        .get<long long>();
}

// The materials of the given ids, read in one query: id -> record.
std::map<long long, Record> materials_by_id(const std::set<long long>& ids) {
    std::map<long long, Record> found;
    // Returning early avoids building an "IN ()" clause with no placeholders.
    if (ids.empty()) {
        return found;
    }
    // One placeholder per id. Example: the ids {3, 7} give "?, ?" and the parameters [3, 7], so
    // the whole lookup costs a single query.
    std::string marks;
    std::vector<Value> parameters;
    for (const long long id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        parameters.emplace_back(id);
    }
    const MaterialModel& materials = material_model();
    for (const auto& row :
         db::database().query(materials.table().select_sql() + " WHERE " +
                                  materials.table().sql_primary_key() + " IN (" + marks + ")",
                              parameters)) {
        Record material = materials.from_row(row);
        // Rows read from the table carry their primary key, so the id is dereferenced without a
        // check.
        const long long id = *material.id();
        found.emplace(id, std::move(material));
    }
    return found;
}

// The defaults sets as options of a drop-down (the empty choice first, then sorted by their
// normalised titles), read without the recipes that follow them, which the titles do not need.
Value defaults_options() {
    // Reads every defaults set with a bare select on its table rather than through the model's
    // enhanced mapping, which would also collect recipe titles for each set.
    const DefaultsModel& sets = defaults_model();
    std::vector<std::pair<std::string, Value>> keyed;
    for (const auto& row : db::database().query(sets.table().select_sql())) {
        Value option = sets.as_form_option(sets.from_row(row));
        const Value& title = option["title"];
        // A title that is not text sorts under the empty key, so such options come first, right
        // after the blank choice.
        keyed.emplace_back(
            qel::text::normalize_text(title.is_string() ? title.get<std::string>() : ""),
            std::move(option));
    }
    // A stable sort keeps the database order among titles that normalise to the same text.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    // The blank choice has a null id, which lets the form clear the recipe's defaults set.
    Value options = Value::array({{{"id", nullptr}, {"title", nullptr}}});
    for (auto& [key, option] : keyed) {
        options.push_back(std::move(option));
    }
    return options;
}

// Only the texts "1", "t", "true" and "True" are true; any other text, including "yes" or "TRUE",
// is false. A non-text value is true when is_empty says it has a value, so 1 and true count as
// true and 0 and null as false.
bool is_true(const Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text == "1" || text == "t" || text == "true" || text == "True";
    }
    return !is_empty(value);
}

// ---- declarations ----

TableDeclaration recipe_declaration() {
    // Recipes are ordered by number by default and are lockable. get_form passes is_table_locked
    // for this table on to the materials field.
    TableFacts facts{
        .position = 32,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = recipe::number.name,
        .extra_actions =
            {{{{"icon", "fa-copy"}, {"name", "{Duplicate recipe}"}, {"route", "Recipe.copy"}}}},
        .lists_menu = {{"/recipes", "{Recipes}", 2, Switch::NONE, true}},
        .rest = {"recipes", REST_ALL, {}},
        .search_text_after_insert = true,
    };
    // The two sample-period rows are not recipe columns: as_enhanced_dict takes them from the
    // production row, and my_update writes them back there. The defaults column in the list shows
    // the set name that as_enhanced_dict adds.
    return {
        TableSpec("Recipe", SEARCHABLE,
                  {
                      optional_text(recipe::number).set_unique(),
                      text_field(recipe::name).set_required(),
                      optional_text(recipe::recipe_class).set_caption("{strength_class}"),
                      optional_text(recipe::exposure_classes),
                      optional_text(recipe::description),
                      optional_text(recipe::comment).set_widget(Widget::STRETCHED),
                      optional_text(recipe::consistency_class),
                      optional_real(recipe::batch_volume_limit),
                      optional_real(recipe::lift_pour_duration).set_caption("{Lift pour duration}"),
                      optional_real(recipe::lift_semi_pour_duration)
                          .set_caption("{Lift semi pour duration}"),
                      optional_real(recipe::mixer_semi_opening_duration),
                      optional_real(recipe::mixer_semi_opening2_duration),
                      optional_real(recipe::mixer_opening_duration),
                      optional_real(recipe::mixing_duration).set_caption("{mixing_duration_s}"),
                      optional_integer(recipe::workability_time),
                      optional_real(recipe::k_value).set_caption("{K-value}"),
                      optional_real(recipe::k_ratio).set_caption("{K-ratio}"),
                      optional_text(recipe::ufi_code),
                      optional_integer(recipe::d_max).set_caption("{D max}"),
                      optional_real(recipe::cl_content).set_caption("{CL content}"),
                      optional_real(recipe::air_content).set_caption("{Air content}"),
                      optional_real(recipe::vc).set_caption("{W/C}"),
                      optional_real(recipe::cement_min).set_caption("{CementMin}"),
                      boolean_field(recipe::suppress_print).set_default(false),
                      nullable_foreign_key(recipe::defaults, "Defaults", OnDelete::SET_NULL)
                          .set_caption("{Defaults}"),
                  }),
        std::move(facts),
        // The first column of the form; the second holds the mixing parameters.
        {
            form_row(recipe::number),
            form_row(recipe::name),
            form_row(recipe::ufi_code),
            form_row(recipe::recipe_class),
            form_row(recipe::description),
            form_row(recipe::comment),
            form_row(recipe::exposure_classes),
            form_row(recipe::d_max),
            form_row(recipe::cl_content),
            form_row(recipe::air_content),
            form_row(recipe::vc),
            form_row(recipe::cement_min),
            form_row(SAMPLE_PERIOD_VOLUME)
                .as(Widget::NUMBER)
                .with_title("{Take sample after (m3)}"),
            form_row(SAMPLE_PERIOD_DAYS)
                .as(Widget::INTEGER)
                .with_title("{Take sample after (days)}"),
        },
        {
            list_column(recipe::number),
            list_column(recipe::name).links_to("Recipe.detail"),
            list_column(recipe::description).unordered(),
            list_column(recipe::consistency_class).unordered(),
            list_column(DEFAULTS_NAME).with_title("{Defaults}"),
        },
    };
}

// The second column of the recipe form: the mixing parameters, with the defaults set first.
const std::vector<FormRow>& recipe_parameter_rows() {
    // Built once on first use. defaults_options is handed over as a function, not as its result.
    // get_form marks the first field of this column with _field_defaults, so the defaults row must
    // stay first.
    static const std::vector<FormRow> rows = {
        form_row(recipe::defaults).with_options(defaults_options),
        form_row(recipe::batch_volume_limit),
        form_row(recipe::consistency_class),
        form_row(recipe::mixing_duration),
        form_row(recipe::lift_pour_duration),
        form_row(recipe::lift_semi_pour_duration),
        form_row(recipe::mixer_semi_opening_duration),
        form_row(recipe::mixer_semi_opening2_duration),
        form_row(recipe::mixer_opening_duration),
        form_row(recipe::k_value),
        form_row(recipe::k_ratio),
        form_row(recipe::workability_time),
        form_row(recipe::suppress_print),
    };
    // The reference stays valid for the program's lifetime because the vector is a function-local
    // static.
    return rows;
}

// Lines are deleted in cascade with their recipe, while the RESTRICT key blocks deleting a
// material that some line still uses. A null weight falls back to 0 in validate. The sequence
// number column is removed from the entries that as_enhanced_dict sends.
TableDeclaration recipe_material_declaration() {
    return {
        TableSpec("RecipeMaterial", PLAIN,
                  {
                      foreign_key(recipe_material::recipe, "Recipe", OnDelete::CASCADE),
                      foreign_key(recipe_material::material, "Material", OnDelete::RESTRICT),
                      real_field(recipe_material::weight).set_nullable().set_default(0.0),
                      optional_real(recipe_material::delay),
                      optional_text(recipe_material::declared_type),
                      optional_real(recipe_material::k_value),
                      optional_real(recipe_material::k_ratio),
                  },
                  {}, recipe_material::SEQUENCE_NUMBER),
        TableFacts{.position = 27, .rest = {"recipe-materials", REST_ALL, {}}},
        {},
        {},
    };
}

// Holds the same mixing parameters as a recipe, so that get_form can apply or compare them by the
// same keys.
TableDeclaration defaults_declaration() {
    TableFacts facts{
        .position = 33,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lists_menu = {{"/defaults", "{Defaults}", 3}},
        .rest = {"recipe-defaults", REST_ALL, {}},
    };
    return {
        TableSpec(
            "Defaults", SEARCHABLE,
            {
                text_field(defaults::name).set_required(),
                optional_real(defaults::batch_volume_limit),
                optional_real(defaults::lift_pour_duration).set_caption("{Lift pour duration}"),
                optional_real(defaults::lift_semi_pour_duration)
                    .set_caption("{Lift semi pour duration}"),
                optional_real(defaults::k_value).set_caption("{K-value}"),
                optional_real(defaults::k_ratio).set_caption("{K-ratio}"),
                optional_real(defaults::mixing_duration).set_caption("{mixing_duration_s}"),
                optional_real(defaults::mixer_semi_opening_duration),
                optional_real(defaults::mixer_semi_opening2_duration),
                optional_real(defaults::mixer_opening_duration),
                optional_text(defaults::consistency_class),
                // Typed as text in the form.
                optional_integer(defaults::workability_time).set_widget(Widget::TEXT),
            }),
        std::move(facts),
        {
            form_row(defaults::name),
            form_row(defaults::batch_volume_limit),
            form_row(defaults::lift_pour_duration),
            form_row(defaults::lift_semi_pour_duration),
            form_row(defaults::k_value),
            form_row(defaults::k_ratio),
            form_row(defaults::mixing_duration),
            form_row(defaults::mixer_semi_opening_duration),
            form_row(defaults::mixer_semi_opening2_duration),
            form_row(defaults::mixer_opening_duration),
            form_row(defaults::consistency_class),
            form_row(defaults::workability_time),
        },
        {
            list_column(defaults::name),
            list_column(defaults::batch_volume_limit),
            list_column(defaults::mixing_duration),
            list_column(defaults::mixer_semi_opening_duration),
            list_column(defaults::mixer_opening_duration),
            list_column(defaults::consistency_class),
            list_column(defaults::workability_time),
        },
    };
}

// The unique recipe key allows at most one production row per recipe, and the row goes when its
// recipe is deleted. A sample_last_t of 0 means no sample has been taken yet, which get_form shows
// as "{unknown}".
TableDeclaration recipe_production_declaration() {
    return {
        TableSpec(
            "RecipeProduction", PLAIN,
            {
                foreign_key(recipe_production::recipe, "Recipe", OnDelete::CASCADE).set_unique(),
                real_field(recipe_production::volume_total).set_default(0.0),
                optional_real(recipe_production::sample_period_volume),
                optional_integer(recipe_production::sample_period_days),
                real_field(recipe_production::sample_last_volume).set_default(0.0),
                timestamp_field(recipe_production::sample_last_t).set_default(0),
            }),
        TableFacts{.position = 31},
        {},
        {},
    };
}

// Samples can only be listed and viewed here, with no add button and no row actions; take_sample
// creates them. The RESTRICT key blocks deleting a recipe that has samples.
TableDeclaration sample_declaration() {
    TableFacts facts{
        .position = 21,
        .routes = SELECT_DETAIL,
        .order_by_default = std::string("!") + sample::t.name,
        .add_button = false,
        .row_actions = NO_ACTIONS,
        .lists_menu = {{"/samples", "{Samples}", 18, Switch::MODULE_SAMPLES}},
        .rest = {"samples", REST_LIST | REST_GET, {Switch::MODULE_SAMPLES}},
    };
    return {
        TableSpec("Sample", SEARCHABLE | AUDITED,
                  {
                      foreign_key(sample::recipe, "Recipe", OnDelete::RESTRICT),
                      timestamp_field(sample::t),
                      real_field(sample::volume_total).set_default(0.0),
                      optional_text(sample::comment),
                  }),
        std::move(facts),
        {},
        {
            list_column(T_HUMAN).with_title("{t_human}").ordered_by(sample::t),
            list_column(RECIPE_NAME).with_title("{Recipe}"),
            list_column(VOLUME_TOTAL_STR)
                .with_title("{volume_total}")
                .ordered_by(sample::volume_total),
            list_column(sample::comment),
        },
    };
}

} // namespace

// Each model is built from its declaration above.
RecipeModel::RecipeModel() : Model(recipe_declaration()) {}
RecipeMaterialModel::RecipeMaterialModel() : Model(recipe_material_declaration()) {}
DefaultsModel::DefaultsModel() : Model(defaults_declaration()) {}
RecipeProductionModel::RecipeProductionModel() : Model(recipe_production_declaration()) {}
SampleModel::SampleModel() : Model(sample_declaration()) {}

// ---- Recipe ----

void RecipeModel::delete_materials(const Record& recipe) const {
    // A recipe without an id has no stored lines, so nothing is deleted. All of its lines go in a
    // single SQL statement, without any per-line model hooks.
    if (const auto id = recipe.id()) {
        const Model& lines = recipe_material_model();
        db::database().execute("DELETE FROM " + lines.table().sql_name() + " WHERE " +
                                   sql_identifier(recipe_material::recipe.name) + " = ?",
                               {*id});
    }
}

std::vector<Record> RecipeModel::materials(const Record& recipe) const {
    // The recipe's material lines, as the records that refer to it through the line table's recipe
    // column.
    return referring(recipe, recipe_material_model(), recipe_material::recipe.name);
}

// Finds lines that use from_material in a recipe that also has a line with to_material, because
// replacing there would put the same material in one recipe twice. The result holds one entry per
// matching line, in line-id order, so a recipe with two such lines appears twice.
std::vector<Record> RecipeModel::get_material_replacement_conflicts(long long from_material,
                                                                    long long to_material) const {
    const Model& lines = recipe_material_model();
    const std::string line_table = lines.table().sql_name();
    const std::string recipe_column = sql_identifier(recipe_material::recipe.name);
    const std::string material_column = sql_identifier(recipe_material::material.name);
    std::vector<Record> recipes;
    for (const auto& row : db::database().query(
             "SELECT line." + recipe_column + " FROM " + line_table + " line WHERE line." +
                 material_column + " = ? AND EXISTS (SELECT 1 FROM " + line_table +
                 " other WHERE other." + recipe_column + " = line." + recipe_column +
                 " AND other." + material_column + " = ?) ORDER BY line." +
                 lines.table().sql_primary_key(),
             {from_material, to_material})) {
        recipes.push_back(get(row[0].get<long long>()));
    }
    return recipes;
}

std::vector<Record> RecipeModel::replace_materials(long long from_material, long long to_material,
                                                   bool dry_run) const {
    // The conflict check runs first and throws before any line changes. With dry_run the lines
    // stay as they are, and the result only lists the recipes that would change, one entry per
    // line, so a recipe with several lines of the material appears more than once.
    return db::database().with_transaction([&] {
        const auto conflicts = get_material_replacement_conflicts(from_material, to_material);
        if (!conflicts.empty()) {
            std::string names;
            for (const auto& recipe : conflicts) {
                names += (names.empty() ? "" : ", ") + recipe.get(recipe::name).value_or("");
            }
            throw UserInputError("{material_already_in_recipes}: " + names);
        }
        const Model& lines = recipe_material_model();
        std::vector<Record> recipes;
        for (auto& line : lines.select()
                              .where(recipe_material::material.name, "=", from_material)
                              .order_by(lines.table().primary_key())
                              .all()) {
            if (!dry_run) {
                line.set(recipe_material::material.name, to_material);
                lines.save(line);
            }
            recipes.push_back(get(*line.get(recipe_material::recipe)));
        }
        return recipes;
    });
}

// Unlike production_or_default, this writes a row when the recipe has none yet. after_insert and
// my_update rely on it so that every saved recipe ends up with exactly its one row.
Record RecipeModel::get_or_create_production(const Record& recipe) const {
    const RecipeProductionModel& productions = recipe_production_model();
    if (!recipe.id()) {
        // Nothing can refer to a recipe that has no id, so the new row stays unsaved.
        return productions.new_record(); // not saved: a recipe without an id has no row yet
    }
    auto found = referring(recipe, productions, recipe_production::recipe.name);
    if (!found.empty()) {
        return std::move(found.front());
    }
    Record production = productions.new_record();
    production.set(recipe_production::recipe.name, *recipe.id());
    productions.save(production);
    return production;
}

// The read-only counterpart: it returns either the stored row or a new unsaved one that carries
// the recipe id when there is one.
Record RecipeModel::production_or_default(const Record& recipe) const {
    const RecipeProductionModel& productions = recipe_production_model();
    auto found = referring(recipe, productions, recipe_production::recipe.name);
    if (!found.empty()) {
        return std::move(found.front());
    }
    Record production = productions.new_record();
    if (const auto id = recipe.id()) {
        production.set(recipe_production::recipe.name, *id);
    }
    return production;
}

// Creates the production row as soon as the recipe has an id. The returned record is not needed
// here.
void RecipeModel::after_insert(Record& record) const {
    get_or_create_production(record);
}

Value RecipeModel::as_enhanced_dict(const Record& record) const {
    // The base mapping is extended with the production row, its two sample periods, the material
    // lines, the defaults set and the note template.
    Value mapping = Model::as_enhanced_dict(record);
    const RecipeProductionModel& productions = recipe_production_model();
    // Reading a recipe writes nothing: a recipe saved before production rows came with every
    // insert shows the defaults until its next save makes its row.
    const Record production = production_or_default(record);
    mapping["_production"] = productions.as_json_dict(production);
    mapping[SAMPLE_PERIOD_VOLUME] = production.get(recipe_production::sample_period_volume.name);
    mapping[SAMPLE_PERIOD_DAYS] = production.get(recipe_production::sample_period_days.name);
    Value lines = Value::array();
    const Model& line_model = recipe_material_model();
    for (const auto& line : materials(record)) {
        Value entry = line_model.as_json_dict(line);
        entry.erase(recipe_material::SEQUENCE_NUMBER);
        lines.push_back(std::move(entry));
    }
    // A blank object follows the lines only when there are any. get_form drops blanks anyway and
    // then adds exactly one of its own.
    if (!lines.empty()) {
        lines.push_back(Value::object());
    }
    mapping[MATERIALS] = std::move(lines);
    // A recipe without a set gets an empty defaults mapping and a null set name.
    const auto set = related(record, recipe::defaults.name);
    mapping[DEFAULTS] = set ? defaults_model().as_enhanced_dict(*set) : Value::object();
    mapping[DEFAULTS_NAME] = set ? set->get(defaults::name.name) : Value(nullptr);
    // Only the template is stored here; get_form fills in its amounts and date.
    mapping[PRODUCED_NOTE_KEY] = PRODUCED_NOTE;
    return mapping;
}

// A non-null UFI code must be text that canonical_ufi_code accepts, or the save fails with
// UserInputError. A null code skips the check, so the field can still be cleared.
void RecipeModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    if (data.is_object() && data.contains(recipe::ufi_code.name) &&
        !data[recipe::ufi_code.name].is_null()) {
        const Value& code = data[recipe::ufi_code.name];
        const auto canonical =
            code.is_string() ? canonical_ufi_code(code.get<std::string>()) : std::nullopt;
        if (!canonical) {
            throw UserInputError("{ufi_code_invalid_format}");
        }
        data[recipe::ufi_code.name] = *canonical;
    }
    // A copy drops the action and the id and is saved as a new record with its own lines and
    // production row. The caller's record is then replaced by the copy, and the source recipe
    // stays unchanged.
    if (data.is_object() && data.value("_action", Value(nullptr)) == "copy") {
        data.erase("_action");
        data.erase(ID);
        Record copy = new_record();
        my_update(copy, std::move(data), true);
        record = std::move(copy);
        return;
    }
    my_update(record, std::move(data), create);
}

// Works on a copy and assigns it back only after the transaction returns, so an exception leaves
// the caller's record as it was.
void RecipeModel::my_update(Record& record, Value data, bool create) const {
    if (!data.is_object()) {
        data = Value::object();
    }
    // These three values are read before data is moved into the base call. A request without the
    // period keys stores null for both periods, which clears them.
    const Value entries = data.value(MATERIALS, Value::array());
    const Value period_days = data.value(SAMPLE_PERIOD_DAYS, Value(nullptr));
    const Value period_volume = data.value(SAMPLE_PERIOD_VOLUME, Value(nullptr));
    Record updated = record;
    db::database().with_transaction([&] {
        Model::from_enhanced_dict(updated, std::move(data), create);
        // Every stored line is deleted and the list is rebuilt from the entries in their given
        // order. This needs the record to have an id after the base call, which the later
        // *updated.id() relies on too.
        delete_materials(updated);
        const RecipeProductionModel& productions = recipe_production_model();
        Record production = get_or_create_production(updated);
        production.set(recipe_production::sample_period_days.name, period_days);
        production.set(recipe_production::sample_period_volume.name, period_volume);
        productions.save(production);

        const Model& lines = recipe_material_model();
        for (const auto& entry : entries) {
            const auto material = entry_material(entry);
            if (!material) {
                continue;
            }
            // An unknown material id throws DoesNotExist inside the transaction, after the old
            // lines have been deleted in it.
            if (!material_model().find(*material)) {
                throw DoesNotExist(material_model().name());
            }
            Record line = lines.new_record();
            line.set(recipe_material::recipe.name, *updated.id());
            line.set(recipe_material::material.name, *material);
            // Only these four values are copied from an entry. declared_type is not, and any key
            // missing from the entry is set to null.
            for (const char* field :
                 {recipe_material::weight.name, recipe_material::delay.name,
                  recipe_material::k_value.name, recipe_material::k_ratio.name}) {
                line.set(field, entry.value(field, Value(nullptr)));
            }
            lines.save(line);
        }
    });
    record = std::move(updated);
}

Value RecipeModel::as_form_option(const Record& record, const std::string& option_key) const {
    // Example: number "B25" and title "Base" give "B25: Base". With the prices module on and a
    // default price, ", <price with currency> / m³" is appended.
    Value option = Model::as_form_option(record, option_key);
    const std::string number = record.get(recipe::number).value_or("");
    if (!number.empty()) {
        option["title"] = number + ": " + option["title"].get<std::string>();
    }
    if (is_on(Switch::MODULE_PRICES)) {
        if (const auto price = default_price(record)) {
            option["title"] =
                option["title"].get<std::string>() + ", " + with_currency(*price) + " / m³";
        }
    }
    return option;
}

bool RecipeModel::has_price(const Record& recipe) const {
    // True when any pricelist row refers to the recipe, whether or not it belongs to a pricelist.
    return !referring(recipe, pricelist_recipe_model(), pricelist_recipe::recipe.name).empty();
}

std::optional<double> RecipeModel::default_price(const Record& recipe) const {
    // A row with no pricelist holds the general price, and the first such row wins. Its price may
    // itself be unset, in which case nothing is returned.
    for (const Record& row :
         referring(recipe, pricelist_recipe_model(), pricelist_recipe::recipe.name)) {
        if (!row.get(pricelist_recipe::pricelist)) {
            return row.get(pricelist_recipe::price);
        }
    }
    return std::nullopt;
}

FormAndData RecipeModel::get_form(Value data) const {
    // Builds the recipe form from the base form's data: two field columns, warnings, a total
    // weight header and the materials editor.
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    // The base data may be missing or not an object, and every step below needs an object.
    if (!item.is_object()) {
        item = Value::object();
    }
    // The UFI code in its canonical form.
    if (const Value code = item.value(recipe::ufi_code.name, Value(nullptr)); code.is_string()) {
        // A code that cannot be parsed is left as typed, so the user sees their own input next to
        // the validation that from_enhanced_dict applies.
        if (const auto canonical = canonical_ufi_code(code.get<std::string>())) {
            item[recipe::ufi_code.name] = *canonical;
        }
    }
    // The entries without the empty ones, then one blank line.
    Value entries = Value::array();
    for (const auto& entry : item.value(MATERIALS, Value::array())) {
        if (!is_blank_entry(entry)) {
            entries.push_back(entry);
        }
    }
    // The chosen defaults set, applied when the browser asks for it.
    Value defaults = Value::object();
    const Value defaults_id = item.value(recipe::defaults.name, Value(nullptr));
    // Null, 0 or "" means no set is chosen.
    if (!is_empty(defaults_id)) {
        std::optional<Record> found;
        try {
            // The id is converted by the recipe's defaults field. A value that fails with
            // ValueError, or an id that matches no set, leaves the defaults empty.
            found = defaults_model().find(
                convert_field_value(name(), table().field(recipe::defaults.name), defaults_id)
                    .get<long long>());
        } catch (const ValueError&) {
            // Not an id: no defaults set.
        }
        if (found) {
            defaults = defaults_model().as_enhanced_dict(*found);
        }
    }
    item[DEFAULTS] = defaults;
    // "apply" overwrites the item with every non-null value of the set, leaving out the id, the
    // name and keys starting with "_". Example: a set with k_value 0.3 and a null mixing_duration
    // changes k_value only.
    if (item.value("_action", Value(nullptr)) == "apply") {
        item.erase("_action");
        for (const auto& [key, value] : defaults.items()) {
            if (key != ID && key != recipe::name.name && !key.starts_with('_') &&
                !value.is_null()) {
                item[key] = value;
            }
        }
    }
    // The cement warning and the type of every entry whose material exists.
    std::set<long long> material_ids;
    // The ids are collected first so that materials_by_id reads them all in a single query.
    for (const auto& entry : entries) {
        if (const auto id = entry_material(entry)) {
            material_ids.insert(*id);
        }
    }
    const auto found_materials = materials_by_id(material_ids);
    std::string cement_warning = "{missing_recipe_cement}";
    double total_weight = 0.0;
    for (auto& entry : entries) {
        // A weight that does not parse as a number counts as 0. The total includes entries whose
        // material is missing.
        const Value weight =
            parse_maybe_number(entry.value(recipe_material::weight.name, Value(nullptr)));
        const double kilograms = weight.is_number() ? weight.get<double>() : 0.0;
        total_weight += kilograms;
        const auto id = entry_material(entry);
        const auto material = id ? found_materials.find(*id) : found_materials.end();
        if (material == found_materials.end()) {
            continue;
        }
        const std::string type = material->second.get(material::type).value_or("");
        entry["type"] = type;
        // Only a Cement entry with a positive weight clears the warning, so cement listed at
        // weight 0 still leaves it in place.
        if (type == "Cement" && kilograms > 0) {
            cement_warning.clear();
        }
    }
    // Exactly one blank line follows the kept entries, for adding a new material.
    entries.push_back(Value::object());
    item[MATERIALS] = entries;

    // The produced amounts of the note.
    const Value production = item.value("_production", Value::object());
    // The production values come from the "_production" key that as_enhanced_dict fills. When it
    // is missing or not an object, every value reads as null and is shown as "{unknown}".
    const auto production_value = [&](const char* key) {
        return production.is_object() ? production.value(key, Value(nullptr)) : Value(nullptr);
    };
    const Value last_t = production_value(recipe_production::sample_last_t.name);
    // A time of 0, the column's default, means no sample has been taken yet.
    const Value last_date = last_t.is_number() && last_t.get<double>() != 0.0
                                ? Value(to_human_datetime(last_t.get<double>()))
                                : Value("{unknown}");
    Value note = {{"k", PRODUCED_NOTE_KEY},
                  {"_read_only", true},
                  {"_small", true},
                  {"_translation_args",
                   {{"__produced_amount",
                     note_number(production_value(recipe_production::volume_total.name))},
                    {"__last_sample_amount",
                     note_number(production_value(recipe_production::sample_last_volume.name))},
                    {"__date", last_date}}}};
    Value first = build_form_fields(table(), form_rows(), item);
    first.push_back(std::move(note));
    Value second = build_form_fields(table(), recipe_parameter_rows(), item);
    // This marks the defaults row, which recipe_parameter_rows keeps first.
    second[0]["_field_defaults"] = true; // choosing a set asks for the form with "apply"
    // Values that differ from the chosen defaults set.
    if (!defaults.empty()) {
        // Only fields whose key is in both the set and the item get a hint, and the name is left
        // out. The hint appears when compare_maybe_numbers reports a difference, and it shows the
        // set's value, or "{not_set}" when that value is null.
        for (Value* group : {&first, &second}) {
            for (auto& field : *group) {
                const std::string key = field.value("k", "");
                if (key.empty() || key == recipe::name.name || !defaults.contains(key) ||
                    !item.contains(key)) {
                    continue;
                }
                const Value& default_value = defaults[key];
                if (!compare_maybe_numbers(item[key], default_value)) {
                    field["hint"] = "{Value modified}\n{Default}: " +
                                    (default_value.is_null() ? std::string("{not_set}")
                                                             : format_value_display(default_value));
                }
            }
        }
    }
    // Fields come in this order: the first column, the second column, the cement warning, then the
    // warnings for missing durations, the weight header and the materials editor.
    Value fields = Value::array(
        {std::move(first), std::move(second), form_field::warning_box(cement_warning)});
    for (const auto& [key, message] :
         {std::pair{recipe::mixing_duration.name, "{missing_recipe_mixing_duration}"},
          std::pair{recipe::mixer_semi_opening_duration.name,
                    "{missing_recipe_mixer_semi_opening_duration}"},
          std::pair{recipe::mixer_opening_duration.name,
                    "{missing_recipe_mixer_opening_duration}"}}) {
        const Value value = item.value(key, Value(nullptr));
        // Each of the three durations that is null, missing or empty text adds its own warning.
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
            fields.push_back(form_field::warning_box(message));
        }
    }
    fields.push_back({{"_header", true},
                      {"title", "{Materials (total weight __weight kg)}:"},
                      {"full_width", true},
                      {"_translation_args", {{"__weight", round_default(Value(total_weight))}}}});
    // The editor receives the entries with their types, every material grouped by type, and
    // whether the recipe table is locked.
    fields.push_back({{"k", MATERIALS},
                      {MATERIALS, entries},
                      {"_all_materials", material_model().get_by_types()},
                      {"_locked", is_table_locked(name())},
                      {"full_width", true}});
    result.form["fields"] = std::move(fields);
    result.form["buttons_after_children"] = true;
    return result;
}

// ---- RecipeMaterial ----

void RecipeMaterialModel::validate(Record& record) const {
    // A weight that was assigned as null is stored as 0, which keeps lines that my_update writes
    // without a weight at 0.
    const auto& assigned = record.assigned();
    if (std::find(assigned.begin(), assigned.end(), recipe_material::weight.name) !=
            assigned.end() &&
        record.get(recipe_material::weight.name).is_null()) {
        record.put(recipe_material::weight.name, 0.0);
    }
    // Because is_empty treats 0 as no value, a k-value and k-ratio of 0 pass on any material.
    if (is_empty(record.get(recipe_material::k_value.name)) &&
        is_empty(record.get(recipe_material::k_ratio.name))) {
        return;
    }
    const Value material_id = record.get(recipe_material::material.name);
    const auto material =
        material_id.is_null() ? std::nullopt : material_model().find(material_id.get<long long>());
    // Any other k-value or k-ratio requires an existing material of type Addition; a null, unknown
    // or different material throws ValueError.
    if (!material || material->get(material::type).value_or("") != "Addition") {
        throw ValueError("Cannot set k_value or k_ratio for RecipeMaterial, which is not of type "
                         "'Addition'");
    }
}

// ---- Defaults ----

void DefaultsModel::validate(Record& record) const {
    // Only numeric values are checked. For example, -1 throws, while null or text passes.
    for (const char* field : DEFAULTS_REAL_PARAMETERS) {
        const Value& value = record.get(field);
        if (value.is_number() && value.get<double>() < 0) {
            throw ValueError("Defaults: negative value is not allowed");
        }
    }
}

// Extends the base mapping with the titles of the recipes that use this set.
Value DefaultsModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    Value names = Value::array();
    const RecipeModel& recipes = recipe_model();
    for (const auto& recipe : referring(record, recipes, recipe::defaults.name)) {
        // The titles come from RecipeModel::as_form_option, so they include the recipe number and,
        // with prices on, the price. get_form lists them in its confirmation popup.
        names.push_back(recipes.as_form_option(recipe)["title"]);
    }
    mapping[RECIPE_NAMES] = std::move(names);
    return mapping;
}

void DefaultsModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // Pushing happens only when the request carries a true _do_replace, which get_form's "Yes"
    // button sends.
    const bool push = data.is_object() && is_true(data.value("_do_replace", Value(false)));
    Record updated = record;
    db::database().with_transaction([&] {
        if (push && updated.id()) {
            const RecipeModel& recipes = recipe_model();
            // This runs before the base update, while updated still holds the set's old values. A
            // recipe parameter changes only if it equals that old value and the request carries
            // the field. Example: the set had mixing_duration 60, recipe A 60 and recipe B 90;
            // saving 75 moves A to 75 and leaves B at 90.
            for (auto recipe : referring(updated, recipes, recipe::defaults.name)) {
                bool changed = false;
                for (const char* field : DEFAULTS_PARAMETERS) {
                    if (!data.contains(field) || recipe.get(field) != updated.get(field)) {
                        continue;
                    }
                    const Value incoming = convert_field_value(
                        recipes.name(), recipes.table().field(field), data[field]);
                    if (incoming != recipe.get(field)) {
                        recipe.set(field, incoming);
                        changed = true;
                    }
                }
                if (changed) {
                    spdlog::info("updated default {} ({}) in recipe {} ({})", *updated.id(),
                                 updated.get(defaults::name).value_or(""), *recipe.id(),
                                 recipe.get(recipe::name).value_or(""));
                    // The recipe is saved directly rather than through its enhanced dict, so its
                    // material lines and production row stay as they are.
                    recipes.save(recipe);
                }
            }
        }
        // The set is updated in the same transaction as the recipes.
        Model::from_enhanced_dict(updated, std::move(data), create);
    });
    record = std::move(updated);
}

FormAndData DefaultsModel::get_form(Value data) const {
    // When recipes use this set, the form gets a popup that asks whether to update them. Each
    // answer posts back to this set's update URL.
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    const Value names = item.is_object() ? item.value(RECIPE_NAMES, Value::array()) : Value();
    if (names.is_array() && !names.empty()) {
        const Value id = item.value(ID, Value(nullptr));
        const std::string url =
            "update/" + name() + "/" + (id.is_string() ? id.get<std::string>() : id.dump());
        // "Yes" and "No" post back the same URL and differ only in _do_replace, which decides in
        // from_enhanced_dict whether the recipes are updated.
        const auto answer = [&](const char* label, const char* icon, bool replace) {
            return Value{{"type", "callback"}, {"text", label},
                         {"icon", icon},       {"callbacks", {"confirm", "back"}},
                         {"url", url},         {"data", {{"_do_replace", replace}}}};
        };
        result.form["confirmation_popup"] = {{"title", "{update_all_recipes_with_this_default}"},
                                             {"subtitle_items", names},
                                             {"buttons",
                                              {{{"type", "callback"},
                                                {"text", "{go_back}"},
                                                {"icon", "fa-backward"},
                                                {"callbacks", {"cancel"}},
                                                {"secondary", true}},
                                               answer("{Yes}", "fa-check", true),
                                               answer("{No}", "fa-times", false)}}};
    }
    return result;
}

// ---- RecipeProduction ----

bool RecipeProductionModel::is_time_to_take_sample(const Record& production, double t) const {
    // Unset values count as 0, and a period of 0 turns its rule off. Example of the volume rule: a
    // period of 10 m3, a last sample at 40 and a total of 50 make a sample due.
    const double volume_total = production.get(recipe_production::volume_total).value_or(0.0);
    const double period_volume =
        production.get(recipe_production::sample_period_volume).value_or(0.0);
    const double last_volume = production.get(recipe_production::sample_last_volume).value_or(0.0);
    if (period_volume != 0.0 && volume_total >= last_volume + period_volume) {
        return true;
    }
    const long long period_days = production.get(recipe_production::sample_period_days).value_or(0);
    const long long last_t = production.get(recipe_production::sample_last_t).value_or(0);
    // The days rule works in seconds: with a 7-day period, a sample is due at t ≥ last_t + 604800.
    // A production never sampled has last_t 0, so only the period counts from time zero.
    return period_days != 0 &&
           t >= static_cast<double>(last_t) + static_cast<double>(period_days) * 24 * 3600;
}

void RecipeProductionModel::take_sample(Record& production, const Value& comment, double t) const {
    // If the row has no id or cannot be found again, the caller's copy is used. The caller's
    // record is replaced only after the transaction returns.
    Record updated = production;
    db::database().with_transaction([&] {
        // Read again inside the transaction, so that production added meanwhile is not lost.
        if (const auto id = production.id()) {
            if (auto stored = find(*id)) {
                updated = std::move(*stored);
            }
        }
        // The production row must have a recipe; the value is dereferenced without a check.
        const long long recipe_id = *updated.get(recipe_production::recipe);
        const auto recipe = recipe_model().find(recipe_id);
        const Value volume_total = updated.get(recipe_production::volume_total.name);
        spdlog::info("Sample of {} was taken by '{}' at {} m3 of total production",
                     recipe ? recipe->get(recipe::name).value_or("") : std::string(),
                     session_user::username().value_or("None"),
                     qel::text::real_text(volume_total.get<double>()));
        // The time is stored as whole seconds, rounded down, in both the production row and the
        // sample.
        const auto seconds = static_cast<long long>(std::floor(t));
        // The next volume check counts from the current total.
        updated.set(recipe_production::sample_last_volume.name, volume_total);
        updated.set(recipe_production::sample_last_t.name, seconds);
        save(updated);

        const SampleModel& samples = sample_model();
        Record sample = samples.new_record();
        sample.set(sample::recipe.name, recipe_id);
        sample.set(sample::volume_total.name, volume_total);
        // An empty comment is stored as null, and any other value as given.
        sample.set(sample::comment.name, comment.is_string() && comment.get<std::string>().empty()
                                             ? Value(nullptr)
                                             : comment);
        sample.set(sample::t.name, seconds);
        samples.save(sample);
    });
    production = std::move(updated);
}

// ---- Sample ----

Value SampleModel::as_enhanced_dict(const Record& record) const {
    // Adds the recipe name, or "" when the sample's recipe is not found, and the total rounded to
    // the volume precision with its unit, or "" when safe_round returns nothing.
    Value mapping = Model::as_enhanced_dict(record);
    const auto recipe = related(record, sample::recipe.name);
    mapping[RECIPE_NAME] = recipe ? recipe->get(recipe::name).value_or("") : std::string();
    mapping[VOLUME_TOTAL_STR] =
        safe_round(record.get(sample::volume_total), get_volume_rounding_precision(),
                   DecimalMark::POINT, "m³")
            .value_or("");
    return mapping;
}

// Each accessor builds its model on the first call only, and C++ makes that initialisation
// thread-safe. The models reach each other through these accessors.
const RecipeModel& recipe_model() {
    static const RecipeModel model;
    return model;
}
const RecipeMaterialModel& recipe_material_model() {
    static const RecipeMaterialModel model;
    return model;
}
const DefaultsModel& defaults_model() {
    static const DefaultsModel model;
    return model;
}
const RecipeProductionModel& recipe_production_model() {
    static const RecipeProductionModel model;
    return model;
}
const SampleModel& sample_model() {
    static const SampleModel model;
    return model;
}

} // namespace qeldispatch::model
