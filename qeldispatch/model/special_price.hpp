// Special prices: a customer's own concrete price, for one recipe or every recipe, at one site or
// every site, written in a value notation (950, -50, +100, 90%, -10%); and the choice of an
// order's unit price among the special prices and the price lists.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qeldispatch::model {

namespace special_price {
inline constexpr Field<long long> customer{"customer"};
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<long long> construction_site{"construction_site"};
inline constexpr Field<double> amount{"amount"};
inline constexpr Field<long long> type{"type"};
} // namespace special_price

// How `amount` applies to the list price (PRICE_TYPES).
inline constexpr long long PRICE_TYPE_ABSOLUTE = 1;         // 950: the price itself
inline constexpr long long PRICE_TYPE_RELATIVE = 2;         // -50, +100: list price + amount
inline constexpr long long PRICE_TYPE_PERCENT = 3;          // 90%: list price × amount / 100
inline constexpr long long PRICE_TYPE_RELATIVE_PERCENT = 4; // -10%: × (100 + amount) / 100

// The special price that applies and why, or only why.
struct BestPrice {
    std::optional<Record> special_price;
    std::string note;
};

class SpecialPriceModel : public Model {
public:
    SpecialPriceModel();

    std::vector<std::string> get_prefetches() const override {
        return {"Customer", "Recipe", "ConstructionSite"};
    }
    // Reads `_value` in the value notation into `amount` and `type`, then the base update.
    // Refuses with UserInputError "_value is required" data without `_value` or with an empty
    // one (a typed 0 is a price of 0); a value that is no number fails the field's conversion.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // The uniqueness rules, refused as bad input (RuleViolation): a customer is required; a
    // customer has at most one special price without a recipe, and at most one without a site
    // for each recipe.
    void validate(Record& record) const override;
    // Adds `_customer_name`, `_construction_site_name`, `_recipe_name`, `_value`, `_value_str`,
    // `_value_comment` and `_modifier`.
    Value as_enhanced_dict(const Record& record) const override;

    // The unit price per m³ this special price gives: the amount itself, or applied to the list
    // price (0 when none) of its own recipe, else `fallback_recipe`, in `pricelist`. Throws
    // std::logic_error for a relative or percentage price without any recipe.
    double calc_price(const Record& record, std::optional<long long> fallback_recipe,
                      std::optional<long long> pricelist) const;
    // The same with the list price already at hand (0 when none): no query.
    double calc_price_from_list(const Record& record, std::optional<double> list_price) const;
    // The special price that applies to an order of the customer, site and recipe (each may be
    // absent): the most specific wins (recipe and site, site, recipe, every recipe), and a
    // relative or percentage price is passed over without a recipe. Reads the customer's special
    // prices in one query.
    BestPrice get_best_price(std::optional<long long> recipe, std::optional<long long> customer,
                             std::optional<long long> construction_site) const;
    // The unit price of an order: from the special price (chosen with get_best_price when
    // none is given), else the recipe's list price (which may be nothing). Throws
    // std::invalid_argument "Unable to find price" without either.
    std::optional<double> calc_best_price(std::optional<long long> recipe,
                                          std::optional<long long> customer,
                                          std::optional<long long> construction_site,
                                          const std::optional<Record>& special,
                                          std::optional<long long> pricelist) const;
    // The same once get_best_price has chosen (`special` nothing: none applies), without looking
    // again.
    std::optional<double> calc_chosen_price(std::optional<long long> recipe,
                                            const std::optional<Record>& special,
                                            std::optional<long long> pricelist) const;
    // The modifier of a special price ("=950.0", "-50.0", "=90.0%", "+5.0%").
    std::string modifier(const Record& record) const;
};

const SpecialPriceModel& special_price_model();

} // namespace qeldispatch::model
