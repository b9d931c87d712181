#include "qeldispatch/production/order_creation.hpp"

#include "common/comm/records.hpp"
#include "common/ini/ini.hpp"
#include "common/text/number_text.hpp"
#include "common/util/exception_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/vehicle.hpp"
#include "qeldispatch/production/print_jobs.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

namespace qeldispatch::production {

namespace {

namespace fs = std::filesystem;
using model::OrderStatus;
using model::Record;

const char* const ORDER_SUFFIX = "ord";
const char* const CANCEL_SUFFIX = "ddd";

double clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the form sent a value: not null and not the empty text.
bool is_given(const Value& value) {
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

bool given(const Value& input, const char* key) {
    const auto found = input.find(key);
    return found != input.end() && is_given(*found);
}

// Whether an id was sent: given and not 0 (a drop-down without a choice sends 0).
bool id_is_given(const Value& id) {
    return is_given(id) && !(id.is_number() && id.get<double>() == 0.0);
}

Value take(Value& input, const char* key, Value fallback = nullptr) {
    const auto found = input.find(key);
    if (found == input.end()) {
        return fallback;
    }
    Value value = std::move(*found);
    input.erase(found);
    return value;
}

// The record of `table` that the id names (an integer or its text); nothing for any other value.
std::optional<Record> find_by_id(const model::Model& table, const Value& id) {
    std::optional<long long> key;
    if (id.is_number_integer() || id.is_number_unsigned()) {
        key = id.get<long long>();
    } else if (id.is_number_float() && std::trunc(id.get<double>()) == id.get<double>() &&
               std::abs(id.get<double>()) < 9e15) {
        key = static_cast<long long>(id.get<double>());
    } else if (id.is_string()) {
        key = qel::text::parse_integer(id.get_ref<const std::string&>());
    }
    if (!key) {
        return std::nullopt;
    }
    return table.find(*key);
}

// A switch of the form: booleans as they are, numbers other than 0, and the texts "1", "true",
// "on" and "yes" in any letter case.
bool truth(const Value& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        std::string word = value.get<std::string>();
        for (char& letter : word) {
            letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        }
        return word == "1" || word == "true" || word == "on" || word == "yes";
    }
    return false;
}

// The value converted as the order's field `field` converts it (numbers and numeric texts);
// ValueError naming the field and the value otherwise.
double order_real(const char* field, const Value& value) {
    static const model::FieldSpec required = model::real_field(std::string("value"));
    model::FieldSpec spec = required;
    spec.name = field;
    return model::convert_field_value("Order", spec, value).get<double>();
}

bool is_zero(const Value& value) {
    return value.is_number() && value.get<double>() == 0.0;
}

// The part of steps that only read the input: the checked numbers of the order.
struct CheckedInput {
    double volume = 0.0;
    double volume_returned = 0.0;
    bool volume_returned_given = false;
    std::optional<double> temperature_air;
    std::optional<double> temperature_concrete;
    bool temperature_air_given = false;
    bool temperature_concrete_given = false;
    std::optional<long long> weather;
};

std::optional<double> checked_temperature(const Value& input, const char* key, bool& present) {
    present = input.contains(key);
    if (!given(input, key)) {
        return std::nullopt;
    }
    const Value& value = input.at(key);
    if (is_zero(value)) {
        return 0.0;
    }
    const double temperature = order_real(key, value);
    if (!(temperature > TEMPERATURE_USER_MIN && temperature < TEMPERATURE_USER_MAX)) {
        throw UserInputError("{Temperature seems unrealistic}");
    }
    return temperature;
}

CheckedInput check_input(const Value& input) {
    CheckedInput checked;
    // 1. The volume.
    if (!input.contains("volume")) {
        throw UserInputError("{Volume must be specified}");
    }
    try {
        checked.volume = order_real("volume", input.at("volume"));
    } catch (const model::ValueError&) {
        throw UserInputError("{Volume must be number}");
    }
    if (checked.volume == 0.0) {
        throw UserInputError("{Volume must be specified}");
    }
    // 2. The returned volume: what does not convert counts as nothing returned.
    if (input.contains("volume_returned")) {
        checked.volume_returned_given = true;
        try {
            checked.volume_returned = order_real("volume_returned", input.at("volume_returned"));
        } catch (const model::ValueError&) {
            checked.volume_returned = 0.0;
        }
    }
    if (checked.volume_returned > checked.volume) {
        throw UserInputError("{Returned Volume must not be bigger}");
    }
    // 3. The temperatures.
    checked.temperature_air =
        checked_temperature(input, "temperature_air", checked.temperature_air_given);
    checked.temperature_concrete =
        checked_temperature(input, "temperature_concrete", checked.temperature_concrete_given);
    // 4. The weather, converted as the order's field converts it.
    if (given(input, "weather")) {
        const model::FieldSpec& field =
            model::order_model().table().field(model::order::weather.name);
        checked.weather =
            model::convert_field_value("Order", field, input.at("weather")).get<long long>();
    }
    return checked;
}

void require(bool condition, const char* message) {
    if (!condition) {
        throw UserInputError(message);
    }
}

// Steps 12: the next order number, and the values typed last for the next expedition form.
long long number_order(const CheckedInput& checked, const Value& input) {
    const model::StateModel& states = model::state_model();
    Record state = states.stored_or_new();
    const long long number = state.get(model::state::order_num_counter).value_or(0) + 1;
    state.set(model::state::order_num_counter, std::optional<long long>(number));
    if (checked.temperature_air && *checked.temperature_air != 0.0) {
        state.set(model::state::temperature_air_by_user, checked.temperature_air);
    }
    if (checked.temperature_concrete && *checked.temperature_concrete != 0.0) {
        state.set(model::state::temperature_concrete_by_user, checked.temperature_concrete);
    }
    if (checked.weather) {
        state.set(model::state::weather_by_user, checked.weather);
    }
    state.set(model::state::without_water_by_user,
              std::optional<bool>(truth(input.value("without_water", Value(false)))));
    states.save(state);
    return number;
}

// Step 20: the order's copies of the recipe's material lines, in line order; returns them as
// stored.
std::vector<Record> snapshot_materials(const Record& order, const Record& recipe) {
    const model::OrderMaterialModel& copies = model::order_material_model();
    std::vector<Record> stored;
    const std::vector<Record> lines = model::recipe_model().materials(recipe);
    // The materials of all lines in one query.
    std::string marks;
    std::vector<Value> material_ids;
    for (const Record& line : lines) {
        marks += marks.empty() ? "?" : ", ?";
        material_ids.emplace_back(*line.get(model::recipe_material::material));
    }
    std::map<long long, Record> materials;
    if (!lines.empty()) {
        for (Record& material :
             model::material_model()
                 .select()
                 .where_sql(model::sql_identifier(model::ID) + " IN (" + marks + ")",
                            std::move(material_ids))
                 .all()) {
            const long long id = *material.id();
            materials.emplace(id, std::move(material));
        }
    }
    for (const Record& line : lines) {
        const long long material_id = *line.get(model::recipe_material::material);
        const auto found = materials.find(material_id);
        const Record material =
            found != materials.end() ? found->second : model::material_model().get(material_id);
        Record copy = copies.new_record();
        copy.set(model::order_material::order, order.id());
        const auto declared = line.get(model::recipe_material::declared_type);
        copy.set(model::order_material::type,
                 declared && !declared->empty() ? declared : material.get(model::material::type));
        copy.set(model::order_material::name_for_print,
                 material.get(model::material::name_for_print));
        copy.set(model::order_material::name, material.get(model::material::name));
        copy.set(model::order_material::long_name, material.get(model::material::long_name));
        copy.set(model::order_material::density, material.get(model::material::density));
        copy.set(model::order_material::internal_moisture,
                 material.get(model::material::internal_moisture));
        copy.set(model::order_material::comment, material.get(model::material::comment));
        copy.set(model::order_material::material, material.id());
        copy.set(model::order_material::weight,
                 std::optional<double>(line.get(model::recipe_material::weight).value_or(0.0)));
        copy.set(model::order_material::delay, line.get(model::recipe_material::delay));
        copy.set(model::order_material::k_value, line.get(model::recipe_material::k_value));
        copy.set(model::order_material::k_ratio, line.get(model::recipe_material::k_ratio));
        copies.save(copy);
        stored.push_back(std::move(copy));
    }
    return stored;
}

// Step 26: the tax document of the new order, in a savepoint of its own; a failure is reported
// in the message and never undoes the order.
void issue_taxdocument(const Record& order, const Value& input, Value& result,
                       std::string& status_message) {
    const long long order_id = *order.id();
    std::optional<model::PaymentType> payment_type;
    if (given(input, "taxdocument_payment_type")) {
        const Value& code = input.at("taxdocument_payment_type");
        std::optional<long long> value;
        if (code.is_number_integer()) {
            value = code.get<long long>();
        } else if (code.is_string()) {
            value = qel::text::parse_integer(code.get_ref<const std::string&>());
        }
        if (value && model::payment_type_enumeration().member(*value) != nullptr) {
            payment_type = static_cast<model::PaymentType>(*value);
        }
    }
    if (!payment_type) {
        spdlog::warn("TaxDocument not issued for order {}: no payment type picked", order_id);
        status_message += " {taxdocument_payment_type_required}";
        return;
    }
    const auto code = static_cast<long long>(*payment_type);
    if (truth(input.value("add_pump_order", Value(false)))) {
        result["_pending_taxdocument_payment_type"] = code;
        model::audit_action(
            "deferred TaxDocument creation for order " + std::to_string(order_id) +
            " (payment_type=" + model::payment_type_enumeration().member(code)->name + ")");
        return;
    }
    model::TaxDocumentRequest request;
    request.customer = order.get(model::order::customer);
    request.payment_type = *payment_type;
    request.order_ids = {order_id};
    db::Transaction savepoint = db::database().transaction();
    try {
        const Record document = model::taxdocument_model().create_with_orders(request);
        savepoint.commit();
        result["taxdocument_id"] = *document.id();
        status_message +=
            " {taxdocument_issued} " + model::taxdocument_model().full_number(document) + ".";
    } catch (const UserInputError& error) {
        savepoint.rollback();
        spdlog::warn("TaxDocument creation rejected for order {}: {}", order_id, error.message());
        status_message += " " + error.message();
    } catch (const db::DatabaseError&) {
        spdlog::error("DB error creating TaxDocument for order {}\n{}", order_id,
                      qel::format_current_exception());
        savepoint.rollback();
        status_message += " {taxdocument_create_failed}";
    } catch (const std::exception&) {
        spdlog::error("Unexpected error creating TaxDocument for order {}\n{}", order_id,
                      qel::format_current_exception());
        savepoint.rollback();
        status_message += " {taxdocument_create_failed}";
    }
}

std::string output_file(const std::string& output_folder, const Record& order, const char* suffix) {
    return (fs::path(output_folder) / model::order_model().comm_filename(order, suffix)).string();
}

// The folders whose renames the calling thread makes durable once it has released the writer:
// the renames happen while the writer is held (so that the plant sees the files in the order of
// the commits), the flush of the folder need not hold up the other writers.
struct PendingFlushes {
    int depth = 0;
    std::vector<std::string> folders;
};
thread_local PendingFlushes pending_flushes;

// Held around a transaction of order creation or cancelling: while it lives, the folder flushes
// of the thread's commits wait for its end. Inside a transaction of a caller it does nothing,
// and the flush is done in the caller's commit.
class FlushFoldersAfterRelease {
public:
    FlushFoldersAfterRelease() : active_(!db::database().in_transaction()) {
        if (active_) {
            ++pending_flushes.depth;
        }
    }
    ~FlushFoldersAfterRelease() {
        if (!active_ || --pending_flushes.depth > 0) {
            return;
        }
        std::vector<std::string> folders = std::move(pending_flushes.folders);
        pending_flushes.folders.clear();
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        for (const std::string& folder : folders) {
            try {
                qel::comm::flush_folder(folder);
            } catch (const std::exception& error) {
                // The temporary file was flushed: a lost rename is finished at the next start.
                spdlog::error("{}", error.what());
            }
        }
    }
    FlushFoldersAfterRelease(const FlushFoldersAfterRelease&) = delete;
    FlushFoldersAfterRelease& operator=(const FlushFoldersAfterRelease&) = delete;

private:
    bool active_;
};

// Writes `document` under the temporary name of `file_name` (into `prepared` when given, a file
// created before the transaction in the same folder) and moves it into place after the commit of
// the calling thread's transaction (at once outside one); a rollback removes it. Text that
// Windows-1250 cannot represent fails before any file is written.
void send_after_commit(const qel::ini::QelConfigParser& document, const std::string& file_name,
                       std::function<void()> after_move = {},
                       qel::comm::PreparedPlantFile* prepared = nullptr) {
    if (prepared != nullptr) {
        prepared->write(document, file_name);
    } else {
        qel::comm::write_temporary_ini_file(document, file_name);
    }
    db::Database& database = db::database();
    database.after_rollback([file_name] {
        std::error_code ignored;
        fs::remove(file_name + "_", ignored);
        spdlog::debug("removed {}_ of a transaction that did not commit", file_name);
    });
    database.after_commit([file_name, after_move = std::move(after_move)] {
        std::string folder = fs::path(file_name).parent_path().string();
        if (folder.empty()) {
            folder = ".";
        }
        try {
            qel::comm::rename_into_place(file_name);
            if (pending_flushes.depth > 0) {
                pending_flushes.folders.push_back(folder);
            } else {
                qel::comm::flush_folder(folder);
            }
        } catch (const std::exception& error) {
            // The order is stored: the next start finishes the rename.
            spdlog::error("cannot move {}_ into place: {}", file_name, error.what());
            return;
        }
        if (after_move) {
            after_move();
        }
    });
}

// The text of an ini encoding failure as bad input: the user typed a character that the plant's
// files cannot carry.
[[noreturn]] void unrepresentable(const qel::ini::EncodingError& error) {
    throw UserInputError(std::string("{text_not_representable_in_plant_file}: ") + error.what());
}

// The order file of a stored order from its rows: its first delivery (none when it has none), its
// recipe (none when the recipe is gone) and its material copies in id order.
qel::comm::OrderFile order_file_of(const Record& order, const std::optional<Record>& first_delivery,
                                   const std::optional<Record>& recipe,
                                   const std::vector<Record>& copies) {
    qel::comm::OrderFile file;
    file.t = order.get(model::order::t).value_or(0);
    file.customer_name = order.get(model::order::customer_name);
    file.volume = order.get(model::order::volume);
    file.volume_returned = order.get(model::order::volume_returned);
    file.id = order.id().value_or(0);
    file.number = order.get(model::order::number).value_or(0);
    file.comment = order.get(model::order::comment);
    file.without_water = order.get(model::order::without_water).value_or(false);
    file.continuous_mode = order.get(model::order::continuous_mode).value_or(false);
    file.temperature = order.get(model::order::temperature_air);
    if (const auto weather = order.get(model::order::weather)) {
        file.weather = model::to_enum_str(static_cast<model::Weather>(*weather));
    }
    file.construction_site = order.get(model::order::construction_site_name);
    file.construction_site_number = order.get(model::order::construction_site_number);
    if (first_delivery) {
        file.vehicle_identification_number =
            first_delivery->get(model::delivery::car_registration_number);
        file.driver_name = first_delivery->get(model::delivery::driver_name);
    }
    file.contract_name = order.get(model::order::contract_name);
    const Value& creator = order.get(model::AUDIT_CREATED_BY);
    if (creator.is_string()) {
        file.operator_name = creator.get<std::string>();
    }
    file.facility_code = model::setup_model().setting(model::setup::facility_code);

    // The recipe's own record, or the order's snapshot of it when the recipe is gone.
    qel::comm::OrderFileRecipe& target = file.recipe;
    if (recipe) {
        namespace r = model::recipe;
        target.number = recipe->get(r::number);
        target.id = *recipe->id();
        target.name = recipe->get(r::name);
        target.recipe_class = recipe->get(r::recipe_class);
        target.consistency_class = recipe->get(r::consistency_class);
        target.comment = recipe->get(r::comment);
        target.k_ratio = recipe->get(r::k_ratio);
        target.k_value = recipe->get(r::k_value);
        target.batch_volume_limit = recipe->get(r::batch_volume_limit);
        target.mixing_duration = recipe->get(r::mixing_duration);
        target.mixer_opening_duration = recipe->get(r::mixer_opening_duration);
        target.mixer_semi_opening_duration = recipe->get(r::mixer_semi_opening_duration);
        target.mixer_semi_opening2_duration = recipe->get(r::mixer_semi_opening2_duration);
        target.lift_semi_pour_duration = recipe->get(r::lift_semi_pour_duration);
        target.lift_pour_duration = recipe->get(r::lift_pour_duration);
    } else {
        namespace o = model::order;
        target.number = order.get(o::recipe_number);
        target.name = order.get(o::recipe_name);
        target.recipe_class = order.get(o::recipe_recipe_class);
        target.consistency_class = order.get(o::recipe_consistency_class);
        target.comment = order.get(o::recipe_comment);
        target.k_ratio = order.get(o::recipe_k_ratio);
        target.k_value = order.get(o::recipe_k_value);
        target.batch_volume_limit = order.get(o::recipe_batch_volume_limit);
        target.mixing_duration = order.get(o::recipe_mixing_duration);
        target.mixer_opening_duration = order.get(o::recipe_mixer_opening_duration);
        target.mixer_semi_opening_duration = order.get(o::recipe_mixer_semi_opening_duration);
        target.mixer_semi_opening2_duration = order.get(o::recipe_mixer_semi_opening2_duration);
        target.lift_semi_pour_duration = order.get(o::recipe_lift_semi_pour_duration);
        target.lift_pour_duration = order.get(o::recipe_lift_pour_duration);
    }
    for (const Record& copy : copies) {
        namespace om = model::order_material;
        qel::comm::OrderFileMaterial line;
        line.type = copy.get(om::type).value_or("");
        line.name = copy.get(om::name);
        line.long_name = copy.get(om::long_name);
        line.weight = copy.get(om::weight);
        line.delay = copy.get(om::delay);
        line.id = *copy.id();
        if (line.type == "Addition") {
            line.k_value = copy.get(om::k_value);
            line.k_ratio = copy.get(om::k_ratio);
        } else if (line.type == "Aggregate") {
            line.internal_humidity = copy.get(om::internal_moisture);
        }
        target.materials.push_back(std::move(line));
    }
    return file;
}

// The order file written for `order` as order_to_communication_file writes it, from the rows
// produce already holds, into the file prepared before the transaction when there is one.
void send_order_file(const std::string& file_name, const Record& order, const Record& delivery,
                     const Record& recipe, const std::vector<Record>& copies,
                     qel::comm::PreparedPlantFile* prepared) {
    send_after_commit(
        qel::comm::order_file_document(order_file_of(order, delivery, recipe, copies)), file_name,
        {}, prepared);
}

} // namespace

bool production_enabled(double now) {
    if (!glo::cfg.standby_mode) {
        return true;
    }
    if (glo::cfg.production_enabled().value_or(false)) {
        return true;
    }
    return now - glo::cfg._production_enabled_manual_t.load() < MANUAL_PRODUCTION_ENABLE_SECONDS;
}

Value produce(Value input, const std::string& output_folder, std::optional<double> now) {
    if (!input.is_object()) {
        throw UserInputError("{Volume must be specified}");
    }
    const double t = now.value_or(clock_now());
    const auto t_seconds = static_cast<long long>(std::trunc(t));
    // Steps 1 to 4 read only the input.
    const CheckedInput checked = check_input(input);
    // 5. What does not go onto the order as it is.
    const Value recipe_id = take(input, "recipe_id");
    const Value vehicle_id = take(input, "vehicle_id");
    const Value driver_id = take(input, "driver_id");
    const Value vehicle_identification_number = take(input, "vehicle_identification_number");
    const Value driver_name = take(input, "driver_name");
    Value surcharges = take(input, "surcharges", Value::array());
    if (surcharges.is_null()) {
        surcharges = Value::array();
    }

    const model::OrderModel& orders = model::order_model();
    const model::DeliveryModel& deliveries = model::delivery_model();
    Value result{{"message", nullptr},
                 {"order_id", nullptr},
                 {"taxdocument_id", nullptr},
                 {"_pending_taxdocument_payment_type", nullptr},
                 {"_print_url", nullptr}};
    std::optional<Record> delivery;

    // Work that does not depend on what the transaction reads is done before it, so that the
    // writer is held as briefly as possible while other dispatchers wait for it: the settings
    // record is read into its cache (inside a transaction it is read anew on every use), and
    // the order file is created, to be written and named once the order has its number. When it
    // cannot be created here, step 25 creates it and fails there, after the checks before it.
    model::setup_model().singleton();
    std::optional<qel::comm::PreparedPlantFile> prepared;
    if (std::abs(checked.volume - checked.volume_returned) > VOLUME_TOLERANCE) {
        try {
            prepared.emplace(output_folder, ORDER_SUFFIX);
        } catch (const std::exception&) {
            prepared.reset();
        }
    }

    const FlushFoldersAfterRelease flush;
    db::database().with_transaction([&] {
        // 6. The recipe.
        const std::optional<Record> recipe =
            id_is_given(recipe_id) ? find_by_id(model::recipe_model(), recipe_id) : std::nullopt;
        require(recipe.has_value(), "{This recipe does not exist}");
        // 7. The order, in memory.
        Record order = orders.new_record();
        order.set(model::order::t, std::optional<long long>(t_seconds));
        // 8. The recipe's production total.
        Record production = model::recipe_model().get_or_create_production(*recipe);
        production.set(model::recipe_production::volume_total,
                       std::optional<double>(
                           production.get(model::recipe_production::volume_total).value_or(0.0) +
                           checked.volume - checked.volume_returned));
        model::recipe_production_model().save(production);
        // 9. The price list; one that does not exist is ignored.
        const Value pricelist_id = take(input, "pricelist_id");
        if (id_is_given(pricelist_id)) {
            if (const auto pricelist = find_by_id(model::pricelist_model(), pricelist_id)) {
                model::set_pricelist(order, *pricelist->id());
            }
        }
        // 10. An unpriced order gets no tax document.
        const bool unit_price_given = given(input, "_unit_price_modified");
        if (is_on(Switch::MODULE_PRICES) && !model::recipe_model().has_price(*recipe) &&
            !unit_price_given) {
            input["create_taxdocument"] = false;
        }
        // 11. The recipe snapshot, the temperatures and the weather.
        orders.set_recipe(order, *recipe);
        order.set(model::order::temperature_air, checked.temperature_air);
        order.set(model::order::temperature_concrete, checked.temperature_concrete);
        order.set(model::order::weather, checked.weather);
        // 12. The number and the values typed last.
        order.set(model::order::number, std::optional<long long>(number_order(checked, input)));
        order.set(model::order::number_prefix,
                  model::setup_model().setting(model::setup::delivery_sheet_number_prefix));
        // 13. The customer.
        order.set(model::order::customer_name.name, take(input, "customer_name"));
        const Value customer_id = take(input, "customer_id");
        if (id_is_given(customer_id)) {
            const auto customer = find_by_id(model::customer_model(), customer_id);
            require(customer.has_value(), "{This customer does not exist}");
            orders.set_customer(order, customer);
        }
        // 14. The construction site.
        order.set(model::order::construction_site_name.name, take(input, "construction_site_name"));
        const Value site_id = take(input, "construction_site_id");
        if (id_is_given(site_id)) {
            const auto site = find_by_id(model::construction_site_model(), site_id);
            require(site.has_value(), "{This construction site does not exist}");
            orders.set_construction_site(order, site);
        }
        // 15. The contract, when it exists.
        const Value contract_id = take(input, "contract_id");
        if (id_is_given(contract_id)) {
            if (const auto contract = find_by_id(model::contract_model(), contract_id)) {
                order.set(model::order::contract, contract->id());
                order.set(model::order::contract_name, contract->get(model::contract::name));
            }
        }
        // 16. The price, or the one the user typed.
        model::set_price(order, recipe->id());
        if (unit_price_given) {
            const double price = order_real("best_price", input.at("_unit_price_modified"));
            order.set(model::order::best_price, std::optional<double>(price));
            order.set(model::order::best_price_modifier,
                      std::optional<std::string>("=" + qel::text::real_text(price)));
            order.set(model::order::best_price_note,
                      std::optional<std::string>("Using price manually set by user"));
        }
        // 17. The keys stored as they come, and the checked numbers; the first save.
        for (const char* key : {"continuous_mode", "auto_print_to_printer_event", "without_water",
                                "comment", "distance_driven_modified", "price_surcharges_modified",
                                "price_transport_modified"}) {
            if (input.contains(key)) {
                order.set(key, input.at(key));
            }
        }
        order.set(model::order::volume, std::optional<double>(checked.volume));
        if (checked.volume_returned_given) {
            order.set(model::order::volume_returned,
                      std::optional<double>(checked.volume_returned));
        }
        orders.save(order);
        const bool continuous = order.get(model::order::continuous_mode).value_or(false);
        // 18. The surcharge lines. The order was stored just now, so it has no lines to replace:
        // without lines to add there is nothing to do.
        if (surcharges.is_array() && !surcharges.empty()) {
            model::order_surcharge_model().update_surcharges(order, surcharges);
        }
        // 19. A truck, unless the plant pours continuously.
        if (!continuous && !id_is_given(vehicle_id) && !is_given(vehicle_identification_number)) {
            throw UserInputError("{Vehicle must be specified}");
        }
        // 20. The material snapshot.
        const std::vector<Record> copies = snapshot_materials(order, *recipe);
        // 21. The truck and the driver records.
        std::optional<Record> car;
        if (id_is_given(vehicle_id)) {
            car = find_by_id(model::car_model(), vehicle_id);
            require(car.has_value(), "{This vehicle does not exist}");
        }
        std::optional<Record> person;
        if (id_is_given(driver_id)) {
            person = find_by_id(model::driver_model(), driver_id);
            require(person.has_value(), "{This driver does not exist}");
        }
        // 22. The first delivery.
        delivery = deliveries.new_record();
        delivery->set(model::delivery::order, order.id());
        delivery->set(model::delivery::t, std::optional<long long>(t_seconds));
        if (!continuous && input.contains("price_per_km_modified")) {
            delivery->set(model::delivery::price_per_km_modified.name,
                          input.at("price_per_km_modified"));
        }
        if (car) {
            deliveries.set_car(*delivery, *car);
        } else if (is_given(vehicle_identification_number)) {
            delivery->set(model::delivery::car_registration_number.name,
                          vehicle_identification_number);
        }
        if (person) {
            deliveries.set_driver(*delivery, *person);
        } else if (is_given(driver_name)) {
            delivery->set(model::delivery::driver_name.name, driver_name);
        }
        deliveries.save(*delivery);
        // 23. The transport zone of the deliveries.
        if (!continuous) {
            orders.set_transport_zone(order, input.value("zone_id", Value(nullptr)));
        }
        // 24. The truck's driver, remembered for the next expedition.
        model::car_driver_model().update_pair(car ? car->id() : std::nullopt,
                                              person ? person->id() : std::nullopt, t);
        // 25. Production, or nothing to produce.
        std::string status_message;
        if (std::abs(checked.volume - checked.volume_returned) <= VOLUME_TOLERANCE) {
            orders.change_status(order, OrderStatus::FINISHED_WITHOUT_PRODUCTION);
            status_message = "{not_sent_to_production}.";
        } else {
            orders.save(order);
            status_message = "{sent_to_production}.";
            order.set_related_rows(nullptr);
            try {
                send_order_file(output_file(output_folder, order, ORDER_SUFFIX), order, *delivery,
                                *recipe, copies, prepared ? &*prepared : nullptr);
            } catch (const qel::ini::EncodingError& error) {
                unrepresentable(error);
            }
        }
        // 26. The tax document.
        if (truth(input.value("create_taxdocument", Value(false)))) {
            issue_taxdocument(order, input, result, status_message);
        }
        const long long number = order.get(model::order::number).value_or(0);
        result["message"] = "{Order} {number}=" + std::to_string(number) + " " +
                            order.get(model::order::recipe_name).value_or("") + " " +
                            qel::text::real_text(checked.volume) + " m3 " + status_message;
        result["order_id"] = *order.id();
        result["_print_url"] = "print/delivery_sheet/" + std::to_string(*delivery->id());
    });
    // 27. The delivery sheet, once everything it prints is committed.
    delivery->set_related_rows(nullptr);
    possibly_send_delivery_to_printer(*delivery, model::PrintEvent::ORDER_CREATED);
    return result;
}

void order_to_communication_file(const std::string& file_name, const Record& order) {
    const model::OrderModel& orders = model::order_model();
    const auto loads = orders.deliveries(order);
    const std::optional<Record> first_delivery =
        loads.empty() ? std::nullopt : std::optional<Record>(loads.front());
    const std::vector<Record> copies =
        model::order_material_model()
            .select()
            .where(model::order_material::order.name, "=", order.id().value_or(0))
            .order_by("id")
            .all();
    send_after_commit(
        qel::comm::order_file_document(order_file_of(
            order, first_delivery, orders.related(order, model::order::recipe.name), copies)),
        file_name);
}

void cancel_order(long long order_id, const std::string& output_folder) {
    const model::OrderModel& orders = model::order_model();
    const FlushFoldersAfterRelease flush;
    db::database().with_transaction([&] {
        // Read inside the transaction: a report filed meanwhile is not overwritten.
        std::optional<Record> order = orders.find(order_id);
        if (!order) {
            throw DoesNotExist(orders.name());
        }
        const bool already_aborted =
            order->get(model::order::status) == static_cast<long long>(OrderStatus::ABORTED);
        if (!already_aborted) {
            orders.recalc_volume_from_produced_volume(*order);
            orders.change_status(*order, OrderStatus::ABORTED);
        }
        const std::string file_name = output_file(output_folder, *order, CANCEL_SUFFIX);
        send_after_commit(qel::comm::cancel_file_document(order_id), file_name, [file_name] {
            spdlog::info("Sent 'cancel' command to manager via file: {}", file_name);
        });
    });
}

namespace {

// The order number in a plant file's name "{time}_{number}.{suffix}_".
std::optional<long long> number_in_name(const std::string& name) {
    const auto underscore = name.find('_');
    const auto dot = name.rfind('.');
    if (underscore == std::string::npos || dot == std::string::npos || dot <= underscore) {
        return std::nullopt;
    }
    return qel::text::parse_integer(
        std::string_view(name).substr(underscore + 1, dot - underscore - 1));
}

// The order a temporary plant file was written for, by the id its Order section carries (ID in
// an order file, Number in a cancel file) and the number in its name; nothing when the file
// cannot be read or names no stored order of that number.
std::optional<Record> order_of_file(const fs::path& file, bool cancel,
                                    std::optional<long long> number) {
    std::optional<qel::comm::Record> section;
    try {
        section = qel::comm::order_from_ini_f(file.string());
    } catch (const std::exception& error) {
        spdlog::warn("cannot read the temporary plant file {}: {}", file.string(), error.what());
        return std::nullopt;
    }
    if (!section || !number) {
        return std::nullopt;
    }
    std::optional<long long> id;
    const Value& key =
        cancel ? section->value("Number", Value(nullptr)) : section->value("ID", Value(nullptr));
    if (key.is_number_integer()) {
        id = key.get<long long>();
    } else if (key.is_string()) {
        id = qel::text::parse_integer(key.get_ref<const std::string&>());
    }
    if (!id) {
        return std::nullopt;
    }
    auto order = model::order_model().find(*id);
    if (!order || order->get(model::order::number) != number) {
        return std::nullopt;
    }
    return order;
}

} // namespace

int recover_plant_files(const std::string& output_folder) {
    std::error_code error;
    fs::directory_iterator entries(output_folder, error);
    if (error) {
        spdlog::warn("cannot look for unfinished plant files in {}: {}", output_folder,
                     error.message());
        return 0;
    }
    std::vector<fs::path> unfinished;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && (name.ends_with(".ord_") || name.ends_with(".ddd_"))) {
            unfinished.push_back(entry.path());
        }
    }
    std::sort(unfinished.begin(), unfinished.end());
    for (const fs::path& temporary : unfinished) {
        const std::string name = temporary.filename().string();
        const bool cancel = name.ends_with(".ddd_");
        const auto number = number_in_name(name);
        const std::string number_text = number ? std::to_string(*number) : "?";
        const auto order = order_of_file(temporary, cancel, number);
        const auto wanted = cancel ? OrderStatus::ABORTED : OrderStatus::SENT;
        const std::string final_name = temporary.string().substr(0, temporary.string().size() - 1);
        if (order && order->get(model::order::status) == static_cast<long long>(wanted)) {
            try {
                qel::comm::move_into_place(final_name);
                spdlog::warn("{} file of order {} was left under its temporary name by a crash "
                             "after its commit; moved into place: {}",
                             cancel ? "Cancel" : "Order", number_text, final_name);
            } catch (const std::exception& failure) {
                spdlog::error("cannot move {} into place: {}", temporary.string(), failure.what());
            }
            continue;
        }
        fs::remove(temporary, error);
        spdlog::warn("{} file of order {} belongs to no committed {}; removed: {}",
                     cancel ? "Cancel" : "Order", number_text, cancel ? "cancel" : "order",
                     temporary.string());
    }
    return static_cast<int>(unfinished.size());
}

} // namespace qeldispatch::production
