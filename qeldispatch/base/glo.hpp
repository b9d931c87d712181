// Process-wide values. `cfg` paths, `setup` and `captions` are written by start-up before any
// other thread starts and only read afterwards; the flags are atomics read and written whole.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>

namespace qeldispatch::glo {

// The run-time configuration record.
struct GlobalConfig {
    GlobalConfig() = default;
    // Copies take the values of the atomics at the time of the copy.
    GlobalConfig(const GlobalConfig& other) { *this = other; }
    GlobalConfig& operator=(const GlobalConfig& other);

    std::string input_path;      // folder of the manager's reports
    std::string output_path;     // folder for order and cancel files
    std::string material_ini_fn; // material list file
    bool standby_mode = false;
    bool velbo_bridge_mode = false;
    std::string standby_path;      // when standby_mode
    std::string velbo_config_path; // when velbo_bridge_mode

    // Whether the production-enable file exists; absent until the standby bridge first looks.
    void set_production_enabled(bool enabled) { production_enabled_.store(enabled ? 1 : 0); }
    std::optional<bool> production_enabled() const;

    // Time of the last manual production enable in Unix seconds; 0.0 means never.
    std::atomic<double> _production_enabled_manual_t{0.0};

    // The record as text for the start-up log.
    std::string describe() const;

private:
    std::atomic<int> production_enabled_{-1};
};

extern GlobalConfig cfg;

// The HJSON configuration after defaults.
extern nlohmann::ordered_json setup;

// Caption key -> (language code -> text).
extern nlohmann::ordered_json captions;

// Set by any thread that changed materials; taken and cleared by the main loop.
extern std::atomic<bool> export_material_ini;

} // namespace qeldispatch::glo
