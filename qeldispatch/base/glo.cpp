/*
 * Defines the process-wide configuration values, plus the GlobalConfig methods that handle its
 * three-state production flag and its copying.
 */
#include "qeldispatch/base/glo.hpp"

#include <fmt/format.h>

namespace qeldispatch::glo {

GlobalConfig cfg;
nlohmann::ordered_json setup = nlohmann::ordered_json::object();
nlohmann::ordered_json captions = nlohmann::ordered_json::object();
std::atomic<bool> export_material_ini{false};

std::optional<bool> GlobalConfig::production_enabled() const {
    // The atomic holds -1 until set_production_enabled runs, then 1 or 0. The value -1 maps to
    // nullopt.
    const int value = production_enabled_.load();
    if (value < 0) {
        return std::nullopt;
    }
    return value == 1;
}

std::string GlobalConfig::describe() const {
    const auto enabled = production_enabled();
    // An unset production flag prints as "absent".
    return fmt::format(
        "GlobalConfig(input_path='{}', output_path='{}', material_ini_fn='{}', "
        "standby_mode={}, velbo_bridge_mode={}, standby_path='{}', velbo_config_path='{}', "
        "_production_enabled={}, _production_enabled_manual_t={})",
        input_path, output_path, material_ini_fn, standby_mode, velbo_bridge_mode, standby_path,
        velbo_config_path, enabled ? (*enabled ? "true" : "false") : "absent",
        _production_enabled_manual_t.load());
}

GlobalConfig& GlobalConfig::operator=(const GlobalConfig& other) {
    if (this == &other) {
        return *this;
    }
    input_path = other.input_path;
    output_path = other.output_path;
    material_ini_fn = other.material_ini_fn;
    standby_mode = other.standby_mode;
    velbo_bridge_mode = other.velbo_bridge_mode;
    standby_path = other.standby_path;
    velbo_config_path = other.velbo_config_path;
    // Atomics cannot be copied, so each one is read with load and written with store. The two are
    // copied separately, not as one snapshot.
    production_enabled_.store(other.production_enabled_.load());
    _production_enabled_manual_t.store(other._production_enabled_manual_t.load());
    return *this;
}

} // namespace qeldispatch::glo
