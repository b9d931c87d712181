// The registry of tables: every table in the fixed order of the maintenance commands and
// importers, and the sets of tables that the generic GUI routes accept.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <string>
#include <vector>

namespace qeldispatch::model {

// The fixed order of all tables of the system (those that exist in this build are registered).
const std::vector<std::string>& table_order();

// Every registered table in the fixed order (TABLES) and the searchable ones (SEARCHABLE_TABLES).
const std::vector<const Model*>& TABLES();
const std::vector<const Model*>& SEARCHABLE_TABLES();

// The table of that name, or nullptr.
const Model* find_model(const std::string& name);

// Tables the generic routes list and show (select, detail), delete, and add or update.
bool in_SD_TABLES(const std::string& name);
bool in_DEL_TABLES(const std::string& name);
bool in_AU_TABLES(const std::string& name);

// A foreign key of some table that points at a given table.
struct Reference {
    const Model* model;
    const FieldSpec* field;
};
// The foreign keys of all registered tables that point at `table`.
const std::vector<Reference>& references_to(const std::string& table);

// Adds tables declared by tests to the registry (and takes them out again). A `routable` table is
// accepted by the generic routes as if it were in all three sets.
void register_test_model(const Model& model, bool routable = false);
void unregister_test_models();

} // namespace qeldispatch::model
