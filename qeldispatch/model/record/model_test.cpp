/*
 * Tests the record layer against a fresh SQLite file per test. SetUp binds the database, creates
 * the tables from SCHEMA and registers the two test models, and TearDown undoes both in reverse
 * order. Each test drives Model calls such as new_record, from_json_dict, save, get and select. It
 * checks the stored rows, often through raw SQL that also plays another writer changing a row
 * behind a record's back. One later test declares a third table through a TableDeclaration and
 * creates that table itself.
 */
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/model.hpp"
#include "qeldispatch/model/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace qeldispatch::model {
namespace {

using qel::testing::LogCapture;
using qel::testing::TempDir;

// Two small tables of the tests' own: a searchable, hideable, audited customer and an order
// that refers to it.
class TestCustomer : public Model {
public:
    // The fields are declared in the same order as their columns in SCHEMA, which also carries the
    // hidden, _search_string and audit columns that go with these flags.
    TestCustomer()
        : Model(TableSpec("TCustomer", HIDEABLE | SEARCHABLE | AUDITED,
                          {
                              text_field("name"),
                              text_field("city").set_nullable(),
                              real_field("distance").set_nullable(),
                              int_enum_field("payment_type", payment_type_enumeration())
                                  .set_nullable()
                                  .set_default(0),
                              timestamp_field("visited").set_default(0),
                          })) {}

    // Besides the shown columns, these keys feed the search text: the search test expects name,
    // city, distance and payment_type in it, while _note is excluded and the boolean hidden is
    // left out.
    Value list_columns() const override {
        return {{{"k", "name"}},         {{"k", "city"}},  {{"k", "distance"}},
                {{"k", "payment_type"}}, {{"k", "_note"}}, {{"k", "hidden"}}};
    }
    Value as_enhanced_dict(const Record& record) const override {
        Value mapping = Model::as_enhanced_dict(record);
        // name is NOT NULL in SCHEMA, so reading it as a string holds for stored rows; a customer
        // named "A" gets "Note A".
        mapping["_note"] = "Note " + record.get("name").get<std::string>();
        return mapping;
    }
    // Keeps the computed _note out of the search text, even though it is a list column.
    std::vector<std::string> get_keys_excluded_from_search() const override { return {"_note"}; }
    // The values of these keys are added to an option's title, for example "Čech (Most)"; an empty
    // or null city adds nothing.
    std::vector<std::string> form_option_extras() const override { return {"city"}; }
    // Declared as a property so that select_ordered can refuse to order by it.
    std::vector<std::string> properties() const override { return {"full_name"}; }
    // A rule that a test sets, run at every full save.
    std::function<void(Record&)> rule;
    // Runs the test's rule, if one is set. A rule can call save itself, which reenters validate
    // for the inner record.
    void validate(Record& record) const override {
        if (rule) {
            rule(record);
        }
    }
};

// Has no hiding flag (PLAIN), so a HIDDEN_ONLY save of an order throws and its list has no hide
// action.
class TestOrder : public Model {
public:
    TestOrder()
        : Model(TableSpec("TOrder", PLAIN,
                          {
                              nullable_foreign_key("customer", "TCustomer", OnDelete::SET_NULL),
                              text_field("note").set_nullable(),
                          })) {}

    // Lists of orders load the referenced customers in one go and share them, as
    // ListsLoadRelatedRowsTogether checks.
    std::vector<std::string> get_prefetches() const override { return {"TCustomer"}; }
    Value as_enhanced_dict(const Record& record) const override {
        Value mapping = Model::as_enhanced_dict(record);
        // The customer is null for an order without one, and then _customer_name is null as well.
        const auto customer = related(record, "customer");
        mapping["_customer_name"] = customer ? customer->get("name") : Value(nullptr);
        return mapping;
    }
};

// STRICT makes SQLite refuse values of the wrong column type. ON DELETE SET NULL matches the order
// field's OnDelete::SET_NULL and is what MissingRecordAndDeletes relies on.
const char* const SCHEMA = R"(
CREATE TABLE "TCustomer" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL, "city" TEXT,
    "distance" REAL, "payment_type" INTEGER DEFAULT 0, "visited" INTEGER NOT NULL DEFAULT 0,
    "hidden" INTEGER NOT NULL DEFAULT 0, "_search_string" TEXT, "audit_created_by" TEXT,
    "audit_created_at" INTEGER NOT NULL DEFAULT 0, "audit_changed_by" TEXT,
    "audit_changed_at" INTEGER NOT NULL DEFAULT 0) STRICT;
CREATE TABLE "TOrder" ("id" INTEGER PRIMARY KEY,
    "customer" INTEGER REFERENCES "TCustomer" ("id") ON DELETE SET NULL, "note" TEXT) STRICT;
)";

class RecordLayer : public ::testing::Test {
protected:
    TempDir dir;
    TestCustomer customers;
    TestOrder orders;

    void SetUp() override {
        // Each test gets its own database file in its own temporary directory, so no rows leak
        // between tests.
        db::bind_database(db::Database::mount(dir / "test.sqlite3"));
        // The script runs inside a transaction, so the two tables are created together or not at
        // all.
        db::database().with_transaction([] { db::database().connection().execute_script(SCHEMA); });
        register_test_model(customers);
        register_test_model(orders);
    }
    void TearDown() override {
        // Models are unregistered before the database is unbound, the reverse of SetUp.
        unregister_test_models();
        db::unbind_database();
    }

    // Saves at once, because from_json_dict writes the row, as
    // FromJsonDictIgnoresIdAndRefusesUnknownKeysWithoutSaving shows through get.
    Record customer(const std::string& name, const Value& city = nullptr) {
        Record record = customers.new_record();
        customers.from_json_dict(record, {{"name", name}, {"city", city}});
        return record;
    }
};

// A new record carries the declared defaults and no id; the save trims the name, and a record read
// back has nothing assigned.
TEST_F(RecordLayer, NewRecordHasDefaultsAndGetsAnIdOnSave) {
    Record record = customers.new_record();
    EXPECT_FALSE(record.id());
    EXPECT_EQ(record.get("payment_type"), 0);
    EXPECT_EQ(record.get("hidden"), false);
    record.set("name", " Beton Kolín ");
    customers.save(record);
    ASSERT_TRUE(record.id());
    const Record stored = customers.get(*record.id());
    EXPECT_EQ(stored.get("name"), "Beton Kolín");
    EXPECT_EQ(stored.get("hidden"), false);
    EXPECT_TRUE(stored.assigned().empty());
}

// An id set before the first save is inserted as given, and the next save updates that row instead
// of adding a second one (count stays 1).
TEST_F(RecordLayer, AnIdGivenBeforeTheFirstSaveIsInsertedAndLaterSavesUpdate) {
    Record record = customers.new_record();
    record.set_id(41);
    record.set("name", "Imported");
    customers.save(record);
    EXPECT_EQ(customers.get(41).get("name"), "Imported");
    // The insert stamps both times from one clock reading; a second save may fall in the next
    // second, so only the creation time is compared after it.
    const Value created = customers.get(41).get("audit_created_at");
    EXPECT_EQ(created, customers.get(41).get("audit_changed_at"));
    record.set("name", "Renamed");
    customers.save(record);
    EXPECT_EQ(customers.get(41).get("name"), "Renamed");
    EXPECT_EQ(customers.select().count(), 1);
    EXPECT_EQ(customers.get(41).get("audit_created_at"), created);
    EXPECT_GE(customers.get(41).get("audit_changed_at"), created);
}

// Three cases: an "id" key is ignored; an unknown key throws KeyError before anything is written;
// a value that cannot be converted throws ValueError and leaves the row alone.
TEST_F(RecordLayer, FromJsonDictIgnoresIdAndRefusesUnknownKeysWithoutSaving) {
    Record record = customer("A");
    const long long id = *record.id();
    customers.from_json_dict(record, {{"id", 999}, {"city", "Most"}});
    EXPECT_EQ(*record.id(), id);
    EXPECT_EQ(customers.get(id).get("city"), "Most");

    try {
        customers.from_json_dict(record, {{"city", "Brno"}, {"colour", "red"}});
        FAIL();
    } catch (const KeyError& error) {
        EXPECT_STREQ(error.what(), "Field colour does not exist in TCustomer");
    }
    EXPECT_EQ(customers.get(id).get("city"), "Most");
    // The record also keeps its old city, so the refused call assigned neither key.
    EXPECT_EQ(record.get("city"), "Most");
    EXPECT_THROW(customers.from_json_dict(record, {{"city", "Brno"}, {"distance", "far"}}),
                 ValueError);
    EXPECT_EQ(customers.get(id).get("city"), "Most");
}

// The foreign key is checked before the write, so no order row is left behind. A key of 0 is
// stored as null.
TEST_F(RecordLayer, ForeignKeysMustReferToExistingRows) {
    Record order = orders.new_record();
    try {
        orders.from_json_dict(order, {{"customer", 41}});
        FAIL();
    } catch (const db::IntegrityError& error) {
        EXPECT_STREQ(error.what(), "Referenced record TOrder.customer[41] does not exist in DB");
    }
    EXPECT_EQ(orders.select().count(), 0);
    orders.from_json_dict(order, {{"customer", 0}, {"note", "x"}});
    EXPECT_TRUE(order.get("customer").is_null());
    orders.from_json_dict(order, {{"customer", *customer("A").id()}});
    EXPECT_FALSE(order.get("customer").is_null());
}

// Three orders point at two distinct customers and one points at none, so the prefetch holds 2
// customers shared by all 4 rows.
TEST_F(RecordLayer, ListsLoadRelatedRowsTogether) {
    const long long first = *customer("First").id();
    const long long second = *customer("Second").id();
    for (const long long id : {first, second, first}) {
        Record order = orders.new_record();
        orders.from_json_dict(order, {{"customer", id}});
    }
    Record without = orders.new_record();
    orders.from_json_dict(without, {{"note", "none"}});

    const auto rows = orders.select().order_by("id").all();
    ASSERT_EQ(rows.size(), 4U);
    const auto& loaded = rows[0].related_rows();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tables.at("TCustomer").size(), 2U);
    // The same pointer, not merely equal contents: the rows share one RelatedRows object.
    EXPECT_EQ(rows[2].related_rows(), loaded); // one load for the whole list
    // The loaded rows are what the list shows, even after the customer changed.
    Record renamed = customers.get(first);
    customers.from_json_dict(renamed, {{"name", "Renamed"}});
    // The list still shows "First" because the prefetched customer was loaded before the rename.
    EXPECT_EQ(orders.as_enhanced_dict(rows[0])["_customer_name"], "First");
    EXPECT_TRUE(orders.as_enhanced_dict(rows[3])["_customer_name"].is_null());
    // A record read alone reads its related row when asked.
    EXPECT_EQ(orders.as_enhanced_dict(orders.get(*rows[0].id()))["_customer_name"], "Renamed");
}

// Hiding a customer that an order refers to is dropped without an error, while an unreferenced one
// can be hidden.
TEST_F(RecordLayer, ReferencedRowCannotBeHidden) {
    Record used = customer("Used");
    Record unused = customer("Unused");
    Record order = orders.new_record();
    orders.from_json_dict(order, {{"customer", *used.id()}});

    customers.from_json_dict(used, {{"hidden", true}});
    EXPECT_EQ(customers.get(*used.id()).get("hidden"), false);
    customers.from_json_dict(unused, {{"hidden", true}});
    EXPECT_EQ(customers.get(*unused.id()).get("hidden"), true);

    // Hidden Unused is left out, so Used comes second after one entry that is not a customer.
    const Value options = get_form_options(customers.select());
    ASSERT_EQ(options.size(), 2U);
    EXPECT_EQ(options[1]["title"], "Used");
}

// A HIDDEN_ONLY save writes just the hidden flag. City Most and distance 5 from the other writer
// survive, and audit_changed_at stays put.
TEST_F(RecordLayer, SavingTheHiddenFlagAloneKeepsWhatOthersWroteMeanwhile) {
    Record record = customer("Beton", "Kolín");
    const long long id = *record.id();
    // Another writer changes the row after it was read.
    db::database().execute("UPDATE \"TCustomer\" SET \"city\" = 'Most', \"distance\" = 5 "
                           "WHERE \"id\" = ?",
                           {id});
    // Read after the raw UPDATE, which does not touch the audit columns, so this is the value the
    // hidden-only save must keep.
    const Value changed_at = customers.get(id).get(AUDIT_CHANGED_AT);
    record.set(HIDDEN, true);
    customers.save(record, SaveMode::HIDDEN_ONLY);
    const Record stored = customers.get(id);
    EXPECT_EQ(stored.get(HIDDEN), true);
    EXPECT_EQ(stored.get("city"), "Most");
    EXPECT_EQ(stored.get("distance"), 5.0);
    EXPECT_EQ(stored.get(AUDIT_CHANGED_AT), changed_at);
    // The hiding rule still holds: a referenced row stays shown.
    Record order = orders.new_record();
    order.set("customer", id);
    orders.save(order);
    Record shown = customers.get(id);
    // Showing and then hiding again through HIDDEN_ONLY still applies the referenced-row rule, so
    // the flag stays false.
    shown.set(HIDDEN, false);
    customers.save(shown, SaveMode::HIDDEN_ONLY);
    shown.set(HIDDEN, true);
    customers.save(shown, SaveMode::HIDDEN_ONLY);
    EXPECT_EQ(customers.get(id).get(HIDDEN), false);
    // The order model is not hideable, so a hidden-only save of it is refused with
    // std::logic_error.
    EXPECT_THROW(orders.save(order, SaveMode::HIDDEN_ONLY), std::logic_error);
}

// A save writes only the columns that differ from the stored row, yet the row ends as the
// record holds it, as a write of every column would leave it.
TEST_F(RecordLayer, ASaveLeavesTheRowAsTheRecordHoldsIt) {
    // Unlike the hidden-only case, a full save puts back every column where the row differs from
    // the record, so the other writer's city, distance and hidden are all undone.
    Record record = customer("Beton", "Kolín");
    const long long id = *record.id();
    // Reads the four columns straight from SQL, bypassing the record layer and anything it may
    // have kept.
    const auto stored_row = [&] {
        return db::database().query("SELECT name, city, distance, hidden FROM \"TCustomer\" "
                                    "WHERE id = ?",
                                    {id});
    };
    // Another writer changed the row after it was read; the record's values win.
    db::database().execute("UPDATE \"TCustomer\" SET city = 'Most', distance = 5, hidden = 1 "
                           "WHERE id = ?",
                           {id});
    record.set("name", "Beton Kolín");
    customers.save(record);
    EXPECT_EQ(stored_row(), (std::vector<db::Row>{{"Beton Kolín", "Kolín", nullptr, 0}}));
    // A boolean and a null written over stored values.
    record.set(HIDDEN, true);
    record.set("city", nullptr);
    customers.save(record);
    EXPECT_EQ(stored_row(), (std::vector<db::Row>{{"Beton Kolín", nullptr, nullptr, 1}}));
    // Nothing to write for a row that is gone is still a missing row.
    db::database().execute("DELETE FROM \"TCustomer\" WHERE id = ?", {id});
    // The record matches nothing to write, yet the deleted row still makes the save throw instead
    // of passing silently.
    EXPECT_THROW(customers.save(record), InstanceNotFound);
}

// A save reads the stored row once for its rules, its audit line and its write; a save of the
// same row inside it (a rule that saves) outdates that read, and the outer record still wins.
TEST_F(RecordLayer, ASaveInsideASaveOfTheSameRowDoesNotFoolTheOuterWrite) {
    // The rule saves the same row through a second record. That save writes city Most between the
    // outer save's read and its write, and the outer record's Kolín must still end in the row.
    Record record = customer("Beton", "Kolín");
    const long long id = *record.id();
    std::optional<Value> city_seen_by_rule;
    bool nested = false;
    customers.rule = [&](Record& saving) {
        // The inner save of `other` runs the rule too; this check makes only the outer save act,
        // and only once.
        if (&saving != &record || nested) {
            return;
        }
        nested = true;
        // Sees Kolín, the row as it stood before the inner save.
        city_seen_by_rule = customers.stored_row(id)->get("city");
        Record other = customers.get(id);
        other.set("city", "Most");
        customers.save(other);
    };
    record.set("name", "Beton Kolín");
    customers.save(record);
    // Cleared because the rule captures locals of this test by reference.
    customers.rule = nullptr;
    EXPECT_EQ(city_seen_by_rule, Value("Kolín"));
    EXPECT_EQ(db::database().query("SELECT name, city FROM \"TCustomer\" WHERE id = ?", {id}),
              (std::vector<db::Row>{{"Beton Kolín", "Kolín"}}));
}

// Runs of the writer's read of one customer row by its id since the previous call.
int row_reads_since_last_call() {
    // The second argument 1 of sqlite3_stmt_status resets each statement's run counter, so each
    // call counts only the runs since the previous call. Only statements still prepared on the
    // writer connection are walked.
    int runs = 0;
    sqlite3* writer = db::database().connection().handle();
    for (sqlite3_stmt* statement = sqlite3_next_stmt(writer, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(writer, statement)) {
        const std::string sql = sqlite3_sql(statement);
        const int run = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 1);
        // Matches the text of the layer's read of one customer by id; reads of other tables or
        // other shapes are not counted.
        if (sql.starts_with("SELECT") &&
            sql.find("FROM \"TCustomer\" WHERE \"id\" = ?") != std::string::npos) {
            runs += run;
        }
    }
    return runs;
}

// A record read in the writing transaction keeps the row it was read with; its save compares
// with that row instead of reading it again, but only while no row of the table was written
// and nothing was rolled back since. Either way the row ends as the record holds it.
TEST_F(RecordLayer, ARowReadInTheTransactionIsReadAgainOnlyWhenItsTableWasWrittenSince) {
    // One way to disturb the row between the read and the save, with how often the save is
    // expected to read the row again (0 or 1).
    struct Case {
        const char* what;
        std::function<void(long long)> meanwhile;
        int reads_by_save;
    };
    // A save of any row of TCustomer, even another row, forces a fresh read; a save of an order
    // does not.
    const std::vector<Case> cases = {
        {"nothing written", [](long long) {}, 0},
        {"the row saved through another record",
         [this](long long id) {
             Record other = customers.get(id);
             other.set("city", "Most");
             customers.save(other);
         },
         1},
        {"the row changed by a statement",
         [](long long id) {
             db::database().execute("UPDATE \"TCustomer\" SET city = 'Most' WHERE id = ?", {id});
         },
         1},
        {"another row of the table saved", [this](long long) { customer("Písek"); }, 1},
        {"a row of another table saved",
         [this](long long) {
             Record order = orders.new_record();
             orders.save(order);
         },
         0},
    };
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.what);
        // A fresh customer for each case, so one case's writes cannot affect the next.
        const long long id = *customer("Beton", "Kolín").id();
        db::database().with_transaction([&] {
            Record record = customers.get(id);
            tried.meanwhile(id);
            record.set("name", "Beton Kolín");
            // Called only to reset the counters, so the next call counts just the save's reads.
            row_reads_since_last_call();
            customers.save(record);
            EXPECT_EQ(row_reads_since_last_call(), tried.reads_by_save);
        });
        // Checked after the transaction commits: in every case the record's Kolín wins over the
        // Most written meanwhile.
        EXPECT_EQ(db::database().query("SELECT name, city FROM \"TCustomer\" WHERE id = ?", {id}),
                  (std::vector<db::Row>{{"Beton Kolín", "Kolín"}}));
    }

    // Read inside a savepoint that is rolled back afterwards: the row is back as it was before
    // the savepoint, unlike the record, which wins again.
    const long long id = *customer("Beton", "Kolín").id();
    // The record is read from inside a savepoint that then rolls back, so the row it was read with
    // is gone. The save must read again, and since the record holds Most, Most is written.
    db::database().with_transaction([&] {
        std::optional<Record> record;
        {
            db::Transaction savepoint = db::database().transaction();
            db::database().execute("UPDATE \"TCustomer\" SET city = 'Most' WHERE id = ?", {id});
            record = customers.get(id);
            savepoint.rollback();
        }
        record->set("name", "Beton Kolín");
        customers.save(*record);
    });
    EXPECT_EQ(db::database().query("SELECT name, city FROM \"TCustomer\" WHERE id = ?", {id}),
              (std::vector<db::Row>{{"Beton Kolín", "Most"}}));
}

// Search text is built from the list columns: "Žluťoučký  KŮŇ" becomes "zlutoucky kun" (lowercase,
// no diacritics, one space), 12.0 keeps its ".0", and payment_type gives "2".
TEST_F(RecordLayer, SearchTextFromListColumnsAndSearching) {
    Record record = customers.new_record();
    customers.from_json_dict(
        record,
        {{"name", "Žluťoučký  KŮŇ"}, {"city", "Kolín"}, {"distance", 12.0}, {"payment_type", 2}});
    // Text normalised, reals with a fraction, integers, no excluded keys, no booleans.
    EXPECT_EQ(customers.get(*record.id()).get("_search_string"), "zlutoucky kun kolin 12.0 2");
    // The search text is stored in its column but not shown in the JSON dict.
    EXPECT_FALSE(customers.as_json_dict(record).contains("_search_string"));
    customer("Kolínská doprava", "Praha");
    customer("Beton Most", "Most");

    const auto names = [&](const std::string& query) {
        std::vector<std::string> found;
        for (const auto& row : customers.select().search(query).order_by("id").all()) {
            found.push_back(row.get("name").get<std::string>());
        }
        return found;
    };
    // Every query word must match, in any order and case: "KOLIN kun" finds only the first row.
    // "most kolin" finds none, since no row has both.
    EXPECT_EQ(names("  KOLIN   kun "), std::vector<std::string>{"Žluťoučký  KŮŇ"});
    EXPECT_EQ(names("kolin"), (std::vector<std::string>{"Žluťoučký  KŮŇ", "Kolínská doprava"}));
    EXPECT_EQ(names("most kolin"), std::vector<std::string>{});
    // A query of spaces only finds all three rows.
    EXPECT_EQ(names("   ").size(), 3U);
    // The quote and SQL in the query are only searched for as text and match nothing.
    EXPECT_EQ(names("'; DROP TABLE \"TCustomer\"; --").size(), 0U);
}

TEST_F(RecordLayer, ReindexRewritesOnlyChangedTexts) {
    Record first = customer("First");
    Record second = customer("Second");
    // Both texts are current, so nothing is rewritten: (0, 0).
    EXPECT_EQ(customers.reindex({*first.id(), *second.id()}), std::make_pair(0, 0));
    db::database().execute("UPDATE \"TCustomer\" SET \"_search_string\" = 'stale' WHERE id = ?",
                           {*second.id()});
    // Only the row set to 'stale' is rewritten; its text becomes "second 0" from the name and the
    // default payment_type, with null city and distance left out.
    EXPECT_EQ(customers.reindex({*first.id(), *second.id()}), std::make_pair(1, 0));
    EXPECT_EQ(customers.get(*second.id()).get("_search_string"), "second 0");
}

TEST_F(RecordLayer, AuditStampsAndLogLines) {
    LogCapture log;
    // The scope supplies the user name that goes into the audit columns and log lines.
    const RequestUserScope scope(RequestUser{1, "dispecer"});
    Record record = customer("A", "Most");
    const Record created = customers.get(*record.id());
    EXPECT_EQ(created.get("audit_created_by"), "dispecer");
    EXPECT_EQ(created.get("audit_changed_by"), "dispecer");
    EXPECT_EQ(created.get("audit_created_at"), created.get("audit_changed_at"));
    EXPECT_GT(created.get("audit_created_at").get<long long>(), 0);
    EXPECT_TRUE(log.contains("INFO: User 'dispecer' created new TCustomer"));

    customers.from_json_dict(record, {{"city", "Most"}, {"distance", 5}});
    // The change line lists every assigned field, even city set to the value it already had;
    // distance shows the int 5 converted to the real 5.0.
    EXPECT_TRUE(
        log.contains("INFO: User 'dispecer' changed TCustomer(id=" + std::to_string(*record.id()) +
                     "): city('Most' -> 'Most'); distance(None -> 5.0)"));

    // Storing only the search text leaves the change stamps alone.
    db::database().execute("UPDATE \"TCustomer\" SET \"audit_changed_at\" = 1 WHERE id = ?",
                           {*record.id()});
    Record again = customers.get(*record.id());
    // A SEARCH_TEXT_ONLY save leaves audit_changed_at at the 1 written by raw SQL.
    customers.save(again, SaveMode::SEARCH_TEXT_ONLY);
    EXPECT_EQ(customers.get(*record.id()).get("audit_changed_at"), 1);
}

TEST_F(RecordLayer, AuditWithoutUserIsNone) {
    LogCapture log;
    // Without a RequestUserScope, the log line names the user as None.
    customer("Nobody");
    EXPECT_TRUE(log.contains("INFO: User None created new TCustomer"));
}

TEST_F(RecordLayer, EnhancedDictAddsHumanTimesAndTakesThemBack) {
    Record record = customer("A");
    const Value enhanced = customers.as_enhanced_dict(record);
    EXPECT_TRUE(enhanced.contains("_visited_human"));
    EXPECT_EQ(enhanced["_note"], "Note A");

    Value data = enhanced;
    data["_visited_human"] = "2024-07-01 12:00:00";
    data["_note"] = "ignored";
    // The human-readable time is parsed back into visited, and the computed _note is not written
    // back.
    customers.from_enhanced_dict(record, data, false);
    EXPECT_EQ(customers.get(*record.id()).get("visited"), 1719828000);

    data = customers.as_enhanced_dict(record);
    // An empty human time is ignored, so the raw visited value 5 is kept.
    data["_visited_human"] = "";
    data["visited"] = 5;
    customers.from_enhanced_dict(record, data, false);
    EXPECT_EQ(customers.get(*record.id()).get("visited"), 5);
}

TEST_F(RecordLayer, OptionsSortedByNormalisedTitleWithExtras) {
    customer("Zeman");
    customer("Čech", "Most");
    customer("Cech");
    customer("Adam", "");
    // "{choose}" is added as the first entry, and the rest are sorted by normalised title: Cech
    // and Čech sort together, and Adam's empty city adds no extra.
    const Value options = get_form_options(customers.select(), true, "{choose}");
    std::vector<std::string> titles;
    for (const auto& option : options) {
        titles.push_back(option["title"].is_null() ? "<null>" : option["title"].get<std::string>());
    }
    // "Cech" and "Čech" sort together; the extras count too.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"{choose}", "Adam", "Cech", "Čech (Most)", "Zeman"}));
    // With false there is no leading entry and the query's order is kept; Č sorts after Z by
    // bytes, so descending by name puts Čech first.
    const Value ordered = get_form_options(customers.select().order_by("name", true), false);
    EXPECT_EQ(ordered[0]["title"], "Čech (Most)");

    Record empty_title = customers.new_record();
    empty_title.set("name", "");
    empty_title.set("city", "Most");
    // An empty name gives an empty title even with a city, so extras are not appended to an empty
    // title.
    EXPECT_EQ(customers.as_form_option(empty_title)["title"], "");
}

TEST_F(RecordLayer, SmartFieldWithQuickAdd) {
    customer("A");
    // The field has two options: the one customer and one more entry.
    Value field = make_smart_field(customers.select(), "customer", true);
    EXPECT_EQ(field["title"], "{TCustomer}");
    EXPECT_EQ(field["_smart"], true);
    EXPECT_EQ(field["required"], true);
    EXPECT_EQ(field["quickadd_path"], "TCustomer.new");
    EXPECT_EQ(field["options"].size(), 2U);
    // A lock rule that always holds drops quick-add, and leaving out the third argument drops
    // required. The rule is reset at once because it is global.
    set_quickadd_lock_rule([](const Model&) { return true; });
    field = make_smart_field(customers.select(), "customer");
    set_quickadd_lock_rule(nullptr);
    EXPECT_FALSE(field.contains("quickadd_path"));
    EXPECT_FALSE(field.contains("required"));
}

TEST_F(RecordLayer, SelectOrdered) {
    customer("B");
    customer("C");
    customer("A");
    const auto names = [](const Query& query) {
        std::string text;
        for (const auto& row : query.all()) {
            text += row.get("name").get<std::string>();
        }
        return text;
    };
    // "!" orders descending, and an empty spec keeps the insertion order B, C, A.
    EXPECT_EQ(names(customers.select_ordered("!name")), "CBA");
    EXPECT_EQ(names(customers.select_ordered("name")), "ABC");
    EXPECT_EQ(names(customers.select_ordered("")), "BCA");
    try {
        customers.select_ordered("full_name");
        FAIL();
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Can't order by property 'full_name'");
    }
    // Anything that is not a known field name is refused, so SQL cannot reach the ORDER BY.
    EXPECT_THROW(customers.select_ordered("name; DROP TABLE x"), ValueError);
}

TEST_F(RecordLayer, FormsAndListDescriptions) {
    Record record = customer("A");
    auto [form, data] = customers.get_form(customers.as_enhanced_dict(record));
    const std::string id = std::to_string(*record.id());
    // The header and the update url carry the record's id.
    EXPECT_EQ(form["header"], "{TCustomer} [" + id + "]");
    EXPECT_EQ(form["buttons"][1]["url"], "update/TCustomer/" + id);
    EXPECT_EQ(form["buttons"][0]["callbacks"], Value::array({"back"}));
    Value copy = customers.as_enhanced_dict(record);
    copy["_action"] = "copy";
    // The copy action turns the form's save button into an add of a new record.
    EXPECT_EQ(customers.get_form(copy).form["buttons"][1]["url"], "add/TCustomer");

    const Value list = orders.get_list_form(std::nullopt);
    EXPECT_EQ(list["actions"].size(), 2U); // edit and delete: orders cannot hide
    EXPECT_EQ(customers.get_list_form(std::nullopt)["actions"][1]["callback_name"], "hide");
    // A table lock rule that always holds removes every action and the add button; it is reset
    // right after because it is global.
    set_table_lock_rule([](const Model&, const RequestUser&) { return true; });
    const Value locked = customers.get_list_form(RequestUser{1, "u"});
    set_table_lock_rule(nullptr);
    EXPECT_TRUE(locked["actions"].empty());
    EXPECT_EQ(locked["add_button"], false);
}

TEST_F(RecordLayer, MissingRecordAndDeletes) {
    try {
        customers.get(77);
        FAIL();
    } catch (const InstanceNotFound& error) {
        EXPECT_EQ(error.message(), "Record TCustomer[77] does not exist");
        EXPECT_EQ(error.status(), 404);
    }
    Record used = customer("Used");
    Record order = orders.new_record();
    orders.from_json_dict(order, {{"customer", *used.id()}});
    customers.delete_instance(used);
    // Deleting the customer nulls the order's key through the schema's ON DELETE SET NULL.
    EXPECT_TRUE(orders.get(*order.id()).get("customer").is_null()); // SET NULL
}

TEST_F(RecordLayer, IntegrityCheckSavesEveryRowAgain) {
    LogCapture log;
    customer("Fine");
    Record broken = customer("Broken");
    // 1e999 overflows to infinity when SQLite stores it as REAL; the broken row makes the check
    // fail and log its table and id, while the order table passes.
    db::database().execute("UPDATE \"TCustomer\" SET \"distance\" = 1e999 WHERE id = ?",
                           {*broken.id()});
    EXPECT_FALSE(customers.integrity_check());
    EXPECT_TRUE(log.contains("Integrity check failed: TCustomer." + std::to_string(*broken.id())));
    EXPECT_TRUE(orders.integrity_check());
}

TEST_F(RecordLayer, SaveIsUndoneWithTheTransaction) {
    {
        // The transaction is destroyed without being committed, and the insert of "Gone" goes with
        // it.
        auto transaction = db::database().transaction();
        customer("Gone");
    }
    EXPECT_EQ(customers.select().count(), 0);
}

// A table declared with facts, form rows and list columns, whose search text reads a row made
// after its own insert.
class DeclaredCustomer : public Model {
public:
    // Forms and list columns come from the declaration here instead of overrides.
    // search_text_after_insert makes the search text of a new row be built after the row is
    // inserted.
    DeclaredCustomer()
        : Model(TableDeclaration{
              TableSpec("TDeclared", HIDEABLE | SEARCHABLE,
                        {text_field("name").set_required(),
                         text_field("city").set_nullable().set_caption("{city}"),
                         real_field("distance").set_nullable(),
                         text_field("comment").set_nullable().set_widget(Widget::STRETCHED)}),
              TableFacts{.order_by_default = "!name",
                         .extra_actions = {{{{"icon", "fa-map"}, {"name", "{Map}"}}}},
                         .search_text_after_insert = true},
              {form_header("{Customer}"), form_row("name"), form_row("distance"),
               form_row("comment").only_if([](const Value& item) { return item.contains("x"); }),
               form_row("_note").with_title("{note}").when(Switch::MODULE_PRICES)},
              {list_column("name").links_to("TDeclared.detail"), list_column("city").unordered(),
               list_column("_id_text").with_title("{id}").not_searched()},
          }) {}
    Value as_enhanced_dict(const Record& record) const override {
        Value mapping = Model::as_enhanced_dict(record);
        // Before the first save there is no id, so the text is "none"; after the save it is "n"
        // followed by the id.
        mapping["_id_text"] = record.id() ? "n" + std::to_string(*record.id()) : "none";
        return mapping;
    }
    // The vector is mutable because after_insert is const; the test checks it got exactly the new
    // id.
    void after_insert(Record& record) const override { inserted_ids.push_back(*record.id()); }
    mutable std::vector<long long> inserted_ids;
};

TEST_F(RecordLayer, DeclaredFormsListsAndSearchTextFollowTheDeclaration) {
    // TDeclared is not in SCHEMA, so this test creates it before registering the model.
    db::database().with_transaction([] {
        db::database().connection().execute_script(
            R"(CREATE TABLE "TDeclared" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL,
               "city" TEXT, "distance" REAL, "comment" TEXT, "hidden" INTEGER NOT NULL DEFAULT 0,
               "_search_string" TEXT) STRICT;)");
    });
    const DeclaredCustomer declared;
    register_test_model(declared);
    const Value list = declared.get_list_form(std::nullopt);
    // city is unordered, so it has no order_by; name links to its route, and _id_text is not
    // searched.
    EXPECT_EQ(list["columns"], Value::parse(R"([{"k": "name", "title": "{name}", "order_by": "name",
                                "route": "TDeclared.detail"},
                               {"k": "city", "title": "{city}"},
                               {"k": "_id_text", "title": "{id}"}])"));
    EXPECT_EQ(list["order_by_default"], "!name");
    // The declared extra action comes right after edit, making four actions in all.
    EXPECT_EQ(list["actions"][1]["icon"], "fa-map"); // right after the edit action
    EXPECT_EQ(list["actions"].size(), 4U);

    // glo::setup is global, so it is saved here and restored below.
    const Value saved_setup = glo::setup;
    glo::setup = {{"module_prices", true}};
    // With module_prices on, the _note row appears; comment is left out because the item has no
    // "x".
    Value fields = declared.get_form(Value::object()).form["fields"];
    EXPECT_EQ(fields, Value::parse(R"([{"_header": true, "title": "{Customer}", "full_width": true},
                                       {"k": "name", "title": "{name}", "required": true},
                                       {"k": "distance", "title": "{distance}", "number": true},
                                       {"k": "_note", "title": "{note}"}])"));
    glo::setup = Value::object();
    // With the switch off, _note disappears, and "x" in the item brings in the stretched comment
    // row, still four fields.
    fields = declared.get_form({{"x", 1}}).form["fields"];
    EXPECT_EQ(fields[3],
              Value::parse(R"({"k": "comment", "title": "{comment}", "stretch": true})"));
    EXPECT_EQ(fields.size(), 4U);
    glo::setup = saved_setup;

    // The search text of a new row is made after the insert, so it can read the new id; the
    // excluded column stays out.
    Record record = declared.new_record();
    record.set("name", "Beton");
    record.set("city", "Kolín");
    declared.save(record);
    EXPECT_EQ(declared.inserted_ids, std::vector<long long>{*record.id()});
    // "beton kolin" holds only name and city: the null distance adds nothing, and the excluded
    // _id_text stays out even though it could now read the new id.
    EXPECT_EQ(declared.get(*record.id()).get(SEARCH_STRING), "beton kolin");
    EXPECT_EQ(declared.get_keys_excluded_from_search(), std::vector<std::string>{"_id_text"});
}

} // namespace
} // namespace qeldispatch::model
