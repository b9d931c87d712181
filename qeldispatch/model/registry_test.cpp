// The registry computed from the declarations, and the declaration checks of start-up.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qeldispatch::model {
namespace {

// Turns a model list into names so that a whole order can be compared in one EXPECT_EQ.
std::vector<std::string> names(const std::vector<const Model*>& models) {
    std::vector<std::string> result;
    for (const Model* model : models) {
        result.push_back(model->name());
    }
    return result;
}

// Pins the full TABLES order, which follows declared positions and not the order of
// built_in_models; adding a table or moving a position shows up here.
TEST(Registry, TablesStandInTheirDeclaredPlaces) {
    EXPECT_EQ(names(TABLES()), (std::vector<std::string>{"Setup",
                                                         "State",
                                                         "Contract",
                                                         "TransportType",
                                                         "Car",
                                                         "PumpSurcharge",
                                                         "Pump",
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
                                                         "StockMovement",
                                                         "Material",
                                                         "RecipeProduction",
                                                         "Recipe",
                                                         "Defaults",
                                                         "LockedTable",
                                                         "User",
                                                         "TransportZone",
                                                         "Surcharge",
                                                         "PreferredOrdering"}));
    // The searchable list keeps TABLES order; tables such as Setup, State, CarDriver and
    // TaxDocument drop out because their table spec is not searchable.
    EXPECT_EQ(names(SEARCHABLE_TABLES()), (std::vector<std::string>{"Contract",
                                                                    "TransportType",
                                                                    "Car",
                                                                    "PumpSurcharge",
                                                                    "Pump",
                                                                    "Driver",
                                                                    "ConstructionSite",
                                                                    "SpecialPrice",
                                                                    "Pricelist",
                                                                    "PricelistRecipe",
                                                                    "PricelistMaterial",
                                                                    "Customer",
                                                                    "Delivery",
                                                                    "Sample",
                                                                    "Batch",
                                                                    "Order",
                                                                    "StockMovement",
                                                                    "Material",
                                                                    "Recipe",
                                                                    "Defaults",
                                                                    "LockedTable",
                                                                    "User",
                                                                    "TransportZone",
                                                                    "Surcharge"}));
}

TEST(Registry, RouteSetsComeFromTheDeclaredFacts) {
    // One row per table: whether each of the three generic route sets accepts it.
    struct Case {
        const char* table;
        bool select_detail;
        bool remove;
        bool add_update;
    };
    // Covers tables in no set (State), in all three (Material), and partial cases such as Order,
    // which the generic routes may select and delete but not add or update.
    const Case cases[] = {
        {"Setup", true, false, true},
        {"State", false, false, false},
        {"Material", true, true, true},
        {"Recipe", true, true, true},
        {"Defaults", true, true, true},
        {"Sample", true, false, false},
        {"User", true, false, false},
        {"LockedTable", true, false, false},
        {"RecipeMaterial", false, false, false},
        {"PreferredOrdering", false, false, false},
        {"Customer", true, true, true},
        {"CarDriver", false, false, false},
        {"Order", true, true, false},
        {"Delivery", true, false, true},
        {"Batch", true, false, false},
        {"OrderMaterial", false, false, false},
        {"BatchMaterial", false, false, false},
        {"TransportZone", true, true, true},
        {"TaxDocument", true, true, true},
        {"OrderSurcharge", false, false, false}, // written only with its order
    };
    // SCOPED_TRACE tags each failing expectation with the table's name, since every case reports
    // from the same three lines.
    for (const Case& item : cases) {
        SCOPED_TRACE(item.table);
        EXPECT_EQ(in_SD_TABLES(item.table), item.select_detail);
        EXPECT_EQ(in_DEL_TABLES(item.table), item.remove);
        EXPECT_EQ(in_AU_TABLES(item.table), item.add_update);
    }
}

// The declared lockable tables in TABLES order; with no tables to come, the list comes from the
// declarations alone.
TEST(Registry, LockableTablesAreTheDeclaredOnesAndThoseToComeInTableOrder) {
    EXPECT_EQ(lockable_tables(),
              (std::vector<std::string>{"Contract", "TransportType", "Car", "Pump", "Driver",
                                        "ConstructionSite", "Customer", "Material", "Recipe"}));
    // Material is lockable, while Defaults and TaxDocument are registered but not lockable.
    EXPECT_TRUE(is_lockable("Material"));
    EXPECT_FALSE(is_lockable("Defaults"));
    EXPECT_FALSE(is_lockable("TaxDocument"));
}

// Only the paths are compared, and their order is that of each entry's declared place.
TEST(Registry, ListsMenuMergesDeclaredEntriesWithThoseToComeByPlace) {
    std::vector<std::string> paths;
    for (const auto& [entry, table] : lists_menu_entries()) {
        paths.push_back(entry.to);
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "/materials", "/recipes", "/defaults", "/drivers", "/cars", "/transport_types",
                  "/pumps", "/construction_sites", "/customers", "/contracts", "/taxdocuments",
                  "/material_pricelists", "/recipe_pricelists", "/special_prices", "/surcharges",
                  "/pump_surcharges", "/transport_zones", "/samples", "/stock_movements"}));
}

// Runs the start-up check on the built-in declarations alone, with no test table registered.
TEST(Registry, TheDeclarationsOfThisBuildPassTheirCheck) {
    EXPECT_NO_THROW(check_declarations());
}

// A table whose declaration names a field it does not have.
class Misdeclared : public Model {
public:
    // Builds a table "TMisdeclared" whose only field is "name", with the given form rows, list
    // columns, default ordering and place. The default place 0 leaves the place unchecked and
    // ranks the table after the system tables.
    explicit Misdeclared(std::vector<FormRow> form, std::vector<ListColumn> list,
                         std::string ordering = {}, int position = 0)
        : Model(TableDeclaration{
              TableSpec("TMisdeclared", PLAIN, {text_field("name")}),
              TableFacts{.position = position, .order_by_default = std::move(ordering)},
              std::move(form),
              std::move(list),
          }) {}
};

// The registry keeps only pointers to these local tables, so each one is unregistered before the
// test ends.
TEST(Registry, AMisdeclaredTableStopsTheStart) {
    // "nmae" is no field and does not begin with '_', so check_key fails on the form row.
    const Misdeclared form_row_typo({form_row("nmae")}, {});
    // The first column is valid and the second is not, which shows that every column is checked,
    // not just the first.
    const Misdeclared column_typo({}, {list_column("name"), list_column("nmae")});
    // The '!' is stripped, and "nmae" still names no field.
    const Misdeclared ordering_typo({}, {}, "!nmae");
    // Place 30 collides with Material in the map of taken places.
    const Misdeclared place_taken({}, {}, "", 30); // Material's place
    // "_note" and "_name_str" pass for their leading '_', and "!name" reduces to the real field
    // "name", so this table must not throw.
    const Misdeclared computed_keys({form_row("_note")}, {list_column("_name_str")}, "!name");
    // Each bad table is registered alone and checked before it is removed.
    for (const Misdeclared* table : {&form_row_typo, &column_typo, &ordering_typo, &place_taken}) {
        register_test_model(*table);
        EXPECT_THROW(check_declarations(), std::logic_error);
        // Unregistered before the next case so only one bad table is present when
        // check_declarations runs.
        unregister_test_models();
    }
    // Checked after every bad table is gone, so a leftover registration cannot make it throw.
    register_test_model(computed_keys);
    EXPECT_NO_THROW(check_declarations());
    unregister_test_models();
}

} // namespace
} // namespace qeldispatch::model
