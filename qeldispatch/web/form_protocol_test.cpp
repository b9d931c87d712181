/*
 * Checks the form helpers against literal JSON: the flat and nested record forms, the prefixed
 * field list, the period buttons and their actions, and the menu under two switch settings. The
 * menu test sets glo::setup directly and puts the saved value back at its end.
 */
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/web/form_protocol.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::web {
namespace {

// "x" has no underscore and "n" is not an object, so each conversion drops one input entry.
TEST(PrefixedFields, NestedAndFlatForms) {
    EXPECT_EQ(prefixed_to_nested({{"order_value_modified", 1}, {"delivery_id", 2}, {"x", 3}}),
              Value({{"order", {{"value_modified", 1}}}, {"delivery", {{"id", 2}}}}));
    EXPECT_EQ(nested_to_prefixed({{"order", {{"id", 1}}}, {"delivery", {{"car", 2}}}, {"n", 5}}),
              Value({{"order_id", 1}, {"delivery_car", 2}}));
    const Value fields = prefixed_form_fields(
        {{"order",
          {{{"k", "volume"}, {"title", "{Volume}"}},
           {{"_value_modifier", true}, {"k", "price"}, {"original_k", "_price"}},
           {{"_button", true}, {"_action", "load_fk_data"}, {"button_label", "{Load}"}},
           Value::array({{{"k", "in_a_column"}}})}},
         {"delivery", {{{"k", "car"}}}}});
    // The nested array under "order" is dropped, so three order fields plus one delivery field
    // give four.
    ASSERT_EQ(fields.size(), 4U);
    EXPECT_EQ(fields[0]["k"], "order_volume");
    EXPECT_EQ(fields[1]["k"], "order_price");
    EXPECT_EQ(fields[1]["original_k"], "order__price");
    // The button had no `k`, so it gets the synthetic key, while the other fields keep their
    // prefixed `k`.
    EXPECT_EQ(fields[2]["k"], "order__action");
    EXPECT_EQ(fields[3]["k"], "delivery_car");
}

TEST(PeriodActions, ButtonsAndRanges) {
    const Value buttons = _datetime_range_buttons("last");
    ASSERT_EQ(buttons["group"].size(), 4U);
    // Index 2 is the third unit in PERIOD_UNITS, "month".
    EXPECT_EQ(buttons["group"][2]["_action"], "last_month");
    EXPECT_EQ(buttons["group"][2]["button_label"], "{last_month}");

    const Value item = process_datetime_action({{"_action", "this_year"}, {"x", 1}});
    EXPECT_FALSE(item.contains("_action"));
    // Only the date and time suffixes are compared, so the checks hold whatever the current year
    // is.
    EXPECT_TRUE(item["since"].get<std::string>().ends_with("-01-01 00:00:00"));
    EXPECT_TRUE(item["until"].get<std::string>().ends_with("-12-31 23:59:59"));
    const Value other = {{"_action", "apply"}};
    // "apply" is not an era-unit pair, so the item comes back equal to its input.
    EXPECT_EQ(process_datetime_action(other), other);
}

// Uses get on each item's "name", which throws for an item without a string name. Every top-level
// menu entry has one.
std::vector<std::string> names(const Value& menu) {
    std::vector<std::string> found;
    for (const auto& item : menu) {
        found.push_back(item["name"].get<std::string>());
    }
    return found;
}

TEST(Menu, FollowsTheSwitchesAndLocks) {
    // The checks are all EXPECT and none of them aborts, so the restore at the end still runs
    // after a failure.
    const auto saved = glo::setup;
    glo::setup = Value::object();
    const auto nothing_locked = [](const std::string&) { return false; };
    Value menu = build_menu(nothing_locked, false, false);
    EXPECT_EQ(names(menu),
              (std::vector<std::string>{"{Production}", "{Lists}", "{Misc}", "{Setup}"}));
    EXPECT_EQ(menu.back()["to"], "/setup");
    // With empty setup, three of the declared list entries pass their gates.
    EXPECT_EQ(menu[1]["children"].size(), 3U);
    EXPECT_EQ(menu[2]["children"].back()["url"], "do_reexport_materials");
    // Standby removes only the reexport entry, so Misc drops from three children to two.
    EXPECT_EQ(build_menu(nothing_locked, false, true)[2]["children"].size(), 2U);

    glo::setup = {{"module_login", true}, {"module_cars", true}, {"module_statistics", true}};
    // Only the table named "Car" reports a lock, so exactly the cars entry is expected to show
    // locked.
    menu = build_menu([](const std::string& table) { return table == "Car"; }, false, false);
    EXPECT_EQ(names(menu), (std::vector<std::string>{"{Production}", "{Lists}", "{Statistics}",
                                                     "{Misc}", "{Setup}", "{Log out}"}));
    EXPECT_EQ(menu.back()["url"], "logout");
    EXPECT_EQ(menu[4]["children"][1]["locked"], true); // users without can_edit_users
    const Value& lists = menu[1]["children"];
    EXPECT_EQ(lists[4]["to"], "/cars");
    EXPECT_EQ(lists[4]["locked"], true);
    // The fourth list entry shows a lock but its table is not "Car", so the callback returns
    // false.
    EXPECT_EQ(lists[3]["locked"], false);
    glo::setup = saved;
}

} // namespace
} // namespace qeldispatch::web
