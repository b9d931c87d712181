/*
 * Keeps the special prices of customers, each optionally narrowed to a recipe and to a
 * construction site, and turns them into order prices. The form takes one typed notation in
 * _value, which from_enhanced_dict splits into an amount and one of four types (absolute,
 * relative, percent, relative percent). validate refuses duplicate rows, and as_enhanced_dict and
 * modifier render a row back as text. get_best_price picks the most specific row for a customer,
 * site and recipe; calc_best_price and calc_chosen_price compute the price from that row through
 * calc_price and calc_price_from_list, or fall back to the recipe's own price.
 */
#include "qeldispatch/model/special_price.hpp"

#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qeldispatch::model {

namespace {

// Form-only key for the notation the user types, such as "120", "+10", "90%" or "-5%". It is not a
// column: from_enhanced_dict turns it into amount and type, and as_enhanced_dict writes it back.
constexpr const char* VALUE = "_value";

TableDeclaration declaration() {
    TableFacts facts{
        .position = 14,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lists_menu = {{"/special_prices", "{SpecialPrices}", 14, Switch::MODULE_PRICES}},
        .rest = {"special-prices", REST_ALL, {Switch::MODULE_PRICES}},
    };
    // All three references cascade on delete, so removing a customer, recipe or construction site
    // removes its special prices; the type defaults to absolute.
    return {
        TableSpec("SpecialPrice", SEARCHABLE,
                  {
                      nullable_foreign_key(special_price::customer, "Customer", OnDelete::CASCADE)
                          .set_caption("{Customer}"),
                      nullable_foreign_key(special_price::recipe, "Recipe", OnDelete::CASCADE)
                          .set_caption("{Recipe}"),
                      nullable_foreign_key(special_price::construction_site, "ConstructionSite",
                                           OnDelete::CASCADE)
                          .set_caption("{ConstructionSite}"),
                      real_field(special_price::amount),
                      int_enum_field(special_price::type,
                                     {PRICE_TYPE_ABSOLUTE, PRICE_TYPE_RELATIVE, PRICE_TYPE_PERCENT,
                                      PRICE_TYPE_RELATIVE_PERCENT})
                          .set_default(PRICE_TYPE_ABSOLUTE),
                  },
                  {{special_price::recipe.name, special_price::customer.name,
                    special_price::construction_site.name}}),
        std::move(facts),
        {
            form_row(special_price::customer).with_options([] {
                // Each reference field offers every row of the referenced table as an option.
                return get_form_options(customer_model().select());
            }),
            form_row(special_price::recipe).with_options([] {
                return get_form_options(recipe_model().select());
            }),
            form_row(special_price::construction_site).with_options([] {
                return get_form_options(construction_site_model().select());
            }),
            form_row(VALUE).with_title("{value}").set_required().with_hint("{discount_value_hint}"),
        },
        {
            list_column("_customer_name").with_title("{Customer}"),
            list_column("_recipe_name").with_title("{Recipe}"),
            list_column("_construction_site_name").with_title("{ConstructionSite}"),
            list_column("_value_str").with_title("{value_str}").ordered_by(special_price::amount),
            list_column("_value_comment").with_title("{comment}").not_searched(),
        },
    };
}

// Gives empty text when the row is missing or the field is not a string, so messages and list
// columns do not fail on a null name.
std::string name_of(const std::optional<Record>& row, const char* field) {
    return row ? row->get(field).is_string() ? row->get(field).get<std::string>() : std::string()
               : std::string();
}

std::string recipe_title(const std::optional<Record>& recipe) {
    if (!recipe) {
        return {};
    }
    const std::string name = recipe->get(recipe::name).value_or("");
    const std::string number = recipe->get(recipe::number).value_or("");
    // With a number the title is "<number>: <name>", e.g. "C30: Mix" for number "C30" and name
    // "Mix"; without one it is the name alone.
    return number.empty() ? name : number + ": " + name;
}

// A number with its sign always shown: "+100.0", "-50.0".
std::string signed_text(double value) {
    // signbit decides rather than a comparison with zero: a negative value keeps the sign
    // real_text gives it, and negative zero also gets no '+'.
    return (std::signbit(value) ? "" : "+") + qel::text::real_text(value);
}

// The value notation as text: a text as it is, a number in its plain form.
std::string notation_text(const Value& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_float()) {
        return qel::text::real_text(value.get<double>());
    }
    // Integers and booleans fall through to dump, so 120 becomes "120" and true becomes "true".
    return value.dump();
}

long long type_of(const Record& record) {
    // A row without a stored type is treated as absolute.
    return record.get(special_price::type).value_or(PRICE_TYPE_ABSOLUTE);
}

} // namespace

SpecialPriceModel::SpecialPriceModel() : Model(declaration()) {}

void SpecialPriceModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // Non-object data and a missing _value both count as empty and are refused below.
    const Value given = data.is_object() ? data.value(VALUE, Value(nullptr)) : Value(nullptr);
    std::string text(
        qel::text::trim_blanks(given.is_null() ? std::string() : notation_text(given)));
    // An empty value would read as a price of 0 for every recipe of the customer.
    if (text.empty()) {
        throw UserInputError("_value is required");
    }
    // The sign decides between relative and set: "+10" adds to the list price, "120" replaces it.
    // A '%' anywhere switches to the percent variant and every '%' is removed, so "-5%" becomes
    // amount "-5" of relative percent and "90%" becomes amount "90" of percent.
    const bool relative = text.front() == '+' || text.front() == '-';
    long long type = relative ? PRICE_TYPE_RELATIVE : PRICE_TYPE_ABSOLUTE;
    if (text.find('%') != std::string::npos) {
        text.erase(std::remove(text.begin(), text.end(), '%'), text.end());
        type = relative ? PRICE_TYPE_RELATIVE_PERCENT : PRICE_TYPE_PERCENT;
    }
    // The amount goes in as text with its sign kept, for the base model to convert; any type the
    // data carried is overwritten.
    data[special_price::amount.name] = text;
    data[special_price::type.name] = type;
    Model::from_enhanced_dict(record, std::move(data), create);
}

// A customer is required. others() builds a fresh query for each check, because where() adds to
// the query it is called on. The query holds this customer's other rows and leaves out the record
// itself once it has an id.
void SpecialPriceModel::validate(Record& record) const {
    const auto customer = record.get(special_price::customer);
    if (!customer) {
        throw RuleViolation("Missing SpecialPrice.customer");
    }
    const auto recipe = record.get(special_price::recipe);
    const auto site = record.get(special_price::construction_site);
    const auto others = [&] {
        Query query = select().where(special_price::customer.name, "=", *customer);
        if (record.id()) {
            query.where(ID, "!=", *record.id());
        }
        return query;
    };
    const std::string customer_name =
        name_of(related(record, special_price::customer.name), customer::name.name);
    // A customer may have at most one row without a recipe, counting rows bound to a site as well.
    if (!recipe && others().where_null(special_price::recipe.name).count() > 0) {
        throw RuleViolation("SpecialPrice for customer '" + customer_name +
                            "' and no recipe already exists.");
    }
    // A row without a site may not repeat the recipe, or the missing recipe, of another row
    // without a site; rows with a site get no such check.
    if (!site) {
        Query same = others().where_null(special_price::construction_site.name);
        if (recipe) {
            same.where(special_price::recipe.name, "=", *recipe);
        } else {
            same.where_null(special_price::recipe.name);
        }
        if (same.count() > 0) {
            throw RuleViolation(
                "SpecialPrice for customer '" + customer_name + "', recipe '" +
                name_of(related(record, special_price::recipe.name), recipe::name.name) +
                "' and no construction site already exists.");
        }
    }
}

Value SpecialPriceModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping["_customer_name"] =
        name_of(related(record, special_price::customer.name), customer::name.name);
    mapping["_construction_site_name"] = name_of(
        related(record, special_price::construction_site.name), construction_site::name.name);
    mapping["_recipe_name"] = recipe_title(related(record, special_price::recipe.name));

    // The rounded amount feeds both the form value and the list text.
    const double rounded = round_default(record.get(special_price::amount).value_or(0.0));
    const long long type = type_of(record);
    Value value;
    Value shown;
    // Absolute keeps a number in _value, which notation_text reads back as a plain amount.
    // Relative gets a sign, and the percent types get '%' and show the same text in the list.
    switch (type) {
    case PRICE_TYPE_RELATIVE:
        value = signed_text(rounded);
        shown = with_currency(rounded);
        break;
    case PRICE_TYPE_PERCENT:
        value = qel::text::real_text(rounded) + "%";
        shown = value;
        break;
    case PRICE_TYPE_RELATIVE_PERCENT:
        value = signed_text(rounded) + "%";
        shown = value;
        break;
    default:
        value = rounded;
        shown = with_currency(rounded);
        break;
    }
    mapping[VALUE] = value;
    mapping["_value_str"] = shown;
    if (type == PRICE_TYPE_ABSOLUTE) {
        mapping["_value_comment"] = nullptr;
    } else {
        // A percentage of the list price raises it only above 100 %.
        const bool raises = type == PRICE_TYPE_PERCENT ? rounded > 100.0 : rounded > 0.0;
        // For example, percent 90 is a discount and 110 a surcharge. Relative and relative percent
        // are surcharges only above 0, so 0 counts as a discount. Absolute rows get no comment.
        mapping["_value_comment"] =
            raises ? Value{{"element", ".bold.text-danger"}, {"text", "{Surcharge}"}}
                   : Value{{"element", ".bold.text-success"}, {"text", "{discount}"}};
    }
    mapping["_modifier"] = modifier(record);
    return mapping;
}

// An absolute amount gets "=" before its text unless that text starts with '-'. Percent gets "="
// and '%', and relative and relative percent keep their sign.
std::string SpecialPriceModel::modifier(const Record& record) const {
    const double rounded = round_default(record.get(special_price::amount).value_or(0.0));
    switch (type_of(record)) {
    case PRICE_TYPE_RELATIVE:
        return signed_text(rounded);
    case PRICE_TYPE_PERCENT:
        return "=" + qel::text::real_text(rounded) + "%";
    case PRICE_TYPE_RELATIVE_PERCENT:
        return signed_text(rounded) + "%";
    default: {
        const std::string text = qel::text::real_text(rounded);
        return text.starts_with('-') ? text : "=" + text;
    }
    }
}

// Absolute rows need no list price. Otherwise the row's own recipe wins over fallback_recipe, and
// with neither a logic_error is thrown.
double SpecialPriceModel::calc_price(const Record& record, std::optional<long long> fallback_recipe,
                                     std::optional<long long> pricelist) const {
    if (type_of(record) == PRICE_TYPE_ABSOLUTE) {
        return calc_price_from_list(record, std::nullopt);
    }
    const auto recipe =
        record.get(special_price::recipe) ? record.get(special_price::recipe) : fallback_recipe;
    if (!recipe) {
        throw std::logic_error("SpecialPrice[" + std::to_string(record.id().value_or(0)) +
                               "] needs a recipe to compute a relative price");
    }
    // A missing list price counts as 0 in calc_price_from_list.
    return calc_price_from_list(record, get_recipe_price(*recipe, pricelist));
}

double SpecialPriceModel::calc_price_from_list(const Record& record,
                                               std::optional<double> list_price) const {
    // With a list price of 1000: relative -50 gives 950, percent 90 gives 1000 × 90 / 100 = 900,
    // and relative percent -5 gives 1000 × 95 / 100 = 950. The default branch serves relative
    // percent and any other stored type.
    const double amount = record.get(special_price::amount).value_or(0.0);
    const double list = list_price.value_or(0.0);
    switch (type_of(record)) {
    case PRICE_TYPE_ABSOLUTE:
        return amount;
    case PRICE_TYPE_RELATIVE:
        return list + amount;
    case PRICE_TYPE_PERCENT:
        return list * amount / 100.0;
    default:
        return list * (100.0 + amount) / 100.0;
    }
}

BestPrice SpecialPriceModel::get_best_price(std::optional<long long> recipe,
                                            std::optional<long long> customer,
                                            std::optional<long long> construction_site) const {
    // Without a customer no special price applies.
    if (customer) {
        // The customer's rows alone: the choice needs none of the rows they refer to.
        std::vector<Record> prices;
        // Reads this customer's rows once, ordered by primary key, so among rows with the same
        // recipe and site the lowest id is chosen.
        for (const auto& row : db::database().query(
                 table().select_sql() + " WHERE " + sql_identifier(special_price::customer.name) +
                     " = ? ORDER BY " + table().sql_primary_key(),
                 {*customer})) {
            prices.push_back(from_row(row));
        }
        // find matches recipe and site exactly, with a null on either side matching only a null.
        // every_recipe marks the search for rows without a recipe; when the order has no recipe,
        // only absolute ones among them are usable.
        const auto find = [&](std::optional<long long> wanted_recipe,
                              std::optional<long long> wanted_site, bool every_recipe) {
            for (const Record& price : prices) {
                if (price.get(special_price::recipe) != wanted_recipe ||
                    price.get(special_price::construction_site) != wanted_site) {
                    continue;
                }
                // Without a recipe only an absolute price can be computed.
                if (every_recipe && !recipe && type_of(price) != PRICE_TYPE_ABSOLUTE) {
                    continue;
                }
                return std::optional<Record>(price);
            }
            return std::optional<Record>();
        };
        // The names in the note are read only once a price has been chosen.
        const auto customer_name = [&] {
            return name_of(customer_model().find(*customer), customer::name.name);
        };
        // The search runs from most specific to least: recipe and site, then site with every
        // recipe, then recipe without a site, then every recipe without a site. For example, an
        // order for recipe R at site S takes a site-wide row for S before a row for R without a
        // site.
        if (construction_site) {
            const auto m1 = [&] {
                return "Using special price defined for customer '" + customer_name() +
                       "', construction site '" +
                       name_of(construction_site_model().find(*construction_site),
                               construction_site::name.name) +
                       "',";
            };
            if (recipe) {
                if (auto found = find(recipe, construction_site, false)) {
                    return {std::move(found), m1() + " and recipe"};
                }
            }
            if (auto found = find(std::nullopt, construction_site, true)) {
                return {std::move(found), m1() + " and every recipe"};
            }
        }
        // The customer's general prices: those without a site. A price bound to another site
        // never applies here, nor does a site-bound one to an order without a site.
        const auto m2 = [&] {
            return "Using special price defined for customer '" + customer_name() + "'";
        };
        if (recipe) {
            if (auto found = find(recipe, std::nullopt, false)) {
                return {std::move(found), m2() + " and recipe"};
            }
        }
        if (auto found = find(std::nullopt, std::nullopt, true)) {
            return {std::move(found), m2() + " and every recipe"};
        }
    }
    // With no matching special price, the returned row is empty; the note tells whether the
    // recipe's own price can be used.
    if (recipe) {
        return {std::nullopt, "Using price directly from recipe"};
    }
    return {std::nullopt, "Unable to find price"};
}

std::optional<double> SpecialPriceModel::calc_best_price(std::optional<long long> recipe,
                                                         std::optional<long long> customer,
                                                         std::optional<long long> construction_site,
                                                         const std::optional<Record>& special,
                                                         std::optional<long long> pricelist) const {
    // A given special row is used as it is; otherwise get_best_price chooses one and its note is
    // dropped.
    return calc_chosen_price(
        recipe,
        special ? special : get_best_price(recipe, customer, construction_site).special_price,
        pricelist);
}

std::optional<double>
SpecialPriceModel::calc_chosen_price(std::optional<long long> recipe,
                                     const std::optional<Record>& special,
                                     std::optional<long long> pricelist) const {
    // Without a special row the recipe's price from the given pricelist is returned; with no
    // recipe either there is nothing to price, and invalid_argument is thrown.
    if (!special) {
        if (!recipe) {
            throw std::invalid_argument("Unable to find price");
        }
        return get_recipe_price(*recipe, pricelist);
    }
    // recipe is passed as the fallback for a special row that covers every recipe.
    return calc_price(*special, recipe, pricelist);
}

const SpecialPriceModel& special_price_model() {
    // Built on first use and shared afterwards; the language makes that first construction happen
    // once even with concurrent callers.
    static const SpecialPriceModel model;
    return model;
}

} // namespace qeldispatch::model
