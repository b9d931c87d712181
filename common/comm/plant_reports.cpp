/*
 * Builds the controller's reports as ini documents from a PlantOrder and the figures of one batch
 * or truck. Each report starts from the Order section, with the Recipe section added for batch
 * reports, and then adds its own section through the *_to_ini writers. Later stages therefore
 * carry the earlier sections: a be2 document holds Order, Recipe, Batch_Request, Batch_Evidence1
 * and Batch_Evidence2. Material lines follow the recipe's order and take their weights from the
 * same position in the batch's vectors.
 */
#include "common/comm/plant_reports.hpp"

#include "common/text/number_text.hpp"

namespace qel::comm {

namespace {

// A static empty array, so that materials() can return a reference that stays valid when the
// recipe has no lines.
const Record& empty_array() {
    static const Record none = Record::array();
    return none;
}

Record order_section(const PlantOrder& order, double t) {
    return Record{{"ID", order.id()}, {"Number", order.number()}, {"t", t}};
}

// A line with no weight at its position gets 0. For example, with requested {100, 200} and three
// recipe lines, the third line weighs 0.
double weight_at(const std::vector<double>& weights, std::size_t index) {
    return index < weights.size() ? weights[index] : 0.0;
}

// Silo_Major and Bin are the line's 1-based position in the recipe. Water_Correction and the two
// water temperatures are fixed at 0 and 15.
Record request_record(const PlantOrder& order, const BatchFigures& batch) {
    Record lines = Record::array();
    std::size_t index = 0;
    for (const auto& line : order.materials()) {
        lines.push_back({{"_k_orig", line.value("_k_orig", "")},
                         {"Weight", weight_at(batch.requested, index)},
                         {"Silo_Major", static_cast<long long>(index + 1)},
                         {"Bin", static_cast<long long>(index + 1)}});
        ++index;
    }
    return Record{{"ID", order.id()},
                  {"t", batch.request_t},
                  {"Sequence", batch.sequence},
                  {"Total", batch.total},
                  {"Volume", batch.volume},
                  {"ContinuousMode", order.continuous() ? 1 : 0},
                  {"Batch_Moisture", batch.moisture},
                  {"Water_Correction", 0.0},
                  {"Water_Temperature", 15.0},
                  {"Water_Temperature_Calculated", 15.0},
                  {"materials", lines}};
}

// These are the dosed counterparts of request_record's lines, with Humidity 0 in place of a Bin.
Record dosed_lines(const PlantOrder& order, const BatchFigures& batch) {
    Record lines = Record::array();
    std::size_t index = 0;
    for (const auto& line : order.materials()) {
        lines.push_back({{"_k_orig", line.value("_k_orig", "")},
                         {"Weight", weight_at(batch.dosed, index)},
                         {"Silo_Major", static_cast<long long>(index + 1)},
                         {"Humidity", 0.0}});
        ++index;
    }
    return lines;
}

ini::QelConfigParser with_order_and_recipe(const PlantOrder& order, double t) {
    ini::QelConfigParser document;
    order_to_ini(order_section(order, t), document);
    recipe_to_ini(order.recipe, document);
    return document;
}

} // namespace

long long PlantOrder::id() const {
    const auto found = order.find("ID");
    // An ID that is missing, null or not an integer gives 0.
    return found != order.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

long long PlantOrder::number() const {
    const auto found = order.find("Number");
    if (found == order.end() || !found->is_string()) {
        return 0;
    }
    // order_prototype types Number as text, so it is parsed here. Text that is not an integer
    // gives 0.
    return text::parse_integer(found->get<std::string>()).value_or(0);
}

double PlantOrder::volume() const {
    const auto found = order.find("Volume");
    return found != order.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool PlantOrder::continuous() const {
    const auto found = order.find("ContinuousMode");
    // Only a nonzero integer means continuous; a missing or null ContinuousMode gives false.
    return found != order.end() && found->is_number_integer() && found->get<long long>() != 0;
}

const Record& PlantOrder::materials() const {
    const auto found = recipe.find("materials");
    return found != recipe.end() && found->is_array() ? *found : empty_array();
}

std::optional<PlantOrder> plant_order_from_ini(const ini::QelConfigParser& order_file) {
    auto order = order_from_ini(order_file);
    if (!order) {
        return std::nullopt;
    }
    auto recipe = recipe_from_ini(order_file);
    // An order without a Recipe section gets an empty recipe, whose materials() is then the empty
    // array. A ConversionError from reading either section is not caught here.
    return PlantOrder{std::move(*order), recipe ? std::move(*recipe) : Record::object()};
}

ini::QelConfigParser order_report(const PlantOrder& order, double t) {
    ini::QelConfigParser document;
    order_to_ini(order_section(order, t), document);
    return document;
}

ini::QelConfigParser production_start_report(const PlantOrder& order, double t,
                                             long long batch_count) {
    // Starts from the Order-only report, so the std document holds Order and Production_Start.
    ini::QelConfigParser document = order_report(order, t);
    production_start_to_ini(
        {{"t", t}, {"batch_count", batch_count}, {"ContinuousMode", order.continuous() ? 1 : 0}},
        document);
    return document;
}

ini::QelConfigParser batch_request_report(const PlantOrder& order, const BatchFigures& batch) {
    // The Order section's t is the batch's request time.
    ini::QelConfigParser document = with_order_and_recipe(order, batch.request_t);
    batch_request_to_ini(request_record(order, batch), document);
    return document;
}

ini::QelConfigParser batch_evidence_report(const PlantOrder& order, const BatchFigures& batch,
                                           int stage) {
    ini::QelConfigParser document = batch_request_report(order, batch);
    batch_evidence1_to_ini({{"ID", order.id()},
                            {"t", batch.dosing_end_t},
                            {"Water_Correction", 0.0},
                            {"ProductionMode", "AUTO"},
                            {"materials", dosed_lines(order, batch)}},
                           document);
    // Any stage other than 2 gives the be1 content: Order, Recipe, Batch_Request and
    // Batch_Evidence1.
    if (stage == 2) {
        // Moisture and Cement_Temperature are written as text made by real_text.
        // batch_evidence2_prototype does not list them, so a reader gets them back as strings.
        batch_evidence2_to_ini({{"Total", batch.total},
                                {"Volume", batch.volume},
                                {"Mixing_Duration", batch.mixing_duration},
                                {"Consistency", batch.consistency},
                                {"Water_AdditionalKg", batch.water_additional},
                                {"ID", order.id()},
                                {"t", batch.completion_t},
                                {"ProductionMode", "AUTO"},
                                {"Moisture", text::real_text(batch.moisture)},
                                {"Cement_Temperature", text::real_text(batch.cement_temperature)}},
                               document);
    }
    return document;
}

ini::QelConfigParser continuous_evidence_report(const PlantOrder& order,
                                                const BatchFigures& batch) {
    ini::QelConfigParser document = batch_request_report(order, batch);
    // Truck_Sequence is the batch's sequence. This section carries the completion time, while the
    // Order section keeps the request time.
    continuous_evidence_to_ini({{"t", batch.completion_t},
                                {"Volume", batch.volume},
                                {"Truck_Sequence", batch.sequence},
                                {"materials", dosed_lines(order, batch)}},
                               document);
    return document;
}

ini::QelConfigParser interruption_report(const PlantOrder& order, double t, long long batch_count,
                                         long long completed) {
    ini::QelConfigParser document = order_report(order, t);
    std::string numbers;
    // Joins the numbers 1 to completed with commas: completed 3 gives "1,2,3", and completed 0
    // gives "". The same list is written as sent, dosed and completed.
    for (long long number = 1; number <= completed; ++number) {
        numbers += (numbers.empty() ? "" : ",") + std::to_string(number);
    }
    interruption_to_ini({{"ID", order.id()},
                         {"batch_count", batch_count},
                         {"batches_sent", numbers},
                         {"batches_dosed", numbers},
                         {"batches_completed", numbers}},
                        document);
    return document;
}

} // namespace qel::comm
