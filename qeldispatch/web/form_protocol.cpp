/*
 * Reshapes the JSON records that the browser's forms send and receive, and builds the menu. The
 * prefix helpers turn a mapping of records keyed by prefix into one flat record with "prefix_key"
 * names and back again. They also merge the field layouts of each prefix into one field list whose
 * keys match that flat record. The period helpers emit buttons whose `_action` names an era and a
 * unit, and process_datetime_action turns such an action back into `since` and `until` bounds.
 * build_menu assembles the menu tree in a fixed order, and module switches and a lock callback
 * decide which entries appear and which are marked locked.
 */
#include "qeldispatch/web/form_protocol.hpp"

#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/registry.hpp"

#include <array>

namespace qeldispatch::web {

namespace {

// Both the button builder and the action parser walk this array, so the buttons of a group come in
// this order and every action they emit is one the parser recognises.
constexpr std::array<const char*, 4> PERIOD_UNITS = {"day", "week", "month", "year"};

// Forwards to is_on so that the many switch tests in build_menu stay short.
bool on(Switch gate) {
    return is_on(gate);
}

} // namespace

// A prefix whose value is not an object contributes nothing, so {"n": 5} disappears. Keys come out
// in the input's order because Value is an ordered_json.
Value nested_to_prefixed(const Value& records) {
    Value flat = Value::object();
    for (const auto& [prefix, record] : records.items()) {
        if (!record.is_object()) {
            continue;
        }
        // When two pairs build the same flat name, the later one overwrites the earlier. For
        // example, prefix "a_b" with key "c" and prefix "a" with key "b_c" both give "a_b_c".
        for (const auto& [key, value] : record.items()) {
            flat[prefix + "_" + key] = value;
        }
    }
    return flat;
}

// This inverts nested_to_prefixed only for prefixes that hold no underscore, because the split
// point is the first underscore. A later key that maps to the same prefix and field overwrites the
// earlier one.
Value prefixed_to_nested(const Value& flat) {
    Value nested = Value::object();
    for (const auto& [key, value] : flat.items()) {
        const auto underscore = key.find('_');
        if (underscore == std::string::npos) {
            continue;
        }
        // A leading underscore gives an empty prefix, so "_x" lands under "" as field "x".
        // Indexing a missing prefix creates its object on first use.
        nested[key.substr(0, underscore)][key.substr(underscore + 1)] = value;
    }
    return nested;
}

// The prefixes are walked in input order, and each prefix's fields keep their order, so the flat
// list follows the per-prefix layouts one after another.
Value prefixed_form_fields(const Value& fields_by_prefix) {
    Value fields = Value::array();
    for (const auto& [prefix, list] : fields_by_prefix.items()) {
        for (const auto& field : list) {
            if (!field.is_object()) {
                continue; // a column of the prefix's own layout
            }
            Value copy = field;
            // Only string values are rewritten. For example, "original_k": "_price" under prefix
            // "order" becomes "order__price".
            for (const char* key : {"k", "original_k"}) {
                if (copy.contains(key) && copy[key].is_string()) {
                    copy[key] = prefix + "_" + copy[key].get<std::string>();
                }
            }
            // This runs after the prefixing, so a button that already had `k` keeps its prefixed
            // key. Only a button without `k` gets the synthetic "prefix__action" key.
            if (copy.value("_button", false) && !copy.contains("k")) {
                copy["k"] = prefix + "__action";
            }
            fields.push_back(std::move(copy));
        }
    }
    return fields;
}

// The era is not checked here. Only the "this" and "last" groups produce actions that
// process_datetime_action later recognises.
Value _datetime_range_buttons(const std::string& era) {
    Value group = Value::array();
    for (const char* unit : PERIOD_UNITS) {
        // The label is the action name wrapped in braces. For example, era "last" and unit "month"
        // give action "last_month" and label "{last_month}".
        const std::string action = era + "_" + unit;
        group.push_back(
            {{"_button", true}, {"_action", action}, {"button_label", "{" + action + "}"}});
    }
    return {{"group", std::move(group)}};
}

// The item is taken by value and the changed copy is returned. Non-objects, items without
// `_action` and items whose `_action` is not a string come back unchanged.
Value process_datetime_action(Value item) {
    if (!item.is_object() || !item.contains("_action") || !item["_action"].is_string()) {
        return item;
    }
    const std::string action = item["_action"].get<std::string>();
    // Every era-unit pair, eight in all, is tried against the action. For example, "this_year"
    // matches on the fourth unit of the first era.
    for (const char* era : {"this", "last"}) {
        for (const char* unit : PERIOD_UNITS) {
            if (action == std::string(era) + "_" + unit) {
                // The bounds come from date_time_range for that unit and era. Any existing `since`
                // or `until` on the item is overwritten.
                const auto [since, until] = date_time_range(unit, era);
                item["since"] = since;
                item["until"] = until;
                // `_action` is removed so the caller sees a plain item that carries only the
                // bounds.
                item.erase("_action");
                return item;
            }
        }
    }
    return item;
}

// The top-level order is Production, then Pumps and Sale when their modules are on, then Lists,
// then Statistics when its module is on, then Misc. Last comes either a Setup group plus Log out,
// or a single Setup entry.
Value build_menu(const std::function<bool(const std::string& table)>& locked, bool can_edit_users,
                 bool standby_active) {
    // Every entry starts from just a route (`to`) and a display name. The callers add
    // `quickadd_path`, `url` or `locked` afterwards.
    const auto entry = [](const char* to, const char* name) {
        return Value{{"to", to}, {"name", name}};
    };

    Value menu = Value::array();
    Value production = entry("/orders", "{Production}");
    production["quickadd_path"] = "/";
    menu.push_back(production);
    if (on(Switch::MODULE_PUMPS)) {
        Value pumps = entry("/pump_orders", "{PumpOrders}");
        pumps["quickadd_path"] = "/pump_order_open";
        menu.push_back(pumps);
    }
    if (on(Switch::MODULE_PRICES)) {
        Value sales = entry("/material_sales", "{Sale}");
        sales["quickadd_path"] = "/material_sale_open";
        menu.push_back(sales);
    }

    // The lists: the entries that the tables declare, in their places.
    Value lists = Value::array();
    // The Lists group is pushed even when every declared entry is gated off, so it may have no
    // children. The callback is called only for entries that show a lock.
    for (const auto& [declared, table] : model::lists_menu_entries()) {
        if (!on(declared.gate)) {
            continue;
        }
        Value item = entry(declared.to.c_str(), declared.name.c_str());
        if (declared.shows_lock) {
            item["locked"] = locked(table);
        }
        lists.push_back(std::move(item));
    }
    menu.push_back({{"name", "{Lists}"}, {"children", std::move(lists)}});

    // When the prices module is also on, its two overview entries come before the production and
    // consumption entries.
    if (on(Switch::MODULE_STATISTICS)) {
        Value statistics = Value::array();
        if (on(Switch::MODULE_PRICES)) {
            statistics.push_back(
                entry("/stat_production_ov", "{production_taxdocuments_overview}"));
            statistics.push_back(entry("/stat_taxdocuments", "{taxdocuments_overview}"));
        }
        statistics.push_back(entry("/stat_production", "{Production by orders}"));
        statistics.push_back(entry("/stat_consumption", "{Material consumption}"));
        if (on(Switch::MODULE_STOCK)) {
            statistics.push_back(entry("/stat_stock", "{Material stock}"));
        }
        menu.push_back({{"name", "{Statistics}"}, {"children", std::move(statistics)}});
    }

    Value misc = Value::array();
    if (on(Switch::MODULE_STOCK)) {
        misc.push_back(entry("/stock_movement_open", "{Material stock up}"));
    }
    misc.push_back(entry("/replace_materials", "{Replace materials}"));
    if (on(Switch::MODULE_CARS)) {
        misc.push_back(entry("/set_car_driver", "{Set car driver}"));
    }
    misc.push_back(entry("/export_recipes", "{export_recipes}"));
    // The reexport entry is omitted while standby is active. Without any modules, Misc then
    // shrinks from three children to two.
    if (!standby_active) {
        Value reexport = entry("/", "{reexport_materials_ini}");
        reexport["url"] = "do_reexport_materials";
        misc.push_back(reexport);
    }
    menu.push_back({{"name", "{Misc}"}, {"children", std::move(misc)}});

    // With the login module on, Setup becomes a group that also holds Users, which is marked
    // locked unless can_edit_users is set, and Log out is added as the last entry.
    if (on(Switch::MODULE_LOGIN)) {
        Value users = entry("/users", "{Users}");
        users["locked"] = !can_edit_users;
        menu.push_back(
            {{"name", "{Setup}"}, {"children", Value::array({entry("/setup", "{Setup}"), users})}});
        Value logout = entry("/login", "{Log out}");
        logout["url"] = "logout";
        menu.push_back(logout);
    } else {
        menu.push_back(entry("/setup", "{Setup}"));
    }
    return menu;
}

} // namespace qeldispatch::web
