#include "qeldispatch/model/recipe.hpp"

namespace qeldispatch::model {

namespace {

FieldSpec optional_real(const char* name) {
    return real_field(name).set_nullable();
}
FieldSpec optional_text(const char* name) {
    return text_field(name).set_nullable();
}
FieldSpec optional_integer(const char* name) {
    return integer_field(name).set_nullable();
}

} // namespace

RecipeModel::RecipeModel()
    : Model(
          TableSpec("Recipe", SEARCHABLE,
                    {
                        optional_text(recipe::number.name).set_unique(),
                        text_field(recipe::name.name),
                        optional_text("recipe_class"),
                        optional_text("exposure_classes"),
                        optional_text(recipe::description.name),
                        optional_text("comment"),
                        optional_text("consistency_class"),
                        optional_real("batch_volume_limit"),
                        optional_real("lift_pour_duration"),
                        optional_real("lift_semi_pour_duration"),
                        optional_real("mixer_semi_opening_duration"),
                        optional_real("mixer_semi_opening2_duration"),
                        optional_real("mixer_opening_duration"),
                        optional_real("mixing_duration"),
                        optional_integer("workability_time"),
                        optional_real("k_value"),
                        optional_real("k_ratio"),
                        optional_text(recipe::ufi_code.name),
                        optional_integer("d_max"),
                        optional_real("cl_content"),
                        optional_real("air_content"),
                        optional_real("vc"),
                        optional_real("cement_min"),
                        boolean_field(recipe::suppress_print.name).set_default(false),
                        nullable_foreign_key(recipe::defaults.name, "Defaults", OnDelete::SET_NULL),
                    })) {}

RecipeMaterialModel::RecipeMaterialModel()
    : Model(
          TableSpec("RecipeMaterial", PLAIN,
                    {
                        foreign_key(recipe_material::recipe.name, "Recipe", OnDelete::CASCADE),
                        foreign_key(recipe_material::material.name, "Material", OnDelete::RESTRICT),
                        real_field(recipe_material::weight.name).set_nullable().set_default(0.0),
                        optional_real(recipe_material::delay.name),
                        optional_text(recipe_material::declared_type.name),
                        optional_real(recipe_material::k_value.name),
                        optional_real(recipe_material::k_ratio.name),
                    },
                    {}, recipe_material::SEQUENCE_NUMBER)) {}

DefaultsModel::DefaultsModel()
    : Model(TableSpec("Defaults", SEARCHABLE,
                      {
                          text_field("name"),
                          optional_real("batch_volume_limit"),
                          optional_real("lift_pour_duration"),
                          optional_real("lift_semi_pour_duration"),
                          optional_real("k_value"),
                          optional_real("k_ratio"),
                          optional_real("mixing_duration"),
                          optional_real("mixer_semi_opening_duration"),
                          optional_real("mixer_semi_opening2_duration"),
                          optional_real("mixer_opening_duration"),
                          optional_text("consistency_class"),
                          optional_integer("workability_time"),
                      })) {}

RecipeProductionModel::RecipeProductionModel()
    : Model(TableSpec(
          "RecipeProduction", PLAIN,
          {
              foreign_key(recipe_production::recipe.name, "Recipe", OnDelete::CASCADE).set_unique(),
              real_field(recipe_production::volume_total.name).set_default(0.0),
              optional_real(recipe_production::sample_period_volume.name),
              optional_integer(recipe_production::sample_period_days.name),
              real_field(recipe_production::sample_last_volume.name).set_default(0.0),
              timestamp_field(recipe_production::sample_last_t.name).set_default(0),
          })) {}

SampleModel::SampleModel()
    : Model(TableSpec("Sample", SEARCHABLE | AUDITED,
                      {
                          foreign_key(sample::recipe.name, "Recipe", OnDelete::RESTRICT),
                          timestamp_field(sample::t.name),
                          real_field(sample::volume_total.name).set_default(0.0),
                          optional_text(sample::comment.name),
                      })) {}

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
