/*
 * Builds the expedition form anew on each request from the item the browser posts.
 * ExpeditionRequest either copies an existing order (action "load_instance") or compares the
 * tracked fields with the copy stored in "_sent_data" and runs a handler for each changed one.
 * Handlers fill dependent fields, such as the customer from a contract, the distance from a site,
 * zones from the distance, and a driver from a truck. The request then works out the price preview
 * and builds the two columns, info boxes, print choices and buttons, and finally stores the
 * tracked fields in "_sent_data" for the next round. Records are read through a per-request
 * RecordCache. Option lists come from a process-wide OptionLists that rebuilds a list only when a
 * table it read has changed.
 */
#include "qeldispatch/web/expedition_form.hpp"

#include "common/text/normalize.hpp"
#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/form.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/vehicle.hpp"
#include "qeldispatch/production/order_creation.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qeldispatch::web {

namespace {

using model::Record;
namespace form_field = model::form_field;

// In m³. info_boxes treats an ordered and a returned volume this close as equal. For example, 8
// and 8.0005 warn that nothing goes to production.
constexpr double EQUAL_VOLUME_TOLERANCE = 0.001;
constexpr double DEFAULT_AIR_TEMPERATURE = 20.0;
// Default temperatures are rounded to this many decimals, so 21.37 becomes 21.4.
constexpr int TEMPERATURE_DECIMALS = 1;

// The money-bag sign that marks a recipe with the customer's own price.
constexpr const char* SPECIAL_PRICE_MARK = "\U0001F4B0\uFE0F";

bool on(Switch gate) {
    return is_on(gate);
}

// Gives null for a missing key or a non-object item, so handlers can read any posted shape without
// checking it first.
Value at(const Value& item, const char* key) {
    return item.is_object() ? item.value(key, Value(nullptr)) : Value(nullptr);
}

// A chosen record's id: a whole number above 0, also as text; anything else chooses nothing.
std::optional<long long> id_of(const Value& value) {
    // Examples: 5 gives 5, 5.0 gives 5, 5.5 and -3 give nothing, "12" gives 12, and "0" gives
    // nothing. Nothing means no record is chosen, and RecordCache does not query it.
    if (value.is_number_integer()) {
        const auto id = value.get<long long>();
        return id > 0 ? std::optional(id) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number > 0 && std::trunc(number) == number) {
            return static_cast<long long>(number);
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto id = qel::text::parse_integer(value.get<std::string>());
        return id && *id > 0 ? id : std::nullopt;
    }
    return std::nullopt;
}

// A typed number. Text may carry a decimal comma, and a mark typed last ("8,") is ignored, so
// that a number half typed reads as what it shows so far.
struct TypedNumber {
    std::optional<double> value;
    bool unreadable = false; // something is typed that is no number
};

// Three outcomes: a value; nothing, for null or blank text; or unreadable, for text that does not
// parse, a non-finite number, or any other JSON type such as a boolean. For example, "8,5" gives
// 8.5 and "8," gives 8.
TypedNumber typed_number(const Value& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? TypedNumber{number} : TypedNumber{std::nullopt, true};
    }
    if (!value.is_string()) {
        return {std::nullopt, !value.is_null()};
    }
    std::string text(qel::text::trim_blanks(value.get<std::string>()));
    if (text.empty()) {
        return {};
    }
    std::replace(text.begin(), text.end(), ',', '.');
    // The size check keeps a lone "." intact, so it goes to parse_real as typed instead of
    // becoming empty text that would read as nothing typed.
    if (text.size() > 1 && text.back() == '.') {
        text.pop_back();
    }
    const auto number = qel::text::parse_real(text);
    return number ? TypedNumber{number} : TypedNumber{std::nullopt, true};
}

std::optional<double> number_of(const Value& value) {
    return typed_number(value).value;
}

// An enumeration member's value as posted: a whole number, also as text.
std::optional<long long> event_of(const Value& value) {
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_string()) {
        return qel::text::parse_integer(value.get<std::string>());
    }
    return std::nullopt;
}

// "0", "false" and empty text are false. Null, arrays and objects are also false.
bool truthy(const Value& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return !text.empty() && text != "0" && text != "false";
    }
    return false;
}

Value optional_value(const std::optional<double>& value) {
    return value ? Value(*value) : Value(nullptr);
}
Value optional_value(const std::optional<long long>& value) {
    return value ? Value(*value) : Value(nullptr);
}

// A value as text for comparing what was typed: empty for null.
std::string text_of(const Value& value) {
    if (value.is_null()) {
        return "";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_float()) {
        return qel::text::real_text(value.get<double>());
    }
    return value.dump();
}

// Whether a tracked value differs from the one sent last; a value on one side only differs.
bool differs(const Value& item, const Value& sent, const char* key) {
    // A key present on one side only counts as changed. When both sides have it,
    // compare_maybe_numbers decides equality. A sent value that is not an object counts as having
    // no keys, so on the first request every present tracked field differs.
    const bool here = item.contains(key);
    const bool there = sent.is_object() && sent.contains(key);
    if (here != there) {
        return true;
    }
    return here && !compare_maybe_numbers(item[key], sent[key]);
}

// The list is taken by value and returned with a null "not set" option in front. An empty list, or
// one whose first id is not null, gets the option; a list that already starts with a null id stays
// as it is.
Value with_not_set_first(Value options) {
    if (options.empty() || !options.front()["id"].is_null()) {
        options.insert(options.begin(), Value{{"id", nullptr}, {"title", "{not_set}"}});
    }
    return options;
}

// Records looked up during one form request, by table and id; misses are kept too, so that the
// handlers, the preview and the fields, which ask for the same records again and again, read
// each one once.
class RecordCache {
public:
    // An id that id_of refuses returns nothing and is not stored. A lookup that finds no row is
    // stored as nothing, so the same missing id is not queried twice in one request.
    std::optional<Record> find(const model::Model& table, const Value& id_value) {
        const auto id = id_of(id_value);
        if (!id) {
            return std::nullopt;
        }
        const auto key = std::make_pair(&table, *id);
        auto found = records_.find(key);
        if (found == records_.end()) {
            found = records_.emplace(key, table.find(*id)).first;
        }
        return found->second;
    }

private:
    // Keyed by the table's address and the id, so equal ids of different tables stay apart.
    std::map<std::pair<const model::Model*, long long>, std::optional<Record>> records_;
};

// The option lists of the form's choices (contracts, customers, sites, trucks, drivers, price
// lists, recipes), which are the same at every keystroke and by far the most of a request's work
// with thousands of rows. They are kept for the whole process, each with the tables its build
// read and their change counts (db::ChangeCounts) taken before the build, and built anew only
// when one of those tables has changed since: an order created (Order, Delivery, State ...)
// leaves the customer and recipe lists as they are, a customer saved renews the customer list.
// A request inside a transaction, or on a reader that holds an older snapshot, keeps nothing (its
// reads may be older than the counts), nor does one on an in-memory database.
class OptionLists {
public:
    using List = std::shared_ptr<const Value>;

    // What one request goes by: the change counts at its start, before it reads anything, and
    // the state of the switches, which shape the lists and their titles. No counts: nothing kept.
    struct Look {
        // Empty when the database does not read the latest commit; get then builds every list
        // fresh and keeps none.
        std::optional<db::ChangeCounts> counts;
        // The database serial, "/", and one '1' or '0' per switch in Switch order. For example,
        // serial 3 with switches on, off, on gives "3/101".
        std::string switches;
    };

    // Call this at the very start of the request, before any read, so that the counts are no newer
    // than the data the builds will see.
    static Look look() {
        auto& database = db::database();
        Look look;
        if (!database.reads_latest_commit()) {
            return look;
        }
        look.counts = database.change_counts();
        look.switches = std::to_string(database.serial()) + "/";
        for (size_t index = 0; index < SWITCH_KEYS.size(); ++index) {
            look.switches += is_on(static_cast<Switch>(index)) ? '1' : '0';
        }
        return look;
    }

    // A kept list is returned only if the switch string matches, the count of changes elsewhere
    // matches, and every table the build read still has the count recorded. Otherwise the list is
    // built, its reads are recorded, and it replaces the kept one.
    List get(const Look& look, const std::string& name, const std::function<Value()>& build) {
        if (!look.counts) {
            return std::make_shared<const Value>(build());
        }
        const db::ChangeCounts& counts = *look.counts;
        {
            // The lock covers only the lookup and the store, never the build. Two requests that
            // miss at once may both build, and the later store wins.
            const std::lock_guard lock(mutex_);
            const auto found = lists_.find(name);
            if (found != lists_.end() && found->second.switches == look.switches &&
                found->second.elsewhere == counts.elsewhere &&
                std::all_of(
                    found->second.read.begin(), found->second.read.end(),
                    [&](const auto& table) { return counts.of(table.first) == table.second; })) {
                return found->second.list;
            }
        }
        std::set<std::string> read;
        db::Connection& connection = db::database().connection();
        // The connection adds the name of each table read during the build to `read`. Recording is
        // switched off again on both paths, so the connection is not left pointing at this local
        // set after an exception.
        connection.record_reads(&read);
        Value built;
        try {
            built = build();
        } catch (...) {
            connection.record_reads(nullptr);
            throw;
        }
        connection.record_reads(nullptr);
        // The Setup record (the currency in recipe titles) is read through its own cache, which
        // the record of reads does not see.
        read.insert(model::setup_model().name());
        spdlog::debug("option list {} built from {}", name, fmt::join(read, ", "));
        // The stored counts are the ones taken at look(), before the build. If a table changes
        // while the build runs, its stored count is older than the table's, and the next request
        // builds again.
        Kept kept{
            std::make_shared<const Value>(std::move(built)), look.switches, counts.elsewhere, {}};
        for (const auto& table : read) {
            kept.read.emplace_back(table, counts.of(table));
        }
        const std::lock_guard lock(mutex_);
        // insert_or_assign replaces an outdated entry under the same name. The shared pointer
        // keeps the old list alive for any request still using it.
        return lists_.insert_or_assign(name, std::move(kept)).first->second.list;
    }

private:
    // One kept list with what it was built under: the switch string, the count of changes
    // elsewhere, and each table it read with that table's count.
    struct Kept {
        List list;
        std::string switches;
        std::uint64_t elsewhere;
        std::vector<std::pair<std::string, std::uint64_t>> read; // each table and its count
    };
    std::mutex mutex_;
    std::map<std::string, Kept> lists_;
};

// Rows loaded along with a table's rows that no option title shows: a recipe's production total
// and the driver pairings of trucks and pumps. Creating an order writes them, so lists that read
// them would be built anew after every order. (A title that came to use them would read them
// itself, and its list would be kept against them all the same.)
std::set<std::string> rows_no_option_shows() {
    return {model::recipe_production_model().name(), model::car_driver_model().name(),
            model::pump_driver_model().name()};
}

// A single instance for the whole process, shared by every request and thread; its mutex guards
// the map.
OptionLists& option_lists() {
    static OptionLists lists;
    return lists;
}

// The amounts of the price preview (without VAT).
struct Preview {
    std::optional<double> concrete;
    std::optional<double> transport;
    std::optional<double> surcharges;
};

// One form request on its copy of the item.
class ExpeditionRequest {
public:
    // The setup record is read once per request. An item that is not a JSON object is replaced by
    // an empty one, so every later at() and operator[] works on an object.
    explicit ExpeditionRequest(Value item)
        : item_(std::move(item)), setup_(model::setup_model().singleton()) {
        if (!item_.is_object()) {
            item_ = Value::object();
        }
    }

    // Order matters. look_ is taken before any read. Handlers fill the item before preview()
    // prices it. left_side() runs before info_boxes() because it sets "_recipe_unpriced", which
    // info_boxes reads. "_sent_data" is written last, from the item as the handlers left it.
    model::FormAndData run() {
        look_ = OptionLists::look();
        const Value action = at(item_, "_action");
        const Value copied_id = at(item_, "_id");
        // Copying needs both the action and an id that id_of accepts. Any other action, or a bad
        // id, falls through to ordinary change handling.
        if (action == "load_instance" && id_of(copied_id)) {
            item_.erase("_action");
            item_.erase("_id");
            copy_order(copied_id);
        } else {
            item_.erase("_action");
            // The concrete price is worked out again only when a tracked field changed, so a
            // request with no changes keeps the posted price_concrete.
            if (handle_changes()) {
                work_out_concrete_price();
            }
        }
        preview();

        Value left = left_side();
        for (auto& box : info_boxes()) {
            left.push_back(std::move(box));
        }
        Value right = right_side();
        const bool two_columns = !right.empty();
        if (continuous()) {
            // In continuous mode no returned volume is kept. This happens after left_side, which
            // leaves that field out in the same case.
            item_.erase("volume_returned");
        }
        Value& last_column = two_columns ? right : left;
        // The print choices go at the end of the right column when there is one, otherwise at the
        // end of the left column.
        const bool print_step = print_section(last_column, two_columns);

        Value form = {{"fields", two_columns ? Value::array({std::move(left), std::move(right)})
                                             : std::move(left)},
                      {"buttons", buttons(print_step)},
                      {"submit_method", "post"}};
        Value sent = Value::object();
        // Only tracked fields present in the item are stored. Absent ones then count as changed on
        // the next request only if they appear.
        for (const char* key : EXPEDITION_TRACKED_FIELDS) {
            if (item_.contains(key)) {
                sent[key] = item_[key];
            }
        }
        item_["_sent_data"] = std::move(sent);
        return {std::move(form), std::move(item_)};
    }

private:
    // ---- looking up what the item chose ----

    std::optional<Record> contract() {
        return cache_.find(model::contract_model(), at(item_, "contract_id"));
    }
    std::optional<Record> customer() {
        return cache_.find(model::customer_model(), at(item_, "customer_id"));
    }
    std::optional<Record> site() {
        return cache_.find(model::construction_site_model(), at(item_, "construction_site_id"));
    }
    std::optional<Record> recipe() {
        return cache_.find(model::recipe_model(), at(item_, "recipe_id"));
    }
    std::optional<Record> car() { return cache_.find(model::car_model(), at(item_, "vehicle_id")); }
    std::optional<Record> driver() {
        return cache_.find(model::driver_model(), at(item_, "driver_id"));
    }
    std::optional<Record> zone() {
        return cache_.find(model::transport_zone_model(), at(item_, "zone_id"));
    }
    std::optional<Record> pricelist() {
        return cache_.find(model::pricelist_model(), at(item_, "pricelist_id"));
    }
    // The record's id, or nothing when no record was found.
    static std::optional<long long> id_of_record(const std::optional<Record>& record) {
        return record ? record->id() : std::nullopt;
    }

    bool continuous() const { return truthy(at(item_, "continuous_mode")); }
    std::optional<double> volume() const { return number_of(at(item_, "volume")); }
    // A typed distance overrides the one derived from the site; a typed value that cannot be read
    // counts as none.
    std::optional<double> effective_distance() const {
        const auto modified = number_of(at(item_, "distance_driven_modified"));
        return modified ? modified : number_of(at(item_, "distance_driven"));
    }
    // Falls back to the NEVER event when setup has no value for the mode.
    long long setup_event(bool for_continuous) const {
        return for_continuous ? setup_.get(model::setup::auto_print_to_printer_event_continuous)
                                    .value_or(static_cast<long long>(model::PrintEvent::NEVER))
                              : setup_.get(model::setup::auto_print_to_printer_event)
                                    .value_or(static_cast<long long>(model::PrintEvent::NEVER));
    }
    bool setup_create_taxdocument() const {
        return setup_.get(model::setup::create_taxdocument).value_or(false);
    }
    std::string currency_symbol() const {
        return setup_.get(model::setup::currency_symbol).value_or("");
    }

    // ---- changes ----

    bool handle_changes() {
        // Changed keys are collected first and handled afterwards, in the order of
        // EXPEDITION_TRACKED_FIELDS. Each handler gets the item's value at the time it runs. If a
        // contract handler has already set customer_id and customer_id is in the list too,
        // customer_changed runs again with the contract's customer.
        const Value sent = at(item_, "_sent_data");
        std::vector<std::string> changed;
        for (const char* key : EXPEDITION_TRACKED_FIELDS) {
            if (differs(item_, sent, key)) {
                changed.emplace_back(key);
            }
        }
        for (const auto& key : changed) {
            const Value value = at(item_, key.c_str());
            if (key == "contract_id") {
                contract_changed(value);
            } else if (key == "customer_id") {
                customer_changed(value);
            } else if (key == "construction_site_id") {
                site_changed(value);
            } else if (key == "recipe_id") {
                recipe_changed(value);
            } else if (key == "continuous_mode") {
                continuous_changed(value);
            } else if (key == "vehicle_id") {
                vehicle_changed(value);
            } else if (key == "driver_id") {
                driver_changed(value);
            } else if (key == "distance_driven_modified") {
                distance_changed(value);
            }
        }
        // True when any tracked field changed; run() then works out the concrete price again.
        return !changed.empty();
    }

    // With no contract found, only the produced-volume display is cleared and create_taxdocument
    // returns to the setup default. With a contract, its defaults overwrite volume, mode, comment,
    // vehicle and invoicing, and the change then runs on to recipe, site and customer.
    void contract_changed(const Value& value) {
        item_["contract_id"] = value;
        const auto chosen = contract();
        if (!chosen) {
            item_["_produced_volume_so_far"] = nullptr;
            if (on(Switch::MODULE_PRICES)) {
                item_["create_taxdocument"] = setup_create_taxdocument();
            }
            return;
        }
        const auto& contracts = model::contract_model();
        item_["volume"] = chosen->get(model::contract::default_volume.name);
        item_["continuous_mode"] = chosen->get(model::contract::continuous_mode).value_or(false);
        item_["comment"] = chosen->get(model::contract::comment.name);
        item_["_produced_volume_so_far"] =
            optional_value(contracts.get_produced_volume_so_far(*chosen));
        if (on(Switch::MODULE_CARS)) {
            item_["vehicle_id"] = chosen->get(model::contract::vehicle.name);
        }
        if (on(Switch::MODULE_PRICES)) {
            item_["create_taxdocument"] =
                chosen->get(model::contract::create_taxdocument).value_or(false);
        }
        // The vehicle is set above, before site_changed runs, so the zones reloaded there fit the
        // contract's truck.
        recipe_changed(chosen->get(model::contract::recipe.name));
        site_changed(chosen->get(model::contract::construction_site.name));
        customer_changed(chosen->get(model::contract::customer.name));
    }

    // An unknown customer clears its note and, with prices on, the payment type and price list, so
    // nothing from the previous customer stays.
    void customer_changed(const Value& value) {
        item_["customer_id"] = value;
        const auto chosen = customer();
        const bool prices = on(Switch::MODULE_PRICES);
        if (!chosen) {
            item_["_customer_note"] = nullptr;
            if (prices) {
                item_["taxdocument_payment_type"] = nullptr;
                item_["pricelist_id"] = nullptr;
            }
            return;
        }
        item_["_customer_note"] = chosen->get(model::customer::comment.name);
        if (prices) {
            item_["taxdocument_payment_type"] = chosen->get(model::customer::payment_type.name);
            item_["pricelist_id"] = chosen->get(model::customer::pricelist.name);
        }
    }

    // An id that finds no site is stored but changes nothing else.
    void site_changed(const Value& value) {
        item_["construction_site_id"] = value;
        const auto chosen = site();
        if (!chosen) {
            return;
        }
        if (on(Switch::MODULE_PRICES) && on(Switch::MODULE_CARS)) {
            const auto distance = chosen->get(model::construction_site::distance);
            // The site's distance times the setup factor; for example, 12 km with a factor of 2
            // gives 24. The typed distance is cleared so that the new site's distance counts.
            item_["distance_driven"] =
                distance ? Value(*distance * model::setup_model().get_distance_factor())
                         : Value(nullptr);
            item_["distance_driven_modified"] = nullptr;
        }
        reload_zones();
    }

    void recipe_changed(const Value& value) {
        item_["recipe_id"] = value;
        const auto chosen = recipe();
        // A recipe marked to suppress printing turns off the delivery sheet and sets automatic
        // printing to NEVER. Choosing another recipe does not turn these back on.
        if (chosen && chosen->get(model::recipe::suppress_print).value_or(false)) {
            item_["print_delivery_sheet"] = false;
            item_["auto_print_to_printer_event"] = static_cast<long long>(model::PrintEvent::NEVER);
        }
        if (on(Switch::MODULE_SAMPLES)) {
            // The note is removed first, so changing to a recipe with no sample due, or to none,
            // clears it.
            item_.erase("_sample_note");
            if (chosen) {
                const auto& recipes = model::recipe_model();
                const double now = std::chrono::duration<double>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
                if (model::recipe_production_model().is_time_to_take_sample(
                        recipes.production_or_default(*chosen), now)) {
                    item_["_sample_note"] = "{Please take production sample for lab.}";
                }
            }
        }
    }

    void continuous_changed(const Value& value) {
        item_["continuous_mode"] = value;
        // Switching continuous mode on, with cars and prices on, clears the vehicle and driver
        // through their handlers. With delivery sheets on, the automatic print event returns to
        // the setup default for the new mode.
        const bool switched_on = truthy(value);
        if (switched_on && on(Switch::MODULE_CARS) && on(Switch::MODULE_PRICES)) {
            vehicle_changed(nullptr);
            driver_changed(nullptr);
        }
        if (on(Switch::MODULE_DELIVERY_SHEETS)) {
            item_["auto_print_to_printer_event"] = setup_event(switched_on);
        }
    }

    void vehicle_changed(const Value& value) {
        // The driver is taken from the truck's last pairing only if the item had no driver_id key
        // before this call. driver_changed then sees vehicle_id present and does not call back, so
        // the recursion stops after one step.
        const bool had_driver_key = item_.contains("driver_id");
        item_["vehicle_id"] = value;
        if (const auto chosen = car(); chosen && !had_driver_key) {
            if (const auto pair = model::car_driver_model().get_last_for_vehicle(*chosen->id())) {
                driver_changed(pair->get(model::vehicle_driver::driver.name));
            }
        }
        reload_zones();
    }

    void driver_changed(const Value& value) {
        const bool had_vehicle_key = item_.contains("vehicle_id");
        item_["driver_id"] = value;
        // This mirrors vehicle_changed: a driver fills the vehicle from the last pairing only when
        // the item had no vehicle_id key, and vehicle_changed then finds driver_id present.
        if (const auto chosen = driver(); chosen && !had_vehicle_key) {
            if (const auto pair = model::car_driver_model().get_last_for_driver(*chosen->id())) {
                vehicle_changed(pair->get(model::vehicle_driver::vehicle.name));
            }
        }
    }

    void distance_changed(const Value& value) {
        item_["distance_driven_modified"] = value;
        // The typed distance is compared with the value sent last if there is one, otherwise with
        // the site's distance. Null reads as empty text, so clearing a typed value that equals
        // nothing does not reload the zones.
        const Value old = item_.contains("_distance_driven_modified_sent")
                              ? item_["_distance_driven_modified_sent"]
                              : at(item_, "distance_driven");
        if (text_of(value) != text_of(old)) {
            reload_zones();
        }
    }

    // Runs only with prices, cars and transport zones all on. It clears the zone and the preferred
    // zone first, so a zone picked for an old distance or truck never remains; without a distance
    // it stops there.
    void reload_zones() {
        if (!(on(Switch::MODULE_PRICES) && on(Switch::MODULE_CARS) &&
              on(Switch::TRANSPORT_ZONES))) {
            return;
        }
        item_["zone_id"] = nullptr;
        item_["preferred_zone_id"] = nullptr;
        const auto distance = effective_distance();
        if (!distance) {
            return;
        }
        const auto truck = car();
        model::ZoneFit fit = model::fit_zones(distance, id_of_record(truck));
        // Only a zone that fits the distance is charged by itself; the others stay on offer.
        std::optional<long long> preferred;
        // The fitting zone is preselected, and so charged, only when some zone fits and the chosen
        // truck charges transport automatically. Otherwise the zone stays unselected and the
        // fitting zones are offered.
        if (!fit.zones.empty() && truck &&
            truck->get(model::car::charge_transport_automatically).value_or(false)) {
            preferred = fit.preferred;
        }
        item_["preferred_zone_id"] = optional_value(preferred);
        item_["zone_id"] = optional_value(preferred);
        const auto& zones = model::transport_zone_model();
        // The first option has a null id and a null title, so the choice can be left empty.
        Value options = Value::array({Value{{"id", nullptr}, {"title", nullptr}}});
        for (const Record& zone : fit.zones) {
            Value option = zones.as_form_option(zone);
            option["attrs"] = zone.id() == preferred ? Value{{"style", {{"font-weight", "bold"}}}}
                                                     : Value(nullptr);
            options.push_back(std::move(option));
        }
        item_["_transport_zone_options"] = std::move(options);
    }

    // Uses the chosen recipe, customer, site and price list, where a missing one counts as none.
    // Any exception from the price lookup leaves the price null instead of failing the request.
    void work_out_concrete_price() {
        if (!on(Switch::MODULE_PRICES)) {
            return;
        }
        const auto& prices = model::special_price_model();
        const auto recipe_id = id_of_record(recipe());
        const auto customer_id = id_of_record(customer());
        const auto site_id = id_of_record(site());
        try {
            const model::BestPrice best = prices.get_best_price(recipe_id, customer_id, site_id);
            item_["price_concrete"] = optional_value(prices.calc_best_price(
                recipe_id, customer_id, site_id, best.special_price, id_of_record(pricelist())));
        } catch (const std::exception&) {
            // No recipe and no special price to go by.
            item_["price_concrete"] = nullptr;
        }
    }

    // ---- copying an order ----

    void copy_order(const Value& order_id) {
        // An order id that finds no order leaves the item as posted. The copy then runs without
        // handle_changes, and only the handlers called here run.
        const auto& orders = model::order_model();
        const auto order = cache_.find(orders, order_id);
        if (!order) {
            return;
        }
        const auto get = [&](const char* field) { return order->get(field); };
        if (on(Switch::MODULE_CONTRACTS)) {
            item_["contract_id"] = get(model::order::contract.name);
            if (const auto customer_id = order->get(model::order::customer)) {
                item_["customer_id"] = *customer_id;
                const auto chosen = customer();
                item_["_customer_note"] =
                    chosen ? chosen->get(model::customer::comment.name) : Value(nullptr);
            }
        } else {
            item_["customer_name"] = get(model::order::customer_name.name);
            item_["construction_site_name"] = get(model::order::construction_site_name.name);
        }
        if (on(Switch::MODULE_PRICES)) {
            item_["pricelist_id"] = get(model::order::pricelist.name);
        }
        recipe_changed(get(model::order::recipe.name));
        const bool order_continuous = order->get(model::order::continuous_mode).value_or(false);
        const auto loads = orders.deliveries(*order);
        // Truck, driver and per-km price come from the first delivery, and only for an order that
        // is not continuous.
        if (!order_continuous && !loads.empty()) {
            const Record& load = loads.front();
            item_["price_per_km_modified"] = load.get(model::delivery::price_per_km_modified.name);
            if (on(Switch::MODULE_CARS)) {
                item_["vehicle_id"] = load.get(model::delivery::vehicle.name);
                item_["driver_id"] = load.get(model::delivery::driver.name);
            } else {
                item_["vehicle_identification_number"] =
                    load.get(model::delivery::car_registration_number.name);
                item_["driver_name"] = load.get(model::delivery::driver_name.name);
            }
        }
        item_["continuous_mode"] = order_continuous;
        item_["without_water"] = order->get(model::order::without_water).value_or(false);
        const auto ordered = order->get(model::order::volume);
        if (order_continuous && ordered) {
            // A continuous order's volume is rounded to the volume precision. safe_round returns
            // text here, which stod turns back into a number.
            item_["volume"] = std::stod(*safe_round(ordered, get_volume_rounding_precision()));
        } else {
            item_["volume"] = optional_value(ordered);
        }
        item_["comment"] = get(model::order::comment.name);
        const auto document =
            cache_.find(model::taxdocument_model(), get(model::order::taxdocument.name));
        // The tax-document choice follows whether the copied order had a document that can still
        // be found.
        item_["create_taxdocument"] = document.has_value();
        item_["taxdocument_payment_type"] =
            document ? document->get(model::taxdocument::payment_type.name) : Value(nullptr);
        for (const char* key :
             {model::order::distance_driven.name, model::order::distance_driven_modified.name,
              model::order::price_surcharges_modified.name,
              model::order::price_transport_modified.name}) {
            item_[key] = get(key);
        }
        if (on(Switch::MODULE_CONTRACTS)) {
            item_["construction_site_id"] = get(model::order::construction_site.name);
            // Zones are reloaded only when the site is copied. This runs after the distances are
            // copied above, so the zones fit the copied distance.
            reload_zones();
        }
        work_out_concrete_price();
    }

    // ---- the price preview ----

    void preview() {
        // Each amount stays unset when it cannot be worked out, so the totals below leave it out
        // instead of counting zero.
        Preview amounts;
        if (!on(Switch::MODULE_PRICES)) {
            return;
        }
        const auto ordered = volume();
        const auto unit_price = number_of(at(item_, "price_concrete"));
        // A zero or missing volume or unit price gives no concrete amount, not zero.
        if (unit_price && ordered && *ordered != 0.0) {
            amounts.concrete = *unit_price * *ordered;
        }

        const auto truck = car();
        // With zones on, only the chosen zone prices transport, even when a truck and distance are
        // known. With zones off, the truck's per-km rate and the effective distance price it.
        if (on(Switch::TRANSPORT_ZONES)) {
            if (const auto chosen = zone()) {
                model::DeliveryPricing delivery;
                delivery.has_zone = true;
                delivery.zone_price = chosen->get(model::transport_zone::price_per_m3);
                // DeliveryPricing takes this flag as a number, so the boolean becomes 1.0 or 0.0.
                delivery.zone_price_is_per_m3 =
                    chosen->get(model::transport_zone::price_is_per_m3).value_or(false) ? 1.0 : 0.0;
                delivery.zone_minimal_volume = chosen->get(model::transport_zone::minimal_volume);
                amounts.transport = model::delivery_transport_price(
                    delivery, model::TransportPricing::ZONES, ordered, std::nullopt);
            }
        } else if (truck && effective_distance()) {
            // The same rule as the order's own calculation, so that the preview shows what the
            // order will be charged.
            model::DeliveryPricing delivery;
            delivery.car_price_per_km = truck->get(model::vehicle::price_per_km).value_or(0.0);
            delivery.price_per_km_modified = number_of(at(item_, "price_per_km_modified"));
            amounts.transport = model::delivery_transport_price(
                delivery, model::TransportPricing::PER_KM, ordered, effective_distance());
        }

        // operator[] inserts null when "surcharges" is missing, so the erase removes that null, or
        // any other non-array value, again.
        Value& lines = item_["surcharges"];
        if (!lines.is_array()) {
            item_.erase("surcharges");
        } else {
            double sum = 0.0;
            const std::string symbol = currency_symbol();
            for (auto& line : lines) {
                if (!line.is_object()) {
                    continue;
                }
                const auto total = model::line_total(line, ordered, amounts.concrete);
                // A line with no total adds nothing. The surcharge amount is set only when the sum
                // is above zero.
                sum += total.value_or(0.0);
                if (model::line_has_name(line)) {
                    line["_price_str"] = format_price(number_of(at(line, "price")), symbol);
                    line["_price_total_str"] = format_price(total, symbol);
                }
            }
            if (sum > 0.0) {
                amounts.surcharges = sum;
            }
        }

        // Missing parts are skipped, and the sum is empty only if every part is missing. For
        // example, {1000, none, 200} gives 1200 and {none, none} gives none.
        const auto sum_of = [](std::initializer_list<std::optional<double>> parts) {
            std::optional<double> total;
            for (const auto& part : parts) {
                if (part) {
                    total = total.value_or(0.0) + *part;
                }
            }
            return total;
        };
        // A readable typed amount replaces the calculated one; nothing typed, or text that cannot
        // be read, keeps the calculation.
        const auto hand = [&](const char* key, std::optional<double> calculated) {
            const auto typed = number_of(at(item_, key));
            return typed ? typed : calculated;
        };
        const auto total = sum_of({amounts.concrete, amounts.transport, amounts.surcharges});
        // The modified total keeps the calculated concrete amount and uses typed transport and
        // surcharge amounts where given.
        const auto total_modified =
            sum_of({amounts.concrete, hand("price_transport_modified", amounts.transport),
                    hand("price_surcharges_modified", amounts.surcharges)});
        const auto rate = setup_.get(model::setup::vat_rate);
        const auto total_with_vat = model::with_vat_at(total, rate);
        const auto total_modified_with_vat = model::with_vat_at(total_modified, rate);

        // Decimal comma is the default when setup has no value.
        const DecimalMark mark = setup_.get(model::setup::decimal_comma).value_or(true)
                                     ? DecimalMark::COMMA
                                     : DecimalMark::POINT;
        const auto text = [&](std::optional<double> amount, int decimals) {
            const auto shown = safe_round(amount, decimals, mark);
            return shown ? Value(*shown) : Value(nullptr);
        };
        // When is_corvanel() is true, every part and the totals with and without VAT are shown.
        // Otherwise only the calculated total is shown. Totals are rounded to whole units, and
        // parts are rounded to the currency precision.
        if (is_corvanel()) {
            const int currency = get_currency_rounding_precision();
            item_["price_concrete_calculated"] = text(amounts.concrete, currency);
            item_["price_transport_calculated"] = text(amounts.transport, currency);
            item_["price_surcharges_calculated"] = text(amounts.surcharges, currency);
            item_["price_total"] = text(total, 0);
            item_["price_total_modified"] = text(total_modified, 0);
            item_["price_with_vat"] = text(total_with_vat, 0);
            item_["price_with_vat_modified"] = text(total_modified_with_vat, 0);
        } else {
            item_["price_total"] = text(total, 0);
        }
    }

    // ---- fields ----

    // The recipes offered (visible, with at least one material line): their options and what a
    // special price needs of them.
    static Value offered_recipes() {
        // Built through OptionLists, so this reads only tables; anything that depends on the
        // customer is added later in recipe_options.
        const auto& recipes = model::recipe_model();
        const auto& lines = model::recipe_material_model();
        model::Query query = recipes.select();
        query.visible_only().without_prefetch_of(rows_no_option_shows());
        // Keeps only recipes that appear in the recipe-material table, that is, recipes with at
        // least one material line.
        query.where_sql(recipes.table().sql_primary_key() + " IN (SELECT " +
                            model::sql_identifier(model::recipe_material::recipe.name) + " FROM " +
                            lines.table().sql_name() + ")",
                        {});
        Value offered = Value::array();
        for (const Record& one : query.all()) {
            Value option = recipes.as_form_option(one);
            const Value& title = option["title"];
            // The normalised title is the sort key, kept with the option so that each request can
            // sort without normalising again.
            std::string sort_title =
                qel::text::normalize_text(title.is_string() ? title.get<std::string>() : "");
            offered.push_back({{"option", std::move(option)},
                               {"sort_title", std::move(sort_title)},
                               {"default_price", optional_value(recipes.default_price(one))},
                               {"number", one.get(model::recipe::number.name)},
                               {"name", one.get(model::recipe::name.name)}});
        }
        return offered;
    }

    Value recipe_options() {
        // The kept list is shared by all requests and never modified. Each option is copied before
        // its title is changed for a special price.
        const OptionLists::List kept =
            option_lists().get(look_, "offered recipes", offered_recipes);
        const Value& offered = *kept;

        // The customer's own prices of single recipes at this site (or at every site), the one
        // bound to the site winning.
        std::map<long long, Record> special;
        const auto customer_id = id_of_record(customer());
        if (customer_id) {
            const auto site_id = id_of_record(site());
            for (Record& row : model::special_price_model()
                                   .select()
                                   .where(model::special_price::customer.name, "=", *customer_id)
                                   .all()) {
                const auto recipe_id = row.get(model::special_price::recipe);
                const auto row_site = row.get(model::special_price::construction_site);
                // Skips rows with no recipe and rows bound to another site. With no site chosen,
                // every site-bound row is skipped.
                if (!recipe_id || (row_site && row_site != site_id)) {
                    continue;
                }
                // For each recipe, a site-bound row replaces an earlier row that holds for every
                // site. Between two rows of the same kind, the first one read stays.
                auto found = special.find(*recipe_id);
                if (found == special.end()) {
                    special.emplace(*recipe_id, std::move(row));
                } else if (row_site &&
                           !found->second.get(model::special_price::construction_site)) {
                    found->second = std::move(row);
                }
            }
        }

        struct Entry {
            bool special;
            double price;
            std::string sort_title;
            Value option;
        };
        std::vector<Entry> entries;
        entries.reserve(offered.size());
        const auto& prices = model::special_price_model();
        for (const Value& one : offered) {
            Value option = one["option"];
            // Every offered option comes from a recipe row, so its id is taken as an integer.
            const auto found = special.find(option["id"].get<long long>());
            if (found == special.end()) {
                entries.push_back(
                    {false, 0.0, one["sort_title"].get<std::string>(), std::move(option)});
                continue;
            }
            const double price =
                prices.calc_price_from_list(found->second, number_of(one["default_price"]));
            const std::string number =
                one["number"].is_string() ? one["number"].get<std::string>() : "";
            std::string title = one["name"].is_string() ? one["name"].get<std::string>() : "";
            if (!number.empty()) {
                title = number + ": " + title;
            }
            if (on(Switch::MODULE_PRICES)) {
                title += ", " + model::with_currency(price) + " / m³";
            }
            // The title gets the money-bag mark and the price's modifier, so a customer's own
            // price can be told apart in the list.
            title +=
                std::string(" (") + SPECIAL_PRICE_MARK + " " + prices.modifier(found->second) + ")";
            option["title"] = title;
            entries.push_back({true, price, qel::text::normalize_text(title), std::move(option)});
        }
        // Special prices come first, cheapest first. Everything else follows by normalised title.
        // The stable sort keeps the query order for equal keys.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.special != b.special) {
                return a.special;
            }
            if (a.special && a.price != b.price) {
                return a.price < b.price;
            }
            return a.sort_title < b.sort_title;
        });
        Value options = Value::array({Value{{"id", nullptr}, {"title", nullptr}}});
        for (auto& entry : entries) {
            options.push_back(std::move(entry.option));
        }
        return options;
    }

    // A smart choice as make_smart_field makes it (quick-add by the user's locks) without its
    // options; the query of the skeleton reads no row.
    static Value smart_skeleton(const model::Model& table, const char* key,
                                const std::string& title, bool required) {
        // limit(0) makes make_smart_field build the field with its quick-add settings but read no
        // row; smart() and recipe_options supply the options.
        model::Query none = table.select();
        none.limit(0);
        return model::make_smart_field(none, key, required, true, true, nullptr, title);
    }

    // A smart choice with the options of every visible row of the table, from the lists kept.
    Value smart(const model::Model& table, const char* key, const std::string& title,
                bool required = false) {
        Value field = smart_skeleton(table, key, title, required);
        // The list is kept under the table's name, so every smart field of the same table shares
        // one list.
        field["options"] = *option_lists().get(look_, table.name(), [&table] {
            return model::get_form_options(
                table.select().without_prefetch_of(rows_no_option_shows()));
        });
        return field;
    }

    Value left_side() {
        Value fields = Value::array();
        const bool contracts = on(Switch::MODULE_CONTRACTS);
        const bool is_continuous = continuous();
        if (contracts) {
            fields.push_back(smart(model::contract_model(), "contract_id", "{Contract}"));
            const auto chosen = contract();
            if (chosen) {
                fields.push_back(Value{{"k", "_produced_volume_so_far"},
                                       {"title", "{produced_volume_so_far} (m³)"},
                                       {"_read_only", true}});
            }
            // When the chosen contract names a customer or site that is found, its name is shown
            // read-only and the choice is not offered. Otherwise the smart choice is offered.
            const auto fixed = [&](const char* id_field, const model::Model& table,
                                   const char* name_key, const char* name_field, const char* key,
                                   const char* title) {
                std::optional<Record> party;
                if (chosen) {
                    party = cache_.find(table, chosen->get(id_field));
                }
                if (party) {
                    // The name is written into the item, because the read-only field shows the
                    // value under name_key.
                    item_[name_key] = party->get(name_field);
                    fields.push_back(
                        Value{{"k", name_key}, {"title", title}, {"_read_only", true}});
                } else {
                    fields.push_back(smart(table, key, title));
                }
            };
            fixed(model::contract::customer.name, model::customer_model(), "customer_name",
                  model::customer::name.name, "customer_id", "{Customer}");
            fixed(model::contract::construction_site.name, model::construction_site_model(),
                  "construction_site_name", model::construction_site::name.name,
                  "construction_site_id", "{ConstructionSite}");
        } else {
            fields.push_back(form_field::text("customer_name", "{Customer}"));
            fields.push_back(form_field::text("construction_site_name", "{ConstructionSite}"));
        }

        Value recipe_field = smart_skeleton(model::recipe_model(), "recipe_id", "{Recipe}", true);
        recipe_field["options"] = recipe_options();
        fields.push_back(std::move(recipe_field));

        fields.push_back(form_field::checkbox("without_water", "{Without water}"));
        if (on(Switch::CONTINUOUS_MODE_ENABLED)) {
            fields.push_back(form_field::checkbox("continuous_mode", "{continuous_mode}"));
        }
        Value volume_field = form_field::number("volume", "{volume}");
        volume_field["required"] = true;
        fields.push_back(std::move(volume_field));
        if (!is_continuous) {
            fields.push_back(form_field::number("volume_returned", "{volume_returned}"));
        }

        if (on(Switch::MODULE_CARS)) {
            fields.push_back(smart(model::car_model(), "vehicle_id",
                                   is_continuous ? "{first_vehicle}" : "{Car}", !is_continuous));
            fields.push_back(smart(model::driver_model(), "driver_id",
                                   is_continuous ? "{first_driver}" : "{Driver}"));
        } else {
            Value registration =
                form_field::text("vehicle_identification_number",
                                 is_continuous ? "{first_vehicle_identification_number}"
                                               : "{Vehicle Identification Number}");
            if (!is_continuous) {
                registration["required"] = true;
            }
            fields.push_back(std::move(registration));
            fields.push_back(
                form_field::text("driver_name", is_continuous ? "{first_driver}" : "{Driver}"));
        }

        if (on(Switch::MODULE_DELIVERY_SHEETS)) {
            fields.push_back(form_field::number("temperature_air", "{temp_air}"));
            fields.push_back(form_field::number("temperature_concrete", "{temp_concrete}"));
            fields.push_back(form_field::choice(
                "weather", "{weather}",
                with_not_set_first(model::weather_enumeration().form_options())));
        }
        fields.push_back(form_field::stretched("comment", "{comment}"));

        if (on(Switch::MODULE_PRICES)) {
            Value list_field = form_field::choice(
                "pricelist_id", "{Pricelist}", *option_lists().get(look_, "Pricelist", [] {
                    return model::get_form_options(model::pricelist_model().select(), true,
                                                   "{DefaultPricelist}");
                }));
            list_field["quickadd_path"] = "PricelistRecipe.new";
            fields.push_back(std::move(list_field));
            const auto chosen = recipe();
            // A recipe counts as unpriced only when one is chosen, no unit price is typed, and it
            // has no price. Then the tax-document fields are hidden, and info_boxes adds a
            // warning.
            const bool unit_price_typed = number_of(at(item_, "_unit_price_modified")).has_value();
            const bool unpriced =
                chosen && !unit_price_typed && !model::recipe_model().has_price(*chosen);
            item_["_recipe_unpriced"] = unpriced;
            if (!unpriced) {
                fields.push_back(
                    form_field::checkbox("create_taxdocument", "{create_taxdocument}"));
                if (truthy(at(item_, "create_taxdocument"))) {
                    fields.push_back(form_field::choice(
                        "taxdocument_payment_type", "{Payment}",
                        with_not_set_first(model::payment_type_enumeration().form_options())));
                }
            }
        }
        if (on(Switch::MODULE_PUMPS)) {
            fields.push_back(form_field::checkbox("add_pump_order", "{add_pump_order}"));
        }
        return fields;
    }

    std::vector<Value> info_boxes() {
        std::vector<Value> boxes;
        const auto box = [](const Value& text, const char* level) {
            return Value{
                {"_infobox", true}, {"text", text}, {"level", level}, {"full_width", true}};
        };
        // What is typed but cannot be read: the form still answers, and says so.
        const std::pair<const char*, const char*> numbers[] = {
            {"volume", "{volume}"},
            {"volume_returned", "{volume_returned}"},
            {"temperature_air", "{temp_air}"},
            {"temperature_concrete", "{temp_concrete}"},
            {"distance_driven_modified", "{distance_driven}"},
            {"price_per_km_modified", "{price_per_km}"},
            {"_unit_price_modified", "{price_per_unit}"},
            {"price_transport_modified", "{price_shipping}"},
            {"price_surcharges_modified", "{price_services}"},
        };
        for (const auto& [key, title] : numbers) {
            // An unreadable entry adds an error box but does not stop the form; the preview treats
            // that value as missing.
            if (typed_number(at(item_, key)).unreadable) {
                boxes.push_back(box(std::string(title) + ": {value_not_a_number}", "error"));
            }
        }
        if (!continuous()) {
            const auto ordered = volume();
            const auto returned = number_of(at(item_, "volume_returned"));
            if (ordered && returned && std::fabs(*ordered - *returned) <= EQUAL_VOLUME_TOLERANCE) {
                boxes.push_back(box("{order_will_not_be_sent_to_production_warning}", "warning"));
            }
        }
        const Value customer_note = at(item_, "_customer_note");
        if (customer_note.is_string() && !customer_note.get<std::string>().empty()) {
            boxes.push_back(box(customer_note, "warning"));
        }
        const Value sample_note = at(item_, "_sample_note");
        if (sample_note.is_string() && !sample_note.get<std::string>().empty()) {
            boxes.push_back(box(sample_note, "error"));
        }
        // Compares with true, so a missing flag, or any value that is not the boolean true, adds
        // no box.
        if (on(Switch::MODULE_PRICES) && at(item_, "_recipe_unpriced") == true) {
            boxes.push_back(box("{no_price_for_recipe}", "warning"));
        }
        // In standby mode a box always shows whether production is enabled right now and links to
        // the route that enables it.
        if (glo::cfg.standby_mode) {
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            Value standby = production::production_enabled(now)
                                ? box("{production_enabled}", "success")
                                : box("{production_disabled}", "error");
            standby["route"] = "production_enable";
            boxes.push_back(std::move(standby));
        }
        return boxes;
    }

    // A null key gives no "k", which makes the field display-only; original_key names the item
    // field that holds the calculated value.
    Value value_modifier(const char* key, const char* title, const char* original_key) {
        Value field = {{"_value_modifier", true}, {"title", title}, {"full_width", true}};
        if (key != nullptr) {
            field["k"] = key;
        }
        field["original_k"] = original_key;
        return field;
    }

    Value right_side() {
        Value fields = Value::array();
        if (!on(Switch::MODULE_PRICES)) {
            return fields;
        }
        const bool larger = is_corvanel();
        const std::optional<double> ordered = volume();
        if (larger) {
            const auto& templates = model::surcharge_model();
            // Auto-applied surcharges are filled in only when the item has no "surcharges" key. An
            // emptied list that is posted back stays empty.
            if (!item_.contains("surcharges")) {
                item_["surcharges"] = templates.auto_applied();
            }
            Value all = templates.all_enhanced();
            if (!all.empty()) {
                const auto unit_price = number_of(at(item_, "price_concrete"));
                // Unlike preview(), a zero volume still gives an amount here, namely zero.
                const std::optional<double> concrete =
                    unit_price && ordered ? std::optional(*unit_price * *ordered) : std::nullopt;
                Value lines = model::form_lines(item_["surcharges"], [&](const Value& line) {
                    return model::line_total(line, ordered, concrete);
                });
                fields.push_back(form_field::header("{Surcharges}:"));
                fields.push_back(
                    model::surcharge_field("surcharges", std::move(lines), std::move(all)));
            }
        }

        if (on(Switch::MODULE_CARS)) {
            // The distance field shows the effective distance as its original, so the site's
            // distance appears until one is typed.
            item_["_effective_distance"] = optional_value(effective_distance());
            fields.push_back(form_field::header("{transport}:"));
            Value distance = value_modifier("distance_driven_modified", "{distance_driven}",
                                            "_effective_distance");
            distance["_symbol"] = "km";
            fields.push_back(std::move(distance));
            const auto truck = car();
            // The per-km price can be changed only without transport zones, matching the pricing
            // rule in preview().
            if (truck && !on(Switch::TRANSPORT_ZONES)) {
                item_["price_per_km"] = truck->get(model::vehicle::price_per_km.name);
                fields.push_back(
                    value_modifier("price_per_km_modified", "{price_per_km}", "price_per_km"));
            }
            const Value options = at(item_, "_transport_zone_options");
            if (options.is_array() && !options.empty()) {
                fields.push_back(form_field::choice("zone_id", "{TransportZone}", options));
            }
            // The note is removed and written again on each request, so it disappears when the
            // zone or its minimal volume goes away.
            item_.erase("_transport_zone_note");
            if (const auto chosen = zone()) {
                if (const auto minimal = chosen->get(model::transport_zone::minimal_volume)) {
                    item_["_transport_zone_note"] =
                        "{minimal_volume} " + qel::text::real_text(*minimal) + " m³";
                    fields.push_back(form_field::read_only("_transport_zone_note", ""));
                }
            }
        }

        fields.push_back(form_field::header("{SpecialPrices}:"));
        if (larger) {
            fields.push_back(
                value_modifier("_unit_price_modified", "{price_per_unit}", "price_concrete"));
            Value concrete =
                value_modifier(nullptr, "{price_concrete}", "price_concrete_calculated");
            concrete["_read_only"] = true;
            fields.push_back(std::move(concrete));
            item_.erase("_special_price_info");
            const auto chosen_recipe = recipe();
            const auto price = number_of(at(item_, "price_concrete"));
            if (chosen_recipe) {
                const auto list_price =
                    model::get_recipe_price(*chosen_recipe->id(), id_of_record(pricelist()));
                // The note appears when the item's unit price differs from the recipe's list
                // price, including when the list gives no price.
                if (price && list_price != price) {
                    item_["_special_price_info"] =
                        "{price_modified_for_customer} " + model::with_currency(*price) + " / m³";
                    fields.push_back(form_field::read_only("_special_price_info", ""));
                }
            }
            fields.push_back(value_modifier("price_transport_modified", "{price_shipping}",
                                            "price_transport_calculated"));
            fields.push_back(value_modifier("price_surcharges_modified", "{price_services}",
                                            "price_surcharges_calculated"));
        }
        Value total = value_modifier("price_total_modified", "{total}:", "price_total");
        total["_read_only"] = true;
        total["_bold"] = true;
        fields.push_back(std::move(total));
        // The price with VAT appears only when setup has a VAT rate.
        if (larger && setup_.get(model::setup::vat_rate)) {
            Value with_vat =
                value_modifier("price_with_vat_modified", "{price_with_vat}:", "price_with_vat");
            with_vat["_read_only"] = true;
            with_vat["_bold"] = true;
            fields.push_back(std::move(with_vat));
        }
        // Enrichment runs once, after every modifier field is added, and uses the item values set
        // above.
        enrich_value_modifier_fields(fields, item_, currency_symbol());
        return fields;
    }

    // The print choices at the end of the last column; true when the production button prints.
    bool print_section(Value& column, bool two_columns) {
        if (!on(Switch::MODULE_DELIVERY_SHEETS)) {
            return false;
        }
        column.push_back(form_field::header("{DeliverySheetPrint}:"));
        // With automatic printing on, only an event that is valid for the mode is kept; any other
        // value returns to the setup default. The function returns false, because the event, not
        // the production button, triggers printing.
        if (setup_.get(model::setup::enable_auto_print).value_or(false)) {
            const bool is_continuous = continuous();
            std::vector<long long> events;
            for (const auto& member : model::print_event_enumeration().members) {
                const bool batch_completed =
                    member.value == static_cast<long long>(model::PrintEvent::BATCH_COMPLETED);
                const bool never = member.value == static_cast<long long>(model::PrintEvent::NEVER);
                // Continuous orders may choose only NEVER or BATCH_COMPLETED; other orders may
                // choose any event except BATCH_COMPLETED.
                if (is_continuous ? (never || batch_completed) : !batch_completed) {
                    events.push_back(member.value);
                }
            }
            std::sort(events.begin(), events.end());
            const auto chosen = event_of(at(item_, "auto_print_to_printer_event"));
            if (!chosen || std::find(events.begin(), events.end(), *chosen) == events.end()) {
                item_["auto_print_to_printer_event"] = setup_event(is_continuous);
            } else {
                item_["auto_print_to_printer_event"] = *chosen;
            }
            column.push_back(
                form_field::choice("auto_print_to_printer_event", "{auto_print_to_printer_event}",
                                   model::print_event_enumeration().form_options(events)));
            return false;
        }
        Value checkbox = form_field::checkbox("print_delivery_sheet", "{print_delivery_sheet}");
        if (two_columns) {
            checkbox["full_width"] = true;
        }
        column.push_back(std::move(checkbox));
        // Without automatic printing, a checked print box adds the "print" step to the production
        // button.
        return truthy(at(item_, "print_delivery_sheet"));
    }

    static Value buttons(bool print_step) {
        // The callbacks run in this order: submit, optionally print, redirects, then clear, so the
        // form is cleared only after the order is sent.
        Value produce_steps = Value::array({"submit"});
        if (print_step) {
            produce_steps.push_back("print");
        }
        produce_steps.push_back("expeditions_redirects");
        produce_steps.push_back("clear");
        return Value::array({
            {{"type", "callback"},
             {"text", "{clean_up_form}"},
             {"icon", "fa-eraser"},
             {"secondary", true},
             {"callbacks", {"clear"}}},
            {{"type", "callback"},
             {"text", "{Send_to_production}"},
             {"icon", "fa-industry"},
             {"callbacks", std::move(produce_steps)},
             {"url", "produce"}},
        });
    }

    // The posted item, changed in place by the handlers and returned as the form's data.
    Value item_;
    Record setup_;
    RecordCache cache_;
    // Set at the start of run(); every option list of the request goes by it.
    OptionLists::Look look_;
};

} // namespace

Value ExpeditionsForm::get_default_item() const {
    Value item = Value::object();
    const Record state = model::state_model().singleton();
    const Record setup = model::setup_model().singleton();
    const auto temperature_text = [](double degrees) {
        return Value(*safe_round(degrees, TEMPERATURE_DECIMALS));
    };
    if (on(Switch::MODULE_DELIVERY_SHEETS)) {
        // The air temperature comes from the thermometer file, then from the value the user stored
        // last, and otherwise defaults to 20 °C.
        auto air = read_temperature(installation().thermometer_ini_file);
        if (!air) {
            air = state.get(model::state::temperature_air_by_user);
        }
        item["temperature_air"] = air ? temperature_text(*air) : Value(DEFAULT_AIR_TEMPERATURE);
        if (const auto concrete = state.get(model::state::temperature_concrete_by_user)) {
            item["temperature_concrete"] = temperature_text(*concrete);
        }
        item["weather"] = state.get(model::state::weather_by_user.name);
        item["print_delivery_sheet"] = true;
        item["auto_print_to_printer_event"] =
            setup.get(model::setup::auto_print_to_printer_event)
                .value_or(static_cast<long long>(model::PrintEvent::NEVER));
    }
    item["without_water"] = state.get(model::state::without_water_by_user).value_or(false);
    if (on(Switch::MODULE_PRICES)) {
        item["create_taxdocument"] = setup.get(model::setup::create_taxdocument).value_or(false);
    }
    if (on(Switch::CONTINUOUS_MODE_ENABLED)) {
        item["continuous_mode"] = true;
        // Preloading "_sent_data" with continuous mode on means the first request does not treat
        // it as changed. continuous_changed, which would clear the truck and driver, therefore
        // does not run.
        item["_sent_data"] = {{"continuous_mode", true}};
    }
    return item;
}

model::FormAndData ExpeditionsForm::get_form(Value data) const {
    // Each call works on its own ExpeditionRequest. Only the OptionLists are shared between calls.
    return ExpeditionRequest(std::move(data)).run();
}

const ExpeditionsForm& expeditions_form() {
    static const ExpeditionsForm form;
    return form;
}

} // namespace qeldispatch::web
