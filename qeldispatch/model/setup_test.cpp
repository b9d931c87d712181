// Setup and State: the cached single records, the counters, the setup form's counter editing,
// the legacy state file and the price functions.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qeldispatch::model {
namespace {

namespace fs = std::filesystem;
using qel::testing::LogCapture;
using qel::testing::write_file;

// Each test gets its own temporary directory and a freshly migrated SQLite database, and two
// helpers: one reads the stored State row and one saves Setup through the form path.
class Singletons : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // The database file lives inside the temporary directory and the migrations come from the
    // source tree, so each test starts with empty Setup and State tables.
    void SetUp() override {
        db::mount_and_migrate_db(dir / "setup.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    // The date-time format source is reset before the database is unbound, so a test that called
    // install_setup_rules leaves no helper reading Setup from a database that is gone.
    void TearDown() override {
        set_datetime_format_source(nullptr);
        db::unbind_database();
    }

    // Reads the State row from the table rather than the cached singleton, so a test can tell what
    // is stored from what is cached; no row counts as 0.
    long long stored_counter(Field<long long> counter) {
        const auto stored = state_model().select().first();
        return stored ? stored->get(counter).value_or(0) : 0;
    }
    // Always passes a new record with create set; SetupModel still updates the one Setup row,
    // which the single-record test relies on.
    void save_setup(const Value& data) {
        Record record = setup_model().new_record();
        setup_model().from_enhanced_dict(record, data, true);
    }
};

// Nothing is saved here: the defaults come from an unsaved record, distance is doubled by default
// (factor 2), and each counter and its _orig copy in the form data start at 0.
TEST_F(Singletons, AFreshDatabaseGivesUnsavedRecordsWithTheDefaults) {
    const Record setup = setup_model().singleton();
    EXPECT_FALSE(setup.id().has_value());
    EXPECT_EQ(setup.get(setup::delivery_sheet_fn), "delivery_sheet.html");
    EXPECT_EQ(setup.get(setup::vat_rate), std::nullopt);
    EXPECT_EQ(setup.get(setup::decimal_comma), true);
    EXPECT_EQ(setup_model().get_distance_factor(), 2);
    EXPECT_EQ(state_model().singleton().get(state::order_num_counter), 0);

    const Value item = setup_model().get_default_item();
    for (const char* key : {"_order_num_counter", "_taxdocument_num_counter",
                            "_pumporder_num_counter", "_materialsale_num_counter"}) {
        EXPECT_EQ(item[key], 0) << key;
        EXPECT_EQ(item[std::string(key) + "_orig"], 0) << key;
    }
    EXPECT_EQ(setup_model().select().count(), 0) << "reading stores nothing";
    EXPECT_EQ(state_model().select().count(), 0);
}

// The counter is a State save inside the caller's transaction: outside one it throws, two calls in
// one transaction give 1 then 2, and the exception rolls both back.
TEST_F(Singletons, CountersRiseOnlyWithTheTransactionThatStoresTheNumber) {
    EXPECT_THROW(raise_counter(state::order_num_counter), std::logic_error);
    try {
        db::database().with_transaction([] {
            EXPECT_EQ(raise_counter(state::order_num_counter), 1);
            EXPECT_EQ(raise_counter(state::order_num_counter), 2);
            throw std::runtime_error("the order file could not be written");
        });
    } catch (const std::runtime_error&) {
    }
    // After the rollback the table still has no State row, so stored_counter gives 0, and the
    // cache did not take the uncommitted value.
    EXPECT_EQ(stored_counter(state::order_num_counter), 0);
    EXPECT_EQ(state_model().singleton().get(state::order_num_counter), 0);

    db::database().with_transaction([] {
        EXPECT_EQ(raise_counter(state::order_num_counter), 1);
        EXPECT_EQ(raise_counter(state::taxdocument_num_counter), 1);
    });
    EXPECT_EQ(stored_counter(state::order_num_counter), 1);
    EXPECT_EQ(state_model().singleton().get(state::order_num_counter), 1) << "cache refreshed";
    // Both counters raised in one transaction land in the same single State row.
    EXPECT_EQ(state_model().select().count(), 1);
}

// The form carries each counter twice: the edited value and the value it had when the form was
// opened (_orig). The save goes through only while the stored counter still equals _orig.
TEST_F(Singletons, SetupFormEditsCountersUnlessTheyMovedMeanwhile) {
    db::database().with_transaction([] {
        // 41 raises leave the stored counter at 41, which the form below quotes as its _orig.
        for (int index = 0; index < 41; ++index) {
            raise_counter(state::order_num_counter);
        }
    });
    // The new value may come as text ("100"); once stored, the next number handed out is 101.
    save_setup({{"company_name", "Beton Kolín"},
                {"_order_num_counter", "100"},
                {"_order_num_counter_orig", 41},
                {"_pumporder_num_counter", 0}});
    EXPECT_EQ(stored_counter(state::order_num_counter), 100);
    db::database().with_transaction(
        [] { EXPECT_EQ(raise_counter(state::order_num_counter), 101); });

    // Opened at 101, but an order took 102 before the save.
    const Value item = setup_model().get_default_item();
    EXPECT_EQ(item["_order_num_counter_orig"], 101);
    // Moves the stored counter to 102 after the form read 101, so the stale _orig must fail the
    // save.
    db::database().with_transaction([] { raise_counter(state::order_num_counter); });
    Value edited = item;
    edited["_order_num_counter"] = 5;
    edited["company_name"] = "Changed";
    Record record = setup_model().singleton();
    try {
        // create is false and the record is the cached Setup; the counter mismatch aborts the
        // whole save.
        setup_model().from_enhanced_dict(record, edited, false);
        FAIL() << "saved over a moved counter";
    } catch (const UserInputError& error) {
        EXPECT_EQ(error.message(), "{numeric_series_changed_while_editing}");
    }
    // Neither the counter nor the company name from the same form was stored: the failed check
    // undoes every part of the save.
    EXPECT_EQ(stored_counter(state::order_num_counter), 102);
    EXPECT_EQ(setup_model().singleton().get(setup::company_name), "Beton Kolín");
}

// Two saves with create set still leave one Setup row; the second save's fields win, and an empty
// currency symbol is stored as null.
TEST_F(Singletons, EverySaveUpdatesTheOneSetupRecordAndItsCache) {
    save_setup({{"company_name", "  First  "}, {"currency_symbol", ""}});
    save_setup({{"company_name", "Second"}, {"datetime_format", "D.M.YYYY H:mm:ss"}});
    EXPECT_EQ(setup_model().select().count(), 1);
    const Record setup = setup_model().singleton();
    EXPECT_TRUE(setup.id().has_value());
    EXPECT_EQ(setup.get(setup::company_name), "Second");
    EXPECT_EQ(setup.get(setup::currency_symbol), std::nullopt) << "an empty text is null";

    // Only after install_setup_rules do the date-time helpers read the stored pattern.
    install_setup_rules();
    EXPECT_EQ(get_format_string(), "D.M.YYYY H:mm:ss");

    // Refused values store nothing and leave the cache alone.
    Record record = setup;
    // A non-numeric VAT rate and a date-time pattern the field refuses both throw ValueError; the
    // stored row and the cache keep their earlier values.
    EXPECT_THROW(setup_model().from_enhanced_dict(record, {{"vat_rate", "x"}}, false), ValueError);
    EXPECT_THROW(setup_model().from_enhanced_dict(record, {{"datetime_format", "YYYY"}}, false),
                 ValueError);
    EXPECT_EQ(setup_model().singleton().get(setup::vat_rate), std::nullopt);
    EXPECT_EQ(setup_model().find(*setup.id())->get(setup::datetime_format), "D.M.YYYY H:mm:ss");
}

// The setup row read inside a transaction is kept for later reads when the transaction has not
// written it; a transaction that saves it reads its own version, and a rollback leaves the
// committed one.
TEST_F(Singletons, ATransactionReadsItsOwnSetupAndOnlyCommittedRowsAreKept) {
    save_setup({{"company_name", "Committed"}});
    auto& database = db::database();
    try {
        database.with_transaction([&] {
            EXPECT_EQ(setup_model().singleton().get(setup::company_name), "Committed");
            Record record = setup_model().singleton();
            record.set(setup::company_name.name, "Uncommitted");
            setup_model().save(record);
            EXPECT_EQ(setup_model().singleton().get(setup::company_name), "Uncommitted");
            throw std::runtime_error("rolled back");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(setup_model().singleton().get(setup::company_name), "Committed");
    database.with_transaction([&] {
        Record record = setup_model().singleton();
        record.set(setup::company_name.name, "Saved");
        setup_model().save(record);
    });
    EXPECT_EQ(setup_model().singleton().get(setup::company_name), "Saved");
}

// With no Setup saved there is no VAT rate and the generic currency sign is used. With a 21 %
// rate, vat(200) is 200 × 21 / 100 = 42 and with_vat adds it to give 242.
TEST_F(Singletons, PriceFunctions) {
    EXPECT_EQ(vat(100.0), std::nullopt) << "no rate";
    EXPECT_EQ(with_vat(100.0), 100.0);
    EXPECT_EQ(vat(std::nullopt), std::nullopt);
    EXPECT_EQ(with_vat(std::nullopt), std::nullopt);
    EXPECT_EQ(with_currency(12.0), "12 \u00a4");
    EXPECT_EQ(with_currency(12.5), "12.5 \u00a4");
    EXPECT_EQ(with_currency(nullptr), "? \u00a4");

    save_setup({{"company_name", "x"}, {"vat_rate", 21}, {"currency_symbol", "Kč"}});
    EXPECT_DOUBLE_EQ(*vat(200.0), 42.0);
    EXPECT_DOUBLE_EQ(*with_vat(200.0), 242.0);
    EXPECT_EQ(with_vat(std::nullopt), std::nullopt);
    // 0.1 + 0.2 is not exactly 0.3 in binary floating point, so its shortest exact form shows
    // every digit.
    EXPECT_EQ(with_currency(0.1 + 0.2), "0.30000000000000004 Kč");
    EXPECT_EQ(with_currency(-950), "-950 Kč");
    EXPECT_EQ(with_currency("n/a"), "n/a Kč");
}

// The legacy file sits in a subdirectory of the test's temporary directory.
class LegacyState : public Singletons {
protected:
    std::string file() const { return dir / "state/dispatch.json"; }
};

TEST_F(LegacyState, ImportedOnceThenMovedAside) {
    // The key invoice_num_counter feeds taxdocument_num_counter; 250.9 is cut to 250, the texts
    // "12" and "-3.5" are read as numbers, null stays null, and 1 becomes true.
    write_file(file(), R"({"invoice_num_counter": 17, "order_num_counter": 250.9,
        "pumporder_num_counter": "12", "materialsale_num_counter": 99,
        "temperature_air_by_user": "-3.5", "temperature_concrete_by_user": null,
        "weather_by_user": 2, "without_water_by_user": 1})");
    LogCapture log;
    import_legacy_state(file());
    const Record state = *state_model().select().first();
    EXPECT_EQ(state.get(state::taxdocument_num_counter), 17);
    EXPECT_EQ(state.get(state::order_num_counter), 250);
    EXPECT_EQ(state.get(state::pumporder_num_counter), 12);
    EXPECT_EQ(state.get(state::materialsale_num_counter), 0) << "not taken from the file";
    EXPECT_EQ(state.get(state::temperature_air_by_user), -3.5);
    EXPECT_EQ(state.get(state::temperature_concrete_by_user), std::nullopt);
    EXPECT_EQ(state.get(state::weather_by_user), 2);
    EXPECT_EQ(state.get(state::without_water_by_user), true);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(file() + ".bak"));
    EXPECT_TRUE(log.contains("imported legacy state JSON " + file() +
                             " into State table; renamed to " + file() + ".bak"));

    // A later counter survives the next start.
    db::database().with_transaction([] { raise_counter(state::order_num_counter); });
    // The first import renamed the file to .bak, so this call finds nothing and keeps the counter
    // raised since, 251.
    import_legacy_state(file());
    EXPECT_EQ(stored_counter(state::order_num_counter), 251);
}

TEST_F(LegacyState, RefusedValuesAreSkippedAndTheRestTaken) {
    // Each refused value is logged with its key and skipped: a text and a bool for counters, 9
    // outside the allowed weather values, and a word for a temperature. The valid pumporder
    // counter of 4 is still taken.
    write_file(file(), R"({"order_num_counter": "x", "taxdocument_num_counter": true,
        "weather_by_user": 9, "temperature_air_by_user": "warm", "pumporder_num_counter": 4})");
    LogCapture log;
    import_legacy_state(file());
    EXPECT_EQ(stored_counter(state::pumporder_num_counter), 4);
    EXPECT_EQ(stored_counter(state::order_num_counter), 0);
    for (const char* key : {"order_num_counter", "taxdocument_num_counter", "weather_by_user",
                            "temperature_air_by_user"}) {
        EXPECT_TRUE(log.contains(std::string("legacy state value for '") + key + "'=")) << key;
    }
    EXPECT_TRUE(log.contains("legacy state value for 'weather_by_user'=9 rejected: "
                             "State.weather_by_user=9: Only values of"));

    // The first file was renamed, so this writes a new one; a bool for weather is refused and the
    // field stays null.
    write_file(file(), R"({"weather_by_user": true})");
    import_legacy_state(file());
    EXPECT_EQ(state_model().select().first()->get(state::weather_by_user), std::nullopt);
}

// A truncated JSON and a JSON array are each warned about, leave the file in place and create no
// State row; a missing file logs nothing at all.
TEST_F(LegacyState, UnreadableFilesStayForTheNextStart) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"order_num_counter\": ", "could not parse legacy state file " + file() + ": "},
        {"[1, 2]", "legacy state file " + file() + " is not a JSON object, ignoring"},
    };
    for (const auto& [content, warning] : cases) {
        write_file(file(), content);
        LogCapture log;
        import_legacy_state(file());
        EXPECT_TRUE(log.contains(warning)) << content;
        EXPECT_TRUE(fs::exists(file()));
        EXPECT_EQ(state_model().select().count(), 0);
    }
    fs::remove(file());
    LogCapture log;
    import_legacy_state(file());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
} // namespace qeldispatch::model
