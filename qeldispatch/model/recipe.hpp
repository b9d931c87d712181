// Recipes: what goes into one cubic metre of concrete (the material lines) and how the plant
// mixes it; the named sets of defaults that recipes follow; the running production total of
// each recipe with its sampling rule; the laboratory samples taken of it.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <array>
#include <string>

namespace qeldispatch::model {

namespace recipe {
inline constexpr Field<std::string> number{"number"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> description{"description"};
inline constexpr Field<std::string> ufi_code{"ufi_code"};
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

// The parameter fields of a defaults set, which recipes have under the same names.
inline constexpr std::array<const char*, 11> DEFAULTS_PARAMETERS = {"batch_volume_limit",
                                                                    "lift_pour_duration",
                                                                    "lift_semi_pour_duration",
                                                                    "k_value",
                                                                    "k_ratio",
                                                                    "mixing_duration",
                                                                    "mixer_semi_opening_duration",
                                                                    "mixer_semi_opening2_duration",
                                                                    "mixer_opening_duration",
                                                                    "consistency_class",
                                                                    "workability_time"};

class RecipeModel : public Model {
public:
    RecipeModel();
};

class RecipeMaterialModel : public Model {
public:
    RecipeMaterialModel();
};

class DefaultsModel : public Model {
public:
    DefaultsModel();
};

class RecipeProductionModel : public Model {
public:
    RecipeProductionModel();
};

class SampleModel : public Model {
public:
    SampleModel();
};

const RecipeModel& recipe_model();
const RecipeMaterialModel& recipe_material_model();
const DefaultsModel& defaults_model();
const RecipeProductionModel& recipe_production_model();
const SampleModel& sample_model();

} // namespace qeldispatch::model
