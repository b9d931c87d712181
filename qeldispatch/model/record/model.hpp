// The base of every table's behaviour. A table class derives from Model, passes its declaration
// and overrides the hooks it needs; the operations below are the same for every table.
//
// Saving runs, in this order: the table's `validate` hook, the hiding rule and the search text
// (hideable / searchable tables), the audit stamps and audit log lines (audited tables), the
// write. Every save of a new row or of several rows belongs in a transaction of the caller or
// runs in one of its own.
#pragma once

#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/record/declaration.hpp"
#include "qeldispatch/model/record/record.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qeldispatch::model {

class Query;

// A form for the browser and the data it edits.
struct FormAndData {
    Value form;
    Value data;
};

// The base of everything that describes a form, tables and composite forms alike.
class BaseForm {
public:
    virtual ~BaseForm() = default;
    virtual Value get_default_item() const { return Value::object(); }
    virtual Value get_item_by_id(long long /*id*/) const { return Value::object(); }
    // A form with no fields, no buttons, the submit method "post", and the data unchanged.
    virtual FormAndData get_form(Value data) const;
};

enum class SaveMode {
    FULL,             // every rule of the table and its mixins
    SEARCH_TEXT_ONLY, // recompute and store only the search text (after bulk writes)
    HIDDEN_ONLY,      // the hiding rule, then store only `hidden` and the search text of a
                      // stored row (the hide toggle), leaving every other column as it is
};

class Model : public BaseForm {
public:
    explicit Model(TableDeclaration declaration);
    // A table with fields only (tests, benchmarks): no routes, no form rows, no columns.
    explicit Model(TableSpec table);

    const TableSpec& table() const { return table_; }
    const std::string& name() const { return table_.name(); }
    const TableFacts& facts() const { return facts_; }
    const std::vector<FormRow>& form_rows() const { return form_rows_; }
    const std::vector<ListColumn>& list_columns_declared() const { return columns_; }

    // ---- hooks of the table classes ----

    // The table's own rules, run at every full save before anything is written; throw
    // RuleViolation, ValueError or UserInputError to refuse.
    virtual void validate(Record& /*record*/) const {}
    // Runs right after a new row is inserted (it has its id now), inside the save's
    // transaction, before the search text of a table that computes it after the insert.
    virtual void after_insert(Record& /*record*/) const {}
    // The mapping for the browser and the REST API: as_json_dict plus "_{field}_human" for
    // every timestamp field. Added keys begin with "_".
    virtual Value as_enhanced_dict(const Record& record) const;
    // The mapping for the printouts.
    virtual Value as_template_dict(const Record& record) const { return as_enhanced_dict(record); }
    // Takes the browser's mapping into the record and saves it.
    virtual void from_enhanced_dict(Record& record, Value data, bool create) const;
    // The base form (header, back and save buttons) with the declared form rows for the data.
    FormAndData get_form(Value data) const override;
    // The columns of the table's list ({"k", "title", ...}), from the declared columns; they
    // are also what the search text is made of. Built once for each state of the switches that
    // the columns name.
    virtual Value list_columns() const;
    // The list description with list_columns(), the declared default ordering, add button and
    // row actions; `user` is the caller (nothing: no user). A table locked for the caller has
    // no add button and only the actions kept when locked. The row actions are built once for
    // each state of the lock and of the switches that they name.
    virtual Value get_list_form(const std::optional<RequestUser>& user) const;
    // The declared columns that do not go into the search text.
    virtual std::vector<std::string> get_keys_excluded_from_search() const;
    // The mapping that the search text is made of: as_enhanced_dict, unless the table builds
    // the values of its list columns alone, with the same values and fewer reads.
    virtual Value search_dict(const Record& record) const { return as_enhanced_dict(record); }
    // Fields whose values are appended to an option title in parentheses.
    virtual std::vector<std::string> form_option_extras() const { return {}; }
    // Names that read like fields but are computed (ordering by them is refused).
    virtual std::vector<std::string> properties() const { return {}; }
    // Tables whose rows a list of this table's rows loads along (for lists and search texts).
    virtual std::vector<std::string> get_prefetches() const { return {}; }
    // Whether rows of `table` that refer to a row of this table through `field` keep it from
    // being hidden (the hiding rule). Every reference does, unless the table says the referring
    // rows are parts of its own rows rather than uses of them.
    virtual bool reference_keeps_visible(const Model& /*table*/, const FieldSpec& /*field*/) const {
        return true;
    }
    // Called after each save of a record of the table, inside the save's transaction.
    virtual void saved(const Record& /*record*/) const {}

    // ---- operations ----

    Record new_record() const { return Record(*this); }
    std::optional<Record> find(long long id) const;
    // The row as it was stored when the save of it in progress on this thread began (read
    // once for the save's rules, audit line and write), else as stored now. For a table's rules
    // that compare a record with its stored row.
    std::optional<Record> stored_row(long long id) const;
    // Throws InstanceNotFound "Record {table}[{id}] does not exist".
    Record get(long long id) const;
    // as_enhanced_dict of the row, read with its prefetches from one snapshot.
    Value get_item_by_id(long long id) const override;

    Value as_json_dict(const Record& record) const;
    // Assigns the mapping's fields (id ignored), checks foreign keys, saves. Nothing is saved
    // when a key or a value is refused.
    virtual void from_json_dict(Record& record, const Value& mapping) const;

    virtual void save(Record& record, SaveMode mode = SaveMode::FULL) const;
    // Deletes the row; the foreign keys' on-delete rules apply (IntegrityError for RESTRICT).
    virtual void delete_instance(const Record& record) const;

    // {id, title}: the title from `option_key` (or the maker), then the extras.
    virtual Value as_form_option(const Record& record,
                                 const std::string& option_key = "name") const;
    Value as_form_option(const Record& record,
                         const std::function<std::string(const Record&)>& title_maker) const;

    // The normalised search text of a record (searchable tables).
    std::string search_text(const Record& record) const;
    // The search text made of a mapping with the keys of the list columns.
    std::string search_text_from(const Value& mapping) const;
    // Rewrites the search texts that changed: (rows rewritten, rows failed).
    std::pair<int, int> reindex(const std::vector<long long>& ids) const;
    // Saves every row again; false when any row failed (each failure is logged).
    bool integrity_check() const;

    Query select() const;
    // All rows in the given order: a field name, "!" before it for descending; empty or
    // nothing for the natural order. Refuses computed properties and unknown names.
    Query select_ordered(const std::optional<std::string>& ordering) const;

    // Whether any row of any table refers to the row `id` of this table (only the references
    // that reference_keeps_visible counts).
    bool is_referenced(long long id) const;

    // The row that the foreign key `field` of `record` refers to: from the rows loaded with the
    // record's list when there are, else read now. Nothing for an empty key.
    std::optional<Record> related(const Record& record, const std::string& field) const;

    // The rows of `table` whose foreign key `field` points at `record`, in the order of their
    // primary key: from the rows loaded with the record's list when there are, else read now.
    std::vector<Record> referring(const Record& record, const Model& table,
                                  const std::string& field) const;

    // Loads the rows of the tables in get_prefetches() that `records` refer to, and the rows of
    // those tables that refer to `records`, one query per table and direction, and gives every
    // record the shared result. Rows reached through a foreign key of `records` get their own
    // table's prefetches the same way, one level deep (a recipe's defaults set with the recipes
    // that follow it).
    void prefetch(std::vector<Record>& records) const { prefetch_skipping(records, {}); }
    // The same without the tables in `skipped`, at any depth (a record asked for their rows
    // reads them then).
    void prefetch_skipping(std::vector<Record>& records,
                           const std::set<std::string>& skipped) const;
    // The same for the tables named instead of get_prefetches(), and by default one level deeper
    // in both directions: the rows reached through a foreign key and the rows that refer to
    // `records` get their own table's prefetches. For a report that builds the mappings of many
    // rows and of the rows around them (a batch, its dosed rows, its delivery with its truck and
    // batches), so that building them reads nothing more.
    // Which related rows get their own table's prefetches in turn.
    enum class Nesting { NONE, POINTED_AT, BOTH };
    void prefetch(std::vector<Record>& records, const std::vector<std::string>& tables,
                  Nesting nesting = Nesting::BOTH) const;

    // The record's own values that the declared list columns show (a time also as the text for
    // people): what a search text is made of, without the rest of the fields.
    Value list_values(const Record& record) const;

    // Builds a record from a row read with the table's select_sql.
    Record from_row(const std::vector<Value>& row) const;
    // The same for a row just read from the database: inside a write transaction the record
    // keeps the row, and its save needs no second read while the table is not written meanwhile.
    Record from_read_row(std::vector<Value> row) const;
    // The records of rows just read; only a few rows are kept with their records.
    std::vector<Record> from_read_rows(std::vector<std::vector<Value>> rows) const;

private:
    struct ListCache;
    // The bits of the switches in `gates` that are on, bit i for gates[i].
    static unsigned switch_state(const std::vector<Switch>& gates);

    Value row_actions(bool locked) const;
    void prefetch_rows(std::vector<Record>& records, bool nested,
                       const std::set<std::string>& skipped) const;
    void prefetch_rows(std::vector<Record>& records, const std::vector<std::string>& tables,
                       Nesting nesting, const std::set<std::string>& skipped) const;
    void write_audit(Record& record, SaveMode mode, bool is_new) const;
    void insert(Record& record) const;
    // Writes the fields whose values differ from the stored row's (none: nothing is written),
    // so that the entries of indexes over unchanged columns are left alone.
    void update(const Record& record, const std::optional<std::vector<Value>>& stored) const;
    // The row's values as stored, unconverted; nothing when it does not exist.
    std::optional<std::vector<Value>> stored_values(long long id) const;
    // The row as the record was read inside this transaction, if no row of the table was written
    // since; nothing otherwise.
    std::optional<std::vector<Value>> row_still_stored(const Record& record) const;
    void update_search_text(const Record& record) const;
    // The keys of list_columns() that make the search text (those excluded from search left
    // out), built once per state of the switches.
    const std::vector<std::string>& search_keys() const;
    static std::string search_text_of(const std::vector<std::string>& keys, const Value& mapping);

    TableSpec table_;
    TableFacts facts_;
    std::vector<FormRow> form_rows_;
    std::vector<ListColumn> columns_;
    // What the list description builds from the declaration alone, per state of the switches.
    std::shared_ptr<ListCache> list_cache_;
};

// A query on one table: conditions on declared fields with bound values, an ordering and paging.
class Query {
public:
    explicit Query(const Model& model) : model_(&model) {}

    const Model& model() const { return *model_; }

    // A condition "field op ?" with op one of = != < <= > >= (checked against the declaration;
    // the value is converted by the field's type).
    Query& where(const std::string& field, const std::string& op, const Value& value);
    Query& where_null(const std::string& field, bool is_null = true);
    // A condition that the caller built from declared names only (never from input text), with
    // its bound values.
    Query& where_sql(std::string condition, std::vector<Value> parameters);
    // A condition on a column reached through foreign keys: the path {a, b, c} follows the
    // foreign keys a and b from the table (joining each related table) and compares column c of
    // the last one; a path of one step is a column of the table. The operator is one of "==",
    // "!=", ">=", "<=", ">", "<" and ":isnull:". For ":isnull:" the value reads "true" or
    // "false" (any letter case); for the others it is converted to the column's type (whole
    // number, number or text; a boolean column takes true/false/1/0). Every name is checked
    // against the declarations: UserInputError "Column '<step>' not found in model <table>" and
    // "Invalid ':isnull:' value: ..."; a value that does not convert fails with ValueError.
    Query& where_path(const std::vector<std::string>& path, const std::string& op,
                      const std::string& value);
    // Rows that are not hidden (a no-op for tables that cannot hide rows).
    Query& visible_only();
    // Every word of the normalised text occurs in the row's search text.
    Query& search(const std::string& text);
    Query& order_by(const std::string& field, bool descending = false);
    Query& limit(long long count, long long offset = 0);
    // Rows of these tables are not loaded along with the records (Model::prefetch), where what
    // is made of the records does not need them.
    Query& without_prefetch_of(std::set<std::string> tables);

    // The rows alone, without the related rows of the table's prefetches (a caller that reads
    // only the rows' own fields, or one related row at most).
    Query& without_related() {
        with_related_ = false;
        return *this;
    }

    bool has_ordering() const { return !order_.empty(); }
    std::vector<Record> all() const;
    std::optional<Record> first() const;
    long long count() const;

private:
    std::string where_sql() const;

    const Model* model_;
    std::vector<std::string> conditions_;
    std::vector<Value> parameters_;
    std::string order_;
    std::optional<std::pair<long long, long long>> limit_;
    bool with_related_ = true;
    std::set<std::string> unprefetched_;
};

// Option lists for drop-down fields.
Value get_form_options(const Query& query, bool empty_option = true,
                       const Value& empty_option_title = nullptr,
                       const std::string& option_key = "name");

// A drop-down field of records of one table (`_smart` fields of the browser).
Value make_smart_field(const Query& query, const std::string& key, bool required = false,
                       bool add_quickadd = true, bool empty_option = true,
                       const Value& empty_option_title = nullptr,
                       const std::optional<std::string>& title = std::nullopt);

// Decides whether quick-add is withheld from smart fields of a table (table locks of the user).
// Set by the users module; without it quick-add is always offered.
void set_quickadd_lock_rule(std::function<bool(const Model&)> rule);

// Decides whether a table is locked for a user (no add button, no row actions in its list).
// Set by the users module; without it no table is locked.
void set_table_lock_rule(std::function<bool(const Model&, const RequestUser&)> rule);

} // namespace qeldispatch::model
