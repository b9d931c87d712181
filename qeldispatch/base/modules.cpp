/*
 * Maps configuration keys to switches, and reads switches from the process's configuration.
 */
#include "qeldispatch/base/modules.hpp"

#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"

namespace qeldispatch {

std::optional<Switch> switch_named(std::string_view key) {
    // Starting at 1 keeps NONE's empty key from ever matching, so an empty key yields nothing.
    for (size_t index = 1; index < SWITCH_KEYS.size(); ++index) {
        if (SWITCH_KEYS[index] == key) {
            return static_cast<Switch>(index);
        }
    }
    return std::nullopt;
}

bool is_on(Switch gate) {
    return gate == Switch::NONE || is_switch_on(glo::setup, std::string(switch_key(gate)));
}

std::vector<std::string> unknown_module_switches(const nlohmann::ordered_json& settings) {
    std::vector<std::string> unknown;
    // A null or array setting reports nothing.
    if (!settings.is_object()) {
        return unknown;
    }
    for (const auto& [key, value] : settings.items()) {
        // Only keys with the module_ prefix are checked, so a misspelt transport_zones goes
        // unreported.
        if (key.starts_with("module_") && !switch_named(key)) {
            unknown.push_back(key);
        }
    }
    return unknown;
}

} // namespace qeldispatch
