// The registry of tables: every table of this build in the fixed order of the maintenance
// commands and importers (TABLES), the searchable ones, the sets of tables that the generic GUI
// routes accept, the lockable tables and the foreign keys that point at each table. All of it
// is computed from the tables' declarations (their TableFacts); adding a table to
// `built_in_models` in registry.cpp is the only step besides its declaration.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <string>
#include <vector>

namespace qeldispatch::model {

// Every registered table in the fixed order (TABLES) and the searchable ones (SEARCHABLE_TABLES).
const std::vector<const Model*>& TABLES();
const std::vector<const Model*>& SEARCHABLE_TABLES();

// The table of that name, or nullptr.
const Model* find_model(const std::string& name);

// Tables the generic routes list and show (select, detail), delete, and add or update.
bool in_SD_TABLES(const std::string& name);
bool in_DEL_TABLES(const std::string& name);
bool in_AU_TABLES(const std::string& name);

// The tables whose writing can be barred for a user, in the order of TABLES; tables of the
// system that this build does not hold yet are named by their facts in registry.cpp.
const std::vector<std::string>& lockable_tables();
bool is_lockable(std::string_view table_name);

// The entries of the menu's "{Lists}" submenu that tables declare, in their declared places.
struct ListsMenuEntry {
    MenuEntry entry;
    std::string table; // the table whose lock marks the entry; empty: never marked
};
std::vector<ListsMenuEntry> lists_menu_entries();

// A foreign key of some table that points at a given table.
struct Reference {
    const Model* model;
    const FieldSpec* field;
};
// The foreign keys of all registered tables that point at `table`.
const std::vector<Reference>& references_to(const std::string& table);

// Checks every declaration against itself: form rows and list columns name declared fields or
// form-only keys ("_..."), default orderings and order keys name fields, foreign keys name
// registered tables, and no two tables share a place in TABLES. Throws std::logic_error with
// what is wrong; start-up calls it before the server starts.
void check_declarations();

// Adds tables declared by tests to the registry (and takes them out again). A `routable` table is
// accepted by the generic routes as if it were in all three sets.
void register_test_model(const Model& model, bool routable = false);
void unregister_test_models();

} // namespace qeldispatch::model
