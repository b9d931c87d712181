/*
 * Collects every table model into one lazily built registry: the built-in models plus any that
 * tests register, sorted by a fixed name order, with the searchable subset and an index from each
 * referenced table to the foreign-key fields that point at it. Adding a test model or removing all
 * of them rebuilds the registry whole under registry_mutex, and the accessors read it under the
 * same lock. Three fixed name sets decide which tables the generic routes accept. A name passes
 * only when it is in the set or is a routable test table, and a model of that name is registered.
 */
#include "qeldispatch/model/record/registry.hpp"

#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/preferred_ordering.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace qeldispatch::model {

namespace {

// The three lists are always rebuilt together by build, so they cannot disagree. references is
// keyed by the name held in a foreign key's field.references, and each entry pairs the referring
// model with its field.
struct Registry {
    std::vector<const Model*> tables;
    std::vector<const Model*> searchable;
    std::map<std::string, std::vector<Reference>> references;
};

// Models added by register_test_model are held by pointer, so each model must outlive its
// registration or be dropped by unregister_test_models first.
std::vector<const Model*>& test_models() {
    static std::vector<const Model*> models;
    return models;
}

// Test tables that the generic routes accept like the members of all three sets.
std::set<std::string>& routable_test_tables() {
    static std::set<std::string> names;
    return names;
}

// The tables of this build. A table joins the registry here when it lands.
std::vector<const Model*> built_in_models() {
    return {&setup_model(),
            &state_model(),
            &preferred_ordering_model(),
            &user_model(),
            &locked_table_model(),
            &material_model(),
            &recipe_model(),
            &recipe_material_model(),
            &defaults_model(),
            &recipe_production_model(),
            &sample_model(),
            &pricelist_model(),
            &transport_type_model(),
            &customer_model(),
            &construction_site_model(),
            &contract_model(),
            &car_model(),
            &pump_model(),
            &driver_model(),
            &car_driver_model(),
            &pump_driver_model()};
}

// Runs on the first access and again from the register functions, always with registry_mutex held.
// It must therefore not call TABLES or anything else that takes the lock, which is not recursive.
Registry build() {
    Registry registry;
    std::vector<const Model*> models = built_in_models();
    models.insert(models.end(), test_models().begin(), test_models().end());
    const auto& order = table_order();
    // A name missing from table_order gets rank order.size(), which is 38 here, so such models
    // sort last; "Setup" ranks 0 and "Surcharge" 36. stable_sort keeps equally ranked models in
    // their listed order, which puts test models in registration order.
    const auto rank = [&](const Model* model) {
        const auto found = std::find(order.begin(), order.end(), model->name());
        return found - order.begin(); // tables of tests come after the fixed ones
    };
    std::stable_sort(models.begin(), models.end(), [&](const Model* left, const Model* right) {
        return rank(left) < rank(right);
    });
    registry.tables = models;
    for (const Model* model : models) {
        // SEARCHABLE_TABLES lists its tables in the same relative order as TABLES.
        if (model->table().searchable()) {
            registry.searchable.push_back(model);
        }
        for (const auto& field : model->table().fields()) {
            // Each reference points at a FieldSpec inside the model's own table, so it stays valid
            // as long as the model does. A table with two keys to the same target adds two entries
            // under that target.
            if (field.is_foreign_key()) {
                registry.references[field.references].push_back({model, &field});
            }
        }
    }
    return registry;
}

// Guards the test lists and the rebuilt registry. TABLES, SEARCHABLE_TABLES and references_to each
// lock it for one read, so a compound check such as in_SD_TABLES takes it twice but never nested.
std::mutex registry_mutex;

bool routable_test_table(const std::string& name) {
    const std::lock_guard lock(registry_mutex);
    return routable_test_tables().contains(name);
}

// Built on the first call, and every caller holds registry_mutex. Later rebuilds assign a new
// value to this same object rather than replacing it.
Registry& registry() {
    static Registry instance = build();
    return instance;
}

// The names that in_SD_TABLES accepts; this set holds every name of the two sets below.
const std::set<std::string>& sd_tables() {
    static const std::set<std::string> names = {"Setup",
                                                "Contract",
                                                "TransportType",
                                                "Car",
                                                "PumpSurcharge",
                                                "Pump",
                                                "PumpOrder",
                                                "Driver",
                                                "ConstructionSite",
                                                "SpecialPrice",
                                                "Pricelist",
                                                "PricelistRecipe",
                                                "PricelistMaterial",
                                                "Customer",
                                                "TaxDocument",
                                                "Delivery",
                                                "Sample",
                                                "Batch",
                                                "Order",
                                                "MaterialSale",
                                                "StockMovement",
                                                "Material",
                                                "Recipe",
                                                "Defaults",
                                                "LockedTable",
                                                "User",
                                                "TransportZone",
                                                "Surcharge"};
    return names;
}

// The names that in_DEL_TABLES accepts; Setup, User, LockedTable, Batch and StockMovement are
// among those left out.
const std::set<std::string>& del_tables() {
    static const std::set<std::string> names = {
        "Contract", "TransportType",    "Car",           "PumpSurcharge", "Pump",
        "Driver",   "ConstructionSite", "SpecialPrice",  "Pricelist",     "PricelistRecipe",
        "Customer", "TaxDocument",      "Order",         "MaterialSale",  "Material",
        "Recipe",   "Defaults",         "TransportZone", "Surcharge"};
    return names;
}

// The names that in_AU_TABLES accepts; compared with sd_tables it lacks PricelistMaterial, Sample,
// Batch, Order, LockedTable and User.
const std::set<std::string>& au_tables() {
    static const std::set<std::string> names = {"Setup",        "Contract",      "TransportType",
                                                "Car",          "PumpSurcharge", "Pump",
                                                "PumpOrder",    "Driver",        "ConstructionSite",
                                                "SpecialPrice", "Pricelist",     "PricelistRecipe",
                                                "Customer",     "TaxDocument",   "Delivery",
                                                "MaterialSale", "StockMovement", "Material",
                                                "Recipe",       "Defaults",      "TransportZone",
                                                "Surcharge"};
    return names;
}

} // namespace

// build ranks each model by its position here. This list is an immutable function-local static,
// which is why it is read without the lock.
const std::vector<std::string>& table_order() {
    static const std::vector<std::string> order = {"Setup",
                                                   "State",
                                                   "Contract",
                                                   "TransportType",
                                                   "Car",
                                                   "PumpSurcharge",
                                                   "Pump",
                                                   "PumpOrderSurcharge",
                                                   "PumpOrder",
                                                   "Driver",
                                                   "CarDriver",
                                                   "PumpDriver",
                                                   "ConstructionSite",
                                                   "SpecialPrice",
                                                   "Pricelist",
                                                   "PricelistRecipe",
                                                   "PricelistMaterial",
                                                   "Customer",
                                                   "TaxDocument",
                                                   "Delivery",
                                                   "Sample",
                                                   "BatchMaterial",
                                                   "Batch",
                                                   "OrderSurcharge",
                                                   "Order",
                                                   "OrderMaterial",
                                                   "RecipeMaterial",
                                                   "MaterialSale",
                                                   "StockMovement",
                                                   "Material",
                                                   "RecipeProduction",
                                                   "Recipe",
                                                   "Defaults",
                                                   "LockedTable",
                                                   "User",
                                                   "TransportZone",
                                                   "Surcharge",
                                                   "PreferredOrdering"};
    return order;
}

// The returned reference outlives the lock, and a later register or unregister call rewrites the
// vector it names.
const std::vector<const Model*>& TABLES() {
    const std::lock_guard lock(registry_mutex);
    return registry().tables;
}

const std::vector<const Model*>& SEARCHABLE_TABLES() {
    const std::lock_guard lock(registry_mutex);
    return registry().searchable;
}

// A linear scan over TABLES by exact, case-sensitive name; the first match wins, and the result is
// nullptr when no model has the name.
const Model* find_model(const std::string& name) {
    for (const Model* model : TABLES()) {
        if (model->name() == name) {
            return model;
        }
    }
    return nullptr;
}

// Both tests must pass. A listed name with no registered model of that name is rejected, and a
// routable test table is accepted by all three checks whatever the sets hold.
bool in_SD_TABLES(const std::string& name) {
    return (sd_tables().contains(name) || routable_test_table(name)) && find_model(name) != nullptr;
}
bool in_DEL_TABLES(const std::string& name) {
    return (del_tables().contains(name) || routable_test_table(name)) &&
           find_model(name) != nullptr;
}
bool in_AU_TABLES(const std::string& name) {
    return (au_tables().contains(name) || routable_test_table(name)) && find_model(name) != nullptr;
}

// Tables that nobody references share the static empty vector, so the caller always gets a valid
// reference.
const std::vector<Reference>& references_to(const std::string& table) {
    static const std::vector<Reference> none;
    const std::lock_guard lock(registry_mutex);
    const auto& references = registry().references;
    const auto found = references.find(table);
    return found == references.end() ? none : found->second;
}

// Adds the model by address and rebuilds the whole registry, so TABLES, the searchable list and
// the reference index include it at once. Registering the same model twice lists it twice.
void register_test_model(const Model& model, bool routable) {
    const std::lock_guard lock(registry_mutex);
    test_models().push_back(&model);
    if (routable) {
        routable_test_tables().insert(model.name());
    }
    registry() = build();
}

// Drops every test model and routable name in one step, then rebuilds from the built-in models
// alone.
void unregister_test_models() {
    const std::lock_guard lock(registry_mutex);
    test_models().clear();
    routable_test_tables().clear();
    registry() = build();
}

} // namespace qeldispatch::model
