/*
 * Holds the caption tables of the shared enumerations and the lookups over them. Each accessor
 * builds its EnumerationInfo once, as a function-local static, and returns a reference that stays
 * valid for the program's life, so field specs may keep pointers to it. member does a linear
 * search that both tran and form_options use, while get_allowed_change and to_enum_str work on the
 * enum types directly. check_enumeration_captions walks every accessor so that a member with an
 * empty caption is caught at start-up.
 */
#include "qeldispatch/model/record/enumeration.hpp"

#include <stdexcept>

namespace qeldispatch::model {

// Linear search in declaration order; returns the first member with the value, or nullptr when
// none has it, so callers must test the result.
const EnumerationMember* EnumerationInfo::member(long long value) const {
    for (const auto& candidate : members) {
        if (candidate.value == value) {
            return &candidate;
        }
    }
    return nullptr;
}

// Goes through member, so an unknown value such as 9 for OrderStatus throws with the text "9 is
// not a member of OrderStatus".
const std::string& EnumerationInfo::tran(long long value) const {
    if (const auto* found = member(value)) {
        return found->caption;
    }
    throw std::out_of_range(std::to_string(value) + " is not a member of " + name);
}

nlohmann::ordered_json
EnumerationInfo::form_options(const std::optional<std::vector<long long>>& subset) const {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    // The empty option leads even when a subset is given.
    if (empty_option_first) {
        options.push_back({{"id", nullptr}, {"title", "{not_set}"}});
    }
    const auto add = [&](const EnumerationMember& member) {
        options.push_back({{"id", member.value}, {"title", member.caption}});
    };
    // Subset values that are no member are skipped without error, and a value listed twice yields
    // two options; e.g. {6, 1} gives the option for 6 before the one for 1.
    if (subset) {
        for (const auto value : *subset) {
            if (const auto* found = member(value)) {
                add(*found);
            }
        }
    } else {
        for (const auto& member : members) {
            add(member);
        }
    }
    return options;
}

const EnumerationInfo& order_status_enumeration() {
    // Built on the first call only; the member values equal those of the OrderStatus enum.
    static const EnumerationInfo info{
        "OrderStatus",
        {{"SENT", 0, "{Sent to manager}"},
         {"PRODUCTION", 1, "{In production}"},
         {"FINISHED", 2, "{Finished}"},
         {"ABORTED", 3, "{Aborted}"},
         {"ABORTED_BEFORE_PRODUCTION", 4, "{Aborted before production}"},
         {"ABORTED_IN_PRODUCTION", 5, "{Aborted in production}"},
         {"FINISHED_WITHOUT_PRODUCTION", 6, "{Finished without production}"}}};
    return info;
}

const EnumerationInfo& payment_type_enumeration() {
    // The trailing true sets empty_option_first, so this drop-down starts with the "{not_set}"
    // option; weather does the same.
    static const EnumerationInfo info{"PaymentType",
                                      {{"CASH", 0, "{Cash}"},
                                       {"INVOICE", 1, "{Invoice}"},
                                       {"CREDIT", 2, "{Credit}"},
                                       {"CARD", 3, "{Card}"}},
                                      true};
    return info;
}

const EnumerationInfo& tax_rounding_policy_enumeration() {
    static const EnumerationInfo info{
        "TaxRoundingPolicy",
        {{"NEVER", 0, "{never}"}, {"CASH", 1, "{Cash}"}, {"ALWAYS", 2, "{always}"}}};
    return info;
}

const EnumerationInfo& surcharge_price_type_enumeration() {
    static const EnumerationInfo info{
        "SurchargePriceType",
        {{"FIXED", 0, "{price_fixed}"},
         {"PER_CUBIC_METER", 1, "{price_per_m3}"},
         {"PER_OTHER_UNIT", 2, "{price_per_other_unit}"},
         {"PRICE_CONCRETE_PERCENTAGE", 3, "{price_concrete_percentage}"}}};
    return info;
}

const EnumerationInfo& weather_enumeration() {
    static const EnumerationInfo info{"Weather",
                                      {{"SUNNY", 0, "{weather_sunny}"},
                                       {"PARTLY_CLOUDY", 1, "{weather_partly_cloudy}"},
                                       {"CLOUDY", 2, "{weather_cloudy}"},
                                       {"CLOUDY_RAINY", 3, "{weather_cloudy_rainy}"},
                                       {"CLOUDY_SNOWY", 4, "{weather_cloudy_snowy}"},
                                       {"OVERCAST", 5, "{weather_overcast}"},
                                       {"OVERCAST_RAINY", 6, "{weather_overcast_rainy}"},
                                       {"OVERCAST_SNOWY", 7, "{weather_overcast_snowy}"},
                                       {"FOGGY", 8, "{weather_foggy}"}},
                                      true};
    return info;
}

const EnumerationInfo& print_event_enumeration() {
    static const EnumerationInfo info{
        "PrintEvent",
        {{"NEVER", 0, "{never}"},
         {"ORDER_CREATED", 1, "{print_event_order_created}"},
         {"PRODUCTION_STARTED", 2, "{print_event_production_started}"},
         {"FIRST_BATCH_DOSED", 3, "{print_event_first_batch_dosed}"},
         {"FIRST_BATCH_COMPLETED", 4, "{print_event_first_batch_completed}"},
         {"LAST_BATCH_DOSED", 5, "{print_event_last_batch_dosed}"},
         {"LAST_BATCH_COMPLETED", 6, "{print_event_last_batch_completed}"},
         {"BATCH_COMPLETED", 7, "{print_event_batch_completed}"}}};
    return info;
}

std::vector<OrderStatus> get_allowed_change(OrderStatus status) {
    using S = OrderStatus;
    // FINISHED, ABORTED_BEFORE_PRODUCTION, ABORTED_IN_PRODUCTION and FINISHED_WITHOUT_PRODUCTION
    // fall to default and get an empty list, which makes them final.
    switch (status) {
    case S::SENT:
        // A sent order may move to each of the other six statuses.
        return {S::PRODUCTION,
                S::FINISHED,
                S::ABORTED,
                S::ABORTED_IN_PRODUCTION,
                S::ABORTED_BEFORE_PRODUCTION,
                S::FINISHED_WITHOUT_PRODUCTION};
    case S::PRODUCTION:
        // Once in production an order can only finish or be interrupted; plain ABORTED is no
        // longer offered.
        return {S::FINISHED, S::ABORTED_IN_PRODUCTION};
    case S::ABORTED:
        // The plant's answer to a cancel: deleted before production, finished anyway, or (the
        // cancel came when production had started) interrupted.
        return {S::ABORTED_BEFORE_PRODUCTION, S::FINISHED, S::ABORTED_IN_PRODUCTION};
    default:
        return {};
    }
}

std::string to_enum_str(Weather weather) {
    // The words are indexed by the Weather value, so their order must follow the enum:
    // PARTLY_CLOUDY (1) gives "partly_cloudy".
    static const char* const words[] = {"sunny",          "partly_cloudy",  "cloudy",
                                        "cloudy_rainy",   "cloudy_snowy",   "overcast",
                                        "overcast_rainy", "overcast_snowy", "foggy"};
    const auto index = static_cast<size_t>(weather);
    // A value past the table, or a negative one turned into a large size_t by the cast, throws
    // instead of reading outside the array.
    if (index >= std::size(words)) {
        throw std::out_of_range("not a weather: " + std::to_string(index));
    }
    return words[index];
}

void check_captions(const EnumerationInfo& enumeration) {
    // Collects the names of captionless members joined by ", ", so members B and C without
    // captions give "B, C".
    std::string missing;
    for (const auto& member : enumeration.members) {
        if (member.caption.empty()) {
            missing += (missing.empty() ? "" : ", ") + member.name;
        }
    }
    if (!missing.empty()) {
        throw std::logic_error("Missing translations for " + enumeration.name + ": " + missing);
    }
}

// Calling each accessor here also builds its static table, so this call constructs them all.
void check_enumeration_captions() {
    for (const auto* enumeration :
         {&order_status_enumeration(), &payment_type_enumeration(),
          &tax_rounding_policy_enumeration(), &surcharge_price_type_enumeration(),
          &weather_enumeration(), &print_event_enumeration()}) {
        check_captions(*enumeration);
    }
}

} // namespace qeldispatch::model
