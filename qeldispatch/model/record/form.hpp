// The field records of the browser's forms and the columns of its lists, made from a table's
// declaration: a form is an ordered table of rows, a list an ordered table of columns, each row
// naming a declared field (whose caption and widget it takes) or a value that only the form has
// (a key beginning with "_"). The one place where form field records are built.
#pragma once

#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/record/field.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

class TableSpec;

// ---- single field records (Part of the form protocol) ----

namespace form_field {
Value text(const std::string& key, const std::string& title);
Value number(const std::string& key, const std::string& title);
Value integer(const std::string& key, const std::string& title);
Value checkbox(const std::string& key, const std::string& label);
Value choice(const std::string& key, const std::string& title, Value options);
Value stretched(const std::string& key, const std::string& title);
Value multiline(const std::string& key, const std::string& title);
// Shown, not editable, small and italic (the highest numbers of the setup form).
Value read_only(const std::string& key, const std::string& title);
Value header(const std::string& title);
// A full-width box of the level "warning".
Value warning_box(const std::string& message);
} // namespace form_field

// ---- form rows ----

// One row of a form. Built by form_row(...) and its steps; a row of a declared field takes the
// field's caption, widget and required flag unless the row says otherwise.
struct FormRow {
    std::string key{}; // empty for a heading
    std::string title{};
    std::optional<Widget> widget{};
    std::optional<bool> required{};
    std::string hint{};
    Switch gate = Switch::NONE;
    // Rows shown only for some data (the moisture of an aggregate).
    std::function<bool(const Value& item)> shown_if{};
    // Options computed for each form (files of a folder, records of a table).
    std::function<Value()> options{};

    FormRow& with_title(std::string text) {
        title = std::move(text);
        return *this;
    }
    FormRow& as(Widget kind) {
        widget = kind;
        return *this;
    }
    FormRow& set_required(bool value = true) {
        required = value;
        return *this;
    }
    FormRow& with_hint(std::string text) {
        hint = std::move(text);
        return *this;
    }
    FormRow& when(Switch on) {
        gate = on;
        return *this;
    }
    FormRow& only_if(std::function<bool(const Value& item)> test) {
        shown_if = std::move(test);
        return *this;
    }
    FormRow& with_options(std::function<Value()> maker) {
        options = std::move(maker);
        as(Widget::DROPDOWN);
        return *this;
    }
};

FormRow form_row(const char* key);
template <class T>
FormRow form_row(Field<T> field) {
    return form_row(field.name);
}
// A heading row.
FormRow form_header(std::string title);

// The field records of `rows` for `item`: rows whose switch is off or whose test refuses the
// item are left out.
Value build_form_fields(const TableSpec& table, const std::vector<FormRow>& rows,
                        const Value& item);

// The field record of a declared field with its own caption and widget.
Value field_record(const TableSpec& table, const FieldSpec& field);

// ---- list columns ----

struct ListColumn {
    std::string key{};
    std::string title{};
    // The user may order by the column: by `order_key`, else by the column's own field (a
    // computed key without an order key is not orderable).
    bool orderable = true;
    std::string order_key{};
    std::string route{};          // a GUI route the cell links to
    std::string align{};          // "left", "center" or "right"; empty: the browser's default
    bool searchable = true;       // the column's value goes into the search text
    Switch gate = Switch::NONE;   // shown only with this switch on
    Switch unless = Switch::NONE; // and, when named, with this one off

    ListColumn& with_title(std::string text) {
        title = std::move(text);
        return *this;
    }
    ListColumn& unordered() {
        orderable = false;
        return *this;
    }
    template <class T>
    ListColumn& ordered_by(Field<T> field) {
        order_key = field.name;
        return *this;
    }
    ListColumn& aligned(std::string side) {
        align = std::move(side);
        return *this;
    }
    ListColumn& links_to(std::string gui_route) {
        route = std::move(gui_route);
        return *this;
    }
    ListColumn& not_searched() {
        searchable = false;
        return *this;
    }
    ListColumn& when(Switch on) {
        gate = on;
        return *this;
    }
    ListColumn& unless_on(Switch off) {
        unless = off;
        return *this;
    }
};

// A column of a declared field, ordered by it, or of a computed key.
ListColumn list_column(const char* key);
template <class T>
ListColumn list_column(Field<T> field) {
    return list_column(field.name);
}

// The column records {"k", "title", "order_by", "align", "route"} of a list; titles of declared
// fields are their captions. Columns whose switches say no are left out.
Value build_list_columns(const TableSpec& table, const std::vector<ListColumn>& columns);

} // namespace qeldispatch::model
