#include "qeldispatch/web/form_protocol.hpp"

#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"

#include <array>

namespace qeldispatch::web {

namespace {

constexpr std::array<const char*, 4> PERIOD_UNITS = {"day", "week", "month", "year"};

bool on(const char* key) {
    return is_switch_on(glo::setup, key);
}

} // namespace

Value nested_to_prefixed(const Value& records) {
    Value flat = Value::object();
    for (const auto& [prefix, record] : records.items()) {
        if (!record.is_object()) {
            continue;
        }
        for (const auto& [key, value] : record.items()) {
            flat[prefix + "_" + key] = value;
        }
    }
    return flat;
}

Value prefixed_to_nested(const Value& flat) {
    Value nested = Value::object();
    for (const auto& [key, value] : flat.items()) {
        const auto underscore = key.find('_');
        if (underscore == std::string::npos) {
            continue;
        }
        nested[key.substr(0, underscore)][key.substr(underscore + 1)] = value;
    }
    return nested;
}

Value prefixed_form_fields(const Value& fields_by_prefix) {
    Value fields = Value::array();
    for (const auto& [prefix, list] : fields_by_prefix.items()) {
        for (const auto& field : list) {
            if (!field.is_object()) {
                continue; // a column of the prefix's own layout
            }
            Value copy = field;
            for (const char* key : {"k", "original_k"}) {
                if (copy.contains(key) && copy[key].is_string()) {
                    copy[key] = prefix + "_" + copy[key].get<std::string>();
                }
            }
            if (copy.value("_button", false) && !copy.contains("k")) {
                copy["k"] = prefix + "__action";
            }
            fields.push_back(std::move(copy));
        }
    }
    return fields;
}

Value _datetime_range_buttons(const std::string& era) {
    Value group = Value::array();
    for (const char* unit : PERIOD_UNITS) {
        const std::string action = era + "_" + unit;
        group.push_back(
            {{"_button", true}, {"_action", action}, {"button_label", "{" + action + "}"}});
    }
    return {{"group", std::move(group)}};
}

Value process_datetime_action(Value item) {
    if (!item.is_object() || !item.contains("_action") || !item["_action"].is_string()) {
        return item;
    }
    const std::string action = item["_action"].get<std::string>();
    for (const char* era : {"this", "last"}) {
        for (const char* unit : PERIOD_UNITS) {
            if (action == std::string(era) + "_" + unit) {
                const auto [since, until] = date_time_range(unit, era);
                item["since"] = since;
                item["until"] = until;
                item.erase("_action");
                return item;
            }
        }
    }
    return item;
}

Value build_menu(const std::function<bool(const std::string& table)>& locked, bool can_edit_users,
                 bool standby_active) {
    const auto entry = [](const char* to, const char* name) {
        return Value{{"to", to}, {"name", name}};
    };
    const auto lockable = [&](const char* to, const char* name, const char* table) {
        Value item = Value{{"to", to}, {"name", name}};
        item["locked"] = locked(table);
        return item;
    };

    Value menu = Value::array();
    Value production = entry("/orders", "{Production}");
    production["quickadd_path"] = "/";
    menu.push_back(production);
    if (on("module_pumps")) {
        Value pumps = entry("/pump_orders", "{PumpOrders}");
        pumps["quickadd_path"] = "/pump_order_open";
        menu.push_back(pumps);
    }
    if (on("module_prices")) {
        Value sales = entry("/material_sales", "{Sale}");
        sales["quickadd_path"] = "/material_sale_open";
        menu.push_back(sales);
    }

    Value lists = Value::array();
    lists.push_back(lockable("/materials", "{Materials}", "Material"));
    lists.push_back(lockable("/recipes", "{Recipes}", "Recipe"));
    lists.push_back(entry("/defaults", "{Defaults}"));
    if (on("module_cars")) {
        lists.push_back(lockable("/drivers", "{Drivers}", "Driver"));
        lists.push_back(lockable("/cars", "{Vehicles}", "Car"));
        lists.push_back(lockable("/transport_types", "{TransportTypes}", "TransportType"));
    }
    if (on("module_pumps")) {
        lists.push_back(lockable("/pumps", "{Pumps}", "Pump"));
    }
    if (on("module_contracts")) {
        lists.push_back(lockable("/construction_sites", "{ConstructionSites}", "ConstructionSite"));
        lists.push_back(lockable("/customers", "{Customers}", "Customer"));
        lists.push_back(lockable("/contracts", "{Contracts}", "Contract"));
    }
    if (on("module_prices")) {
        lists.push_back(lockable("/taxdocuments", "{TaxDocuments}", "TaxDocument"));
        lists.push_back(entry("/material_pricelists", "{MaterialPricelists}"));
        lists.push_back(entry("/recipe_pricelists", "{RecipePricelists}"));
        lists.push_back(entry("/special_prices", "{SpecialPrices}"));
        lists.push_back(entry("/surcharges", "{Surcharges}"));
    }
    if (on("module_pumps")) {
        lists.push_back(entry("/pump_surcharges", "{PumpSurcharges}"));
    }
    if (on("transport_zones")) {
        lists.push_back(entry("/transport_zones", "{TransportZones}"));
    }
    if (on("module_samples")) {
        lists.push_back(entry("/samples", "{Samples}"));
    }
    if (on("module_stock")) {
        lists.push_back(entry("/stock_movements", "{StockMovements}"));
    }
    menu.push_back({{"name", "{Lists}"}, {"children", std::move(lists)}});

    if (on("module_statistics")) {
        Value statistics = Value::array();
        if (on("module_prices")) {
            statistics.push_back(
                entry("/stat_production_ov", "{production_taxdocuments_overview}"));
            statistics.push_back(entry("/stat_taxdocuments", "{taxdocuments_overview}"));
        }
        statistics.push_back(entry("/stat_production", "{Production by orders}"));
        statistics.push_back(entry("/stat_consumption", "{Material consumption}"));
        if (on("module_stock")) {
            statistics.push_back(entry("/stat_stock", "{Material stock}"));
        }
        menu.push_back({{"name", "{Statistics}"}, {"children", std::move(statistics)}});
    }

    Value misc = Value::array();
    if (on("module_stock")) {
        misc.push_back(entry("/stock_movement_open", "{Material stock up}"));
    }
    misc.push_back(entry("/replace_materials", "{Replace materials}"));
    if (on("module_cars")) {
        misc.push_back(entry("/set_car_driver", "{Set car driver}"));
    }
    misc.push_back(entry("/export_recipes", "{export_recipes}"));
    if (!standby_active) {
        Value reexport = entry("/", "{reexport_materials_ini}");
        reexport["url"] = "do_reexport_materials";
        misc.push_back(reexport);
    }
    menu.push_back({{"name", "{Misc}"}, {"children", std::move(misc)}});

    if (on("module_login")) {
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
