#include "qeldispatch/model/record/table.hpp"

#include <stdexcept>

namespace qeldispatch::model {

std::string sql_identifier(std::string_view name) {
    std::string text = "\"";
    for (char ch : name) {
        if (ch == '"') {
            text += '"';
        }
        text += ch;
    }
    return text + "\"";
}

TableSpec::TableSpec(std::string name, unsigned mixins, std::vector<FieldSpec> fields,
                     std::vector<std::vector<std::string>> unique_together)
    : name_(std::move(name)), sql_name_(sql_identifier(name_)), mixins_(mixins),
      unique_together_(std::move(unique_together)) {
    FieldSpec id = integer_field(ID);
    id.nullable = true; // null until the first save
    fields_.push_back(std::move(id));
    for (auto& field : fields) {
        fields_.push_back(std::move(field));
    }
    if (hideable()) {
        fields_.push_back(boolean_field(HIDDEN).set_default(false));
    }
    if (searchable()) {
        fields_.push_back(text_field(SEARCH_STRING).set_nullable());
    }
    if (audited()) {
        fields_.push_back(text_field(AUDIT_CREATED_BY).set_nullable());
        fields_.push_back(timestamp_field(AUDIT_CREATED_AT).set_default(0));
        fields_.push_back(text_field(AUDIT_CHANGED_BY).set_nullable());
        fields_.push_back(timestamp_field(AUDIT_CHANGED_AT).set_default(0));
    }
    std::string columns;
    for (size_t index = 0; index < fields_.size(); ++index) {
        if (!index_.emplace(fields_[index].name, index).second) {
            throw std::logic_error("field " + fields_[index].name + " declared twice in " + name_);
        }
        columns += (index == 0 ? "" : ", ") + sql_identifier(fields_[index].name);
    }
    select_sql_ = "SELECT " + columns + " FROM " + sql_name_;
}

std::optional<size_t> TableSpec::field_index(std::string_view field) const {
    const auto found = index_.find(std::string(field));
    if (found == index_.end()) {
        return std::nullopt;
    }
    return found->second;
}

const FieldSpec& TableSpec::field(std::string_view field) const {
    if (auto index = field_index(field)) {
        return fields_[*index];
    }
    throw std::out_of_range("Field " + std::string(field) + " does not exist in " + name_);
}

} // namespace qeldispatch::model
