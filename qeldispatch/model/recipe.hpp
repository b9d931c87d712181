// Recipes: what goes into one cubic metre of concrete (the material lines) and how the plant
// mixes it; the named sets of defaults that recipes follow; the running production total of
// each recipe with its sampling rule; the laboratory samples taken of it.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

namespace recipe {
inline constexpr Field<std::string> number{"number"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> recipe_class{"recipe_class"};
inline constexpr Field<std::string> exposure_classes{"exposure_classes"};
inline constexpr Field<std::string> description{"description"};
inline constexpr Field<std::string> comment{"comment"};
inline constexpr Field<std::string> consistency_class{"consistency_class"};
inline constexpr Field<double> batch_volume_limit{"batch_volume_limit"};
inline constexpr Field<double> lift_pour_duration{"lift_pour_duration"};
inline constexpr Field<double> lift_semi_pour_duration{"lift_semi_pour_duration"};
inline constexpr Field<double> mixer_semi_opening_duration{"mixer_semi_opening_duration"};
inline constexpr Field<double> mixer_semi_opening2_duration{"mixer_semi_opening2_duration"};
inline constexpr Field<double> mixer_opening_duration{"mixer_opening_duration"};
inline constexpr Field<double> mixing_duration{"mixing_duration"};
inline constexpr Field<long long> workability_time{"workability_time"};
inline constexpr Field<double> k_value{"k_value"};
inline constexpr Field<double> k_ratio{"k_ratio"};
inline constexpr Field<std::string> ufi_code{"ufi_code"};
inline constexpr Field<long long> d_max{"d_max"};
inline constexpr Field<double> cl_content{"cl_content"};
inline constexpr Field<double> air_content{"air_content"};
inline constexpr Field<double> vc{"vc"};
inline constexpr Field<double> cement_min{"cement_min"};
inline constexpr Field<bool> suppress_print{"suppress_print"};
inline constexpr Field<long long> defaults{"defaults"};
} // namespace recipe

namespace recipe_material {
inline constexpr const char* SEQUENCE_NUMBER = "sequence_number";
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<long long> material{"material"};
inline constexpr Field<double> weight{"weight"};
inline constexpr Field<double> delay{"delay"};
inline constexpr Field<std::string> declared_type{"declared_type"};
inline constexpr Field<double> k_value{"k_value"};
inline constexpr Field<double> k_ratio{"k_ratio"};
} // namespace recipe_material

namespace recipe_production {
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<double> volume_total{"volume_total"};
inline constexpr Field<double> sample_period_volume{"sample_period_volume"};
inline constexpr Field<long long> sample_period_days{"sample_period_days"};
inline constexpr Field<double> sample_last_volume{"sample_last_volume"};
inline constexpr Field<long long> sample_last_t{"sample_last_t"};
} // namespace recipe_production

namespace sample {
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<long long> t{"t"};
inline constexpr Field<double> volume_total{"volume_total"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace sample

// A named set of recipe defaults: its parameters have the names of the recipe's fields.
namespace defaults {
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<double> batch_volume_limit{"batch_volume_limit"};
inline constexpr Field<double> lift_pour_duration{"lift_pour_duration"};
inline constexpr Field<double> lift_semi_pour_duration{"lift_semi_pour_duration"};
inline constexpr Field<double> k_value{"k_value"};
inline constexpr Field<double> k_ratio{"k_ratio"};
inline constexpr Field<double> mixing_duration{"mixing_duration"};
inline constexpr Field<double> mixer_semi_opening_duration{"mixer_semi_opening_duration"};
inline constexpr Field<double> mixer_semi_opening2_duration{"mixer_semi_opening2_duration"};
inline constexpr Field<double> mixer_opening_duration{"mixer_opening_duration"};
inline constexpr Field<std::string> consistency_class{"consistency_class"};
inline constexpr Field<long long> workability_time{"workability_time"};
} // namespace defaults

// The parameter fields of a defaults set, which recipes have under the same names: the nine
// real ones first (none may be negative), then the consistency class and the workability time.
inline constexpr std::array<const char*, 11> DEFAULTS_PARAMETERS = {
    defaults::batch_volume_limit.name,
    defaults::lift_pour_duration.name,
    defaults::lift_semi_pour_duration.name,
    defaults::k_value.name,
    defaults::k_ratio.name,
    defaults::mixing_duration.name,
    defaults::mixer_semi_opening_duration.name,
    defaults::mixer_semi_opening2_duration.name,
    defaults::mixer_opening_duration.name,
    defaults::consistency_class.name,
    defaults::workability_time.name};

class RecipeModel : public Model {
public:
    RecipeModel();

    // Deletes every material line of the recipe.
    void delete_materials(const Record& recipe) const;
    // The recipes that hold both materials, one entry per line of `from_material` in them.
    std::vector<Record> get_material_replacement_conflicts(long long from_material,
                                                           long long to_material) const;
    // Moves every line of `from_material` to `to_material` (saving each line, all in one
    // exclusive transaction) and returns the recipe of each line, in the database's order of the
    // lines; a dry run changes nothing. Refused with UserInputError
    // "{material_already_in_recipes}: <recipe names>" when some recipe holds both materials.
    std::vector<Record> replace_materials(long long from_material, long long to_material,
                                          bool dry_run = false) const;
    // Whether any price list, the default one included, prices the recipe.
    bool has_price(const Record& recipe) const;
    // The recipe's price in the default list (the first such row), from the rows loaded with
    // the recipe when there are; nothing when the default list does not price it.
    std::optional<double> default_price(const Record& recipe) const;
    // The recipe's production row, created with its defaults when missing.
    Record get_or_create_production(const Record& recipe) const;
    // The recipe's production row, or an unsaved one with the defaults when it has none; reads
    // only.
    Record production_or_default(const Record& recipe) const;
    // The material lines in ascending sequence number.
    std::vector<Record> materials(const Record& recipe) const;

    // A new recipe gets its production row right away; its search text, which reads that row,
    // is written after it (the declaration's search_text_after_insert).
    void after_insert(Record& record) const override;
    // Adds _production (production_or_default: reading writes nothing), _sample_period_volume,
    // _sample_period_days, _materials (the lines and a blank entry), _defaults, _defaults_name and
    // _produced_note.
    Value as_enhanced_dict(const Record& record) const override;
    // Checks the UFI code (stored in canonical form); with `_action` "copy" applies the data to
    // a new recipe, which `record` becomes; otherwise my_update.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // The whole update of a recipe in one exclusive transaction: its fields, its sampling periods
    // (into the production row) and its material lines, which are deleted and made anew from
    // `_materials` (entries without a material are skipped). A line naming a material that does
    // not exist undoes everything and fails with DoesNotExist("Material").
    void my_update(Record& record, Value data, bool create) const;
    std::vector<std::string> form_option_extras() const override {
        return {recipe::description.name};
    }
    using Model::as_form_option;
    // The base title with the number in front: "<number>: <name> (<description>)", and with
    // the prices module on the default list's price after it: ", 2 000 Kč / m³".
    Value as_form_option(const Record& record,
                         const std::string& option_key = "name") const override;
    std::vector<std::string> get_prefetches() const override {
        return {"RecipeProduction", "RecipeMaterial", "Defaults", "PricelistRecipe"};
    }
    // Two columns of declared rows (the recipe, then its mixing parameters with the defaults
    // set), the warnings, the material lines; values that differ from the chosen defaults set
    // say so in their hints.
    FormAndData get_form(Value data) const override;
};

class RecipeMaterialModel : public Model {
public:
    RecipeMaterialModel();

    // A weight assigned as null is stored as 0; a k-value or k-ratio other than 0 needs a
    // material of type Addition.
    void validate(Record& record) const override;
};

class DefaultsModel : public Model {
public:
    DefaultsModel();

    // Refuses a negative value in any of the real parameters.
    void validate(Record& record) const override;
    // Adds _recipe_names: the option titles of the recipes that follow the set.
    Value as_enhanced_dict(const Record& record) const override;
    // With a true `_do_replace`, pushes the new values into the recipes that still hold the old
    // ones, all in one exclusive transaction together with the set's own update.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    std::vector<std::string> get_prefetches() const override { return {"Recipe"}; }
    // The declared rows, and a confirmation pop-up when recipes follow the set.
    FormAndData get_form(Value data) const override;
};

class RecipeProductionModel : public Model {
public:
    RecipeProductionModel();

    // Whether a sample is due at `t` (Unix seconds) by the volume rule or the time rule.
    bool is_time_to_take_sample(const Record& production, double t) const;
    // Records a sample taken at `t`, in one exclusive transaction: the last-sample values move
    // to the current total (of the row as stored now) and a Sample is created (an empty comment
    // stored as null).
    void take_sample(Record& production, const Value& comment, double t) const;
};

class SampleModel : public Model {
public:
    SampleModel();

    // Adds _recipe_name and _volume_total_str.
    Value as_enhanced_dict(const Record& record) const override;
    std::vector<std::string> get_prefetches() const override { return {"Recipe"}; }
};

const RecipeModel& recipe_model();
const RecipeMaterialModel& recipe_material_model();
const DefaultsModel& defaults_model();
const RecipeProductionModel& recipe_production_model();
const SampleModel& sample_model();

} // namespace qeldispatch::model
