// The switches of the HJSON configuration that turn whole features on and off. Code names a
// switch by its constant, so a misspelt switch is a compile error and never reads as "off".
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch {

enum class Switch {
    NONE, // no gate: always on
    MODULE_PRICES,
    MODULE_CARS,
    MODULE_DELIVERY_SHEETS,
    MODULE_LOGIN,
    MODULE_CONTRACTS,
    MODULE_PUMPS,
    MODULE_STOCK,
    MODULE_SAMPLES,
    MODULE_STATISTICS,
    TRANSPORT_ZONES,
    CONTINUOUS_MODE_ENABLED,
    ARES_DISABLED,
    RPO_DISABLED,
};

// The key of each switch in the configuration file, in the order of the enumeration.
inline constexpr std::array<std::string_view, 14> SWITCH_KEYS = {"",
                                                                 "module_prices",
                                                                 "module_cars",
                                                                 "module_delivery_sheets",
                                                                 "module_login",
                                                                 "module_contracts",
                                                                 "module_pumps",
                                                                 "module_stock",
                                                                 "module_samples",
                                                                 "module_statistics",
                                                                 "transport_zones",
                                                                 "continuous_mode_enabled",
                                                                 "ares_disabled",
                                                                 "rpo_disabled"};
static_assert(SWITCH_KEYS.size() == static_cast<size_t>(Switch::RPO_DISABLED) + 1,
              "every switch has its key");

constexpr std::string_view switch_key(Switch gate) {
    return SWITCH_KEYS[static_cast<size_t>(gate)];
}

// The switch of a key; nothing for a key that names no switch.
std::optional<Switch> switch_named(std::string_view key);

// Whether the switch is on in the process's configuration (glo::setup); NONE is always on.
bool is_on(Switch gate);

// Keys of `settings` that look like module switches ("module_...") but name none: a misspelt
// switch in the configuration file, which would otherwise read as off. Start-up warns of them.
std::vector<std::string> unknown_module_switches(const nlohmann::ordered_json& settings);

} // namespace qeldispatch
