// Material: what the plant doses (cements, aggregates, water, admixtures, additions). The
// manager learns the materials from the material list that the server writes whenever they
// change: every change made through from_json_dict (the GUI routes) or delete_instance raises
// glo::export_material_ini, which the main loop takes on its next turn. Direct saves (importers,
// bridges, plant feedback) do not.
//
// The stock of a material is the sum of its stock movements (stock_movement.hpp).
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace qeldispatch::model {

namespace material {
inline constexpr Field<std::string> type{"type"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> long_name{"long_name"};
inline constexpr Field<std::string> name_for_print{"name_for_print"};
inline constexpr Field<double> density{"density"};
inline constexpr Field<double> internal_moisture{"internal_moisture"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace material

// The material types, in the order of the groups of the recipe form.
inline constexpr std::array<const char*, 5> ALLOWED_TYPES = {"Admixture", "Aggregate", "Cement",
                                                             "Water", "Addition"};

// Density is given in kg/l; a set density other than 0 must lie in this range (both included).
inline constexpr double DENSITY_MIN = 0.1;
inline constexpr double DENSITY_MAX = 10.0;

// What the batches of a period consumed of a material, in kilograms.
struct Consumption {
    double weight_recipe = 0.0; // what the recipes asked for
    double weight_rq = 0.0;     // what the plant requested
    double weight_e1 = 0.0;     // what was dosed
};

// What the stock movements of a material added and took over a time range, in kilograms.
struct StockSums {
    double positive = 0.0; // movements of a weight above 0: material received
    double negative = 0.0; // all others (0 or less): material dosed or sold
};

class MaterialModel : public Model {
public:
    MaterialModel();

    // The sums over the batch materials of the orders made from `since` to `until` (Unix
    // seconds, both included) whose material copy bears this material's name (nulls count 0).
    // Matched by name, the way the orders keep their copy: orders made before a rename count
    // for the old name.
    Consumption get_consumptions(const Record& material, long long since, long long until) const;
    // The same sums for every material name dosed in the period, in one query (the consumption
    // report over all materials).
    std::map<std::string, Consumption> get_consumptions_by_name(long long since,
                                                                long long until) const;

    // The sums of the material's stock movements whose time lies from `since` to `until` (Unix
    // seconds, both included).
    StockSums get_stock_sums(const Record& material, long long since, long long until) const;
    // The same sums for every material with movements in the range, by material id, in one
    // query (the stock report over all materials).
    std::map<long long, StockSums> get_stock_sums_by_material(long long since,
                                                              long long until) const;

    // {type: [options of the visible materials of that type, sorted by normalised title]} for
    // every type of ALLOWED_TYPES, in that order.
    Value get_by_types() const;

    // The material's section of the material list: id, Type, Name, LongName (in this order).
    Value as_ini_section(const Record& record) const;

    // Whether any recipe line uses the material.
    bool is_used_in_recipe(long long id) const;

    // Refuses (RuleViolation) an internal moisture on a material that is not an aggregate
    // and a density outside DENSITY_MIN..DENSITY_MAX (0 counts as not set).
    void validate(Record& record) const override;
    // Adds `_name` (the long name, else the name) and `_type_str` (the type's caption key).
    Value as_enhanced_dict(const Record& record) const override;
    // Refuses with UserInputError "{material_used}" a type change of a material used in a
    // recipe. The types are compared without regard to letter case; a missing `type` counts as
    // the empty text.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // The base update and save, then asks for a new material list (not when the save failed).
    void from_json_dict(Record& record, const Value& mapping) const override;
    // Deletes the row, then asks for a new material list.
    void delete_instance(const Record& record) const override;

    // The base option; when the title is not empty and the long name adds something to the
    // name, the addition goes after it in parentheses: CEM I + "CEM I 42,5 R" -> "CEM I (42,5 R)".
    using Model::as_form_option;
    Value as_form_option(const Record& record,
                         const std::string& option_key = "name") const override;
};

const MaterialModel& material_model();

} // namespace qeldispatch::model
