// Price lists: named lists with a price per m³ for recipes (PricelistRecipe) and per kg for
// materials (PricelistMaterial), the default list (the prices whose list is empty, not a row of
// its own) and the look-up that falls back from a list to the default one. Also the transport
// types, as far as trucks and zones refer to them.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>

namespace qeldispatch::model {

namespace pricelist {
inline constexpr Field<std::string> name{"name"};
} // namespace pricelist

namespace pricelist_recipe {
inline constexpr Field<long long> pricelist{"pricelist"};
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<double> price{"price"}; // per m³ without VAT
} // namespace pricelist_recipe

namespace pricelist_material {
inline constexpr Field<long long> pricelist{"pricelist"};
inline constexpr Field<long long> material{"material"};
inline constexpr Field<double> price{"price"}; // per kg without VAT
} // namespace pricelist_material

namespace transport_type {
inline constexpr Field<std::string> name{"name"};
} // namespace transport_type

class PricelistModel : public Model {
public:
    PricelistModel();

    // The list's name and its prices, in one exclusive transaction: the base update of the name,
    // then, for each of `_pricelist_recipes` and `_pricelist_materials` that the data carries,
    // every price of that kind is deleted and made anew from the entries that name a recipe
    // (material) and have a price other than 0. A kind the data does not carry keeps its prices.
    // An entry naming a recipe or material that does not exist undoes everything.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    void delete_pricelist_recipes(const Record& record) const;
    void delete_pricelist_materials(const Record& record) const;
    // Adds `_pricelist_recipes` and `_pricelist_materials`: the list's own prices as entries
    // {recipe|material, price}.
    Value as_enhanced_dict(const Record& record) const override;
    // The name, then the two price editors: every recipe by name (every visible material by
    // name) with its price in the item's entries, or null.
    FormAndData get_form(Value data) const override;
};

// PricelistRecipe and PricelistMaterial: the price of one item (recipe, material) in one list.
class PricelistPriceModel : public Model {
public:
    // `item`: the priced table's handle (recipe or material).
    PricelistPriceModel(TableDeclaration declaration, const char* item);

    // The price of the item in the list (a list without its own price, or no list: the
    // default list's); nothing when neither has one. One query.
    std::optional<double> get_price(long long item_id, std::optional<long long> pricelist) const;
    std::vector<std::string> get_prefetches() const override;
    // Adds `_pricelist_name` (null for the default list), `_<item>_name` and `_price_str`.
    Value as_enhanced_dict(const Record& record) const override;

private:
    const char* item_;
};

class TransportTypeModel : public Model {
public:
    TransportTypeModel();
};

const PricelistModel& pricelist_model();
const PricelistPriceModel& pricelist_recipe_model();
const PricelistPriceModel& pricelist_material_model();
const TransportTypeModel& transport_type_model();

// The recipe's price per m³ in the list, falling back to the default list; nothing when neither
// prices it.
std::optional<double> get_recipe_price(long long recipe_id, std::optional<long long> pricelist);
// The material's price per kg, the same way.
std::optional<double> get_material_price(long long material_id, std::optional<long long> pricelist);

} // namespace qeldispatch::model
