// Orders and their production: the order with its snapshot of the master data, the deliveries
// (truck loads), the order's copies of its recipe lines, and the batches the plant mixed with the
// material dosed in each.
//
// The order status machine. An order is created SENT (or FINISHED_WITHOUT_PRODUCTION when
// returned concrete covers its whole volume) and moves only along get_allowed_change: the
// plant's reports move it to PRODUCTION, FINISHED, ABORTED_BEFORE_PRODUCTION or
// ABORTED_IN_PRODUCTION; the dispatcher's cancel moves it to ABORTED, from which the plant's
// confirmation still moves it on. change_status is the only way a status changes: it refuses
// every other move and leaves the order as it was, and when a continuous order reaches a final
// status (ABORTED is not one, its confirmation follows) it removes the empty delivery that was
// opened for the next truck.
#pragma once

#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch::model {

namespace order {
inline constexpr Field<long long> number{"number"};
inline constexpr Field<std::string> number_prefix{"number_prefix"};
inline constexpr Field<long long> t{"t"};
inline constexpr Field<long long> status{"status"};
inline constexpr Field<bool> continuous_mode{"continuous_mode"};
inline constexpr Field<std::string> comment{"comment"};
inline constexpr Field<long long> customer{"customer"};
inline constexpr Field<std::string> customer_name{"customer_name"};
inline constexpr Field<long long> construction_site{"construction_site"};
inline constexpr Field<std::string> construction_site_name{"construction_site_name"};
inline constexpr Field<std::string> construction_site_number{"construction_site_number"};
inline constexpr Field<double> construction_site_distance{"construction_site_distance"};
inline constexpr Field<long long> contract{"contract"};
inline constexpr Field<std::string> contract_name{"contract_name"};
inline constexpr Field<long long> taxdocument{"taxdocument"};
inline constexpr Field<long long> recipe{"recipe"};
inline constexpr Field<std::string> recipe_name{"recipe_name"};
inline constexpr Field<std::string> recipe_number{"recipe_number"};
inline constexpr Field<std::string> recipe_recipe_class{"recipe_recipe_class"};
inline constexpr Field<std::string> recipe_description{"recipe_description"};
inline constexpr Field<std::string> recipe_comment{"recipe_comment"};
inline constexpr Field<std::string> recipe_consistency_class{"recipe_consistency_class"};
inline constexpr Field<std::string> recipe_exposure_classes{"recipe_exposure_classes"};
inline constexpr Field<double> recipe_batch_volume_limit{"recipe_batch_volume_limit"};
inline constexpr Field<double> recipe_lift_pour_duration{"recipe_lift_pour_duration"};
inline constexpr Field<double> recipe_lift_semi_pour_duration{"recipe_lift_semi_pour_duration"};
inline constexpr Field<double> recipe_mixer_semi_opening_duration{
    "recipe_mixer_semi_opening_duration"};
inline constexpr Field<double> recipe_mixer_semi_opening2_duration{
    "recipe_mixer_semi_opening2_duration"};
inline constexpr Field<double> recipe_mixer_opening_duration{"recipe_mixer_opening_duration"};
inline constexpr Field<double> recipe_mixing_duration{"recipe_mixing_duration"};
inline constexpr Field<double> recipe_k_value{"recipe_k_value"};
inline constexpr Field<double> recipe_k_ratio{"recipe_k_ratio"};
inline constexpr Field<std::string> recipe_ufi_code{"recipe_ufi_code"};
inline constexpr Field<long long> recipe_d_max{"recipe_d_max"};
inline constexpr Field<double> recipe_cl_content{"recipe_cl_content"};
inline constexpr Field<double> recipe_air_content{"recipe_air_content"};
inline constexpr Field<double> recipe_vc{"recipe_vc"};
inline constexpr Field<double> recipe_cement_min{"recipe_cement_min"};
inline constexpr Field<long long> recipe_workability_time{"recipe_workability_time"};
inline constexpr Field<double> recipe_price{"recipe_price"};
inline constexpr Field<double> volume{"volume"};
inline constexpr Field<double> volume_returned{"volume_returned"};
inline constexpr Field<bool> without_water{"without_water"};
inline constexpr Field<double> temperature_air{"temperature_air"};
inline constexpr Field<double> temperature_concrete{"temperature_concrete"};
inline constexpr Field<long long> weather{"weather"};
inline constexpr Field<long long> auto_print_to_printer_event{"auto_print_to_printer_event"};
inline constexpr Field<double> distance_driven{"distance_driven"};
inline constexpr Field<double> distance_driven_modified{"distance_driven_modified"};
inline constexpr Field<double> price_transport_modified{"price_transport_modified"};
inline constexpr Field<double> price_surcharges_modified{"price_surcharges_modified"};
inline constexpr Field<long long> pricelist{"pricelist"};
inline constexpr Field<std::string> pricelist_name{"pricelist_name"};
inline constexpr Field<double> best_price{"best_price"};
inline constexpr Field<std::string> best_price_modifier{"best_price_modifier"};
inline constexpr Field<std::string> best_price_note{"best_price_note"};
} // namespace order

namespace delivery {
inline constexpr Field<long long> order{"order"};
inline constexpr Field<long long> t{"t"};
inline constexpr Field<long long> construction_site_arrival_t{"construction_site_arrival_t"};
inline constexpr Field<long long> unload_start_t{"unload_start_t"};
inline constexpr Field<long long> unload_end_t{"unload_end_t"};
inline constexpr Field<long long> vehicle{"vehicle"};
inline constexpr Field<std::string> car_registration_number{"car_registration_number"};
inline constexpr Field<std::string> car_operator{"car_operator"};
inline constexpr Field<std::string> car_car_type{"car_car_type"};
inline constexpr Field<double> car_price_per_km{"car_price_per_km"};
inline constexpr Field<double> price_per_km_modified{"price_per_km_modified"};
inline constexpr Field<long long> driver{"driver"};
inline constexpr Field<std::string> driver_name{"driver_name"};
inline constexpr Field<std::string> driver_contact{"driver_contact"};
inline constexpr Field<long long> transport_zone{"transport_zone"};
inline constexpr Field<double> transport_zone_price_per_m3{"transport_zone_price_per_m3"};
inline constexpr Field<double> transport_zone_price_is_per_m3{"transport_zone_price_is_per_m3"};
inline constexpr Field<double> transport_zone_minimal_volume{"transport_zone_minimal_volume"};
} // namespace delivery

namespace order_material {
inline constexpr Field<long long> order{"order"};
inline constexpr Field<long long> material{"material"};
inline constexpr Field<std::string> type{"type"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> long_name{"long_name"};
inline constexpr Field<std::string> name_for_print{"name_for_print"};
inline constexpr Field<double> density{"density"};
inline constexpr Field<double> internal_moisture{"internal_moisture"};
inline constexpr Field<std::string> comment{"comment"};
inline constexpr Field<double> weight{"weight"};
inline constexpr Field<double> delay{"delay"};
inline constexpr Field<double> k_value{"k_value"};
inline constexpr Field<double> k_ratio{"k_ratio"};
} // namespace order_material

namespace batch {
inline constexpr Field<long long> delivery{"delivery"};
inline constexpr Field<long long> batch_number{"batch_number"};
inline constexpr Field<long long> batch_count{"batch_count"};
inline constexpr Field<std::string> filename{"filename"};
inline constexpr Field<double> volume{"volume"};
inline constexpr Field<long long> production_start_t{"production_start_t"};
inline constexpr Field<long long> dosing_end_t{"dosing_end_t"};
inline constexpr Field<long long> production_end_t{"production_end_t"};
inline constexpr Field<double> mixing_duration{"mixing_duration"};
inline constexpr Field<double> consistency{"consistency"};
inline constexpr Field<double> additional_water{"additional_water"};
inline constexpr Field<double> water_correction_rq{"water_correction_rq"};
inline constexpr Field<double> water_correction_e1{"water_correction_e1"};
inline constexpr Field<double> water_temperature_calculated{"water_temperature_calculated"};
inline constexpr Field<double> water_temperature{"water_temperature"};
inline constexpr Field<double> moisture_rq{"moisture_rq"};
inline constexpr Field<double> moisture_e2{"moisture_e2"};
inline constexpr Field<std::string> production_mode_e1{"production_mode_e1"};
inline constexpr Field<std::string> production_mode_e2{"production_mode_e2"};
inline constexpr Field<double> cement_temperature{"cement_temperature"};
inline constexpr Field<long long> continuous_mode{"continuous_mode"};
} // namespace batch

namespace batch_material {
inline constexpr Field<long long> batch{"batch"};
inline constexpr Field<long long> material{"material"};
inline constexpr Field<double> weight_recipe{"weight_recipe"};
inline constexpr Field<double> weight_rq{"weight_rq"};
inline constexpr Field<double> weight_e1{"weight_e1"};
inline constexpr Field<long long> silo_major_rq{"silo_major_rq"};
inline constexpr Field<long long> silo_minor_rq{"silo_minor_rq"};
inline constexpr Field<long long> silo_major_e1{"silo_major_e1"};
inline constexpr Field<long long> silo_minor_e1{"silo_minor_e1"};
inline constexpr Field<double> humidity_rq{"humidity_rq"};
inline constexpr Field<double> humidity_e1{"humidity_e1"};
inline constexpr Field<double> internal_humidity_rq{"internal_humidity_rq"};
inline constexpr Field<double> density_rq{"density_rq"};
inline constexpr Field<double> temperature_rq{"temperature_rq"};
inline constexpr Field<long long> bin_rq{"bin_rq"};
inline constexpr Field<double> delay_rq{"delay_rq"};
} // namespace batch_material

// "Order status change from '<old caption>' to '<new caption>' is not allowed".
class StatusChangeError : public ValueError {
public:
    using ValueError::ValueError;
};

class OrderModel : public Model {
public:
    OrderModel();

    // The deliveries and surcharges of a list of orders, and their tax documents.
    std::vector<std::string> get_prefetches() const override {
        return {"OrderSurcharge", "Delivery", "TaxDocument"};
    }
    std::vector<std::string> get_keys_excluded_from_search() const override;
    // An order's deliveries, material copies and surcharge lines are parts of it, deleted with
    // it: they do not keep it from being hidden (every order has a delivery).
    bool reference_keeps_visible(const Model& table, const FieldSpec& field) const override;

    // The order's deliveries in the order of their ids.
    std::vector<Record> deliveries(const Record& order) const;
    // The delivery with the highest id, or nothing.
    std::optional<Record> get_last_delivery(const Record& order) const;

    // The recipe snapshot: `recipe` and the 23 copied fields, and the recipe's price in the
    // order's price list (see set_recipe_price_lookup). Given the id of no recipe (or null):
    // ValueError "{Recipe must be specified}", nothing changed. Does not save.
    void set_recipe(Record& order, const Value& recipe_or_id) const;
    void set_recipe(Record& order, const Record& recipe) const;
    // `customer` and `customer_name` from the customer, both cleared for nothing. Does not save.
    void set_customer(Record& order, const std::optional<Record>& customer) const;
    // The site snapshot and `distance_driven` (the site's distance times the Setup's distance
    // factor; null without a distance), all five cleared for nothing. Does not save.
    void set_construction_site(Record& order, const std::optional<Record>& site) const;
    // With the transport_zones switch on, gives every delivery of the order the zone (an id that
    // names nothing, or null, means none) and saves them, in one exclusive transaction.
    void set_transport_zone(const Record& order, const Value& zone_id) const;

    // `volume` = the volumes of all batches of all deliveries (nulls skipped) + the returned
    // volume. Does not save.
    void recalc_volume_from_produced_volume(Record& order) const;

    // Moves the order to `status` and saves it; see the status machine above. A refused move
    // throws StatusChangeError and changes nothing.
    void change_status(Record& order, OrderStatus status) const;

    // "<YYYYMMDDHHmmss local time>_<number>.<suffix>" for a file about this order; `now` in Unix
    // seconds, the clock when absent.
    std::string comm_filename(const Record& order, std::string_view suffix,
                              std::optional<double> now = std::nullopt) const;

    // The caption key of the payment type of the order's tax document, or "{not_set}".
    std::string get_payment_type_name(const Record& order) const;

    // The enhanced mapping of an unsaved order filled from the related records that `mapping`
    // names (contract, customer, site, recipe); writes nothing.
    Value load_related_data(const Value& mapping) const;

    // The save rules: volumes, the continuous-order rule and the tax-document link freeze.
    void validate(Record& record) const override;
    Value as_enhanced_dict(const Record& record) const override;
    Value search_dict(const Record& record) const override;
    Value as_template_dict(const Record& record) const override;
    // The update from the browser, in one exclusive transaction. The customer, site and price
    // snapshots are taken again only when the posted reference differs from the stored one.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    using Model::as_form_option;
    // "<number>: <volume> m³, <registration number>, <customer name>" with only the parts
    // present; `option_key` is ignored (the number is the title).
    Value as_form_option(const Record& record,
                         const std::string& option_key = "number") const override;
    FormAndData get_form(Value data) const override;
};

class DeliveryModel : public Model {
public:
    DeliveryModel();

    std::vector<std::string> get_prefetches() const override {
        return {"Order", "Car", "TransportZone", "Batch"};
    }

    // The delivery's batches in the order of their ids.
    std::vector<Record> batches(const Record& delivery) const;

    // The snapshots; an id that names nothing fails with ValueError ("{This vehicle does not
    // exist}", "{This driver does not exist}", "{This transport zone does not exist}") and
    // changes nothing; null clears. They do not save.
    void set_car(Record& delivery, const Value& car_or_id) const;
    void set_driver(Record& delivery, const Value& driver_or_id) const;
    // The same from a row the caller has already read.
    void set_car(Record& delivery, const Record& car) const;
    void set_driver(Record& delivery, const Record& driver) const;
    void set_transport_zone(Record& delivery, const Value& zone_or_id) const;

    // The time water first met cement: the dosing end of the first batch when known, else `t` +
    // 173 s.
    std::optional<long long> calc_water_cement_contact_t(const Record& delivery) const;

    Value as_enhanced_dict(const Record& record) const override;
    Value search_dict(const Record& record) const override;
    // Fails with ValueError when a continuous order's delivery has not exactly one batch, or a
    // non-continuous order has not exactly one delivery.
    Value as_template_dict(const Record& record) const override;
    // Vehicle and driver snapshots are taken again only for a posted reference that differs
    // from the stored one; the snapshot keys themselves are not taken from the data, except the
    // typed registration number without the cars module.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    FormAndData get_form(Value data) const override;

    // The enhanced mapping with the order already at hand (the order's own mapping).
    Value enhanced_with_order(const Record& record, const std::optional<Record>& order) const;

private:
    // The volume of the delivery's batches and the truck sequence of a continuous order's one.
    void add_batch_values(Value& mapping, bool continuous, const std::vector<Record>& loads) const;
};

class OrderMaterialModel : public Model {
public:
    OrderMaterialModel();

    // A k-value or k-ratio other than 0 needs a material of type "Addition".
    void validate(Record& record) const override;
};

class BatchModel : public Model {
public:
    BatchModel();

    // No prefetches: a batch's list and its search text read no other rows (its delivery and
    // order are read for a printout only), so a list of batches loads nothing along.
    Value as_enhanced_dict(const Record& record) const override;
    // The list columns' values alone, with the texts of the volume, mixing time and consistency.
    Value search_dict(const Record& record) const override;
    Value as_template_dict(const Record& record) const override;

    // What the template mapping takes from the rows around the batch. A report of many batches
    // reads the rows set-wise and builds the mappings of each delivery and order once.
    struct TemplateParts {
        std::vector<Record> dosed;   // the batch's dosed-material rows, in the order of their ids
        std::optional<Record> order; // the order of the batch's delivery
        Value delivery;              // the delivery's enhanced mapping with its order, or null
        Value order_mapping;         // the order's enhanced mapping, or null
    };
    TemplateParts template_parts(const Record& record) const;
    // as_template_dict from the parts (which it takes over).
    Value template_dict_from(const Record& record, TemplateParts parts) const;
};

class BatchMaterialModel : public Model {
public:
    BatchMaterialModel();

    Value as_template_dict(const Record& record) const override;
};

const OrderModel& order_model();
const DeliveryModel& delivery_model();
const OrderMaterialModel& order_material_model();
const BatchModel& batch_model();
const BatchMaterialModel& batch_material_model();

// Where set_recipe finds a recipe's price in the order's price list; the price tables set it.
// Without it the recipe price is null.
using RecipePriceLookup =
    std::function<std::optional<double>(const Record& order, const Record& recipe)>;
void set_recipe_price_lookup(RecipePriceLookup lookup);

} // namespace qeldispatch::model
