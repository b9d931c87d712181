// The enumerations shared by the whole system. In records, JSON and the database a member is
// its integer; each member has a caption key, and every enumeration offers the option list of a
// drop-down field.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

struct EnumerationMember {
    std::string name;
    long long value;
    std::string caption; // caption key, such as "{Sent to manager}"
};

struct EnumerationInfo {
    std::string name;
    std::vector<EnumerationMember> members;
    bool empty_option_first = false; // an option {id: null, title: "{not_set}"} leads the list

    const EnumerationMember* member(long long value) const;
    // The member's caption key; throws std::out_of_range for a value that is no member.
    const std::string& tran(long long value) const;
    // One option {id, title} per member in declaration order, or per member of `subset` in the
    // subset's order.
    nlohmann::ordered_json
    form_options(const std::optional<std::vector<long long>>& subset = std::nullopt) const;
};

enum class OrderStatus : long long {
    SENT = 0,
    PRODUCTION = 1,
    FINISHED = 2,
    ABORTED = 3,
    ABORTED_BEFORE_PRODUCTION = 4,
    ABORTED_IN_PRODUCTION = 5,
    FINISHED_WITHOUT_PRODUCTION = 6,
};

enum class PaymentType : long long { CASH = 0, INVOICE = 1, CREDIT = 2, CARD = 3 };

enum class TaxRoundingPolicy : long long { NEVER = 0, CASH = 1, ALWAYS = 2 };

enum class SurchargePriceType : long long {
    FIXED = 0,
    PER_CUBIC_METER = 1,
    PER_OTHER_UNIT = 2,
    PRICE_CONCRETE_PERCENTAGE = 3,
};

enum class Weather : long long {
    SUNNY = 0,
    PARTLY_CLOUDY = 1,
    CLOUDY = 2,
    CLOUDY_RAINY = 3,
    CLOUDY_SNOWY = 4,
    OVERCAST = 5,
    OVERCAST_RAINY = 6,
    OVERCAST_SNOWY = 7,
    FOGGY = 8,
};

enum class PrintEvent : long long {
    NEVER = 0,
    ORDER_CREATED = 1,
    PRODUCTION_STARTED = 2,
    FIRST_BATCH_DOSED = 3,
    FIRST_BATCH_COMPLETED = 4,
    LAST_BATCH_DOSED = 5,
    LAST_BATCH_COMPLETED = 6,
    BATCH_COMPLETED = 7,
};

const EnumerationInfo& order_status_enumeration();
const EnumerationInfo& payment_type_enumeration();
const EnumerationInfo& tax_rounding_policy_enumeration();
const EnumerationInfo& surcharge_price_type_enumeration();
const EnumerationInfo& weather_enumeration();
const EnumerationInfo& print_event_enumeration();

// The statuses to which an order may move from `status`.
std::vector<OrderStatus> get_allowed_change(OrderStatus status);

// The fixed lower-case word of a weather, written into the order file ("partly_cloudy").
std::string to_enum_str(Weather weather);

// Fails with "Missing translations for {name}: {members}" when a member has no caption.
void check_captions(const EnumerationInfo& enumeration);
// Checks every enumeration above; start-up calls it before anything else uses them.
void check_enumeration_captions();

} // namespace qeldispatch::model
