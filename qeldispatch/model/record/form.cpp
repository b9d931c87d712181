/*
 * Turns a table's declaration into the JSON records that the browser's forms and lists read. The
 * form_field builders each make one record keyed by "k", with flags the browser acts on;
 * make_record picks one of them by widget. build_form_fields walks the FormRow entries in order,
 * drops those whose switch is off or whose test refuses the item, and lets each row's own title,
 * widget, required flag and options override what the declared field gives. build_list_columns
 * does the same for ListColumn, adding ordering, alignment and route. No state is kept between
 * calls.
 */
#include "qeldispatch/model/record/form.hpp"

#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/table.hpp"

namespace qeldispatch::model {

namespace form_field {

Value text(const std::string& key, const std::string& title) {
    return {{"k", key}, {"title", title}};
}
Value number(const std::string& key, const std::string& title) {
    return {{"k", key}, {"title", title}, {"number", true}};
}
Value integer(const std::string& key, const std::string& title) {
    return {{"k", key}, {"title", title}, {"integer", true}};
}
Value checkbox(const std::string& key, const std::string& label) {
    return {{"k", key}, {"label", label}, {"_bool", true}};
}
Value choice(const std::string& key, const std::string& title, Value options) {
    return {{"k", key}, {"title", title}, {"options", std::move(options)}};
}
Value stretched(const std::string& key, const std::string& title) {
    return {{"k", key}, {"title", title}, {"stretch", true}};
}
Value multiline(const std::string& key, const std::string& title) {
    // A multiline field also carries the stretch flag, so it takes the width a stretched field
    // takes.
    return {{"k", key}, {"title", title}, {"_multiline", true}, {"stretch", true}};
}
Value read_only(const std::string& key, const std::string& title) {
    return {
        {"k", key}, {"title", title}, {"_read_only", true}, {"_italic", true}, {"_small", true}};
}
Value header(const std::string& title) {
    // A heading carries no "k", so it binds no value of the item.
    return {{"_header", true}, {"title", title}, {"full_width", true}};
}
Value warning_box(const std::string& message) {
    return {{"_infobox", true}, {"text", message}, {"level", "warning"}, {"full_width", true}};
}

} // namespace form_field

namespace {

// The options of an enumerated field: its enumeration's, or its allowed texts with their
// caption keys.
Value enumeration_options(const FieldSpec& field) {
    // A named enumeration supplies its own options and takes priority over any allowed lists.
    if (field.enumeration != nullptr) {
        return field.enumeration->form_options();
    }
    Value options = Value::array();
    for (const auto& text : field.allowed_texts) {
        // Text members get caption keys as titles so they are translated, e.g. "Cement" gives
        // {"id": "Cement", "title": "{Cement}"}.
        options.push_back({{"id", text}, {"title", "{" + text + "}"}});
    }
    // Integer members are titled by their digits, e.g. 2 gives {"id": 2, "title": "2"}.
    for (const auto number : field.allowed_integers) {
        options.push_back({{"id", number}, {"title", std::to_string(number)}});
    }
    return options;
}

// Options computed by the row win over the field's enumeration; with neither, a drop-down gets an
// empty option list. AUTO is expected to be resolved by the caller through form_widget; if it
// arrives here it falls through to a plain text field, as TEXT does.
Value make_record(Widget widget, const std::string& key, const std::string& title,
                  const std::function<Value()>& options, const FieldSpec* field) {
    switch (widget) {
    case Widget::NUMBER:
        return form_field::number(key, title);
    case Widget::INTEGER:
        return form_field::integer(key, title);
    case Widget::CHECKBOX:
        return form_field::checkbox(key, title);
    case Widget::DROPDOWN:
        return form_field::choice(key, title,
                                  options            ? options()
                                  : field != nullptr ? enumeration_options(*field)
                                                     : Value::array());
    case Widget::STRETCHED:
        return form_field::stretched(key, title);
    case Widget::MULTILINE:
        return form_field::multiline(key, title);
    case Widget::READ_ONLY:
        return form_field::read_only(key, title);
    case Widget::TEXT:
    case Widget::AUTO:
        break;
    }
    return form_field::text(key, title);
}

} // namespace

// A row of a field or of a form-only key; every other setting keeps its default until a builder
// step changes it.
FormRow form_row(const char* key) {
    FormRow row;
    row.key = key;
    return row;
}

// The empty key is what build_form_fields reads as a heading.
FormRow form_header(std::string title) {
    FormRow row;
    row.title = std::move(title);
    return row;
}

// The declared widget and caption only; "required" is added just when the field declares it, so
// records of optional fields carry no such key.
Value field_record(const TableSpec& table, const FieldSpec& field) {
    (void)table;
    Value record =
        make_record(field.form_widget(), field.name, field.caption_key(), nullptr, &field);
    if (field.required) {
        record["required"] = true;
    }
    return record;
}

Value build_form_fields(const TableSpec& table, const std::vector<FormRow>& rows,
                        const Value& item) {
    Value fields = Value::array();
    for (const FormRow& row : rows) {
        // A row with no test of its own is shown whatever the item holds.
        if (!is_on(row.gate) || (row.shown_if && !row.shown_if(item))) {
            continue;
        }
        if (row.key.empty()) {
            fields.push_back(form_field::header(row.title));
            continue;
        }
        // A key that is no declared field (a form-only value such as "_x") leaves field null: it
        // is then drawn as text titled "{_x}" and is required only if the row says so.
        const auto index = table.field_index(row.key);
        const FieldSpec* field = index ? &table.fields()[*index] : nullptr;
        const Widget widget =
            row.widget.value_or(field != nullptr ? field->form_widget() : Widget::TEXT);
        const std::string title = !row.title.empty() ? row.title
                                  : field != nullptr ? field->caption_key()
                                                     : "{" + row.key + "}";
        Value record = make_record(widget, row.key, title, row.options, field);
        // The row's own flag wins in both directions: set_required(false) drops a flag the field
        // declares.
        if (row.required.value_or(field != nullptr && field->required)) {
            record["required"] = true;
        }
        if (!row.hint.empty()) {
            record["hint"] = row.hint;
        }
        fields.push_back(std::move(record));
    }
    return fields;
}

ListColumn list_column(const char* key) {
    ListColumn column;
    column.key = key;
    return column;
}

Value build_list_columns(const TableSpec& table, const std::vector<ListColumn>& columns) {
    Value records = Value::array();
    for (const ListColumn& column : columns) {
        // The unless switch is consulted only when one is named, and then it must be off.
        if (!is_on(column.gate) || (column.unless != Switch::NONE && is_on(column.unless))) {
            continue;
        }
        const auto index = table.field_index(column.key);
        const FieldSpec* field = index ? &table.fields()[*index] : nullptr;
        const std::string title = !column.title.empty() ? column.title
                                  : field != nullptr    ? field->caption_key()
                                                        : "{" + column.key + "}";
        Value record = {{"k", column.key}, {"title", title}};
        // The explicit order key wins; without one only a declared field orders by its own key, so
        // a computed column gets no "order_by" even while orderable stays true.
        if (column.orderable) {
            if (!column.order_key.empty()) {
                record["order_by"] = column.order_key;
            } else if (field != nullptr) {
                record["order_by"] = column.key;
            }
        }
        if (!column.align.empty()) {
            record["align"] = column.align;
        }
        if (!column.route.empty()) {
            record["route"] = column.route;
        }
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace qeldispatch::model
