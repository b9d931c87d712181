// One row of a table in memory: its values in declaration order and the fields assigned since
// it was loaded (the audit trail lists them).
#pragma once

#include "qeldispatch/model/record/table.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch::model {

class Model;

class Record {
public:
    // A new record with the declared defaults (nothing assigned yet).
    explicit Record(const Model& model);

    const Model& model() const { return *model_; }
    const TableSpec& table() const;

    // The id, or nothing before the first save.
    std::optional<long long> id() const;

    const Value& get(std::string_view field) const;
    // Converts and checks the value for the field (ValueError on refusal) and marks it assigned.
    void set(std::string_view field, const Value& value);

    template <class T>
    std::optional<T> get(Field<T> field) const {
        const Value& value = get(field.name);
        if (value.is_null()) {
            return std::nullopt;
        }
        return value.template get<T>();
    }
    template <class T>
    void set(Field<T> field, const std::optional<T>& value) {
        set(field.name, value ? Value(*value) : Value(nullptr));
    }

    const std::vector<Value>& values() const { return values_; }
    // Field names assigned since the record was loaded or created, in the order of first
    // assignment.
    const std::vector<std::string>& assigned() const { return assigned_; }

    // Used by the record layer when it reads a row or has written one.
    void load(std::vector<Value> values);
    void set_id(long long id);
    void clear_assigned() { assigned_.clear(); }
    // Sets a value that the record layer computed itself, without marking it assigned.
    void put(std::string_view field, Value value);

private:
    const Model* model_;
    std::vector<Value> values_;
    std::vector<std::string> assigned_;
};

} // namespace qeldispatch::model
