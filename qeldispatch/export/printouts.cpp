/*
 * Builds the Printout for each printout, meaning the template path and the record it is rendered
 * with. These are the single-record documents (delivery sheet, batch protocol, tax document) and
 * the period reports (consumption, stock, production, production overview, tax documents
 * overview). Each builder reads query parameters through the helpers at the top, queries the model
 * tables and sums weights and prices. Text values are rounded with the setup's precisions, and
 * every record starts from common_record. The production report reads dosed weights with one
 * joined SQL query and the rows around each batch through BatchSources, which prefetches and
 * memoizes them, optionally cut to what the template names.
 */
#include "qeldispatch/export/printouts.hpp"

#include "common/time/date_time.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/table.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

namespace qeldispatch::exporting {

using model::Record;

namespace {

// The prefix that leads from the page's URL back to the application root: a record page at
// /print/<type>/<id> is two levels deep, and a period report at /print/<name> is one.
constexpr const char* ONE_RECORD_PREFIX = "../..";
constexpr const char* PERIOD_PREFIX = "..";

// The material types in the order the delivery sheet lists them.
constexpr std::array<const char*, 5> SHEET_MATERIAL_TYPES = {"Admixture", "Aggregate", "Cement",
                                                             "Water", "Addition"};

// Returns the first value with that name and ignores later repeats; a parameter given without a
// value yields "" rather than nullopt.
std::optional<std::string> param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string required_param(const Params& params, std::string_view name) {
    auto value = param(params, name);
    if (!value) {
        throw UserInputError("Missing parameter '" + std::string(name) + "'");
    }
    return *value;
}

// True exactly for "1", "t" or "true" in any letter case; the default when absent.
bool bool_param(const Params& params, std::string_view name, bool default_value) {
    return bool_from_param(param(params, name), default_value);
}

// from_chars must consume the whole text: "12" gives 12, while "12a", " 12", "+12" and a value
// beyond long long fail with the "{invalid_id}" message, which names the parameter and the text;
// "-3" is accepted.
long long whole_number(std::string_view text, std::string_view what) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw UserInputError("{invalid_id} " + std::string(what) + "='" + std::string(text) + "'");
    }
    return value;
}

// A record id of a filter parameter: nothing for an absent or empty one.
std::optional<long long> id_param(const Params& params, std::string_view name) {
    // "customer=" means no filter, while "customer=abc" fails as an invalid id.
    const auto text = param(params, name);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return whole_number(*text, name);
}

// The CSV and TSV answers of the period reports are not part of this build: a request that asks
// for one is refused rather than answered with the page.
void refuse_export_format(const Params& params) {
    // A present but empty export_format is accepted and means the page.
    const auto format = param(params, "export_format");
    if (format && !format->empty()) {
        throw UserInputError("Unsupported export_format '" + *format + "'");
    }
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every template gets these four keys: the link prefix, the name for the printed file, the current
// local time as text, and the setup singleton as a template mapping.
Value common_record(const char* url_prefix, const std::string& print_name) {
    const model::SetupModel& setup = model::setup_model();
    return {{"url_prefix", url_prefix},
            {"print_name", print_name},
            {"datetime_now", to_human_datetime(static_cast<double>(now_seconds()))},
            {"setup", setup.as_template_dict(setup.singleton())}};
}

Value period_record(const std::string& name, long long since, long long until) {
    // The print name gets the two dates appended, as "consumption_<since date>_<until date>".
    Value record = common_record(PERIOD_PREFIX, name_with_date_range(name, since, until));
    record["datetime_since"] = to_human_datetime(static_cast<double>(since));
    record["datetime_until"] = to_human_datetime(static_cast<double>(until));
    return record;
}

DecimalMark decimal_mark(bool comma) {
    return comma ? DecimalMark::COMMA : DecimalMark::POINT;
}

// Empty text wherever safe_round gives no result.
std::string rounded_text(std::optional<double> value, int decimals, DecimalMark mark) {
    return safe_round(value, decimals, mark).value_or("");
}

// Nulls, numbers and other non-strings become empty text.
std::string text_or_empty(const Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The name of a record of a filter, looked up by id; a missing record fails.
std::string name_of(const model::Model& table, std::optional<long long> id,
                    const std::string& field) {
    if (!id) {
        return "";
    }
    return text_or_empty(table.get(*id).get(field));
}

// " ({company_idnum}: <number>)" translated, after the customer's name, when the customer has a
// company id number.
std::string customer_line(const Record& customer, const Translator& translator) {
    std::string line = customer.get(model::customer::name).value_or("");
    const auto idnum = customer.get(model::customer::company_idnum);
    if (idnum && !idnum->empty()) {
        // The translated pattern has only its first "%s" replaced by the number; a translation
        // without "%s" leaves the number out.
        std::string suffix = translator(" ({company_idnum}: %s)");
        const auto at = suffix.find("%s");
        if (at != std::string::npos) {
            suffix.replace(at, 2, *idnum);
        }
        line += suffix;
    }
    return line;
}

std::string customer_str(std::optional<long long> customer, const Translator& translator) {
    if (!customer) {
        return "";
    }
    // find, unlike the get that name_of uses, yields nothing for a missing customer, and that
    // gives empty text instead of an error.
    const auto found = model::customer_model().find(*customer);
    return found ? customer_line(*found, translator) : "";
}

std::string order_number(const Record& order) {
    // An order without a number is printed as "0".
    return std::to_string(order.get(model::order::number).value_or(0));
}

// mapping[key] = value for a key that the mapping does not hold yet, without the search for an
// equal key that an insertion into the ordered mapping makes (a month has thousands of batches).
void append_new_key(Value& mapping, const std::string& key, Value value) {
    // Appends straight to the vector under the ordered map, so the caller must never pass a key
    // twice; batch ids of one report are unique, which keeps this true.
    mapping.get_ref<Value::object_t&>().Container::emplace_back(key, std::move(value));
}

std::string sql_column(const model::Model& table, std::string_view field) {
    // Builds "table.column" for the hand-written SQL, with the field name passed through
    // sql_identifier.
    return table.table().sql_name() + "." + model::sql_identifier(field);
}

// ---- the documents about one record ----

Printout delivery_sheet(long long id, const Params& params) {
    const model::DeliveryModel& deliveries = model::delivery_model();
    const Record delivery = deliveries.get(id);
    const Record order = model::order_model().get(*delivery.get(model::delivery::order));
    const Translator translator = tran(request_lang(params));
    // Setup may choose another template file; the route later accepts it only when it is a listed
    // template in "printouts/".
    const std::string name = model::setup_model()
                                 .singleton()
                                 .get(model::setup::delivery_sheet_fn)
                                 .value_or("delivery_sheet.html");
    spdlog::info("Using {}", name);

    Value materials = Value::object();
    // The order's material copies are read once, by id, and then filtered for each type below.
    const auto copies = model::order_material_model()
                            .select()
                            .where(model::order_material::order.name, "=", *order.id())
                            .order_by("id")
                            .all();
    // Each of the five types gets three keys even when it has no rows. For example, "Cement" gives
    // the rows, "Cement_oneline" and "Cement_multiline"; copies of any other type are not shown.
    for (const char* type : SHEET_MATERIAL_TYPES) {
        Value rows = Value::array();
        std::vector<std::string> print_names;
        for (const Record& copy : copies) {
            if (copy.get(model::order_material::type) != std::optional<std::string>(type)) {
                continue;
            }
            rows.push_back(model::order_material_model().as_template_dict(copy));
            std::string print_name;
            // The first non-empty value among print name, long name, name and type is used; a copy
            // with only a name prints that name.
            for (const auto& field :
                 {model::order_material::name_for_print, model::order_material::long_name,
                  model::order_material::name, model::order_material::type}) {
                print_name = copy.get(field).value_or("");
                if (!print_name.empty()) {
                    break;
                }
            }
            print_names.push_back(print_name);
        }
        std::string oneline;
        std::string multiline;
        for (std::size_t index = 0; index < print_names.size(); ++index) {
            // Names "A" and "B" give "A|B" and "A\nB"; no copies give two empty texts.
            oneline += (index == 0 ? "" : "|") + print_names[index];
            multiline += (index == 0 ? "" : "\n") + print_names[index];
        }
        materials[type] = std::move(rows);
        materials[std::string(type) + "_oneline"] = oneline;
        materials[std::string(type) + "_multiline"] = multiline;
    }

    double dosed_kilograms = 0.0;
    std::optional<long long> production_start;
    std::optional<long long> production_end;
    // The dosed weights of all batches are summed, with a missing weight counted as 0. Production
    // runs from the earliest batch start to the latest batch end.
    for (const Record& batch : deliveries.batches(delivery)) {
        for (const Record& dosed : deliveries.referring(batch, model::batch_material_model(),
                                                        model::batch_material::batch.name)) {
            dosed_kilograms += dosed.get(model::batch_material::weight_e1).value_or(0.0);
        }
        if (const auto start = batch.get(model::batch::production_start_t)) {
            production_start = production_start ? std::min(*production_start, *start) : *start;
        }
        if (const auto end = batch.get(model::batch::production_end_t)) {
            production_end = production_end ? std::max(*production_end, *end) : *end;
        }
    }
    const auto hours_minutes = [](std::optional<long long> instant) {
        // Empty text when no batch recorded that time.
        return instant ? to_human_datetime(static_cast<double>(*instant), "HH:mm") : "";
    };

    std::string minutes_text;
    std::string quarter_hours_text;
    const auto unload_start = delivery.get(model::delivery::unload_start_t);
    const auto unload_end = delivery.get(model::delivery::unload_end_t);
    if (unload_start && unload_end) {
        // Whole minutes truncate the seconds: an unload of 125 s gives 2 minutes.
        const long long minutes = (*unload_end - *unload_start) / 60;
        minutes_text = std::to_string(minutes) + " " + translator("{minutes}");
        // C++ division truncates toward zero, so negative spans need their own formula: 29 gives
        // 1, and -16 gives -((16 + 14) / 15) = -2.
        const long long quarters =
            minutes >= 0 ? minutes / 15 : -((-minutes + 14) / 15); // rounded down
        quarter_hours_text = std::to_string(quarters);
    }

    Value record = common_record(ONE_RECORD_PREFIX, "delivery_sheet_" + order_number(order));
    record["delivery"] = deliveries.as_template_dict(delivery);
    record["order"] = model::order_model().as_template_dict(order);
    record["materials"] = std::move(materials);
    record["unload_time_minutes_str"] = minutes_text;
    record["unload_time_quarter_hours_str"] = quarter_hours_text;
    record["production_start_time"] = hours_minutes(production_start);
    record["production_end_time"] = hours_minutes(production_end);
    // Kilograms to tonnes, always with a point: 7450 kg gives "7.45" at a precision of 2.
    record["total_tonnes_str"] =
        rounded_text(dosed_kilograms / 1000.0, get_tonnes_rounding_precision(), DecimalMark::POINT);
    record["show_repeated_print_buttons"] = true;
    // The template path is relative to the template folder; the route checks it before rendering.
    return {"printouts/" + name, std::move(record)};
}

Printout batch_protocol(long long id) {
    const model::DeliveryModel& deliveries = model::delivery_model();
    const Record delivery = deliveries.get(id);
    const Record order = model::order_model().get(*delivery.get(model::delivery::order));

    // One line per material name, with sums over every batch of the delivery.
    struct Group {
        std::string name;
        double weight_recipe = 0;
        double weight_rq = 0;
        double weight_e1 = 0;
        double weight_difference = 0;
    };
    std::vector<Group> groups;
    Value batches = Value::array();
    for (const Record& batch : deliveries.batches(delivery)) {
        batches.push_back(model::batch_model().as_template_dict(batch));
        for (const Record& dosed : deliveries.referring(batch, model::batch_material_model(),
                                                        model::batch_material::batch.name)) {
            const auto copy =
                model::batch_material_model().related(dosed, model::batch_material::material.name);
            // Dosed rows without a material copy fall into a group with the empty name.
            const std::string name =
                copy ? copy->get(model::order_material::name).value_or("") : "";
            // A linear search keeps the groups in the order in which their names first appear.
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& known) { return known.name == name; });
            if (group == groups.end()) {
                groups.push_back({name});
                group = std::prev(groups.end());
            }
            const auto requested = dosed.get(model::batch_material::weight_rq);
            const auto weighed = dosed.get(model::batch_material::weight_e1);
            group->weight_recipe += dosed.get(model::batch_material::weight_recipe).value_or(0.0);
            group->weight_rq += requested.value_or(0.0);
            group->weight_e1 += weighed.value_or(0.0);
            // The difference adds only rows that have both weights. A row requesting 100 with no
            // weighing raises weight_rq by 100 and the difference by 0, so the difference need not
            // equal weight_e1 minus weight_rq.
            if (requested && weighed) {
                group->weight_difference += *weighed - *requested;
            }
        }
    }
    Value totals = Value::array();
    Group grand;
    for (const Group& group : groups) {
        totals.push_back({{"name", group.name},
                          {"weight_recipe", group.weight_recipe},
                          {"weight_rq", group.weight_rq},
                          {"weight_e1", group.weight_e1},
                          {"_weight_difference", group.weight_difference}});
        grand.weight_recipe += group.weight_recipe;
        grand.weight_rq += group.weight_rq;
        grand.weight_e1 += group.weight_e1;
        grand.weight_difference += group.weight_difference;
    }
    Value record = common_record(ONE_RECORD_PREFIX, "batch_protocol_" + order_number(order) + "_" +
                                                        std::to_string(id));
    record["order"] = model::order_model().as_template_dict(order);
    // Unlike the delivery sheet, this record gets the delivery's enhanced mapping.
    record["delivery"] = deliveries.as_enhanced_dict(delivery);
    record["batches"] = std::move(batches);
    record["totals"] = std::move(totals);
    record["grand_total"] = {{"weight_recipe", grand.weight_recipe},
                             {"weight_rq", grand.weight_rq},
                             {"weight_e1", grand.weight_e1},
                             {"_weight_difference", grand.weight_difference},
                             {"unit", "kg"}};
    // The template of this document is fixed; it does not come from the setup.
    return {"printouts/batch_protocol.html", std::move(record)};
}

Printout taxdocument(long long id) {
    const model::TaxDocumentModel& documents = model::taxdocument_model();
    const Record document = documents.get(id);
    // Setup may name another template, which the route checks as it does for the delivery sheet.
    const std::string name = model::setup_model()
                                 .singleton()
                                 .get(model::setup::taxdocument_fn)
                                 .value_or("taxdocument.html");
    spdlog::info("Using {}", name);
    Value record = common_record(
        ONE_RECORD_PREFIX,
        "taxdocument_" + std::to_string(document.get(model::taxdocument::number).value_or(0)));
    record["taxdocument"] = documents.as_template_dict(document);
    record["show_repeated_print_buttons"] = true;
    return {"printouts/" + name, std::move(record)};
}

// ---- production by batches ----

struct DosedRow {
    std::string name;
    // nullopt when the database holds no number for the weighing.
    std::optional<double> weight_e1;
};

// The dosed rows of every batch that started in the period, by batch id, in the order of ids.
std::map<long long, std::vector<DosedRow>> dosed_rows(long long since, long long until) {
    const auto& dosed = model::batch_material_model();
    const auto& copies = model::order_material_model();
    const auto& batches = model::batch_model();
    // One joined query replaces a lookup per batch. The inner joins leave out dosed rows whose
    // material copy or batch is missing. BETWEEN includes both ends, matching the >= and <= filter
    // of the batch query, and the order by dosed row id keeps each batch's rows in their stored
    // order.
    const std::string sql = "SELECT " + sql_column(dosed, model::batch_material::batch.name) +
                            ", " + sql_column(copies, model::order_material::name.name) + ", " +
                            sql_column(dosed, model::batch_material::weight_e1.name) + " FROM " +
                            dosed.table().sql_name() + " JOIN " + copies.table().sql_name() +
                            " ON " + sql_column(copies, "id") + " = " +
                            sql_column(dosed, model::batch_material::material.name) + " JOIN " +
                            batches.table().sql_name() + " ON " + sql_column(batches, "id") +
                            " = " + sql_column(dosed, model::batch_material::batch.name) +
                            " WHERE " + sql_column(batches, model::batch::production_start_t.name) +
                            " BETWEEN ? AND ? ORDER BY " + sql_column(dosed, "id");
    std::map<long long, std::vector<DosedRow>> rows;
    for (const auto& row : db::database().query(sql, {since, until})) {
        // Column 0 is the batch id, column 1 the copy's name (empty when it is not text) and
        // column 2 the weighed weight.
        rows[row.at(0).get<long long>()].push_back(
            {text_or_empty(row.at(1)), row.at(2).is_number()
                                           ? std::optional<double>(row.at(2).get<double>())
                                           : std::nullopt});
    }
    return rows;
}

// The rows around the batches of a report, read set-wise (the dosed rows with their material
// copies, the deliveries with their trucks, zones and batches, the orders with their deliveries,
// surcharge lines, tax documents and customers), and the mappings of each delivery and order,
// built once however many batches share them.
class BatchSources {
public:
    // With `seen_by`, the mappings hold only what that template can see.
    BatchSources(std::vector<Record>& batches, const TemplateNames* seen_by) : seen_by_(seen_by) {
        const model::BatchModel& batch_table = model::batch_model();
        // The dosed rows, and the rows around each delivery, only for a record that shows them.
        const bool dosed_seen = seen("_materials");
        const bool delivery_seen = seen("_delivery") || seen("delivery");
        // The delivery is always prefetched because every lookup of orders goes through it; its
        // own nested rows are prefetched only when a template key shows the delivery.
        batch_table.prefetch(batches,
                             dosed_seen ? std::vector<std::string>{"BatchMaterial", "Delivery"}
                                        : std::vector<std::string>{"Delivery"},
                             delivery_seen ? model::Model::Nesting::BOTH
                                           : model::Model::Nesting::NONE);
        if (dosed_seen) {
            // The dosed rows of all batches are gathered first so that their material copies are
            // prefetched in one call, and are then moved into dosed_by_batch_.
            std::vector<Record> dosed;
            for (const Record& batch : batches) {
                for (Record& row : batch_table.referring(batch, model::batch_material_model(),
                                                         model::batch_material::batch.name)) {
                    dosed.push_back(std::move(row));
                }
            }
            model::batch_material_model().prefetch(dosed, {"OrderMaterial"});
            for (Record& row : dosed) {
                const long long batch_id = *row.get(model::batch_material::batch);
                dosed_by_batch_[batch_id].push_back(std::move(row));
            }
        }
        std::vector<Record> loads;
        for (const Record& batch : batches) {
            const auto load = batch_table.related(batch, model::batch::delivery.name);
            // Each delivery is collected once, however many batches share it, and its order id
            // (possibly nullopt) is recorded.
            if (load && !order_of_delivery_.contains(*load->id())) {
                order_of_delivery_[*load->id()] = load->get(model::delivery::order);
                loads.push_back(*load);
            }
        }
        if (!delivery_seen) {
            // Without the delivery keys only its order is prefetched, with no nesting.
            model::delivery_model().prefetch(loads, {"Order"}, model::Model::Nesting::NONE);
        }
        std::vector<Record> orders;
        for (Record& load : loads) {
            const auto order = model::delivery_model().related(load, model::delivery::order.name);
            // Each order is collected once. The copy stored here is only a placeholder until the
            // prefetched record replaces it below.
            if (order && !orders_.contains(*order->id())) {
                orders_.emplace(*order->id(), *order);
                orders.push_back(*order);
            }
            // The delivery is moved in only after its order has been read from it.
            deliveries_.emplace(*load.id(), std::move(load));
        }
        // The surcharges, deliveries, tax documents and customers of the orders are prefetched
        // only when a key that shows the order is seen.
        if (seen("_delivery_order") || seen("order")) {
            model::order_model().prefetch(
                orders, {"OrderSurcharge", "Delivery", "TaxDocument", "Customer"});
        }
        for (Record& order : orders) {
            // Prefetch filled the records in `orders`, not those in orders_, so these replace the
            // copies stored earlier.
            orders_.insert_or_assign(*order.id(), std::move(order));
        }
    }

    // nullptr for a batch without a delivery, or one whose delivery was not found.
    const Record* delivery(const Record& batch) const {
        const auto id = batch.get(model::batch::delivery);
        const auto found = id ? deliveries_.find(*id) : deliveries_.end();
        return found == deliveries_.end() ? nullptr : &found->second;
    }
    const Record* order_of(const Record& delivery) const {
        // at() holds because every delivery that delivery() returns was registered in
        // order_of_delivery_ by the constructor; the argument must come from there.
        const auto id = order_of_delivery_.at(*delivery.id());
        const auto found = id ? orders_.find(*id) : orders_.end();
        return found == orders_.end() ? nullptr : &found->second;
    }

    // batch_model().as_template_dict(batch), each batch once.
    Value batch_template_dict(const Record& batch) {
        model::BatchModel::TemplateParts parts;
        if (auto found = dosed_by_batch_.find(*batch.id());
            found != dosed_by_batch_.end() && seen("_materials")) {
            // The dosed rows are moved out of the map, which is why each batch may be asked only
            // once.
            parts.dosed = std::move(found->second);
        }
        if (const Record* load = delivery(batch)) {
            const Record* order = order_of(*load);
            parts.order = order ? std::optional<Record>(*order) : std::nullopt;
            if (seen("_delivery")) {
                // Memoized by delivery id, so batches that share a delivery reuse one mapping.
                parts.delivery = memo(delivery_mappings_, *load->id(), [&] {
                    return model::delivery_model().enhanced_with_order(*load, parts.order);
                });
            }
            if (order && seen("_delivery_order")) {
                parts.order_mapping = memo(order_mappings_, *order->id(), [&] {
                    return model::order_model().as_enhanced_dict(*order);
                });
            }
        }
        // The batch mapping is cut to what the template sees before it is returned.
        return visible(model::batch_model().template_dict_from(batch, std::move(parts)));
    }
    Value delivery_template_dict(const Record& delivery) {
        return memo(delivery_templates_, *delivery.id(),
                    [&] { return model::delivery_model().as_template_dict(delivery); });
    }
    Value order_template_dict(const Record& order) {
        return memo(order_templates_, *order.id(),
                    [&] { return model::order_model().as_template_dict(order); });
    }

    // Without a template every key counts as seen, so the full record is built.
    bool seen(const char* key) const { return !seen_by_ || seen_by_->contains(key); }

private:
    Value visible(Value value) const {
        return seen_by_ ? seen_by_->visible(std::move(value)) : value;
    }
    template <class Make>
    const Value& memo(std::map<long long, Value>& known, long long id, Make make) const {
        auto found = known.find(id);
        if (found == known.end()) {
            // visible is applied once, when the value is made.
            found = known.emplace(id, visible(make())).first;
        }
        return found->second;
    }

    const TemplateNames* seen_by_;

    // Filled only when "_materials" is seen, and emptied batch by batch as batch_template_dict
    // takes the rows.
    std::map<long long, std::vector<Record>> dosed_by_batch_;
    std::map<long long, Record> deliveries_;
    // Delivery id to order id, nullopt for a delivery without an order; it also marks the
    // deliveries already collected.
    std::map<long long, std::optional<long long>> order_of_delivery_;
    std::map<long long, Record> orders_;
    // The mappings enhanced with the order, for the batch mappings; delivery_templates_ holds the
    // plain ones for the delivery groups.
    std::map<long long, Value> delivery_mappings_;
    std::map<long long, Value> order_mappings_;
    std::map<long long, Value> delivery_templates_;
    std::map<long long, Value> order_templates_;
};

} // namespace

// ---- public ----

std::optional<std::string> request_lang(const Params& params) {
    return param(params, "lang");
}

bool is_record_print_type(const std::string& print_type) {
    // "pumping_sheet" is a known type, so it reaches record_printout and gets a not-found error
    // rather than a 404.
    return print_type == "delivery_sheet" || print_type == "batch_protocol" ||
           print_type == "taxdocument" || print_type == "pumping_sheet";
}

std::pair<long long, long long> _since_until_from_params(const Params& params) {
    // A missing parameter, unparsable text or a non-finite instant all give the same error.
    // Fractions of a second are floored: 12.7 gives 12 and -0.5 gives -1.
    const auto read = [&](std::string_view name) -> long long {
        const auto text = param(params, name);
        if (!text) {
            throw UserInputError("{wrong_date_or_time_format}");
        }
        try {
            const auto instant = from_human_datetime(std::string_view(*text));
            if (!instant || !std::isfinite(*instant)) {
                throw UserInputError("{wrong_date_or_time_format}");
            }
            return static_cast<long long>(std::floor(*instant));
        } catch (const qel::time::DateTimeParseError&) {
            throw UserInputError("{wrong_date_or_time_format}");
        }
    };
    const long long since = read("since");
    const long long until = read("until");
    // since equal to until is allowed, as a period of one second.
    if (since > until) {
        throw UserInputError("{period_since_after_until}");
    }
    return {since, until};
}

std::string name_with_date_range(const std::string& name, long long since, long long until) {
    return name + "_" + human_date(static_cast<double>(since)) + "_" +
           human_date(static_cast<double>(until));
}

Printout record_printout(const std::string& print_type, const std::string& id,
                         const Params& params) {
    // The id is parsed before the type is dispatched, so "abc" fails as an invalid id for every
    // type.
    const long long record_id = whole_number(id, "id");
    if (print_type == "delivery_sheet") {
        return delivery_sheet(record_id, params);
    }
    if (print_type == "batch_protocol") {
        return batch_protocol(record_id);
    }
    if (print_type == "taxdocument") {
        return taxdocument(record_id);
    }
    // Pump orders are not kept by this build, so no pumping sheet can exist yet.
    throw InstanceNotFound("Record PumpOrder[" + std::to_string(record_id) + "] does not exist");
}

Printout consumption_report(const Params& params) {
    const auto [since, until] = _since_until_from_params(params);
    const bool tonnes = bool_param(params, "weight_unit_tonnes", false);
    refuse_export_format(params);
    const double divisor = tonnes ? 1000.0 : 1.0;
    const model::MaterialModel& materials = model::material_model();
    Value rows = Value::array();
    Value totals = Value::object();
    double total_recipe = 0, total_rq = 0, total_e1 = 0, total_difference = 0;
    // The sums are keyed by material name, so materials sharing a name show the same sums. A
    // material with no consumption is still listed, with zeros.
    const auto sums = materials.get_consumptions_by_name(since, until);
    for (const Record& material : materials.select().order_by("id").all()) {
        const auto found = sums.find(material.get(model::material::name).value_or(""));
        const model::Consumption consumption =
            found == sums.end() ? model::Consumption{} : found->second;
        const double recipe = consumption.weight_recipe / divisor;
        const double requested = consumption.weight_rq / divisor;
        const double dosed = consumption.weight_e1 / divisor;
        Value row = materials.as_template_dict(material);
        row["weight_recipe"] = recipe;
        row["weight_rq"] = requested;
        row["weight_e1"] = dosed;
        // Dosed minus requested: 1020 dosed against 1000 requested gives 20.
        row["_weight_difference"] = dosed - requested;
        rows.push_back(std::move(row));
        total_recipe += recipe;
        total_rq += requested;
        total_e1 += dosed;
        total_difference += dosed - requested;
    }
    // With no materials at all, totals stay an empty object rather than zeros.
    if (!rows.empty()) {
        totals = {{"weight_recipe", total_recipe},
                  {"weight_rq", total_rq},
                  {"weight_e1", total_e1},
                  {"_weight_difference", total_difference}};
    }
    Value record = period_record("consumption", since, until);
    record["materials"] = std::move(rows);
    record["totals"] = std::move(totals);
    record["weight_unit"] = tonnes ? "t" : "kg";
    return {"printouts/stat_consumption.html", std::move(record)};
}

Printout stock_report(const Params& params) {
    const auto [since, until] = _since_until_from_params(params);
    const bool tonnes = bool_param(params, "weight_unit_tonnes", false);
    refuse_export_format(params);
    const double divisor = tonnes ? 1000.0 : 1.0;
    const model::MaterialModel& materials = model::material_model();
    // Before the period: from the beginning of time to one second before `since`.
    const auto before = materials.get_stock_sums_by_material(0, since - 1);
    const auto during = materials.get_stock_sums_by_material(since, until);
    const auto sums_of = [](const std::map<long long, model::StockSums>& sums, long long id) {
        const auto found = sums.find(id);
        return found == sums.end() ? model::StockSums{} : found->second;
    };
    Value rows = Value::array();
    for (const Record& material : materials.select().order_by("id").all()) {
        const model::StockSums initial = sums_of(before, *material.id());
        const model::StockSums period = sums_of(during, *material.id());
        // Negative sums are added, so they come as negative numbers: 500 received and -200 taken
        // before the period give an initial stock of 300, and adding +100 and -50 in the period
        // gives a stock_sum of 350.
        const double stock_initial = initial.positive + initial.negative;
        Value row = materials.as_template_dict(material);
        row["stock_initial"] = stock_initial / divisor;
        row["stock_positive"] = period.positive / divisor;
        row["stock_negative"] = period.negative / divisor;
        row["stock_sum"] = (stock_initial + period.positive + period.negative) / divisor;
        rows.push_back(std::move(row));
    }
    Value record = period_record("stock", since, until);
    record["materials"] = std::move(rows);
    record["weight_unit"] = tonnes ? "t" : "kg";
    return {"printouts/stat_stock.html", std::move(record)};
}

// Besides the keys keyed by batch id and material name, the record carries `rows`: one entry
// per batch in the order of `batches`, {"batch", "volume_str", "order_volume_str", "tonnes_str",
// "cells": [{"name", "value"} per material column]}, and each group of `deliveries` carries
// `material_sums_list` [{"name", "value"}] in the order of the columns.
Printout production_report(const Params& params, const TemplateNames* seen_by) {
    const auto [since, until] = _since_until_from_params(params);
    // customer, site and recipe must be present even when empty, while vehicle may be absent; the
    // raw texts are echoed into the record.
    const std::string customer = required_param(params, "customer");
    const std::string site = required_param(params, "site");
    const std::string recipe = required_param(params, "recipe");
    const std::string vehicle = param(params, "vehicle").value_or("");
    const bool group_by_delivery = bool_param(params, "group_by_delivery", false);
    // Here the decimal comma is the default; the overview reports default to a point.
    const DecimalMark mark = decimal_mark(bool_param(params, "decimal_comma", true));
    const bool tonnes = bool_param(params, "weight_unit_tonnes", false);
    refuse_export_format(params);
    const WeightUnit unit = tonnes ? WeightUnit::TONNES : WeightUnit::KILOGRAMS;
    // The weight precision depends on the chosen unit; volumes and tonnes have their own.
    const int weight_precision = get_material_weight_rounding_precision(unit);
    const int volume_precision = get_volume_rounding_precision();
    const int tonnes_precision = get_tonnes_rounding_precision();

    const auto customer_id = id_param(params, "customer");
    const auto site_id = id_param(params, "site");
    const auto recipe_id = id_param(params, "recipe");
    const auto vehicle_id = id_param(params, "vehicle");
    const std::string customer_name =
        name_of(model::customer_model(), customer_id, model::customer::name.name);
    const std::string site_name =
        name_of(model::construction_site_model(), site_id, model::construction_site::name.name);
    const std::string recipe_name = name_of(model::recipe_model(), recipe_id, "name");
    const std::string registration_number =
        name_of(model::car_model(), vehicle_id, model::vehicle::registration_number.name);

    const auto rows_by_batch = dosed_rows(since, until);
    // A column for every material dosed in the period, whichever batches the filters keep, in
    // the order of the names' bytes.
    std::set<std::string> column_names;
    for (const auto& [batch_id, rows] : rows_by_batch) {
        for (const DosedRow& row : rows) {
            column_names.insert(row.name);
        }
    }
    // The columns are kept in the sorted order of the set.
    const std::vector<std::string> columns(column_names.begin(), column_names.end());

    model::Query query = model::batch_model()
                             .select()
                             .where(model::batch::production_start_t.name, ">=", since)
                             .where(model::batch::production_start_t.name, "<=", until);
    // Each filter follows a path through the related rows and compares the id given as text.
    const auto narrow = [&](std::vector<std::string> path, std::optional<long long> id) {
        if (id) {
            query.where_path(path, "==", std::to_string(*id));
        }
    };
    narrow({"delivery", "order", "customer"}, customer_id);
    narrow({"delivery", "order", "construction_site"}, site_id);
    narrow({"delivery", "order", "recipe"}, recipe_id);
    narrow({"delivery", "vehicle"}, vehicle_id);
    std::vector<Record> batches = query.order_by("id").all();
    // BatchSources prefetches into these records, so the loop below must read from the same
    // vector.
    BatchSources sources(batches, seen_by);
    // What the record holds for each batch; everything when no template is named.
    const bool batches_seen = sources.seen("batches");
    const bool rows_seen = sources.seen("rows");
    const bool cells_seen = sources.seen("consumption_str_by_batch_and_material");
    // Batch mappings are built only for the "batches" list, or for rows that show their "batch".
    const bool batch_dicts_needed = batches_seen || (rows_seen && sources.seen("batch"));

    Value batch_dicts = Value::array();
    Value volume_by_batch = Value::object();
    Value order_volume_by_batch = Value::object();
    Value tonnes_by_batch = Value::object();
    Value cells_by_batch = Value::object();
    Value rows = Value::array();
    double volume_total = 0.0;
    double tonnes_total = 0.0;

    struct DeliveryGroup {
        long long delivery_id;
        Record delivery;
        std::optional<Record> order;
        double volume_sum = 0;
        double tonnes_sum = 0;
        std::map<std::string, double> material_sums;
    };
    std::vector<DeliveryGroup> groups;
    std::map<long long, std::size_t> group_of_delivery;

    for (const Record& batch : batches) {
        const long long batch_id = *batch.id();
        const std::string key = std::to_string(batch_id);
        std::map<std::string, std::optional<double>> by_name;
        if (const auto found = rows_by_batch.find(batch_id); found != rows_by_batch.end()) {
            for (const DosedRow& row : found->second) {
                // If one batch doses the same material name twice, the later row's weight is the
                // one used.
                by_name[row.name] = row.weight_e1;
            }
        }
        const double volume = batch.get(model::batch::volume).value_or(0.0);
        volume_total += volume;
        double batch_tonnes = 0.0;
        Value cells = Value::object();
        Value cell_list = Value::array();
        std::map<std::string, std::optional<double>> converted_cells;
        for (const std::string& column : columns) {
            const auto found = by_name.find(column);
            std::string text;
            if (found != by_name.end()) {
                // Only materials dosed in this batch get a value in the chosen unit; every other
                // column gets empty text.
                const auto converted = convert_material_weight(found->second, unit);
                converted_cells[column] = converted;
                text = rounded_text(converted, weight_precision, mark);
                // Tonnes always come from the raw kilograms: 2400 gives 2.4 whatever unit the
                // cells use, and a missing weight counts as 0.
                batch_tonnes += found->second.value_or(0.0) / 1000.0;
            }
            cells[column] = text;
            cell_list.push_back({{"name", column}, {"value", text}});
        }
        tonnes_total += batch_tonnes;

        const Record* delivery = sources.delivery(batch);
        const Record* order = delivery ? sources.order_of(*delivery) : nullptr;
        // A batch without a delivery or an order shows an order volume of 0.
        const double order_volume = order ? order->get(model::order::volume).value_or(0.0) : 0.0;

        const std::string volume_str = rounded_text(volume, volume_precision, mark);
        const std::string order_volume_str = rounded_text(order_volume, volume_precision, mark);
        const std::string tonnes_str = rounded_text(batch_tonnes, tonnes_precision, mark);
        // Keyed by the batch id as text, in the order of the batches.
        append_new_key(volume_by_batch, key, volume_str);
        append_new_key(order_volume_by_batch, key, order_volume_str);
        append_new_key(tonnes_by_batch, key, tonnes_str);
        if (cells_seen) {
            append_new_key(cells_by_batch, key, std::move(cells));
        }
        Value batch_dict = batch_dicts_needed ? sources.batch_template_dict(batch) : Value();
        if (rows_seen) {
            // The mapping is copied when the "batches" list also needs it, and moved otherwise.
            rows.push_back({{"batch", batches_seen ? batch_dict : std::move(batch_dict)},
                            {"volume_str", volume_str},
                            {"order_volume_str", order_volume_str},
                            {"tonnes_str", tonnes_str},
                            {"cells", std::move(cell_list)}});
        }
        if (batches_seen) {
            batch_dicts.push_back(std::move(batch_dict));
        }

        // Batches without a delivery join no group.
        if (group_by_delivery && delivery) {
            // A delivery seen for the first time gets the next index, so the groups keep the order
            // of their first batch.
            const auto [index, added] =
                group_of_delivery.try_emplace(*delivery->id(), groups.size());
            if (added) {
                groups.push_back({*delivery->id(),
                                  *delivery,
                                  order ? std::optional<Record>(*order) : std::nullopt,
                                  0.0,
                                  0.0,
                                  {}});
                // Every column starts at zero so that the at() lookup when the groups are written
                // out finds each one.
                for (const std::string& column : columns) {
                    groups.back().material_sums[column] = 0.0;
                }
            }
            DeliveryGroup* group = &groups[index->second];
            group->volume_sum += volume;
            group->tonnes_sum += batch_tonnes;
            // Only the cells this batch dosed are added; a missing weight adds 0.
            for (const auto& [column, converted] : converted_cells) {
                group->material_sums[column] += converted.value_or(0.0);
            }
        }
    }

    Value deliveries = Value::array();
    for (const DeliveryGroup& group : groups) {
        Value sums = Value::object();
        Value sum_list = Value::array();
        for (const std::string& column : columns) {
            const std::string text =
                rounded_text(group.material_sums.at(column), weight_precision, mark);
            sums[column] = text;
            sum_list.push_back({{"name", column}, {"value", text}});
        }
        deliveries.push_back(
            {{"delivery", sources.delivery_template_dict(group.delivery)},
             {"order", group.order ? sources.order_template_dict(*group.order) : Value()},
             {"volume_sum", rounded_text(group.volume_sum, volume_precision, mark)},
             {"tonnes_sum", rounded_text(group.tonnes_sum, tonnes_precision, mark)},
             {"material_sums", std::move(sums)},
             {"material_sums_list", std::move(sum_list)}});
    }

    Value record = period_record("production", since, until);
    record["batches"] = std::move(batch_dicts);
    record["volume_str_by_batch"] = std::move(volume_by_batch);
    record["order_volume_str_by_batch"] = std::move(order_volume_by_batch);
    record["tonnes_str_by_batch"] = std::move(tonnes_by_batch);
    record["consumption_str_by_batch_and_material"] = std::move(cells_by_batch);
    record["material_names"] = columns;
    record["customer"] = customer;
    record["site"] = site;
    record["recipe"] = recipe;
    record["vehicle"] = vehicle;
    record["customer_name"] = customer_name;
    record["construction_site_name"] = site_name;
    record["recipe_name"] = recipe_name;
    record["vehicle_registration_number"] = registration_number;
    record["total_volume_str"] = rounded_text(volume_total, volume_precision, mark);
    record["total_tonnes_str"] = rounded_text(tonnes_total, tonnes_precision, mark);
    record["group_by_delivery"] = group_by_delivery;
    record["deliveries"] = std::move(deliveries);
    record["weight_unit"] = tonnes ? "t" : "kg";
    record["rows"] = std::move(rows);
    // The same template is used that the route reads for seen_by, so the cutting matches what is
    // rendered.
    return {PRODUCTION_TEMPLATE, std::move(record)};
}

namespace {

struct Totals {
    double volume = 0;
    double unit_price = 0;
    double price_concrete = 0;
    double price_transport = 0;
    double price_surcharges = 0;
    double price = 0;

    // After each add, unit_price becomes price_concrete per volume, and it keeps its last value
    // while the volume is 0. For example, 10 m3 at 800 and then 5 m3 at 450 give 1250 / 15 =
    // 83.33.
    void add(double order_volume, double concrete, double transport, double surcharges,
             double total) {
        volume += order_volume;
        price_concrete += concrete;
        price_transport += transport;
        price_surcharges += surcharges;
        price += total;
        if (volume != 0.0) {
            unit_price = price_concrete / volume;
        }
    }
    // Only the volume is rounded to text; the prices stay numbers for the template to format.
    Value as_value(int volume_precision, DecimalMark mark) const {
        return {{"volume", rounded_text(volume, volume_precision, mark)},
                {"unit_price", unit_price},
                {"price_concrete", price_concrete},
                {"price_transport", price_transport},
                {"price_surcharges", price_surcharges},
                {"price", price}};
    }
};

// Groups in the order of their first appearance, found by name.
template <class Group>
Group& group_named(std::vector<std::pair<std::string, Group>>& groups, const std::string& name) {
    for (auto& [known, group] : groups) {
        if (known == name) {
            return group;
        }
    }
    // A new group is appended; the returned reference lasts only until the next insertion into the
    // same vector.
    groups.emplace_back(name, Group{});
    return groups.back().second;
}

} // namespace

// `customers` maps customer name -> {"str", "items": site name -> {"items": recipe name ->
// {"items": [orders], "sum"}, "sum"}, "sum"}; the same groups as lists are in `customer_groups`:
// [{"name", "str", "sum", "sites": [{"name", "sum", "recipes": [{"name", "sum", "orders"}]}]}].
Printout production_overview_report(const Params& params) {
    const auto [since, until] = _since_until_from_params(params);
    // payment_type: "__UNDOCUMENTED__" keeps orders without a tax document, empty or "__ALL__"
    // keeps all, and any other value must be a whole number matched against the tax document's
    // payment type.
    const std::string payment_type = required_param(params, "payment_type");
    // Both must be present even when empty; their ids are read again through id_param, where empty
    // means no filter.
    required_param(params, "customer");
    required_param(params, "site");
    const DecimalMark mark = decimal_mark(bool_param(params, "decimal_comma", false));
    refuse_export_format(params);
    const Translator translator = tran(request_lang(params));
    const int volume_precision = get_volume_rounding_precision();
    const auto customer_id = id_param(params, "customer");
    const auto site_id = id_param(params, "site");
    const std::string site_name =
        name_of(model::construction_site_model(), site_id, model::construction_site::name.name);

    model::Query query = model::order_model()
                             .select()
                             .where(model::order::t.name, ">=", since)
                             .where(model::order::t.name, "<=", until);
    // Orders in any of the three aborted statuses are left out.
    for (const auto status :
         {model::OrderStatus::ABORTED, model::OrderStatus::ABORTED_BEFORE_PRODUCTION,
          model::OrderStatus::ABORTED_IN_PRODUCTION}) {
        query.where(model::order::status.name, "!=", static_cast<long long>(status));
    }
    if (payment_type == "__UNDOCUMENTED__") {
        query.where_null(model::order::taxdocument.name);
    } else if (!payment_type.empty() && payment_type != "__ALL__") {
        query.where_path({"taxdocument", "payment_type"},
                         "==", std::to_string(whole_number(payment_type, "payment_type")));
    }
    if (customer_id) {
        query.where(model::order::customer.name, "=", *customer_id);
    }
    if (site_id) {
        query.where(model::order::construction_site.name, "=", *site_id);
    }
    std::vector<Record> orders = query.all();
    const auto text_of = [](const Record& order, const model::Field<std::string>& field) {
        return order.get(field).value_or("");
    };
    // A stable sort by customer, site and recipe name, then by id. Grouping by first appearance
    // then gives groups in byte order of the names, with the orders of each recipe in id order.
    std::stable_sort(orders.begin(), orders.end(), [&](const Record& left, const Record& right) {
        const auto key = [&](const Record& order) {
            return std::make_tuple(text_of(order, model::order::customer_name),
                                   text_of(order, model::order::construction_site_name),
                                   text_of(order, model::order::recipe_name), *order.id());
        };
        return key(left) < key(right);
    });
    model::order_model().prefetch(orders);

    struct RecipeGroup {
        Value orders = Value::array();
        Totals sum;
    };
    struct SiteGroup {
        std::vector<std::pair<std::string, RecipeGroup>> recipes;
        Totals sum;
    };
    struct CustomerGroup {
        std::string str;
        std::vector<std::pair<std::string, SiteGroup>> sites;
        Totals sum;
    };
    std::vector<std::pair<std::string, CustomerGroup>> customers;
    Totals grand;
    for (const Record& order : orders) {
        const std::string customer_name = text_of(order, model::order::customer_name);
        // Checked before group_named adds the group, to know whether this is the customer's first
        // order.
        const bool new_customer =
            std::none_of(customers.begin(), customers.end(),
                         [&](const auto& known) { return known.first == customer_name; });
        CustomerGroup& customer = group_named(customers, customer_name);
        // The customer line is looked up by name once per customer, using the first record with
        // that name. Without a matching record the plain name is shown, and a nameless customer
        // gets empty text.
        if (new_customer && !customer_name.empty()) {
            const auto named = model::customer_model()
                                   .select()
                                   .where(model::customer::name.name, "=", customer_name)
                                   .first();
            customer.str = named ? customer_line(*named, translator) : customer_name;
        }
        SiteGroup& site =
            group_named(customer.sites, text_of(order, model::order::construction_site_name));
        RecipeGroup& recipe = group_named(site.recipes, text_of(order, model::order::recipe_name));
        const model::OrderCalc calc(order);
        const double volume = order.get(model::order::volume).value_or(0.0);
        const double concrete = calc.get_price_concrete().value_or(0.0);
        const double transport = calc.get_price_transport().value_or(0.0);
        const double surcharges = calc.get_price_surcharges();
        const double total = calc.calc_price_total();
        // Each order adds to all four levels at once, so every level's totals match the sum of its
        // orders.
        for (Totals* sum : {&grand, &customer.sum, &site.sum, &recipe.sum}) {
            sum->add(volume, concrete, transport, surcharges, total);
        }
        recipe.orders.push_back(model::order_model().as_template_dict(order));
    }

    Value customer_map = Value::object();
    Value customer_list = Value::array();
    for (const auto& [customer_name, customer] : customers) {
        Value site_map = Value::object();
        Value site_list = Value::array();
        for (const auto& [site_label, site] : customer.sites) {
            Value recipe_map = Value::object();
            Value recipe_list = Value::array();
            for (const auto& [recipe_label, recipe] : site.recipes) {
                const Value sum = recipe.sum.as_value(volume_precision, mark);
                // The order mappings are copied into both the map and the list.
                recipe_map[recipe_label] = {{"items", recipe.orders}, {"sum", sum}};
                recipe_list.push_back(
                    {{"name", recipe_label}, {"sum", sum}, {"orders", recipe.orders}});
            }
            const Value sum = site.sum.as_value(volume_precision, mark);
            site_map[site_label] = {{"items", std::move(recipe_map)}, {"sum", sum}};
            site_list.push_back(
                {{"name", site_label}, {"sum", sum}, {"recipes", std::move(recipe_list)}});
        }
        const Value sum = customer.sum.as_value(volume_precision, mark);
        customer_map[customer_name] = {
            {"str", customer.str}, {"items", std::move(site_map)}, {"sum", sum}};
        customer_list.push_back({{"name", customer_name},
                                 {"str", customer.str},
                                 {"sum", sum},
                                 {"sites", std::move(site_list)}});
    }

    // VAT is computed on the sum of concrete, transport and surcharges rather than on the summed
    // order totals; a missing result is written as null.
    const double taxable = grand.price_concrete + grand.price_transport + grand.price_surcharges;
    const auto supertotal_vat = model::vat(taxable);
    const auto supertotal_with_vat = model::with_vat(taxable);
    Value record = period_record("production_overview", since, until);
    record["title"] = translator("{production_overview}");
    record["note"] = "";
    record["customers"] = std::move(customer_map);
    record["customer_str"] = customer_str(customer_id, translator);
    record["totals"] = grand.as_value(volume_precision, mark);
    record["supertotal_vat"] = supertotal_vat ? Value(*supertotal_vat) : Value(nullptr);
    record["supertotal_with_vat"] =
        supertotal_with_vat ? Value(*supertotal_with_vat) : Value(nullptr);
    record["show_pumps_excluded_note"] = is_on(Switch::MODULE_PUMPS);
    // The raw "site" parameter is echoed back as given.
    record["site"] = param(params, "site").value_or("");
    record["construction_site_name"] = site_name;
    record["customer_groups"] = std::move(customer_list);
    return {"printouts/stat_production_overview.html", std::move(record)};
}

Printout taxdocuments_overview_report(const Params& params) {
    const auto [since, until] = _since_until_from_params(params);
    const DecimalMark mark = decimal_mark(bool_param(params, "decimal_comma", false));
    refuse_export_format(params);
    const Translator translator = tran(request_lang(params));
    // Unlike the production overview, payment_type may be absent here; empty or "__ALL__" applies
    // no filter.
    const std::string payment_type = param(params, "payment_type").value_or("");
    const auto customer_id = id_param(params, "customer");
    // The site filter comes from "construction_site", not from "site" as in the production
    // overview.
    const auto site_id = id_param(params, "construction_site");
    const std::string site_name =
        name_of(model::construction_site_model(), site_id, model::construction_site::name.name);
    const int currency_precision = get_currency_rounding_precision();

    const model::TaxDocumentModel& documents = model::taxdocument_model();
    model::Query query = documents.select()
                             .where(model::taxdocument::t_tax.name, ">=", since)
                             .where(model::taxdocument::t_tax.name, "<=", until);
    if (!payment_type.empty() && payment_type != "__ALL__") {
        query.where(model::taxdocument::payment_type.name, "=",
                    whole_number(payment_type, "payment_type"));
    }
    if (customer_id) {
        query.where(model::taxdocument::customer.name, "=", *customer_id);
    }
    // Ordered by the tax date, then by number.
    std::vector<Record> found = query.order_by(model::taxdocument::t_tax.name)
                                    .order_by(model::taxdocument::number.name)
                                    .all();

    Value rows = Value::array();
    double net = 0, vat = 0, grand_total = 0, rounding = 0, to_pay = 0;
    for (const Record& document : found) {
        // All three counts start at zero so that each key exists even for kinds that
        // billable_kinds does not list.
        std::map<std::string, long long> counts = {
            {"Order", 0}, {"PumpOrder", 0}, {"MaterialSale", 0}};
        // Without a site filter every document is kept; with one, a document is kept when any item
        // of any billable kind is on that site. The counts are still taken for every kind.
        bool on_site = !site_id;
        for (const model::BillableKind& kind : model::billable_kinds()) {
            const std::vector<Record> items = documents.items(document, kind);
            counts[kind.table] = static_cast<long long>(items.size());
            if (site_id && !on_site) {
                on_site = std::any_of(items.begin(), items.end(), [&](const Record& item) {
                    return item.get("construction_site") == Value(*site_id);
                });
            }
        }
        if (!on_site) {
            continue;
        }
        const model::TaxAmounts amounts = documents.amounts(document);
        const auto date_of = [](std::optional<long long> instant) {
            const std::string text =
                instant ? to_human_datetime(static_cast<double>(*instant)) : std::string();
            // Keeps the date before the first space of the date-time text, empty when there is no
            // instant; a text without a space is kept whole.
            return text.substr(0, text.find(' '));
        };
        const auto payment = document.get(model::taxdocument::payment_type);
        const auto rate = document.get(model::taxdocument::vat_rate);
        const auto customer = documents.related(document, model::taxdocument::customer.name);
        rows.push_back(
            {{"number", documents.full_number(document)},
             {"t_issue_str", date_of(document.get(model::taxdocument::t_issue))},
             {"t_tax_str", date_of(document.get(model::taxdocument::t_tax))},
             {"customer_name", customer ? customer->get(model::customer::name).value_or("") : ""},
             {"payment_type_name",
              payment ? model::payment_type_enumeration().tran(*payment) : std::string()},
             {"order_count", counts["Order"]},
             {"pump_order_count", counts["PumpOrder"]},
             {"material_sale_count", counts["MaterialSale"]},
             {"vat_rate_str", rate ? rounded_text(rate, 1, mark) : ""},
             {"price_net_str", rounded_text(amounts.net, currency_precision, mark)},
             {"price_vat_str", rounded_text(amounts.vat, currency_precision, mark)},
             {"price_grand_total_str", rounded_text(amounts.grand_total, currency_precision, mark)},
             {"rounding_str", rounded_text(amounts.rounding, currency_precision, mark)},
             {"price_to_pay_str", rounded_text(amounts.to_pay, currency_precision, mark)}});
        // Totals are summed from the unrounded amounts and rounded once, so they can differ from
        // the sum of the rounded row texts.
        net += amounts.net;
        vat += amounts.vat;
        grand_total += amounts.grand_total;
        rounding += amounts.rounding;
        to_pay += amounts.to_pay;
    }
    Value record = period_record("taxdocuments_overview", since, until);
    record["title"] = translator("{taxdocuments_overview}");
    record["customer_str"] = customer_str(customer_id, translator);
    record["construction_site_name"] = site_name;
    record["rows"] = std::move(rows);
    record["totals"] = {{"price_net", rounded_text(net, currency_precision, mark)},
                        {"price_vat", rounded_text(vat, currency_precision, mark)},
                        {"price_grand_total", rounded_text(grand_total, currency_precision, mark)},
                        {"rounding", rounded_text(rounding, currency_precision, mark)},
                        {"price_to_pay", rounded_text(to_pay, currency_precision, mark)}};
    return {"printouts/stat_taxdocuments_overview.html", std::move(record)};
}

} // namespace qeldispatch::exporting
