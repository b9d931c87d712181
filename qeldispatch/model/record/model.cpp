/*
 * Model joins a table declaration to the database: it turns stored rows into validated Records and
 * writes them back, builds the form, list and option JSON the browser shows, keeps each row's
 * search text and builds filtered Queries. Reads go through from_read_row, which keeps the raw row
 * with the table's stamp so that a later save can skip reading it again. save runs inside a
 * transaction, reads the stored row once, validates, adjusts the hidden flag, the search text and
 * the audit fields, then inserts or writes only the columns that differ. A thread-local stack of
 * saves in progress lets stored_row and nested saves see the row as it was when the outer save
 * began. List columns, row actions and search keys are cached per state of the switches they
 * depend on.
 */
#include "qeldispatch/model/record/model.hpp"

#include "common/text/normalize.hpp"
#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "common/util/exception_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace qeldispatch::model {

// The raw row together with the table's stamp at the time of the read; row_still_stored hands the
// row back only while the stamp is unchanged.
struct LoadedRow {
    std::vector<Value> row; // unconverted, as read
    db::TableStamp stamp;
};

namespace {

// The saves of stored rows in progress on this thread, innermost last, each with the row as it
// was stored when the save began: its rules, its audit line and its write compare with that one
// read. A save of the same row nested inside marks the outer one's copy as outdated.
struct SaveInProgress {
    const Model* model;
    long long id;
    std::optional<std::vector<Value>> stored; // the raw row; nothing when it is gone
    // Set when a save of the same model and id starts inside this one: after that inner write the
    // copy in stored may no longer match the database.
    bool outdated = false;
};
// Holds pointers to SaveInProgress objects living on the stack of save; each stays valid while its
// SaveScope lives, and scopes end in the reverse order of their start.
thread_local std::vector<SaveInProgress*> saves_in_progress;

class SaveScope {
public:
    // E.g. a hook of an outer save of Customer 5 saving Customer 5 again marks the outer entry, so
    // the outer update reads the row afresh instead of comparing with its first read.
    explicit SaveScope(SaveInProgress& save) {
        for (SaveInProgress* outer : saves_in_progress) {
            if (outer->model == save.model && outer->id == save.id) {
                outer->outdated = true;
            }
        }
        saves_in_progress.push_back(&save);
    }
    ~SaveScope() { saves_in_progress.pop_back(); }
    SaveScope(const SaveScope&) = delete;
    SaveScope& operator=(const SaveScope&) = delete;
};

// Searches innermost first and stops at the first entry of this row. The innermost entry is never
// marked, because marking happens only to entries below a new one; once the inner save has popped,
// the outer entry is found marked and null sends the caller back to the database.
const SaveInProgress* save_in_progress(const Model& model, long long id) {
    for (auto save = saves_in_progress.rbegin(); save != saves_in_progress.rend(); ++save) {
        if ((*save)->model == &model && (*save)->id == id) {
            return (*save)->outdated ? nullptr : *save;
        }
    }
    return nullptr;
}

// A function-local static, so it exists before any caller sets it; an empty function means no
// table is locked against quick adding.
std::function<bool(const Model&)>& quickadd_lock_rule() {
    static std::function<bool(const Model&)> rule;
    return rule;
}

// Whole seconds since the epoch, the unit TIMESTAMP fields store.
long long now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_audit_field(const std::string& name) {
    return name == AUDIT_CREATED_BY || name == AUDIT_CREATED_AT || name == AUDIT_CHANGED_BY ||
           name == AUDIT_CHANGED_AT;
}

// A value is empty for foreign-key checks and option extras when it is null, 0 or "".
bool is_empty(const Value& value) {
    // A false boolean counts as empty too; numbers are compared as doubles, so 0 and 0.0 both
    // count.
    return value.is_null() || (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_boolean() && !value.get<bool>());
}

// Strings come out without quotes, reals through real_text, anything else as its JSON dump, e.g. 5
// gives "5" and true gives "true".
std::string text_of(const Value& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_float()) {
        return qel::text::real_text(value.get<double>());
    }
    return value.dump();
}

// The user name as a quoted literal, or None when the request has no user.
std::string user_name_literal(const std::optional<RequestUser>& user) {
    return user ? literal(user->username) : literal(nullptr);
}

std::string joined_names(const std::vector<std::string>& names, const std::string& separator) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : separator) + name;
    }
    return text;
}

// A stored time as people read it; empty for null.
std::string human_datetime(const Value& instant) {
    return to_human_datetime(instant.is_number() ? std::optional<double>(instant.get<double>())
                                                 : std::nullopt);
}

// The field whose time a key "_<field>_human" shows as text for people; nothing for other keys.
std::optional<std::string> field_of_human_key(const std::string& key) {
    // E.g. "_created_at_human" (17 characters) gives substr(1, 10) = "created_at". Requiring more
    // than 7 characters refuses "__human", whose field name would be empty.
    if (key.size() > 7 && key.starts_with('_') && key.ends_with("_human")) {
        return key.substr(1, key.size() - 7);
    }
    return std::nullopt;
}

// A time typed by people as Unix seconds (throws when it fits no accepted form).
Value instant_of_human(const std::string& text) {
    // A text that from_human_datetime reads as no time at all becomes null.
    const auto instant = from_human_datetime(text);
    return instant ? Value(*instant) : Value(nullptr);
}

} // namespace

// ---- the list description's cache ----

// What the list description builds from the declaration alone. The switches come from the
// configuration, which a running server reads once; tests turn modules on and off between their
// cases, so each state of the switches that the declaration names has its own entry (a few at
// most).
struct Model::ListCache {
    std::vector<Switch> gates; // each switch named by a column or a row action, once
    // Guards the three maps below; gates and sources are written only in the constructor and only
    // read afterwards.
    std::mutex mutex;
    std::map<unsigned, Value> columns;                  // by switch_state
    std::map<std::pair<unsigned, bool>, Value> actions; // by switch_state and the lock
    // The keys of the list columns that the search text is made of, by switch_state.
    std::map<unsigned, std::vector<std::string>> search_keys;
    // Where each declared list column takes its value from: a field, shown as it is or as a
    // time for people; none for a column that the table's mappings add.
    struct Source {
        std::optional<size_t> field;
        bool human = false;
    };
    std::vector<Source> sources; // one per declared column, set once at construction
};

// Bit i is set when gates[i] is on, e.g. gates {A, B} with only B on gives 2; the bit positions
// follow the order of the gates list.
unsigned Model::switch_state(const std::vector<Switch>& gates) {
    unsigned state = 0;
    for (size_t index = 0; index < gates.size(); ++index) {
        if (is_on(gates[index])) {
            state |= 1U << index;
        }
    }
    return state;
}

// Each distinct switch named by a column gate, a column unless or an extra action is recorded
// once, in order of first appearance. Each column's source is resolved here so list_values needs
// no name lookups per row.
Model::Model(TableDeclaration declaration)
    : table_(std::move(declaration.table)), facts_(std::move(declaration.facts)),
      form_rows_(std::move(declaration.form)), columns_(std::move(declaration.list)),
      list_cache_(std::make_shared<ListCache>()) {
    std::vector<Switch>& gates = list_cache_->gates;
    const auto add = [&gates](Switch gate) {
        if (gate != Switch::NONE && std::find(gates.begin(), gates.end(), gate) == gates.end()) {
            gates.push_back(gate);
        }
    };
    for (const auto& column : columns_) {
        add(column.gate);
        add(column.unless);
        ListCache::Source source;
        // A declared field is shown as it is stored.
        if (const auto index = table_.field_index(column.key)) {
            source.field = index;
        } else if (const auto shown = field_of_human_key(column.key)) {
            const auto field = table_.field_index(*shown);
            // A "_<field>_human" key of a non-timestamp field keeps an empty source and gets no
            // value in list_values.
            if (field && table_.fields()[*field].kind == FieldKind::TIMESTAMP) {
                source = {field, true};
            }
        }
        list_cache_->sources.push_back(source);
    }
    for (const auto& extra : facts_.extra_actions) {
        add(extra.gate);
    }
}

// Without a declaration there are no facts, form rows or columns; the cache is still made, so the
// list methods build from empty lists instead of dereferencing nothing.
Model::Model(TableSpec table)
    : table_(std::move(table)), list_cache_(std::make_shared<ListCache>()) {}

// ---- BaseForm ----

FormAndData BaseForm::get_form(Value data) const {
    // An empty form posted back with "post"; the data is passed through as given.
    Value form = {
        {"fields", Value::array()}, {"buttons", Value::array()}, {"submit_method", "post"}};
    return {std::move(form), std::move(data)};
}

// ---- reading and mappings ----

Record Model::from_row(const std::vector<Value>& row) const {
    // Index 0 is the primary key and is kept raw; every other column is converted by its field
    // type, so a stored value its field refuses throws a ValueError naming the table, field and
    // value. The row must hold at least one entry per declared field.
    std::vector<Value> values;
    values.reserve(row.size());
    const auto& fields = table_.fields();
    for (size_t index = 0; index < fields.size(); ++index) {
        values.push_back(index == 0 ? row[0]
                                    : convert_field_value(name(), fields[index], row[index]));
    }
    return Record(*this, std::move(values));
}

Record Model::from_read_row(std::vector<Value> row) const {
    Record record = from_row(row);
    // Without a stamp the record keeps no raw row, and a later save reads the row again.
    if (auto stamp = db::database().table_stamp(table_.name())) {
        record.set_loaded_row(std::make_shared<const LoadedRow>(LoadedRow{std::move(row), *stamp}));
    }
    return record;
}

std::vector<Record> Model::from_read_rows(std::vector<std::vector<Value>> rows) const {
    // Few rows are what a save follows; a bulk read (a check of every row, an import) keeps
    // only its records, whose saves read their rows again anyway once the table is written.
    constexpr size_t KEPT_ROWS_MAX = 64;
    std::vector<Record> records;
    records.reserve(rows.size());
    // E.g. 64 rows keep their raw rows and stamps; 65 rows keep none.
    const bool keep = rows.size() <= KEPT_ROWS_MAX;
    for (auto& row : rows) {
        records.push_back(keep ? from_read_row(std::move(row)) : from_row(row));
    }
    return records;
}

std::optional<std::vector<Value>> Model::row_still_stored(const Record& record) const {
    const auto& loaded = record.loaded_row();
    // The copy is used only for the id the record holds now and only while the table's stamp
    // equals the one read with the row.
    if (!loaded || !record.id() || loaded->row.empty() || loaded->row[0] != *record.id()) {
        return std::nullopt;
    }
    const auto stamp = db::database().table_stamp(table_.name());
    if (!stamp || *stamp != loaded->stamp) {
        return std::nullopt;
    }
    return loaded->row;
}

std::optional<Record> Model::find(long long id) const {
    // Reads the raw row by primary key and converts it; nothing when no row has that id.
    auto row = stored_values(id);
    if (!row) {
        return std::nullopt;
    }
    return from_read_row(std::move(*row));
}

std::optional<std::vector<Value>> Model::stored_values(long long id) const {
    auto rows = db::database().query(
        table_.select_sql() + " WHERE " + table_.sql_primary_key() + " = ?", {id});
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows[0]);
}

std::optional<Record> Model::stored_row(long long id) const {
    // Inside a save of this row, gives the row as it was when that save began, converted, or
    // nothing when it was already gone; otherwise a fresh read.
    if (const SaveInProgress* save = save_in_progress(*this, id)) {
        return save->stored ? std::optional<Record>(from_row(*save->stored)) : std::nullopt;
    }
    return find(id);
}

Record Model::get(long long id) const {
    if (auto record = find(id)) {
        return std::move(*record);
    }
    throw InstanceNotFound("Record " + name() + "[" + std::to_string(id) + "] does not exist");
}

Value Model::get_item_by_id(long long id) const {
    // The row and the rows its mapping reads from one snapshot, loaded the way a list loads
    // them (its own prefetches, without going a level deeper), instead of a read per use.
    const db::ReadTransaction snapshot = db::database().read_transaction();
    std::vector<Record> item;
    item.push_back(get(id));
    // false selects Nesting::NONE: the table's own prefetches, with no second level.
    prefetch_rows(item, false, {});
    return as_enhanced_dict(item.front());
}

Value Model::as_json_dict(const Record& record) const {
    Value mapping = Value::object();
    // The declaration refuses a name given twice, so each is appended without the search for an
    // equal key that an insertion into the ordered mapping makes (a list builds this per row).
    auto& entries = mapping.get_ref<Value::object_t&>();
    // Fields are visited in declaration order, so the mapping's keys follow it too; only the
    // search string is left out.
    const auto& fields = table_.fields();
    entries.reserve(fields.size());
    for (size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].name != SEARCH_STRING) {
            entries.Container::emplace_back(fields[index].name, record.values()[index]);
        }
    }
    return mapping;
}

Value Model::as_enhanced_dict(const Record& record) const {
    Value mapping = as_json_dict(record);
    for (const auto& field : table_.fields()) {
        if (field.kind == FieldKind::TIMESTAMP) {
            // E.g. a timestamp field created_at adds "_created_at_human", empty when the stored
            // value is null.
            mapping["_" + field.name + "_human"] = human_datetime(record.get(field.name));
        }
    }
    return mapping;
}

// sources is parallel to columns_; a column without a source is simply absent from the mapping.
Value Model::list_values(const Record& record) const {
    Value mapping = Value::object();
    const auto& sources = list_cache_->sources;
    for (size_t index = 0; index < columns_.size(); ++index) {
        const auto& [field, human] = sources[index];
        if (field) {
            const Value& value = record.values()[*field];
            mapping[columns_[index].key] = human ? Value(human_datetime(value)) : value;
        }
    }
    return mapping;
}

// Every key must be a declared field, else KeyError. A foreign key must point at an existing row
// of its table, checked with one query per key; a table that cannot be found counts as a missing
// row. The primary key is never assigned from the mapping. The save runs on a copy, so the
// caller's record changes only after save succeeds; e.g. {"contract": 5} with no Contract 5 throws
// an IntegrityError and leaves the record untouched.
void Model::from_json_dict(Record& record, const Value& mapping) const {
    // Work on a copy, so that a refused key or value leaves the record as it was.
    Record updated = record;
    for (const auto& [key, value] : mapping.items()) {
        const auto index = table_.field_index(key);
        if (!index) {
            throw KeyError("Field " + key + " does not exist in " + name());
        }
        const FieldSpec& field = table_.fields()[*index];
        // Empty values (null, 0, "", false) skip the check; the field's own conversion then
        // decides, which turns 0 into null for a nullable key.
        if (field.is_foreign_key() && !is_empty(value)) {
            const Model* target = find_model(field.references);
            const Value id = convert_field_value(name(), field, value);
            const bool exists =
                target != nullptr &&
                !db::database()
                     .query("SELECT 1 FROM " + target->table().sql_name() + " WHERE " +
                                target->table().sql_primary_key() + " = ?",
                            {id})
                     .empty();
            if (!exists) {
                throw db::IntegrityError("Referenced record " + name() + "." + key + "[" +
                                             text_of(value) + "] does not exist in DB",
                                         787);
            }
        }
        if (key != table_.primary_key()) {
            updated.set(key, value);
        }
    }
    save(updated);
    record = std::move(updated);
}

// Two passes: first the "_<field>_human" keys are turned into their fields' instants, then plain
// keys are copied unless they start with "_" or a human key already set that field. So a human
// time wins over a plain value of the same field, and other "_" keys are dropped. An empty human
// value is skipped, leaving the plain value, if any, to be used.
void Model::from_enhanced_dict(Record& record, Value data, bool /*create*/) const {
    Value plain = Value::object();
    // Times for people replace the stored values they stand for. A text that shows the stored
    // instant as it is echoed back unchanged: it is not read again, because a time of the hour
    // that the clocks repeat in autumn reads as its first occurrence and would move an hour back.
    for (const auto& [key, value] : data.items()) {
        const auto shown = field_of_human_key(key);
        if (shown && !is_empty(value)) {
            const std::string& field = *shown;
            // Only a declared field whose text equals exactly what its stored instant shows keeps
            // the stored value.
            if (table_.has_field(field) && value.is_string() &&
                value.get<std::string>() == human_datetime(record.get(field))) {
                plain[field] = record.get(field);
                continue;
            }
            plain[field] = instant_of_human(value.get<std::string>());
        }
    }
    for (const auto& [key, value] : data.items()) {
        if (!key.starts_with('_') && !plain.contains(key)) {
            plain[key] = value;
        }
    }
    from_json_dict(record, plain);
}

// ---- saving ----

void Model::save(Record& record, SaveMode mode) const {
    // The first call opens the transaction and runs the same save inside it; the nested call then
    // finds a transaction and goes on.
    auto& database = db::database();
    // A save writes one statement; it needs a transaction of its own only outside one.
    if (!database.in_transaction()) {
        database.with_transaction([&] { save(record, mode); });
        return;
    }
    const bool is_new = !record.is_stored();
    // HIDDEN_ONLY writes one column of an existing row, so it is refused for new rows and for
    // tables with no hidden flag.
    if (mode == SaveMode::HIDDEN_ONLY && (is_new || !table_.hideable())) {
        throw std::logic_error("only a stored row of a hideable table saves its hidden flag alone");
    }
    // A full save of a stored row reads the row once, in the writing transaction.
    SaveInProgress progress{this, record.id().value_or(0), std::nullopt};
    std::optional<SaveScope> scope;
    // Only full saves of stored rows take a scope, so only they are seen by stored_row and only
    // they are marked outdated by nested saves. The stored copy is the loaded row when its stamp
    // still holds, otherwise a read inside the writing transaction; new rows use id 0 and read
    // nothing.
    if (!is_new && mode == SaveMode::FULL) {
        progress.stored = row_still_stored(record);
        if (!progress.stored) {
            progress.stored = stored_values(progress.id);
        }
        scope.emplace(progress);
    }
    if (mode == SaveMode::FULL) {
        // Validation runs on full saves only; the partial modes write columns that the save itself
        // computes.
        validate(record);
    }
    // A stored row still referenced by another table through a reference that keeps rows visible
    // is written as not hidden, whatever the caller set.
    if (mode != SaveMode::SEARCH_TEXT_ONLY && table_.hideable() && record.get(HIDDEN) == true &&
        !is_new && is_referenced(*record.id())) {
        record.put(HIDDEN, false);
    }
    // The search text is normally computed before the write; a table whose facts ask for it after
    // insert gets it only once the row and its id exist, and then with a second UPDATE.
    const bool text_after_insert = is_new && facts_.search_text_after_insert;
    if (table_.searchable() && !text_after_insert) {
        const std::string text = search_text(record);
        // An empty search text is stored as NULL, not as "".
        record.put(SEARCH_STRING, text.empty() ? Value(nullptr) : Value(text));
    }
    // Audit fields are filled before the write so they go out with the same statement.
    if (table_.audited() && mode != SaveMode::HIDDEN_ONLY) {
        write_audit(record, mode, is_new);
    }
    if (mode == SaveMode::HIDDEN_ONLY) {
        // For searchable tables the search string is written with the hidden flag; the parameters
        // follow the placeholders: hidden, search string, id.
        database.execute("UPDATE " + table_.sql_name() + " SET " + sql_identifier(HIDDEN) + " = ?" +
                             (table_.searchable() ? ", " + sql_identifier(SEARCH_STRING) + " = ?"
                                                  : std::string()) +
                             " WHERE " + table_.sql_primary_key() + " = ?",
                         table_.searchable()
                             ? db::Row{record.get(HIDDEN), record.get(SEARCH_STRING), *record.id()}
                             : db::Row{record.get(HIDDEN), *record.id()});
    } else if (is_new) {
        insert(record);
        after_insert(record);
        if (table_.searchable() && text_after_insert) {
            const std::string text = search_text(record);
            record.put(SEARCH_STRING, text.empty() ? Value(nullptr) : Value(text));
            update_search_text(record);
        }
    } else if (mode == SaveMode::SEARCH_TEXT_ONLY) {
        update_search_text(record);
    } else {
        // A nested save of the same row (in a rule or a hook) made the first read outdated.
        update(record, progress.outdated ? stored_values(progress.id) : progress.stored);
    }
    // Clearing the assigned fields after the write means the next save's audit line lists only
    // later changes; the saved hook runs last, after the row is written.
    record.clear_assigned();
    saved(record);
}

void Model::update_search_text(const Record& record) const {
    db::database().execute("UPDATE " + table_.sql_name() + " SET " + sql_identifier(SEARCH_STRING) +
                               " = ? WHERE " + table_.sql_primary_key() + " = ?",
                           {record.get(SEARCH_STRING), *record.id()});
}

// A new row gets its created fields and a log line. A stored row gets a line listing each assigned
// field except the audit fields and the search string, with its old value taken from the row as
// the save began, e.g. name('Old' -> 'New'). A search-text-only save returns before the changed
// fields are set.
void Model::write_audit(Record& record, SaveMode mode, bool is_new) const {
    const long long now = now_seconds();
    const auto user = current_user();
    const Value user_name = user ? Value(user->username) : Value(nullptr);
    if (is_new) {
        record.put(AUDIT_CREATED_BY, user_name);
        record.put(AUDIT_CREATED_AT, now);
        spdlog::info("User {} created new {}", user_name_literal(user), name());
    }
    if (mode == SaveMode::SEARCH_TEXT_ONLY) {
        return;
    }
    if (!is_new) {
        // Inside the save's scope this is the same read that update compares with, not another
        // query.
        const auto stored = stored_row(*record.id());
        std::vector<std::string> changes;
        for (const auto& field : record.assigned()) {
            if (is_audit_field(field) || field == SEARCH_STRING) {
                continue;
            }
            const Value old_value = stored ? stored->get(field) : Value(nullptr);
            changes.push_back(field + "(" + literal(old_value) + " -> " +
                              literal(record.get(field)) + ")");
        }
        spdlog::info("User {} changed {}(id={}): {}", user_name_literal(user), name(), *record.id(),
                     joined_names(changes, "; "));
    }
    record.put(AUDIT_CHANGED_BY, user_name);
    record.put(AUDIT_CHANGED_AT, now);
}

// Without an id the values from index 1 are bound to parameters from 1, e.g. values[1] to
// parameter 1; with a given id, values[0] is bound first. The id is then taken from the
// connection's last inserted row id.
void Model::insert(Record& record) const {
    // An id given before the first save (imports keep their ids) is written too.
    const size_t first = record.id() ? 0 : 1;
    auto& connection = db::database().connection();
    auto& statement =
        connection.prepare(first == 0 ? table_.insert_with_id_sql() : table_.insert_sql());
    const auto& values = record.values();
    for (size_t index = first; index < values.size(); ++index) {
        statement.bind(static_cast<int>(index - first + 1), values[index]);
    }
    statement.step();
    record.set_id(connection.last_insert_rowid());
    record.mark_stored();
}

// Throws InstanceNotFound when the row is gone. Compares each column after the id with its stored
// value and writes only those that differ, e.g. only city changed gives "UPDATE t SET city = ?
// WHERE pk = ?" bound (city, id). Nothing differing means no statement at all.
void Model::update(const Record& record, const std::optional<std::vector<Value>>& stored) const {
    auto& connection = db::database().connection();
    const auto& values = record.values();
    // SQLite rewrites the entry of every index over a column named in SET, whether its value
    // changed or not, and every page touched goes to the log at the commit: so only the
    // columns whose stored value differs are written. The stored row was read in the writing
    // transaction, so the row ends as the record holds it, whoever wrote it before.
    if (!stored) {
        throw InstanceNotFound("Record " + name() + "[" + std::to_string(*record.id()) +
                               "] does not exist");
    }
    const auto& fields = table_.fields();
    std::vector<size_t> changed;
    for (size_t index = 1; index < values.size(); ++index) {
        // Compared as stored: a boolean is bound as 0 or 1.
        const Value& value = values[index];
        // E.g. a stored 1 against true counts as the same, and so does a stored 0 against false.
        const bool same = value.is_boolean() ? (*stored)[index] == (value.get<bool>() ? 1 : 0)
                                             : (*stored)[index] == value;
        if (!same) {
            changed.push_back(index);
        }
    }
    if (changed.empty()) {
        return;
    }
    std::string sql;
    // The prepared full statement is used when every column differs; its placeholders are taken as
    // the fields in declaration order with the id last, the same order as the binding below.
    if (changed.size() == values.size() - 1) {
        sql = table_.update_sql();
    } else {
        sql = "UPDATE " + table_.sql_name() + " SET ";
        for (size_t position = 0; position < changed.size(); ++position) {
            sql += (position == 0 ? "" : ", ") + sql_identifier(fields[changed[position]].name) +
                   " = ?";
        }
        sql += " WHERE " + table_.sql_primary_key() + " = ?";
    }
    auto& statement = connection.prepare(sql);
    int parameter = 0;
    for (const size_t index : changed) {
        statement.bind(++parameter, values[index]);
    }
    statement.bind(++parameter, values[0]);
    statement.step();
}

// A record that was never saved has no row to delete.
void Model::delete_instance(const Record& record) const {
    if (!record.id()) {
        return;
    }
    db::database().execute("DELETE FROM " + table_.sql_name() + " WHERE " +
                               table_.sql_primary_key() + " = ?",
                           {*record.id()});
}

// Self-references and references whose rule does not keep rows visible are skipped; LIMIT 1 stops
// each query at the first referring row.
bool Model::is_referenced(long long id) const {
    for (const auto& reference : references_to(name())) {
        if (reference.model == this ||
            !reference_keeps_visible(*reference.model, *reference.field)) {
            continue;
        }
        const auto rows = db::database().query(
            "SELECT 1 FROM " + reference.model->table().sql_name() + " WHERE " +
                sql_identifier(reference.field->name) + " = ? LIMIT 1",
            {id});
        if (!rows.empty()) {
            return true;
        }
    }
    return false;
}

// A null value or a field that is not a foreign key gives nothing. When the target table was
// prefetched the answer comes from that cache, and an id missing from it means no row, without a
// query; otherwise the row is read by id.
std::optional<Record> Model::related(const Record& record, const std::string& field) const {
    const Value& id = record.get(field);
    const FieldSpec& declared = table_.field(field);
    if (id.is_null() || !declared.is_foreign_key()) {
        return std::nullopt;
    }
    if (const auto& loaded = record.related_rows()) {
        const auto table = loaded->tables.find(declared.references);
        if (table != loaded->tables.end()) {
            const auto row = table->second.find(id.get<long long>());
            if (row == table->second.end()) {
                return std::nullopt;
            }
            return row->second;
        }
    }
    const Model* target = find_model(declared.references);
    return target == nullptr ? std::nullopt : target->find(id.get<long long>());
}

// An unsaved record has no referring rows. A prefetched entry for this table and field answers
// from the cache; otherwise the rows are read in primary-key order.
std::vector<Record> Model::referring(const Record& record, const Model& table,
                                     const std::string& field) const {
    const auto id = record.id();
    if (!id) {
        return {};
    }
    if (const auto& loaded = record.related_rows()) {
        const auto rows = loaded->referring.find(RelatedRows::referring_key(table.name(), field));
        if (rows != loaded->referring.end()) {
            const auto found = rows->second.find(*id);
            return found == rows->second.end() ? std::vector<Record>{} : found->second;
        }
    }
    table.table().field(field); // refuses unknown names
    return table.from_read_rows(db::database().query(table.table().select_sql() + " WHERE " +
                                                         sql_identifier(field) + " = ? ORDER BY " +
                                                         table.table().sql_primary_key(),
                                                     {*id}));
}

void Model::prefetch_skipping(std::vector<Record>& records,
                              const std::set<std::string>& skipped) const {
    prefetch_rows(records, true, skipped);
}

void Model::prefetch(std::vector<Record>& records, const std::vector<std::string>& tables,
                     Nesting nesting) const {
    prefetch_rows(records, tables, nesting, {});
}

namespace {

// The rows of `target` whose column `column` holds one of `ids`, in the order of the primary
// key; the ids are bound in chunks.
std::vector<Record> rows_where_in(const Model& target, const std::string& column,
                                  const std::set<long long>& ids) {
    // E.g. 1203 ids give three queries of 500, 500 and 203. Taking the ids from a set binds them
    // ascending and each only once; an empty set runs no query.
    constexpr size_t CHUNK = 500; // ids bound per query
    std::vector<Record> result;
    const std::vector<long long> pending(ids.begin(), ids.end());
    for (size_t start = 0; start < pending.size(); start += CHUNK) {
        std::string marks;
        db::Row parameters;
        for (size_t index = start; index < std::min(pending.size(), start + CHUNK); ++index) {
            marks += marks.empty() ? "?" : ", ?";
            parameters.push_back(pending[index]);
        }
        for (Record& record : target.from_read_rows(db::database().query(
                 target.table().select_sql() + " WHERE " + sql_identifier(column) + " IN (" +
                     marks + ") ORDER BY " + target.table().sql_primary_key(),
                 parameters))) {
            result.push_back(std::move(record));
        }
    }
    return result;
}

} // namespace

void Model::prefetch_rows(std::vector<Record>& records, bool nested,
                          const std::set<std::string>& skipped) const {
    // nested selects Nesting::POINTED_AT, one level deeper for rows the records point at; false
    // stops at the first level.
    prefetch_rows(records, get_prefetches(), nested ? Nesting::POINTED_AT : Nesting::NONE, skipped);
}

// Every listed table except the skipped and unknown ones is read in both directions: rows the
// records point at, through any of this table's foreign keys to it, and rows pointing back at the
// records through its foreign keys to this table. POINTED_AT prefetches the next level for the
// first kind, BOTH for both, always without going further. All records share one RelatedRows; with
// no tables or no records, nothing is attached.
void Model::prefetch_rows(std::vector<Record>& records, const std::vector<std::string>& tables,
                          Nesting nesting, const std::set<std::string>& skipped) const {
    if (tables.empty() || records.empty()) {
        return;
    }
    std::set<long long> own_ids;
    for (const auto& record : records) {
        if (const auto id = record.id()) {
            own_ids.insert(*id);
        }
    }
    auto loaded = std::make_shared<RelatedRows>();
    for (const auto& table_name : tables) {
        const Model* target = find_model(table_name);
        if (target == nullptr || skipped.contains(table_name)) {
            continue;
        }
        // Rows that the records point at.
        bool points_at = false;
        std::set<long long> ids;
        for (const auto& field : table_.fields()) {
            if (!field.is_foreign_key() || field.references != table_name) {
                continue;
            }
            points_at = true;
            for (const auto& record : records) {
                const Value& id = record.get(field.name);
                if (!id.is_null()) {
                    ids.insert(id.get<long long>());
                }
            }
        }
        if (points_at) {
            // The ids of all foreign keys to this table are gathered first, so one set of queries
            // serves them all.
            std::vector<Record> found = rows_where_in(*target, target->table().primary_key(), ids);
            if (nesting != Nesting::NONE) {
                target->prefetch_rows(found, false, skipped);
            }
            // The entry exists even when no row was found, so related answers "no row" from the
            // cache instead of querying.
            auto& rows = loaded->tables[table_name];
            for (auto& related : found) {
                const long long id = *related.id();
                rows.emplace(id, std::move(related));
            }
        }
        // Rows that point at the records.
        for (const auto& field : target->table().fields()) {
            if (!field.is_foreign_key() || field.references != name()) {
                continue;
            }
            // Made even when nothing refers, so referring answers an empty list from the cache.
            auto& by_id = loaded->referring[RelatedRows::referring_key(table_name, field.name)];
            std::vector<Record> found = rows_where_in(*target, field.name, own_ids);
            if (nesting == Nesting::BOTH) {
                target->prefetch_rows(found, false, skipped);
            }
            for (auto& row : found) {
                // Rows are grouped by the id they point at, which is one of the records' own ids.
                const long long id = row.get(field.name).get<long long>();
                by_id[id].push_back(std::move(row));
            }
        }
    }
    for (auto& record : records) {
        record.set_related_rows(loaded);
    }
}

// ---- options ----

Value Model::as_form_option(const Record& record, const std::string& option_key) const {
    // The title is the text of the option key's value, e.g. a name; null gives an empty title.
    return as_form_option(record, [&](const Record& row) {
        return text_of(as_json_dict(row).value(option_key, Value(nullptr)));
    });
}

Value Model::as_form_option(const Record& record,
                            const std::function<std::string(const Record&)>& title_maker) const {
    // Extras are appended only to a non-empty title, each non-empty one as " (value)", e.g. "Main"
    // with an extra 42 gives "Main (42)". The option id is the record's primary key.
    std::string title = title_maker(record);
    if (!title.empty()) {
        const Value mapping = as_json_dict(record);
        for (const auto& extra : form_option_extras()) {
            const Value value = mapping.value(extra, Value(nullptr));
            if (!is_empty(value)) {
                title += " (" + text_of(value) + ")";
            }
        }
    }
    return {{"id", record.values()[0]}, {"title", title}};
}

// ---- forms ----

FormAndData Model::get_form(Value data) const {
    FormAndData result = BaseForm::get_form(std::move(data));
    Value& item = result.data;
    if (item.is_object()) {
        for (auto& [key, value] : item.items()) {
            if (key.ends_with("_human") && value.is_string() && !value.get<std::string>().empty()) {
                // A human time is read and written again so it shows in the standard form; a text
                // that fits no accepted form throws.
                value = human_datetime(instant_of_human(value.get<std::string>()));
            }
        }
    }
    std::string header = "{" + name() + "}";
    std::string url = "add/" + name();
    const Value id = item.is_object() ? item.value(ID, Value(nullptr)) : Value(nullptr);
    const bool copy = item.is_object() && item.value("_action", Value(nullptr)) == "copy";
    // An id that is not a copy makes this an edit: the header shows the id and the form posts to
    // update; a copy or no id posts to add.
    if (!is_empty(id) && !copy) {
        header += " [" + text_of(id) + "]";
        url = "update/" + name() + "/" + text_of(id);
    }
    Value& form = result.form;
    form["header"] = header;
    form["fields"] = build_form_fields(table_, form_rows_, item);
    form["buttons"] = Value::array({
        {{"type", "callback"},
         {"text", "{go_back}"},
         {"icon", "fa-backward"},
         {"callbacks", {"back"}},
         {"secondary", true}},
        {{"type", "callback"},
         {"text", "{Save}"},
         {"icon", "fa-save"},
         {"callbacks", {"submit", "back"}},
         {"url", url}},
    });
    return result;
}

namespace {
// Same pattern as the quick-add rule: empty means no table is locked for any user.
std::function<bool(const Model&, const RequestUser&)>& table_lock_rule() {
    static std::function<bool(const Model&, const RequestUser&)> rule;
    return rule;
}
} // namespace

// The switch state is read before the lock; the cached array is returned as a copy, so callers may
// change it.
Value Model::list_columns() const {
    ListCache& cache = *list_cache_;
    const unsigned state = switch_state(cache.gates);
    const std::lock_guard lock(cache.mutex);
    auto found = cache.columns.find(state);
    if (found == cache.columns.end()) {
        found = cache.columns.emplace(state, build_list_columns(table_, columns_)).first;
    }
    return found->second;
}

std::vector<std::string> Model::get_keys_excluded_from_search() const {
    std::vector<std::string> keys;
    for (const auto& column : columns_) {
        if (!column.searchable) {
            keys.push_back(column.key);
        }
    }
    return keys;
}

Value Model::get_list_form(const std::optional<RequestUser>& user) const {
    // Locked only when there is a user and a rule that answers yes; without a user the list is
    // never locked.
    const bool locked = user && table_lock_rule() && table_lock_rule()(*this, *user);
    Value form = Value::object();
    form["columns"] = list_columns();
    form["actions"] = row_actions(locked);
    form["add_button"] = !locked && facts_.add_button;
    form["hideable"] = table_.hideable();
    form["searchable"] = table_.searchable();
    if (!facts_.order_by_default.empty()) {
        form["order_by_default"] = facts_.order_by_default;
    }
    return form;
}

// Cached per switch state and lock. Edit, hide and delete are chosen by the bits of the table's
// actions, hide only for hideable tables. Extras go after the first built-in action, in
// declaration order, e.g. Edit, X, Y, Hide, Delete. A locked list offers no built-in actions and
// only the extras marked as kept when locked.
Value Model::row_actions(bool locked) const {
    ListCache& cache = *list_cache_;
    const auto key = std::make_pair(switch_state(cache.gates), locked);
    const std::lock_guard lock(cache.mutex);
    if (const auto found = cache.actions.find(key); found != cache.actions.end()) {
        return found->second;
    }
    Value actions = Value::array();
    const unsigned offered = locked ? NO_ACTIONS : facts_.row_actions;
    if ((offered & EDIT) != 0U) {
        actions.push_back(
            {{"icon", "fa-edit"}, {"name", "{Edit record}"}, {"route", name() + ".detail"}});
    }
    if ((offered & HIDE) != 0U && table_.hideable()) {
        actions.push_back(
            {{"icon", "fa-eye-slash"}, {"name", "{Hide record}"}, {"callback_name", "hide"}});
    }
    if ((offered & REMOVE) != 0U) {
        actions.push_back({{"icon", "fa-trash text-danger"},
                           {"name", "{Delete record}"},
                           {"callback_name", "delete"}});
    }
    // The table's own actions go right after the edit action.
    auto place =
        actions.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(actions.size()));
    // insert returns the new element, so stepping one past it keeps the extras in declaration
    // order.
    for (const auto& extra : facts_.extra_actions) {
        if ((locked && !extra.kept_when_locked) || !is_on(extra.gate)) {
            continue;
        }
        place = actions.insert(place, extra.action) + 1;
    }
    return cache.actions.emplace(key, std::move(actions)).first->second;
}

// ---- search text ----

const std::vector<std::string>& Model::search_keys() const {
    ListCache& cache = *list_cache_;
    const unsigned state = switch_state(cache.gates);
    {
        const std::lock_guard lock(cache.mutex);
        if (const auto found = cache.search_keys.find(state); found != cache.search_keys.end()) {
            return found->second;
        }
    }
    const auto excluded = get_keys_excluded_from_search();
    std::vector<std::string> keys;
    for (const auto& column : list_columns()) {
        std::string key = column.value("k", "");
        if (!key.empty() && std::find(excluded.begin(), excluded.end(), key) == excluded.end()) {
            keys.push_back(std::move(key));
        }
    }
    // If another thread stored keys for this state meanwhile, emplace keeps the entry already
    // there and returns it.
    const std::lock_guard lock(cache.mutex);
    // Entries are never replaced or removed, so the reference stays valid.
    return cache.search_keys.emplace(state, std::move(keys)).first->second;
}

// With no keys the search mapping is never built.
std::string Model::search_text(const Record& record) const {
    const auto& keys = search_keys();
    if (keys.empty()) {
        return {};
    }
    return search_text_of(keys, search_dict(record));
}

std::string Model::search_text_from(const Value& mapping) const {
    return search_text_of(search_keys(), mapping);
}

// Strings are normalised and numbers written out; booleans, nulls, arrays and objects add nothing.
// A token already seen is dropped, keeping the first; tokens are joined by single spaces, and a
// missing key is skipped.
std::string Model::search_text_of(const std::vector<std::string>& keys, const Value& mapping) {
    std::vector<std::string> tokens;
    std::set<std::string> seen;
    const auto add = [&](std::string token) {
        if (!token.empty() && seen.insert(token).second) {
            tokens.push_back(std::move(token));
        }
    };
    for (const std::string& key : keys) {
        const auto found = mapping.find(key);
        if (found == mapping.end()) {
            continue;
        }
        const Value& value = *found;
        if (value.is_string()) {
            add(qel::text::normalize_text(value.get_ref<const std::string&>()));
        } else if (value.is_number_integer() || value.is_number_unsigned()) {
            add(value.dump());
        } else if (value.is_number_float()) {
            add(qel::text::real_text(value.get<double>()));
        }
    }
    return joined_names(tokens, " ");
}

// Returns the rows rewritten and the rows that failed. All rows are read and prefetched before one
// transaction writes; ids with no row are simply absent. A row whose text fails is logged, counted
// and skipped, and a row whose text is unchanged is not written.
std::pair<int, int> Model::reindex(const std::vector<long long>& ids) const {
    if (!table_.searchable() || ids.empty()) {
        return {0, 0};
    }
    // Read every row before writing anything.
    std::string marks;
    db::Row parameters;
    for (const auto id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        parameters.push_back(id);
    }
    std::vector<Record> records;
    for (const auto& row : db::database().query(
             table_.select_sql() + " WHERE " + table_.sql_primary_key() + " IN (" + marks + ")",
             parameters)) {
        records.push_back(from_row(row));
    }
    prefetch(records);
    int rewritten = 0;
    int failed = 0;
    db::database().with_transaction([&] {
        for (auto& record : records) {
            std::string text;
            try {
                text = search_text(record);
            } catch (const std::exception& error) {
                spdlog::error("instance {}[{}] failed to re-index\n{}", name(), *record.id(),
                              qel::format_current_exception());
                ++failed;
                continue;
            }
            const Value stored_text = text.empty() ? Value(nullptr) : Value(text);
            if (stored_text == record.get(SEARCH_STRING)) {
                continue;
            }
            db::database().execute("UPDATE " + table_.sql_name() + " SET " +
                                       sql_identifier(SEARCH_STRING) + " = ? WHERE " +
                                       table_.sql_primary_key() + " = ?",
                                   {stored_text, *record.id()});
            ++rewritten;
        }
    });
    return {rewritten, failed};
}

// A full save of every row reruns conversion and validation; any exception is logged, marks the
// check failed and the loop goes on with the next row.
bool Model::integrity_check() const {
    bool passed = true;
    for (const auto& row : db::database().query("SELECT " + table_.sql_primary_key() + " FROM " +
                                                table_.sql_name())) {
        const long long id = row[0].get<long long>();
        try {
            Record record = get(id);
            save(record);
        } catch (const std::exception&) {
            spdlog::error("Integrity check failed: {}.{}\n{}", name(), id,
                          qel::format_current_exception());
            passed = false;
        }
    }
    return passed;
}

// ---- queries ----

Query Model::select() const {
    return Query(*this);
}

// A leading "!" orders descending, e.g. "!name" gives name DESC; computed properties, unknown
// fields and the search string are refused.
Query Model::select_ordered(const std::optional<std::string>& ordering) const {
    Query query(*this);
    if (!ordering || ordering->empty()) {
        return query;
    }
    const bool descending = ordering->starts_with('!');
    const std::string field = descending ? ordering->substr(1) : *ordering;
    const auto computed = properties();
    if (std::find(computed.begin(), computed.end(), field) != computed.end()) {
        throw ValueError("Can't order by property '" + *ordering + "'");
    }
    if (!table_.has_field(field) || field == SEARCH_STRING) {
        throw ValueError("'" + name() + "' has no attribute '" + field + "'");
    }
    return query.order_by(field, descending);
}

// Only the six comparisons are accepted, and field refuses unknown names before anything is
// appended. The value is converted by the field's own type, except for the primary key, which is
// bound as given.
Query& Query::where(const std::string& field, const std::string& op, const Value& value) {
    static const std::set<std::string> operators = {"=", "!=", "<", "<=", ">", ">="};
    if (!operators.contains(op)) {
        throw ValueError("unknown comparison '" + op + "'");
    }
    const FieldSpec& declared = model_->table().field(field);
    conditions_.push_back(sql_identifier(field) + " " + op + " ?");
    parameters_.push_back(field == model_->table().primary_key()
                              ? value
                              : convert_field_value(model_->name(), declared, value));
    return *this;
}

Query& Query::where_null(const std::string& field, bool is_null) {
    model_->table().field(field); // refuses unknown names
    conditions_.push_back(sql_identifier(field) + (is_null ? " IS NULL" : " IS NOT NULL"));
    return *this;
}

// The parentheses keep an OR inside the condition from escaping the AND that joins conditions; the
// parameters must follow the placeholders of all earlier conditions.
Query& Query::where_sql(std::string condition, std::vector<Value> parameters) {
    conditions_.push_back("(" + std::move(condition) + ")");
    for (auto& value : parameters) {
        parameters_.push_back(std::move(value));
    }
    return *this;
}

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// The compared value converted to the column's type: a whole number for integer, time-stamp,
// enumeration and foreign-key columns, a number for real ones, text for text ones.
Value compared_value(const Model& model, const FieldSpec& field, const std::string& text) {
    // Booleans accept "true", "1", "false" or "0", trimmed and in any case, and become 1 or 0 as
    // the column stores them. Every other non-text kind goes through the plain integer or real
    // conversion, e.g. a foreign key compared with "5" gets 5.
    switch (field.kind) {
    case FieldKind::TEXT:
    case FieldKind::TEXT_ENUM:
        return text;
    case FieldKind::BOOLEAN: {
        const std::string word = lower(std::string(qel::text::trim_blanks(text)));
        if (word == "true" || word == "1") {
            return 1;
        }
        if (word == "false" || word == "0") {
            return 0;
        }
        throw ValueError(model.name() + "." + field.name + "=" + literal(text) +
                         ": Boolean expected");
    }
    default: {
        // The field types' own conversion, as a plain number of the column's kind.
        FieldSpec number = field;
        // Non-nullable, so the compared value is never turned into null.
        number.kind = field.kind == FieldKind::REAL ? FieldKind::REAL : FieldKind::INTEGER;
        number.nullable = false;
        return convert_field_value(model.name(), number, text);
    }
    }
}

} // namespace

// E.g. path {"contract", "customer", "name"} with "==" walks contract to Contract as j1, then
// Contract's customer to Customer as j2, compares j2's name, and selects rows whose contract is IN
// the j1 keys matching it. A path of one step compares the listed table's own column; "==" is sent
// as "=".
Query& Query::where_path(const std::vector<std::string>& path, const std::string& op,
                         const std::string& value) {
    static const std::set<std::string> comparisons = {"==", "!=", ">=", "<=", ">", "<"};
    if (path.empty() || (op != ":isnull:" && !comparisons.contains(op))) {
        throw ValueError("unknown comparison '" + op + "'");
    }
    // Walk the path: every step but the last must be a foreign key of the table reached so far.
    const Model* current = model_;
    // joins starts with the first related table and gains one JOIN per further step; first_key and
    // first_primary_key tie it back to the listed table.
    std::string joins;
    std::string first_key;
    std::string first_primary_key;
    int alias = 0;
    const FieldSpec* field = nullptr;
    for (size_t step = 0; step < path.size(); ++step) {
        const std::string& name = path[step];
        const auto index = current->table().field_index(name);
        if (!index || name == SEARCH_STRING) {
            throw UserInputError("Column '" + name + "' not found in model " + current->name());
        }
        field = &current->table().fields()[*index];
        if (step + 1 == path.size()) {
            break;
        }
        const Model* next = field->is_foreign_key() ? find_model(field->references) : nullptr;
        if (next == nullptr) {
            throw UserInputError("Column '" + path[step + 1] + "' not found in model " +
                                 current->name() + "." + name);
        }
        // Aliases count from j1 for the first related table, so step n joins on the column of
        // j(n-1).
        const std::string next_alias = "j" + std::to_string(++alias);
        if (step == 0) {
            first_key = name;
            first_primary_key = next->table().sql_primary_key();
            joins = next->table().sql_name() + " " + next_alias;
        } else {
            joins += " JOIN " + next->table().sql_name() + " " + next_alias + " ON " + next_alias +
                     "." + next->table().sql_primary_key() + " = j" + std::to_string(alias - 1) +
                     "." + sql_identifier(name);
        }
        current = next;
    }
    std::string column_sql;
    // No step was a join, so the column belongs to the listed table, qualified by its name.
    if (alias == 0) {
        column_sql = model_->table().sql_name() + "." + sql_identifier(field->name);
    } else {
        // A value of a related row: each condition reads it on its own, so every condition
        // starts again from the listed table.
        column_sql = "(SELECT j" + std::to_string(alias) + "." + sql_identifier(field->name) +
                     " FROM " + joins + " WHERE j1." + first_primary_key + " = " +
                     model_->table().sql_name() + "." + sql_identifier(first_key) + ")";
    }
    // The IN form serves comparisons; ":isnull:" on a related value uses the correlated subquery,
    // which is also null when there is no related row.
    if (op != ":isnull:" && alias > 0) {
        // A comparison on a related row picks the related rows first and then the rows that
        // point at them, so that the indexes of both tables serve (the same rows as the
        // per-row subquery below, whose text is kept for the test for null).
        return where_sql(model_->table().sql_name() + "." + sql_identifier(first_key) +
                             " IN (SELECT j1." + first_primary_key + " FROM " + joins + " WHERE j" +
                             std::to_string(alias) + "." + sql_identifier(field->name) + " " +
                             (op == "==" ? "=" : op) + " ?)",
                         {compared_value(*current, *field, value)});
    }
    if (op == ":isnull:") {
        const std::string word = lower(value);
        // Only "true" and "false", in any case; anything else is refused as user input.
        if (word != "true" && word != "false") {
            throw UserInputError("Invalid ':isnull:' value: '" + value +
                                 "' (expected 'true' or 'false')");
        }
        return where_sql(column_sql + (word == "true" ? " IS NULL" : " IS NOT NULL"), {});
    }
    return where_sql(column_sql + " " + (op == "==" ? "=" : op) + " ?",
                     {compared_value(*current, *field, value)});
}

// Tables without a hidden flag are left unfiltered.
Query& Query::visible_only() {
    if (model_->table().hideable()) {
        conditions_.push_back(sql_identifier(HIDDEN) + " = 0");
    }
    return *this;
}

// Every word of the normalised text must occur somewhere in the search string, each word as its
// own condition; an empty text adds none.
Query& Query::search(const std::string& text) {
    if (!model_->table().searchable()) {
        return *this;
    }
    std::istringstream words(qel::text::normalize_text(text));
    std::string word;
    while (words >> word) {
        conditions_.push_back("instr(" + sql_identifier(SEARCH_STRING) + ", ?) > 0");
        parameters_.push_back(word);
    }
    return *this;
}

Query& Query::without_prefetch_of(std::set<std::string> tables) {
    unprefetched_ = std::move(tables);
    return *this;
}

// Each call appends another key, so earlier keys take priority.
Query& Query::order_by(const std::string& field, bool descending) {
    model_->table().field(field);
    order_ += (order_.empty() ? "" : ", ") + sql_identifier(field) + (descending ? " DESC" : "");
    return *this;
}

Query& Query::limit(long long count, long long offset) {
    limit_ = {count, offset};
    return *this;
}

// All conditions are joined with AND; none gives an empty text, and no WHERE.
std::string Query::where_sql() const {
    std::string sql;
    for (const auto& condition : conditions_) {
        sql += (sql.empty() ? " WHERE " : " AND ") + condition;
    }
    return sql;
}

// Limit and offset are appended after the conditions' parameters, matching the order of the
// placeholders. Prefetching is done here only when the query asks for related rows.
std::vector<Record> Query::all() const {
    std::string sql = model_->table().select_sql() + where_sql();
    db::Row parameters = parameters_;
    if (!order_.empty()) {
        sql += " ORDER BY " + order_;
    }
    if (limit_) {
        sql += " LIMIT ? OFFSET ?";
        parameters.push_back(limit_->first);
        parameters.push_back(limit_->second);
    }
    std::vector<Record> records = model_->from_read_rows(db::database().query(sql, parameters));
    if (with_related_) {
        model_->prefetch_skipping(records, unprefetched_);
    }
    return records;
}

// Works on a copy, so the limit never sticks to the caller's query.
std::optional<Record> Query::first() const {
    Query one = *this;
    one.limit(1);
    auto records = one.all();
    if (records.empty()) {
        return std::nullopt;
    }
    return std::move(records.front());
}

// Ordering and limit play no part in the count; only the conditions do.
long long Query::count() const {
    return db::database()
        .scalar("SELECT COUNT(*) FROM " + model_->table().sql_name() + where_sql(), parameters_)
        .get<long long>();
}

// ---- option lists ----

Value get_form_options(const Query& query, bool empty_option, const Value& empty_option_title,
                       const std::string& option_key) {
    // Only visible rows are offered. An unordered query is sorted by the normalised title, stably,
    // so equal titles keep the query's order. The empty option, when asked for, comes first with a
    // null id.
    Query visible = query;
    visible.visible_only();
    const Model& model = query.model();
    std::vector<Value> options;
    for (const auto& record : visible.all()) {
        options.push_back(model.as_form_option(record, option_key));
    }
    if (!query.has_ordering()) {
        std::vector<std::pair<std::string, Value>> keyed;
        keyed.reserve(options.size());
        for (auto& option : options) {
            const Value& title = option["title"];
            keyed.emplace_back(
                qel::text::normalize_text(title.is_string() ? title.get<std::string>() : ""),
                std::move(option));
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& left, const auto& right) {
            return left.first < right.first;
        });
        options.clear();
        for (auto& [key, option] : keyed) {
            options.push_back(std::move(option));
        }
    }
    Value list = Value::array();
    if (empty_option) {
        list.push_back({{"id", nullptr}, {"title", empty_option_title}});
    }
    for (auto& option : options) {
        list.push_back(std::move(option));
    }
    return list;
}

// The title defaults to "{table name}"; the quick-add path is left out when the quick-add rule
// locks this table.
Value make_smart_field(const Query& query, const std::string& key, bool required, bool add_quickadd,
                       bool empty_option, const Value& empty_option_title,
                       const std::optional<std::string>& title) {
    const Model& model = query.model();
    Value field = {{"k", key},
                   {"title", title.value_or("{" + model.name() + "}")},
                   {"options", get_form_options(query, empty_option, empty_option_title)},
                   {"_smart", true}};
    if (required) {
        field["required"] = true;
    }
    const auto& rule = quickadd_lock_rule();
    if (add_quickadd && !(rule && rule(model))) {
        field["quickadd_path"] = model.name() + ".new";
    }
    return field;
}

// One rule for the whole process; each call replaces the one before.
void set_quickadd_lock_rule(std::function<bool(const Model&)> rule) {
    quickadd_lock_rule() = std::move(rule);
}

// One rule for the whole process, replacing the one before; get_list_form consults it with the
// request's user.
void set_table_lock_rule(std::function<bool(const Model&, const RequestUser&)> rule) {
    table_lock_rule() = std::move(rule);
}

} // namespace qeldispatch::model
