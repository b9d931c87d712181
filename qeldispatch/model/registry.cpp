/*
 * Builds, once and lazily, one in-memory registry from the built-in table models plus any models
 * that tests register. It holds the tables sorted by declared position, the searchable subset, the
 * foreign keys grouped by the table they point at, and the sorted names of lockable tables. The
 * public queries read this registry under one mutex, and registering or unregistering a test model
 * rebuilds all of it under that same mutex. Route acceptance combines each model's route bits with
 * a set of test tables accepted everywhere, and check_declarations throws std::logic_error at the
 * first inconsistent declaration.
 */
#include "qeldispatch/model/registry.hpp"

#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/preferred_ordering.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/model/stock_movement.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace qeldispatch::model {

namespace {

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
            &pricelist_recipe_model(),
            &pricelist_material_model(),
            &special_price_model(),
            &transport_type_model(),
            &customer_model(),
            &construction_site_model(),
            &contract_model(),
            &car_model(),
            &pump_model(),
            &driver_model(),
            &car_driver_model(),
            &pump_driver_model(),
            &surcharge_model(),
            &pump_surcharge_model(),
            &order_surcharge_model(),
            &transport_zone_model(),
            &taxdocument_model(),
            &order_model(),
            &delivery_model(),
            &order_material_model(),
            &batch_model(),
            &batch_material_model(),
            &stock_movement_model()};
}

// The facts of tables of the system that this build does not hold yet, as far as other tables
// and the menu need them. Each entry goes away when its table lands with its declaration.
struct TableToCome {
    // Compared with the declared model names, so this entry is ignored once a model of that name
    // is registered.
    const char* name;
    // Sort key when these tables are merged with the declared lockable tables.
    int position;
    // Puts the table among the lockable names, but only while no model of that name is declared.
    bool lockable;
    // Menu entries that lists_menu_entries adds under this table's name, again only while the
    // table is undeclared.
    std::vector<MenuEntry> lists_menu;
};

// Empty, so the loops over it in build() and lists_menu_entries add nothing.
const std::vector<TableToCome>& tables_to_come() {
    static const std::vector<TableToCome> tables = {};
    return tables;
}

// The snapshot that build() computes; it keeps model pointers, so each model must outlive its time
// in the registry.
struct Registry {
    std::vector<const Model*> tables;
    std::vector<const Model*> searchable;
    // Keyed by the referenced table's name; each Reference pairs the referring model with its
    // foreign-key field.
    std::map<std::string, std::vector<Reference>> references;
    std::vector<std::string> lockable;
};

// Models added by register_test_model; build() reads them and unregister_test_models clears them,
// both under registry_mutex.
std::vector<const Model*>& test_models() {
    static std::vector<const Model*> models;
    return models;
}

// Test tables that the generic routes accept like the members of all three sets.
std::set<std::string>& routable_test_tables() {
    static std::set<std::string> names;
    return names;
}

// Merges built-ins with test models, sorts them by place, and derives every other list from that
// one order in a single pass.
Registry build() {
    Registry registry;
    std::vector<const Model*> models = built_in_models();
    // Test models are appended after the built-ins, so among equal ranks the stable sort keeps
    // built-ins first and tests in registration order.
    models.insert(models.end(), test_models().begin(), test_models().end());
    // Tables of tests (no place) come after the system's tables.
    const auto rank = [](const Model* model) {
        // A position of zero or less counts as 1000. Material at 30 keeps rank 30, while a test
        // table with position 0 ranks 1000 and sorts after every system table.
        const int position = model->facts().position;
        return position > 0 ? position : 1000;
    };
    std::stable_sort(models.begin(), models.end(), [&](const Model* left, const Model* right) {
        return rank(left) < rank(right);
    });
    registry.tables = models;
    // Paired with ranks so that declared tables and tables to come can be sorted by place
    // together.
    std::vector<std::pair<int, std::string>> lockable;
    for (const Model* model : models) {
        if (model->table().searchable()) {
            registry.searchable.push_back(model);
        }
        if (model->facts().lockable) {
            // Uses rank, not the raw position, so lockable tables without a place come last, as
            // they do in TABLES.
            lockable.emplace_back(rank(model), model->name());
        }
        // Each foreign key is filed under the table it refers to, which is the key references_to
        // looks up.
        for (const auto& field : model->table().fields()) {
            if (field.is_foreign_key()) {
                registry.references[field.references].push_back({model, &field});
            }
        }
    }
    for (const TableToCome& table : tables_to_come()) {
        // A table that is both to come and declared is taken from its declaration only, so its
        // name appears once.
        const bool declared = std::any_of(models.begin(), models.end(), [&](const Model* model) {
            return model->name() == table.name;
        });
        if (table.lockable && !declared) {
            lockable.emplace_back(table.position, table.name);
        }
    }
    // The sort is stable, so on equal places declared tables stay ahead of tables to come.
    std::stable_sort(lockable.begin(), lockable.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (auto& [position, name] : lockable) {
        registry.lockable.push_back(std::move(name));
    }
    return registry;
}

// Guards the registry, the test model list and the routable test set.
std::mutex registry_mutex;

// Built on the first call, and every caller in this file already holds registry_mutex then, so the
// first build also runs under the lock.
Registry& registry() {
    static Registry instance = build();
    return instance;
}

// Unknown names are refused even if they are listed as routable. Otherwise the model's route bits
// decide, and the routable test set is consulted only when they don't match.
bool accepts(const std::string& name, GenericRoutes route) {
    const Model* model = find_model(name);
    if (model == nullptr) {
        return false;
    }
    // routes is a bit set and route is one bit, so a table can belong to any combination of the
    // three route sets.
    if ((model->facts().routes & route) != 0U) {
        return true;
    }
    const std::lock_guard lock(registry_mutex);
    return routable_test_tables().contains(name);
}

// Every declaration error goes through here, prefixed with the table's name, so callers see one
// exception type.
void fail(const std::string& table, const std::string& what) {
    throw std::logic_error("declaration of " + table + ": " + what);
}

// A key of a form row or list column: a declared field, or a value only the form or the list
// has ("_...").
void check_key(const Model& model, const std::string& key, const char* where) {
    // Keys that begin with '_' pass without lookup because they name values the form or list
    // computes; any other key must be a declared field.
    if (!key.starts_with('_') && !model.table().has_field(key)) {
        fail(model.name(), std::string(where) + " '" + key + "' is no field");
    }
}

} // namespace

const std::vector<const Model*>& TABLES() {
    const std::lock_guard lock(registry_mutex);
    return registry().tables;
}

const std::vector<const Model*>& SEARCHABLE_TABLES() {
    const std::lock_guard lock(registry_mutex);
    return registry().searchable;
}

// Linear scan of TABLES, which takes the lock once; returns the first model whose name matches.
const Model* find_model(const std::string& name) {
    for (const Model* model : TABLES()) {
        if (model->name() == name) {
            return model;
        }
    }
    return nullptr;
}

bool in_SD_TABLES(const std::string& name) {
    return accepts(name, SELECT_DETAIL);
}
bool in_DEL_TABLES(const std::string& name) {
    return accepts(name, DELETE);
}
bool in_AU_TABLES(const std::string& name) {
    return accepts(name, ADD_UPDATE);
}

const std::vector<std::string>& lockable_tables() {
    const std::lock_guard lock(registry_mutex);
    return registry().lockable;
}

// Linear search of the lockable names; "Defaults", for example, is registered but not lockable, so
// it yields false.
bool is_lockable(std::string_view table_name) {
    const auto& names = lockable_tables();
    return std::find(names.begin(), names.end(), table_name) != names.end();
}

// Rebuilt on every call rather than stored in the registry; each entry keeps its table's name so
// the caller can mark it when that table is locked.
std::vector<ListsMenuEntry> lists_menu_entries() {
    std::vector<ListsMenuEntry> entries;
    std::set<std::string> declared;
    for (const Model* model : TABLES()) {
        declared.insert(model->name());
        for (const auto& entry : model->facts().lists_menu) {
            entries.push_back({entry, model->name()});
        }
    }
    for (const TableToCome& table : tables_to_come()) {
        if (!declared.contains(table.name)) {
            for (const auto& entry : table.lists_menu) {
                entries.push_back({entry, table.name});
            }
        }
    }
    // Sorted on place only and stably, so entries sharing a place keep TABLES order, with tables
    // to come after declared ones.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        return left.entry.place < right.entry.place;
    });
    return entries;
}

const std::vector<Reference>& references_to(const std::string& table) {
    // Returned for tables nobody references, so the function can always hand back a reference.
    static const std::vector<Reference> none;
    const std::lock_guard lock(registry_mutex);
    const auto& references = registry().references;
    const auto found = references.find(table);
    return found == references.end() ? none : found->second;
}

// Covers every registered table, test tables included, and throws at the first inconsistency.
void check_declarations() {
    std::map<int, std::string> places;
    for (const Model* model : TABLES()) {
        const TableFacts& facts = model->facts();
        // Only positive positions claim a place; when emplace finds the place taken, the message
        // names the table that took it first.
        if (facts.position > 0 && !places.emplace(facts.position, model->name()).second) {
            fail(model->name(),
                 "place " + std::to_string(facts.position) + " taken by " + places[facts.position]);
        }
        for (const auto& row : model->form_rows()) {
            // Form rows with an empty key are skipped, while list columns are always checked.
            if (!row.key.empty()) {
                check_key(*model, row.key, "form row");
            }
        }
        for (const auto& column : model->list_columns_declared()) {
            check_key(*model, column.key, "list column");
            // Order keys must be real fields; unlike row and column keys, a leading '_' does not
            // exempt them.
            if (!column.order_key.empty() && !model->table().has_field(column.order_key)) {
                fail(model->name(), "order key '" + column.order_key + "' is no field");
            }
        }
        std::string ordering = facts.order_by_default;
        // The leading '!' marks the ordering and is not part of the field name, so "!name" is
        // checked as "name".
        if (ordering.starts_with('!')) {
            ordering.erase(0, 1);
        }
        if (!ordering.empty() && !model->table().has_field(ordering)) {
            fail(model->name(), "default ordering '" + ordering + "' is no field");
        }
        for (const auto& field : model->table().fields()) {
            // Uses find_model, so a foreign key pointing at a registered test table also passes.
            if (field.is_foreign_key() && find_model(field.references) == nullptr) {
                fail(model->name(),
                     field.name + " refers to the unknown table " + field.references);
            }
        }
    }
}

// Rebuilds the whole registry so the new model takes its ranked place in every derived list at
// once.
void register_test_model(const Model& model, bool routable) {
    const std::lock_guard lock(registry_mutex);
    test_models().push_back(&model);
    if (routable) {
        routable_test_tables().insert(model.name());
    }
    registry() = build();
}

// Drops every test model and routable name together, then rebuilds the registry from the built-ins
// alone.
void unregister_test_models() {
    const std::lock_guard lock(registry_mutex);
    test_models().clear();
    routable_test_tables().clear();
    registry() = build();
}

} // namespace qeldispatch::model
