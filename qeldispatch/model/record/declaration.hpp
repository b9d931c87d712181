// What a table declares besides its fields: its place among the tables, the generic routes open
// to it, its locks, its list (default ordering, add button, row actions, columns), its form, its
// menu entry and its REST resource. The registry, the list and form protocol and the REST API
// read these facts; nothing else names a table.
#pragma once

#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/record/form.hpp"
#include "qeldispatch/model/record/table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

// The generic GUI routes that accept a table (SD_TABLES, DEL_TABLES, AU_TABLES); combine with |.
enum GenericRoutes : unsigned {
    NO_ROUTES = 0,
    SELECT_DETAIL = 1U << 0U, // /select and /detail
    DELETE = 1U << 1U,        // /delete
    ADD_UPDATE = 1U << 2U,    // /add and /update
};

// The row actions of the base list; hide is offered by hideable tables only.
enum RowActions : unsigned {
    NO_ACTIONS = 0,
    EDIT = 1U << 0U,
    HIDE = 1U << 1U,
    REMOVE = 1U << 2U,
    EDIT_HIDE_REMOVE = EDIT | HIDE | REMOVE,
};

// A row action of the table's own, placed right after the edit action.
struct ListAction {
    Value action{};                // {"icon", "name", "route" ...}
    Switch gate = Switch::NONE;    // offered only with the switch on
    bool kept_when_locked = false; // offered also when the table is locked for the caller
};

// An entry of the menu ({"to", "name"}); `place` orders the entries of one submenu.
struct MenuEntry {
    std::string to{};
    std::string name{};
    int place = 0;
    Switch gate = Switch::NONE;
    bool shows_lock = false; // carries "locked": whether the user holds a lock on the table
};

// The operations of a REST collection; combine with |.
enum RestMethods : unsigned {
    REST_NONE = 0,
    REST_LIST = 1U << 0U,
    REST_GET = 1U << 1U,
    REST_CREATE = 1U << 2U,
    REST_UPDATE = 1U << 3U,
    REST_DELETE = 1U << 4U,
    REST_ALL = REST_LIST | REST_GET | REST_CREATE | REST_UPDATE | REST_DELETE,
};

struct RestResource {
    std::string collection{}; // the path segment ("materials"); empty: not served
    unsigned methods = REST_NONE;
    std::vector<Switch> requires_switches{};
};

struct TableFacts {
    int position = 0; // place in TABLES, counted from 1; 0 for tables of tests
    unsigned routes = NO_ROUTES;
    bool lockable = false;
    std::string order_by_default{}; // a field, "!" before it for descending
    bool add_button = true;
    unsigned row_actions = EDIT_HIDE_REMOVE;
    std::vector<ListAction> extra_actions{};
    std::vector<MenuEntry> lists_menu{}; // the entries in the menu's "{Lists}"
    RestResource rest{};
    // A new row is inserted first and its search text written after `after_insert`, because
    // the text reads rows that need the new row's id (a recipe's production row).
    bool search_text_after_insert = false;
    // With the login module on, a user who may edit users may reach the table through every
    // generic route (users and their locks).
    bool administered = false;
};

// A table's whole declaration.
struct TableDeclaration {
    TableSpec table;
    TableFacts facts;
    std::vector<FormRow> form{};    // the rows of the edit form
    std::vector<ListColumn> list{}; // the columns of the list, also the search text's source
};

} // namespace qeldispatch::model
