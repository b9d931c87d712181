// One row of a table in memory: its values in declaration order and the fields assigned since
// it was loaded (the audit trail lists them).
#pragma once

#include "qeldispatch/model/record/table.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch::model {

class Model;
class Record;
struct LoadedRow;

// Rows of related tables loaded in one go together with a list of records (the table's
// prefetches), shared by the records of that list.
struct RelatedRows {
    // Rows that the records' foreign keys point at: table name -> id -> record.
    std::map<std::string, std::map<long long, Record>> tables;
    // Rows whose foreign key points at the records: "Table.field" -> id of the record pointed
    // at -> the rows in the order of their primary key. A key present means the rows of that
    // table were loaded, so a record without an entry has none.
    std::map<std::string, std::map<long long, std::vector<Record>>> referring;

    // The key of `referring` for the rows of `table` whose `field` points at the records.
    static std::string referring_key(std::string_view table, std::string_view field) {
        return std::string(table) + "." + std::string(field);
    }
};

class Record {
public:
    // A new record with the declared defaults (nothing assigned yet).
    explicit Record(const Model& model);
    // The record of a stored row with its values, converted, in declaration order.
    Record(const Model& model, std::vector<Value> stored_values);

    const Model& model() const { return *model_; }
    const TableSpec& table() const;

    // The id, or nothing before the first save (unless one was given to a new record).
    std::optional<long long> id() const;
    // Whether the row is in the database: read from it or saved. A new record with an id given
    // before its first save (imports keep their ids) is not, and its save inserts that id.
    bool is_stored() const { return stored_; }

    const Value& get(std::string_view field) const;
    // Converts and checks the value for the field (ValueError on refusal) and marks it assigned.
    void set(std::string_view field, const Value& value);

    template <class T>
    std::optional<T> get(Field<T> field) const {
        return typed<T>(get(field.name));
    }
    // A field's value as its declared type; nothing for null.
    template <class T>
    static std::optional<T> typed(const Value& value) {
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
    void mark_stored() { stored_ = true; }
    void clear_assigned() { assigned_.clear(); }
    // Sets a value that the record layer computed itself, without marking it assigned.
    void put(std::string_view field, Value value);

    // The related rows loaded together with this record, if any.
    const std::shared_ptr<const RelatedRows>& related_rows() const { return related_rows_; }
    void set_related_rows(std::shared_ptr<const RelatedRows> rows) {
        related_rows_ = std::move(rows);
    }

    // The row as read inside a write transaction, with where the transaction stood then (the
    // record layer's save compares with it instead of reading the row again).
    const std::shared_ptr<const LoadedRow>& loaded_row() const { return loaded_row_; }
    void set_loaded_row(std::shared_ptr<const LoadedRow> row) { loaded_row_ = std::move(row); }

private:
    const Model* model_;
    std::vector<Value> values_;
    std::vector<std::string> assigned_;
    bool stored_ = false;
    std::shared_ptr<const RelatedRows> related_rows_;
    std::shared_ptr<const LoadedRow> loaded_row_;
};

} // namespace qeldispatch::model
