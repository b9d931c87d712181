// The order and cancel files and the transaction: a file appears under its final name only for
// committed work, a rollback removes it, and the start-up recovery finishes or removes what a
// crash left under a temporary name.
#include "common/comm/records.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/production/order_creation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qeldispatch::production {
namespace {

namespace fs = std::filesystem;
using model::OrderStatus;
using qel::testing::read_file;
using qel::testing::write_file;

// One cement material and recipe 1 that uses it; every input() order refers to this recipe through
// recipe_id 1.
const char* const FIXTURE = R"(
INSERT INTO "Material" ("id", "type", "name") VALUES (1, 'Cement', 'CEM I');
INSERT INTO "Recipe" ("id", "number", "name") VALUES (1, 'R15', 'C25/30');
INSERT INTO "RecipeMaterial" ("recipe", "material", "weight") VALUES (1, 1, 320.0);
)";

class OrderFiles : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // Copied when the fixture is constructed, before any test changes the global setup, and put
    // back in TearDown so that settings don't carry over into later tests.
    Value saved_setup = glo::setup;
    fs::path output;

    void SetUp() override {
        // Each test gets a fresh database in its own temporary folder, migrated from the source
        // tree's migrations.
        db::mount_and_migrate_db(dir / "orders.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        // The folder the plant files are written to; it has to exist before produce or
        // recover_plant_files use it.
        output = dir / "dis_man";
        fs::create_directories(output);
    }
    void TearDown() override {
        glo::setup = saved_setup;
        db::unbind_database();
    }

    // A minimal order with recipe 1 from FIXTURE, a volume and a vehicle identification; tests
    // that need more fields copy it and extend the copy.
    static Value input() {
        return {{"volume", 6.5}, {"recipe_id", 1}, {"vehicle_identification_number", "1A2 3456"}};
    }
    Value produce_now(std::optional<double> now = std::nullopt) {
        return produce(input(), output.string(), now);
    }
    // Sorted, so that a listing compares equal however the directory iterator orders its entries.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(output)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Puts the file back under its temporary name, as a crash after the commit leaves it.
    std::string back_to_temporary(const std::string& name) const {
        // Appends "_" to the name; returning the final name lets the test expect that name back
        // after recovery.
        fs::rename(output / name, output / (name + "_"));
        return name;
    }
};

TEST_F(OrderFiles, TheFileCarriesTheOrdersTimeAndIsNamedByTheTimeOfWriting) {
    // 08:05:30 in Prague on 1 March 2024.
    const auto order_time = static_cast<double>(qel::testing::utc_seconds(2024, 3, 1, 7, 5, 30));
    // With an explicit order time, the file's contents carry that time, while its name still comes
    // from the moment of writing.
    const Value result = produce_now(order_time);
    ASSERT_EQ(files().size(), 1U);
    const std::string name = files()[0];
    // The name starts with the time of writing, which is not 1 March 2024, so a name built from
    // the order time would fail here.
    EXPECT_FALSE(name.starts_with("20240301")) << name;
    // The suffix carries 1, the first order in a fresh database.
    EXPECT_TRUE(name.ends_with("_1.ord")) << name;
    const auto section = qel::comm::order_from_ini_f(output / name);
    ASSERT_TRUE(section);
    // The local hour is written without a leading zero, so 07:05 UTC shows as "8:05".
    EXPECT_EQ(section->at("Time"), "8:05");
    EXPECT_EQ(section->at("Date"), "01.03.2024");
    // The raw seconds are kept next to the formatted date and time.
    EXPECT_EQ(section->at("t"), order_time);
    EXPECT_EQ(section->at("ID"), result["order_id"]);
}

TEST_F(OrderFiles, TheFileWaitsForTheCommitAndGoesWithARollback) {
    {
        // An outer transaction that produce joins, so the file follows this transaction's outcome.
        db::Transaction outer = db::database().transaction();
        produce_now();
        ASSERT_EQ(files().size(), 1U);
        // Until the commit, the file sits under its temporary name, which ends in "_".
        EXPECT_TRUE(files()[0].ends_with(".ord_")) << "not for the plant before the commit";
        outer.rollback();
    }
    EXPECT_TRUE(files().empty()) << "the rollback took the file with it";
    EXPECT_EQ(db::database().scalar("SELECT count(*) FROM \"Order\""), 0);

    {
        db::Transaction outer = db::database().transaction();
        produce_now();
        // The commit renames the temporary file to its final ".ord" name.
        outer.commit();
    }
    ASSERT_EQ(files().size(), 1U);
    // The rolled-back order left no trace, so the committed order is again number 1.
    EXPECT_TRUE(files()[0].ends_with("_1.ord")) << files()[0];

    // The same for a cancel.
    const std::string order_file = files()[0];
    {
        db::Transaction outer = db::database().transaction();
        // The cancel adds its own file next to the order file; the cancel file also waits for the
        // commit.
        cancel_order(1, output.string());
        EXPECT_EQ(files().size(), 2U);
        outer.rollback();
    }
    // The rollback removes only the cancel file; the committed order file stays.
    EXPECT_EQ(files(), std::vector<std::string>{order_file});
    // The rolled-back cancel also leaves the order's status at SENT.
    EXPECT_EQ(model::order_model().get(1).get(model::order::status),
              static_cast<long long>(OrderStatus::SENT));
}

TEST_F(OrderFiles, AFailureInTheLastStepsLeavesNoFile) {
    // The order file is made ready before the transaction; a failure in the steps after the
    // delivery (here remembering the truck's driver) must take it with it.
    db::database().with_transaction([] {
        // The trigger makes storing the car–driver pair fail after the order and its file have
        // already been made.
        db::database().connection().execute_script(R"(
            INSERT INTO "Car" ("id", "registration_number") VALUES (1, '1A2 3456');
            INSERT INTO "Driver" ("id", "name") VALUES (1, 'Jan');
            CREATE TRIGGER "refuse_pair" BEFORE INSERT ON "CarDriver"
                BEGIN SELECT RAISE(ABORT, 'pair refused'); END;
        )");
    });
    Value order = input();
    order["vehicle_id"] = 1;
    order["driver_id"] = 1;
    // Without an outer transaction, the trigger's abort comes out of produce as DatabaseError.
    EXPECT_THROW(produce(order, output.string()), db::DatabaseError);
    EXPECT_TRUE(files().empty()) << files()[0];
    EXPECT_EQ(db::database().scalar("SELECT count(*) FROM \"Order\""), 0);

    // With the trigger gone, the same order goes through.
    db::database().execute("DROP TRIGGER \"refuse_pair\"");
    produce(order, output.string());
    ASSERT_EQ(files().size(), 1U);
    // The failed attempt used up no number, so the file is again "_1.ord".
    EXPECT_TRUE(files()[0].ends_with("_1.ord")) << files()[0];
}

TEST_F(OrderFiles, RecoveryFinishesCommittedFilesAndRemovesTheRest) {
    // Order 1 committed, its file still under the temporary name.
    produce_now();
    // Order 1 is committed, but its file is put back under the temporary name, as a crash between
    // the commit and the rename would leave it.
    const std::string sent = back_to_temporary(files()[0]);
    // Order 2 cancelled and committed, the cancel file still temporary.
    produce_now();
    cancel_order(2, output.string());
    std::string cancel;
    for (const auto& name : files()) {
        // The one cancel file, for order 2, goes back to its temporary name.
        if (name.ends_with(".ddd")) {
            cancel = back_to_temporary(name);
        } else if (name.ends_with("_2.ord")) {
            // Order 2's final order file is removed, which leaves its cancel file as the one to
            // recover.
            fs::remove(output / name);
        }
    }
    ASSERT_FALSE(cancel.empty());
    // Order 3 is stored and SENT: a cancel of it that never committed.
    produce_now();
    for (const auto& name : files()) {
        if (name.ends_with("_3.ord")) {
            // Order 3's order file is removed; what remains for order 3 is the uncommitted cancel
            // written below.
            fs::remove(output / name);
        }
    }
    qel::comm::write_temporary_ini_file(qel::comm::cancel_file_document(3),
                                        output / "20240101000000_3.ddd");
    // An order that never committed, a file whose number is another order's, an unreadable
    // file, and a file of someone else.
    qel::comm::OrderFile ghost;
    ghost.id = 9;
    ghost.number = 9;
    qel::comm::write_temporary_ini_file(qel::comm::order_file_document(ghost),
                                        output / "20240101000000_9.ord");
    // A copy of order 1's file under the number 77, which no stored order has.
    fs::copy_file(output / (sent + "_"), output / "20240101000000_77.ord_");
    // The file is cut off in mid-section, so it cannot be parsed; its number comes from the file
    // name alone.
    write_file(output / "20240101000000_5.ord_", "[Order\nID=");
    // The name is not that of an order or cancel file, so recovery leaves this file alone.
    write_file(output / "materials.ini_", "[Materials]\n");

    qel::testing::LogCapture log;
    // Six actions: finishing order 1 and cancel 2, and removing cancel 3, order 9, order 77 and
    // order 5.
    EXPECT_EQ(recover_plant_files(output.string()), 6);
    // Only the two finished files and the foreign file remain.
    EXPECT_EQ(files(), (std::vector<std::string>{sent, cancel, "materials.ini_"}));
    const std::string sent_file = output / sent;
    EXPECT_EQ(qel::comm::order_from_ini_f(sent_file)->at("ID"), 1);
    EXPECT_TRUE(log.contains("Order file of order 1 was left under its temporary name"));
    EXPECT_TRUE(log.contains("Cancel file of order 2 was left under its temporary name"));
    // The unreadable file 5 is also reported by the number in its name.
    for (const char* number : {"3", "9", "77", "5"}) {
        EXPECT_TRUE(log.contains(std::string("file of order ") + number + " belongs to no "))
            << number;
    }
    // A second run finds none of the temporary files it handles, so running recovery again changes
    // nothing.
    EXPECT_EQ(recover_plant_files(output.string()), 0) << "nothing left to do";
}

TEST_F(OrderFiles, SurchargeLinesComeWithTheOrder) {
    Value with_lines = input();
    // Two surcharge lines: one priced by percentage, the other with a fixed price of 150.
    with_lines["surcharges"] = {
        {{"name", "Zima"}, {"price_type", 3}, {"percentage", 5}, {"unit_name", nullptr}},
        {{"name", "Hadice"}, {"price", 150}, {"unit_name", nullptr}}};
    const Value first = produce(with_lines, output.string());
    // An order without surcharges, to check that the first order's lines stay with the first
    // order.
    const Value second = produce_now();
    const auto lines = [](const Value& result) {
        // Gives one order's lines in insertion order, so the expectations can index them.
        return db::database().query("SELECT \"name\", \"price\" FROM \"OrderSurcharge\" WHERE "
                                    "\"order\" = ? ORDER BY \"id\"",
                                    {result["order_id"]});
    };
    const auto stored = lines(first);
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0][0], "Zima");
    EXPECT_EQ(stored[1][0], "Hadice");
    EXPECT_EQ(stored[1][1], 150.0);
    // The order without "surcharges" got no lines.
    EXPECT_TRUE(lines(second).empty());
}

} // namespace
} // namespace qeldispatch::production
