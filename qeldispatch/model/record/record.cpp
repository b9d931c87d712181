/*
 * Keeps one row's values positionally, in the table's declared field order, with the id at index
 * 0. Names are turned into indexes through the table spec, and an unknown name throws
 * std::out_of_range. set converts the value and records the name in first-assignment order. load
 * replaces all values, forgets the assignments and marks the row stored.
 */
#include "qeldispatch/model/record/record.hpp"

#include "qeldispatch/model/record/model.hpp"

#include <algorithm>

namespace qeldispatch::model {

// Starts from each field's default value; the record is not stored and has no assignments.
Record::Record(const Model& model) : model_(&model) {
    const auto& fields = table().fields();
    values_.reserve(fields.size());
    for (const auto& field : fields) {
        values_.push_back(field.default_value);
    }
}

Record::Record(const Model& model, std::vector<Value> stored_values)
    : model_(&model), values_(std::move(stored_values)), stored_(true) {}

const TableSpec& Record::table() const {
    return model_->table();
}

std::optional<long long> Record::id() const {
    // Index 0 holds the id; a null there means the row has no id yet.
    const Value& id = values_[0];
    if (id.is_null()) {
        return std::nullopt;
    }
    return id.get<long long>();
}

namespace {
size_t index_of(const TableSpec& table, std::string_view field) {
    if (auto index = table.field_index(field)) {
        return *index;
    }
    // std::out_of_range carries the field and table names in its message.
    throw std::out_of_range("Field " + std::string(field) + " does not exist in " + table.name());
}
} // namespace

const Value& Record::get(std::string_view field) const {
    return values_[index_of(table(), field)];
}

void Record::set(std::string_view field, const Value& value) {
    const size_t index = index_of(table(), field);
    values_[index] = convert_field_value(table().name(), table().fields()[index], value);
    // A name is recorded only once, so assigning a field twice keeps its first position.
    if (std::find(assigned_.begin(), assigned_.end(), field) == assigned_.end()) {
        assigned_.emplace_back(field);
    }
}

// Called after a read or a write, so nothing counts as assigned afterwards.
void Record::load(std::vector<Value> values) {
    values_ = std::move(values);
    assigned_.clear();
    stored_ = true;
}

// Writes index 0 directly, without conversion and without marking anything assigned.
void Record::set_id(long long id) {
    values_[0] = id;
}

// Stores the value as given, without convert_field_value and without adding to assigned.
void Record::put(std::string_view field, Value value) {
    values_[index_of(table(), field)] = std::move(value);
}

} // namespace qeldispatch::model
