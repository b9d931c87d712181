// Helpers of the form records that the browser draws: prefixed fields of composite forms (two
// records edited in one form), the period buttons of the statistics forms, and the menu.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace qeldispatch::web {

using Value = nlohmann::ordered_json;

// {prefix: record} -> {"prefix_key": value}; entries whose value is not a mapping are skipped.
Value nested_to_prefixed(const Value& records);
// The reverse: each key split at its first underscore; keys without one are skipped.
Value prefixed_to_nested(const Value& flat);
// {prefix: fields} -> one flat field list; `k` and `original_k` get "prefix_" in front, a button
// without `k` gets "prefix__action"; columns (nested lists) are dropped.
Value prefixed_form_fields(const Value& fields_by_prefix);

// A group of the four period buttons of an era ("this" or "last").
Value _datetime_range_buttons(const std::string& era);
// When `_action` is one of the eight period actions, sets `since` and `until` to the period's
// first and last moment and removes `_action`; any other item is returned unchanged.
Value process_datetime_action(Value item);

// The menu for the current request. `locked` tells whether the user holds a lock on a table.
Value build_menu(const std::function<bool(const std::string& table)>& locked, bool can_edit_users,
                 bool standby_active);

} // namespace qeldispatch::web
