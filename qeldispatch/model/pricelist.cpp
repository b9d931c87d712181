/*
 * Declares pricelists, their per-recipe and per-material price tables and transport types, each
 * exposed as a function-local model built on first use. A pricelist's form carries both price
 * tables inline. get_form lists every recipe and every visible material with any price found in
 * the data, as_enhanced_dict reads stored rows back under the same keys, and from_enhanced_dict
 * replaces the stored rows inside one transaction. get_price prefers a row of the given list and
 * falls back to rows with no list. Reaching the recipe price table installs the order's recipe
 * price lookup.
 */
#include "qeldispatch/model/pricelist.hpp"

#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"

#include <map>

namespace qeldispatch::model {

namespace {

// Keys under which the inline recipe and material prices travel in form data and enhanced dicts;
// Pricelist declares no such columns.
constexpr const char* PRICELIST_RECIPES = "_pricelist_recipes";
constexpr const char* PRICELIST_MATERIALS = "_pricelist_materials";

// A pricelist holds only its name, since its prices live in the two price tables below; both menu
// entries and the REST route depend on Switch::MODULE_PRICES.
TableDeclaration pricelist_declaration() {
    TableFacts facts{
        .position = 15,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lists_menu = {{"/material_pricelists", "{MaterialPricelists}", 12, Switch::MODULE_PRICES},
                       {"/recipe_pricelists", "{RecipePricelists}", 13, Switch::MODULE_PRICES}},
        .rest = {"pricelists", REST_ALL, {Switch::MODULE_PRICES}},
    };
    return {
        TableSpec("Pricelist", HIDEABLE | SEARCHABLE, {text_field(pricelist::name).set_required()}),
        std::move(facts),
        {form_row(pricelist::name)},
        {list_column(pricelist::name)},
    };
}

// Uses get_form_options' default second argument, while the recipe and material option lists below
// pass false.
Value options_of(const Model& table) {
    return get_form_options(table.select());
}

// A null pricelist marks a default price that get_price falls back to, and pricelist with recipe
// is declared as a key pair.
TableDeclaration pricelist_recipe_declaration() {
    TableFacts facts{
        .position = 16,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .rest = {"pricelist-recipes",
                 REST_LIST | REST_GET | REST_CREATE | REST_DELETE,
                 {Switch::MODULE_PRICES}},
    };
    return {
        TableSpec(
            "PricelistRecipe", SEARCHABLE,
            {
                nullable_foreign_key(pricelist_recipe::pricelist, "Pricelist", OnDelete::CASCADE)
                    .set_caption("{Pricelist}"),
                foreign_key(pricelist_recipe::recipe, "Recipe", OnDelete::CASCADE)
                    .set_caption("{Recipe}")
                    .set_required(),
                real_field(pricelist_recipe::price).set_required(),
            },
            {{pricelist_recipe::pricelist.name, pricelist_recipe::recipe.name}}),
        std::move(facts),
        {
            form_row(pricelist_recipe::pricelist).with_options([] {
                // Options come from a lambda, so building this declaration does not itself reach
                // pricelist_model().
                return options_of(pricelist_model());
            }),
            form_row(pricelist_recipe::recipe).with_options([] {
                return get_form_options(recipe_model().select(), false);
            }),
            form_row(pricelist_recipe::price),
        },
        {
            list_column("_pricelist_name").with_title("{Pricelist}"),
            list_column("_recipe_name").with_title("{Recipe}"),
            list_column("_price_str").with_title("{price}").ordered_by(pricelist_recipe::price),
        },
    };
}

// Unlike recipe prices, only the detail route is declared here, though REST still allows listing,
// getting, creating and deleting.
TableDeclaration pricelist_material_declaration() {
    TableFacts facts{
        .position = 17,
        .routes = SELECT_DETAIL,
        .rest = {"pricelist-materials",
                 REST_LIST | REST_GET | REST_CREATE | REST_DELETE,
                 {Switch::MODULE_PRICES}},
    };
    return {
        TableSpec(
            "PricelistMaterial", SEARCHABLE,
            {
                nullable_foreign_key(pricelist_material::pricelist, "Pricelist", OnDelete::CASCADE)
                    .set_caption("{Pricelist}"),
                foreign_key(pricelist_material::material, "Material", OnDelete::CASCADE)
                    .set_caption("{Material}")
                    .set_required(),
                real_field(pricelist_material::price).set_required(),
            },
            {{pricelist_material::pricelist.name, pricelist_material::material.name}}),
        std::move(facts),
        {
            form_row(pricelist_material::pricelist).with_options([] {
                return options_of(pricelist_model());
            }),
            form_row(pricelist_material::material).with_options([] {
                return get_form_options(material_model().select(), false);
            }),
            form_row(pricelist_material::price),
        },
        {
            list_column("_pricelist_name").with_title("{Pricelist}"),
            list_column("_material_name").with_title("{Material}"),
            list_column("_price_str").with_title("{price}").ordered_by(pricelist_material::price),
        },
    };
}

// Names must be unique and present; the table is lockable and sits under the cars module.
TableDeclaration transport_type_declaration() {
    TableFacts facts{
        .position = 4,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .lists_menu = {{"/transport_types", "{TransportTypes}", 6, Switch::MODULE_CARS, true}},
        .rest = {"transport-types", REST_ALL, {Switch::MODULE_CARS}},
    };
    return {
        TableSpec("TransportType", HIDEABLE | SEARCHABLE,
                  {text_field(transport_type::name).set_unique().set_required()}),
        std::move(facts),
        {form_row(transport_type::name)},
        {list_column(transport_type::name)},
    };
}

// "<number>: <name> (<description>)", the parts present.
std::string recipe_entry_name(const Record& recipe) {
    // For name "Mix", number "12" and description "fine" this gives "12: Mix (fine)"; with an
    // empty number and description it is just "Mix", and an empty string if the name is missing.
    std::string text = recipe.get(recipe::name).value_or("");
    if (const auto number = recipe.get(recipe::number); number && !number->empty()) {
        text = *number + ": " + text;
    }
    if (const auto description = recipe.get(recipe::description);
        description && !description->empty()) {
        text += " (" + *description + ")";
    }
    return text;
}

std::string material_entry_name(const Record& material) {
    // Falls back to the short name when the long name is missing or empty.
    const std::string long_name = material.get(material::long_name).value_or("");
    return long_name.empty() ? material.get(material::name).value_or("") : long_name;
}

// The prices of the item's entries in the data: item id -> price.
std::map<long long, Value> prices_in(const Value& entries, const char* item) {
    // Non-array data gives an empty map, and entries that are not objects or whose id is not an
    // integer are skipped. A repeated id keeps its last price, so [{material:3, price:5},
    // {material:3, price:7}] maps 3 to 7.
    std::map<long long, Value> prices;
    if (!entries.is_array()) {
        return prices;
    }
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            continue;
        }
        const Value id = entry.value(item, Value(nullptr));
        if (id.is_number_integer()) {
            prices[id.get<long long>()] = entry.value("price", Value(nullptr));
        }
    }
    return prices;
}

// Whether an entry's price is set: neither empty nor 0.
bool priced(const Value& price) {
    // Only null, an empty string and numeric zero count as unpriced; the string "0" is not a
    // number here, so it counts as priced.
    if (price.is_null() || (price.is_string() && price.get<std::string>().empty())) {
        return false;
    }
    return !(price.is_number() && price.get<double>() == 0.0);
}

} // namespace

// ---- Pricelist ----

PricelistModel::PricelistModel() : Model(pricelist_declaration()) {}

// Non-object data goes straight to the base model, leaving all price rows untouched.
void PricelistModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    if (!data.is_object()) {
        Model::from_enhanced_dict(record, std::move(data), create);
        return;
    }
    struct Kind {
        const char* key;
        const PricelistPriceModel& table;
        const char* item;
    };
    // Pairs each inline key with its price table and the column naming its item, so one loop
    // serves recipes and materials.
    const Kind kinds[] = {
        {PRICELIST_RECIPES, pricelist_recipe_model(), pricelist_recipe::recipe.name},
        {PRICELIST_MATERIALS, pricelist_material_model(), pricelist_material::material.name},
    };
    // Collected before data is moved into the base call below; a key absent from data leaves that
    // kind's stored rows as they are.
    std::vector<std::pair<const Kind*, Value>> given;
    for (const Kind& kind : kinds) {
        if (data.contains(kind.key)) {
            given.emplace_back(&kind, data[kind.key]);
        }
    }
    // Works on a copy so that the caller's record is replaced only after with_transaction returns.
    Record updated = record;
    db::database().with_transaction([&] {
        Model::from_enhanced_dict(updated, std::move(data), create);
        for (const auto& [kind, entries] : given) {
            // Replaces rather than merges: every row of this list is deleted and only submitted
            // entries are reinserted, so clearing a price removes its row. This relies on updated
            // having an id after the base call.
            db::database().execute("DELETE FROM " + kind->table.table().sql_name() + " WHERE " +
                                       sql_identifier("pricelist") + " = ?",
                                   {*updated.id()});
            // A present but non-array value counts as an empty list, so it deletes all of that
            // kind's rows.
            for (const auto& entry : entries.is_array() ? entries : Value::array()) {
                if (!entry.is_object()) {
                    continue;
                }
                const Value item = entry.value(kind->item, Value(nullptr));
                const Value price = entry.value("price", Value(nullptr));
                // For example {recipe: 4, price: 0} or {recipe: null, price: 9} is dropped and
                // leaves no row.
                if (item.is_null() || !priced(price)) {
                    continue;
                }
                Record row = kind->table.new_record();
                kind->table.from_json_dict(
                    row, {{"pricelist", *updated.id()}, {kind->item, item}, {"price", price}});
            }
        }
    });
    record = std::move(updated);
}

// Deletes every recipe price row of this list, with the same statement that from_enhanced_dict
// runs before reinserting.
void PricelistModel::delete_pricelist_recipes(const Record& record) const {
    db::database().execute("DELETE FROM " + pricelist_recipe_model().table().sql_name() +
                               " WHERE " + sql_identifier("pricelist") + " = ?",
                           {*record.id()});
}

void PricelistModel::delete_pricelist_materials(const Record& record) const {
    db::database().execute("DELETE FROM " + pricelist_material_model().table().sql_name() +
                               " WHERE " + sql_identifier("pricelist") + " = ?",
                           {*record.id()});
}

// Adds both inline lists as [{item id, price}] in id order, the shape that prices_in reads; an
// unsaved record without an id gets empty lists.
Value PricelistModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const auto entries = [&](const PricelistPriceModel& table, const char* item) {
        Value list = Value::array();
        if (record.id()) {
            for (const Record& row :
                 table.select().where("pricelist", "=", *record.id()).order_by(ID).all()) {
                list.push_back({{item, row.get(item)}, {"price", row.get("price")}});
            }
        }
        return list;
    };
    mapping[PRICELIST_RECIPES] = entries(pricelist_recipe_model(), pricelist_recipe::recipe.name);
    mapping[PRICELIST_MATERIALS] =
        entries(pricelist_material_model(), pricelist_material::material.name);
    return mapping;
}

// Merges the inline prices in the data onto full lists, so the form offers every recipe and every
// visible material whether it is priced or not.
FormAndData PricelistModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    // A null or non-object result becomes an object, so the lookups and assignments below work on
    // a new record.
    if (!item.is_object()) {
        item = Value::object();
    }
    const auto recipe_prices =
        prices_in(item.value(PRICELIST_RECIPES, Value(nullptr)), pricelist_recipe::recipe.name);
    Value recipes = Value::array();
    for (const Record& recipe : recipe_model().select().order_by(recipe::name.name).all()) {
        // For recipes 1 and 2 with data holding only {recipe: 2, price: 8}, recipe 1 gets price
        // null and recipe 2 gets 8.
        const auto found = recipe_prices.find(*recipe.id());
        recipes.push_back(
            {{"recipe", *recipe.id()},
             {"recipe_name", recipe_entry_name(recipe)},
             {"price", found == recipe_prices.end() ? Value(nullptr) : found->second}});
    }
    const auto material_prices = prices_in(item.value(PRICELIST_MATERIALS, Value(nullptr)),
                                           pricelist_material::material.name);
    Value materials = Value::array();
    // Hidden materials are left out of the form even when the data holds a price for them.
    for (const Record& material :
         material_model().select().visible_only().order_by(material::name.name).all()) {
        const auto found = material_prices.find(*material.id());
        materials.push_back(
            {{"material", *material.id()},
             {"material_name", material_entry_name(material)},
             {"price", found == material_prices.end() ? Value(nullptr) : found->second}});
    }
    // Stored as copies before the same arrays are moved into the form fields below, so this order
    // must stay.
    item[PRICELIST_RECIPES] = recipes;
    item[PRICELIST_MATERIALS] = materials;
    Value& fields = result.form["fields"];
    fields.push_back(form_field::header("{Prices}:"));
    fields.push_back(
        {{"k", PRICELIST_RECIPES}, {PRICELIST_RECIPES, std::move(recipes)}, {"full_width", true}});
    fields.push_back(form_field::header("{pricelist_material_prices}:"));
    fields.push_back({{"k", PRICELIST_MATERIALS},
                      {PRICELIST_MATERIALS, std::move(materials)},
                      {"full_width", true}});
    result.form["buttons_after_children"] = true;
    return result;
}

// ---- PricelistRecipe, PricelistMaterial ----

PricelistPriceModel::PricelistPriceModel(TableDeclaration declaration, const char* item)
    : Model(std::move(declaration)), item_(item) {}

// With a row for list 5 at price 12 and a default row at 10, list 5 gets 12 and list 6 gets 10.
// With no pricelist the comparison with NULL never holds, so only default rows count. A missing
// row or a null price gives nullopt.
std::optional<double> PricelistPriceModel::get_price(long long item_id,
                                                     std::optional<long long> pricelist) const {
    // The list's own row first, then the default list's rows in the order they were made.
    const auto rows = db::database().query(
        "SELECT " + sql_identifier("price") + " FROM " + table().sql_name() + " WHERE " +
            sql_identifier(item_) + " = ? AND (" + sql_identifier("pricelist") + " = ? OR " +
            sql_identifier("pricelist") + " IS NULL) ORDER BY " + sql_identifier("pricelist") +
            " IS NULL, " + table().sql_primary_key() + " LIMIT 1",
        {item_id, pricelist ? Value(*pricelist) : Value(nullptr)});
    if (rows.empty() || rows[0][0].is_null()) {
        return std::nullopt;
    }
    return rows[0][0].get<double>();
}

std::vector<std::string> PricelistPriceModel::get_prefetches() const {
    // Any item other than "recipe" prefetches Material.
    return {"Pricelist", item_ == std::string("recipe") ? "Recipe" : "Material"};
}

// Adds the display fields that the list columns name: the list's name, the item's name under
// "_recipe_name" or "_material_name", and the price passed through with_currency.
Value PricelistPriceModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const auto list = related(record, "pricelist");
    mapping["_pricelist_name"] = list ? list->get(pricelist::name.name) : Value(nullptr);
    const auto item = related(record, item_);
    std::string item_name;
    // Recipes show their bare name here, not the numbered form built for the pricelist form.
    if (item && item_ == std::string("recipe")) {
        item_name = item->get(recipe::name).value_or("");
    } else if (item) {
        item_name = material_entry_name(*item);
    }
    mapping["_" + std::string(item_) + "_name"] = item_name;
    mapping["_price_str"] = with_currency(record.get("price"));
    return mapping;
}

TransportTypeModel::TransportTypeModel() : Model(transport_type_declaration()) {}

// Each accessor builds its model once, on first call, and returns that instance afterwards.
const PricelistModel& pricelist_model() {
    static const PricelistModel model;
    return model;
}

const PricelistPriceModel& pricelist_recipe_model() {
    static const PricelistPriceModel model(pricelist_recipe_declaration(),
                                           pricelist_recipe::recipe.name);
    // An order's recipe snapshot takes the recipe's price in the order's list from here; the
    // registry reaches this table before any order is made.
    static const bool lookup_installed = [] {
        // Looks the recipe up in the order's pricelist, so a null pricelist yields only the
        // default price.
        set_recipe_price_lookup([](const Record& order, const Record& recipe) {
            return get_recipe_price(*recipe.id(), order.get(order::pricelist));
        });
        return true;
    }();
    (void)lookup_installed;
    return model;
}

const PricelistPriceModel& pricelist_material_model() {
    static const PricelistPriceModel model(pricelist_material_declaration(),
                                           pricelist_material::material.name);
    return model;
}

const TransportTypeModel& transport_type_model() {
    static const TransportTypeModel model;
    return model;
}

// Forwards to the recipe price table, so the first call also installs the order lookup above.
std::optional<double> get_recipe_price(long long recipe_id, std::optional<long long> pricelist) {
    return pricelist_recipe_model().get_price(recipe_id, pricelist);
}

// Same fallback as for recipes, applied to the material price table.
std::optional<double> get_material_price(long long material_id,
                                         std::optional<long long> pricelist) {
    return pricelist_material_model().get_price(material_id, pricelist);
}

} // namespace qeldispatch::model
