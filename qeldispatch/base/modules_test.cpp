/*
 * Checks the module switches against the global setup. Each key of SWITCH_KEYS from index 1 on
 * maps back to its own Switch, and that switch is on exactly while its key is present.
 * unknown_module_switches reports the "module_" keys that name no switch.
 */
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/modules.hpp"

#include <gtest/gtest.h>

namespace qeldispatch {
namespace {

TEST(ModuleSwitches, EverySwitchReadsItsOwnKeyAndNoneIsAlwaysOn) {
    // The test overwrites the global setup, so it keeps a copy and puts it back at the end for the
    // tests that follow.
    const auto saved = glo::setup;
    // Index 0 is skipped here; Switch::NONE is checked on its own after the loop, where it must be
    // on with an empty setup.
    for (size_t index = 1; index < SWITCH_KEYS.size(); ++index) {
        const auto gate = static_cast<Switch>(index);
        EXPECT_EQ(switch_named(SWITCH_KEYS[index]), gate);
        glo::setup = {{std::string(SWITCH_KEYS[index]), true}};
        EXPECT_TRUE(is_on(gate)) << SWITCH_KEYS[index];
        glo::setup = {{std::string(SWITCH_KEYS[index]), "false"}}; // any text counts as on
        EXPECT_TRUE(is_on(gate));
        glo::setup = nlohmann::ordered_json::object();
        EXPECT_FALSE(is_on(gate));
    }
    EXPECT_TRUE(is_on(Switch::NONE));
    EXPECT_EQ(switch_named(""), std::nullopt);
    glo::setup = saved;
}

TEST(ModuleSwitches, AMisspeltModuleKeyOfTheConfigurationIsFound) {
    const nlohmann::ordered_json settings = {
        {"module_stok", true}, {"module_stock", true}, {"menu_colour", "red"}, {"module_", 1}};
    // Only the two keys with the "module_" prefix that match no switch are reported, in the order
    // of the settings. "menu_colour" lacks the prefix and "module_stock" is a known key; a
    // non-object input gives an empty list.
    EXPECT_EQ(unknown_module_switches(settings),
              (std::vector<std::string>{"module_stok", "module_"}));
    EXPECT_TRUE(unknown_module_switches(nlohmann::ordered_json::array()).empty());
}

} // namespace
} // namespace qeldispatch
