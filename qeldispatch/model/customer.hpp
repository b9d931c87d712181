// Who receives the concrete: customers (with the look-ups of their company data in the public
// registers, registers.hpp), construction sites and contracts, the standing agreements to deliver
// a recipe to a customer's site.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>

namespace qeldispatch::model {

namespace customer {
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> company_idnum{"company_idnum"};
inline constexpr Field<std::string> vat_idnum{"vat_idnum"};
inline constexpr Field<std::string> address{"address"};
inline constexpr Field<std::string> city{"city"};
inline constexpr Field<std::string> zip{"zip"};
inline constexpr Field<std::string> phone{"phone"};
inline constexpr Field<std::string> fax{"fax"};
inline constexpr Field<std::string> email{"email"};
inline constexpr Field<long long> payment_type{"payment_type"};
inline constexpr Field<long long> pricelist{"pricelist"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace customer

namespace construction_site {
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> number{"number"};
inline constexpr Field<std::string> address{"address"};
inline constexpr Field<std::string> city{"city"};
inline constexpr Field<std::string> zip{"zip"};
inline constexpr Field<std::string> email{"email"};
inline constexpr Field<double> distance{"distance"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace construction_site

namespace contract {
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<long long> customer{"customer"};
inline constexpr Field<long long> construction_site{"construction_site"};
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<long long> vehicle{"vehicle"};
inline constexpr Field<double> default_volume{"default_volume"};
inline constexpr Field<double> total_volume_to_produce{"total_volume_to_produce"};
inline constexpr Field<bool> continuous_mode{"continuous_mode"};
inline constexpr Field<std::string> comment{"comment"};
inline constexpr Field<bool> create_taxdocument{"create_taxdocument"};
} // namespace contract

class CustomerModel : public Model {
public:
    CustomerModel();

    std::vector<std::string> get_prefetches() const override { return {"Pricelist"}; }
    // Adds `_pricelist_name`: the price list's name, or empty text.
    Value as_enhanced_dict(const Record& record) const override;
    std::vector<std::string> form_option_extras() const override { return {"company_idnum"}; }
    // Runs the register look-up that the data's `_action` asks for (process_ares_action,
    // process_rpo_action) and shows its information box last.
    FormAndData get_form(Value data) const override;
};

class ConstructionSiteModel : public Model {
public:
    ConstructionSiteModel();

    // Refuses a negative distance (ValueError); 0 and null both mean no distance.
    void validate(Record& record) const override;
    // Adds `_distance_note` (distance_note of the distance).
    Value as_enhanced_dict(const Record& record) const override;
    std::vector<std::string> form_option_extras() const override { return {"city"}; }
    using Model::as_form_option;
    // The base title, then " (<distance> km)" with the distance precision when the site has a
    // distance.
    Value as_form_option(const Record& record,
                         const std::string& option_key = "name") const override;
    // The note follows the typed distance: recomputed whenever the data carries a distance or
    // lacks the note.
    FormAndData get_form(Value data) const override;
};

// "{distance_driven_info}" and the distance there and back in km with the distance precision,
// trailing zeros and point removed: 12.5 with precision 0 -> "{distance_driven_info}25 km".
// No distance counts as 0.
std::string distance_note(std::optional<double> distance);

class ContractModel : public Model {
public:
    ContractModel();

    // A new contract is billed with a tax document when the Setup says so.
    Value get_default_item() const override;
    std::vector<std::string> get_prefetches() const override {
        return {"Customer", "ConstructionSite", "Recipe", "Car"};
    }
    // Adds `_customer_name`, `_construction_site_name`, `_recipe_name`,
    // `_vehicle_registration_number` (empty texts without a recipe or truck) and
    // `_produced_volume_so_far`.
    Value as_enhanced_dict(const Record& record) const override;
    using Model::as_form_option;
    // "<name>: <customer>, <site>[, <recipe name>[, <recipe number>]]".
    Value as_form_option(const Record& record,
                         const std::string& option_key = "name") const override;
    // The volume of the contract's finished orders, rounded to the volume precision; null
    // without any.
    std::optional<double> get_produced_volume_so_far(const Record& record) const;
    FormAndData get_form(Value data) const override;
};

const CustomerModel& customer_model();
const ConstructionSiteModel& construction_site_model();
const ContractModel& contract_model();

} // namespace qeldispatch::model
