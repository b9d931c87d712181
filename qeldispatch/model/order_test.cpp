// Orders, deliveries, order materials and batches: the status machine with the continuous-order
// delivery rule, the save rules, the snapshots (and that they stay when the master data changes),
// the browser updates, the mappings for the browser and the printouts, the ids that are never
// reused and the consumption sums over the dosed materials.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qeldispatch::model {
namespace {

constexpr long long T0 = 1714737909; // 2024-05-03 14:05:09 in Prague

// Fixture shared by every test. SetUp gives each test its own SQLite file in a fresh temporary
// directory. TearDown empties `glo::setup` and unbinds the database, so flags a test writes into
// the global setup (cars module, transport zones, rounding) never reach the next test.
class Orders : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // References to the models the accessors return; the tests and helpers reach the order and
    // delivery models through these two names.
    const OrderModel& orders = order_model();
    const DeliveryModel& deliveries = delivery_model();

    void SetUp() override {
        // Runs the migrations from the source tree on a new file, so each test starts from the
        // current schema with no rows.
        db::mount_and_migrate_db(dir / "orders.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    void TearDown() override {
        // `glo::setup` is global state that tests write directly; an empty object puts the next
        // test back on default behaviour.
        glo::setup = Value::object();
        db::unbind_database();
    }

    // Fills a new record through `from_json_dict`. The tests rely on this storing the row, because
    // they read `*record.id()` from the result right away.
    static Record saved(const Model& model, const Value& fields) {
        Record record = model.new_record();
        model.from_json_dict(record, fields);
        return record;
    }
    // The defaults (number 17, time T0, a recipe name) are set first and the passed fields after,
    // so callers can override any of them, e.g. `make_order({{"number", 5}})` gives order 5.
    // `orders.save` applies the status machine and the save rules to the new row.
    Record make_order(const Value& fields = Value::object()) const {
        Record order = orders.new_record();
        order.set(order::number.name, 17);
        order.set(order::t.name, T0);
        order.set(order::recipe_name.name, "C 25/30");
        for (const auto& [key, value] : fields.items()) {
            order.set(key, value);
        }
        orders.save(order);
        return order;
    }
    // Links the delivery by the order's id, so the order must already be saved; `*order.id()` has
    // no value otherwise. Fields passed in override the defaults, as in `make_order`.
    Record make_delivery(const Record& order, const Value& fields = Value::object()) const {
        Record load = deliveries.new_record();
        load.set(delivery::order.name, *order.id());
        load.set(delivery::t.name, T0);
        for (const auto& [key, value] : fields.items()) {
            load.set(key, value);
        }
        deliveries.save(load);
        return load;
    }
    // The volume is a `Value` so that a batch can also be stored with a null volume, as the volume
    // test does. The helper is static because it uses `batch_model()` directly rather than a
    // fixture member.
    static Record make_batch(const Record& load, long long number, const Value& volume,
                             const Value& fields = Value::object()) {
        Record mixed = batch_model().new_record();
        mixed.set(batch::delivery.name, *load.id());
        mixed.set(batch::batch_number.name, number);
        mixed.set(batch::volume.name, volume);
        for (const auto& [key, value] : fields.items()) {
            mixed.set(key, value);
        }
        batch_model().save(mixed);
        return mixed;
    }
    // The stored row, as the database holds it now.
    Value stored(const Model& model, const Record& record) const {
        // Reloads by id instead of reading the in-memory record, so comparisons show what a save
        // really left in the table. Tests take it before a refused change and compare again
        // afterwards.
        return model.as_json_dict(model.get(*record.id()));
    }
};

TEST_F(Orders, StatusMovesFollowTheAllowedTable) {
    using S = OrderStatus;
    // One row per move: start status, target status, and whether `change_status` should accept it.
    // A move to the same status counts as accepted.
    const struct {
        S from;
        S to;
        bool allowed;
    } cases[] = {
        {S::SENT, S::SENT, true}, // nothing to do
        {S::SENT, S::PRODUCTION, true},
        {S::SENT, S::FINISHED, true},
        {S::SENT, S::ABORTED, true},
        {S::SENT, S::ABORTED_BEFORE_PRODUCTION, true},
        {S::SENT, S::ABORTED_IN_PRODUCTION, true},
        {S::SENT, S::FINISHED_WITHOUT_PRODUCTION, true},
        {S::PRODUCTION, S::FINISHED, true},
        {S::PRODUCTION, S::ABORTED_IN_PRODUCTION, true},
        {S::PRODUCTION, S::ABORTED, false},
        {S::PRODUCTION, S::SENT, false},
        {S::ABORTED, S::FINISHED, true},
        {S::ABORTED, S::ABORTED_BEFORE_PRODUCTION, true},
        {S::ABORTED, S::PRODUCTION, false},
        {S::FINISHED, S::ABORTED, false},
        {S::ABORTED_BEFORE_PRODUCTION, S::FINISHED, false},
        {S::ABORTED_IN_PRODUCTION, S::PRODUCTION, false},
        {S::FINISHED_WITHOUT_PRODUCTION, S::SENT, false},
    };
    // The enumeration's translated names appear both in the scoped trace and in the expected error
    // text.
    const auto& statuses = order_status_enumeration();
    for (const auto& test_case : cases) {
        const auto from = static_cast<long long>(test_case.from);
        const auto to = static_cast<long long>(test_case.to);
        SCOPED_TRACE(statuses.tran(from) + " -> " + statuses.tran(to));
        // Each case gets its own order, created directly in the start status, so the cases never
        // depend on one another.
        Record order = make_order({{"status", from}});
        const Value before = stored(orders, order);
        if (test_case.allowed) {
            // An accepted move must update both the record in memory and the stored row.
            orders.change_status(order, test_case.to);
            EXPECT_EQ(order.get(order::status), to);
            EXPECT_EQ(stored(orders, order)["status"], to);
            continue;
        }
        // A refused move must throw `StatusChangeError`, whose message names both statuses through
        // their translated names.
        try {
            orders.change_status(order, test_case.to);
            ADD_FAILURE() << "the move was accepted";
        } catch (const StatusChangeError& error) {
            EXPECT_EQ(std::string(error.what()), "Order status change from '" +
                                                     statuses.tran(from) + "' to '" +
                                                     statuses.tran(to) + "' is not allowed");
        }
        // After a refusal neither the record nor the row may change, so nothing half-applied is
        // left behind.
        EXPECT_EQ(order.get(order::status), from);
        EXPECT_EQ(stored(orders, order), before);
    }
}

TEST_F(Orders, StatusMovesOnlyThroughTheStatusMachine) {
    // The order starts in FINISHED, a status the table lets no move leave except to itself.
    Record order = make_order({{"status", static_cast<long long>(OrderStatus::FINISHED)}});
    // A page loaded before the order finished posts its old status back with a comment.
    orders.from_enhanced_dict(order, {{"status", 1}, {"comment", "přijede později"}}, false);
    // The stale status in the post is dropped rather than refused: the stored status stays as it
    // was while the comment from the same post is saved.
    EXPECT_EQ(stored(orders, order)["status"], 2);
    EXPECT_EQ(stored(orders, order)["comment"], "přijede později");
    // A plain save cannot move it against the table either.
    const Value before = stored(orders, order);
    // A copy with a status set against the table must fail in `save` itself, not only in
    // `change_status`, and must leave the row untouched.
    Record moved = order;
    moved.set(order::status.name, 0);
    EXPECT_THROW(orders.save(moved), StatusChangeError);
    EXPECT_EQ(stored(orders, order), before);
}

TEST_F(Orders, FinalStatusOfAContinuousOrderDropsTheEmptyDeliveryForTheNextTruck) {
    using S = OrderStatus;
    // `deliveries_left` is how many of the three deliveries survive the move. Only continuous
    // orders going to FINISHED, ABORTED_BEFORE_PRODUCTION or ABORTED_IN_PRODUCTION lose their
    // empty last delivery. PRODUCTION is not a final status, and a non-continuous order keeps all
    // three.
    const struct {
        bool continuous;
        S status;
        size_t deliveries_left;
    } cases[] = {
        {true, S::FINISHED, 2},
        {true, S::ABORTED_BEFORE_PRODUCTION, 2},
        {true, S::ABORTED_IN_PRODUCTION, 2},
        {true, S::ABORTED, 3}, // the plant's confirmation follows
        {true, S::PRODUCTION, 3},
        {false, S::FINISHED, 3},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(static_cast<long long>(test_case.status));
        Record order = make_order({{"continuous_mode", test_case.continuous}});
        const Record first = make_delivery(order);
        const Record second = make_delivery(order);
        // The third delivery never gets a batch: it is the empty placeholder waiting for the next
        // truck. The first two each get one batch below.
        const Record placeholder = make_delivery(order);
        make_batch(first, 1, 8.0);
        make_batch(second, 2, 8.0);
        // Captures the log so the test can check the cleanup message, which names the deleted
        // delivery's id.
        qel::testing::LogCapture log;
        orders.change_status(order, test_case.status);
        // Reloads the order before listing its deliveries. The indexes assume creation order, so
        // the first two must come back as `first` and `second` whichever case runs.
        const auto left = orders.deliveries(orders.get(*order.id()));
        ASSERT_EQ(left.size(), test_case.deliveries_left);
        EXPECT_EQ(*left[0].id(), *first.id());
        EXPECT_EQ(*left[1].id(), *second.id());
        // The cleanup line must be logged exactly in the cases where a delivery was removed, i.e.
        // when two are left.
        EXPECT_EQ(log.contains("Cleaning up placeholder Delivery(id=" +
                               std::to_string(*placeholder.id()) + ")"),
                  test_case.deliveries_left == 2);
    }
}

TEST_F(Orders, FinalStatusKeepsALastDeliveryThatHoldsATruck) {
    // A late truck took the last delivery: there is no placeholder to clean up.
    Record order = make_order({{"continuous_mode", true}});
    // Both deliveries carry a batch, so the last one is not empty and the final status has nothing
    // to remove; the count stays at 2.
    make_batch(make_delivery(order), 1, 8.0);
    make_batch(make_delivery(order), 2, 8.0);
    orders.change_status(order, OrderStatus::FINISHED);
    EXPECT_EQ(orders.deliveries(orders.get(*order.id())).size(), 2U);
}

TEST_F(Orders, VolumeFromProductionSumsTheBatchesAndTheReturnedConcrete) {
    // The result is the sum of all batch volumes plus the returned volume. With no batches yet,
    // 9.0 becomes just the returned 1.0.
    Record order = make_order({{"volume", 9.0}, {"volume_returned", 1.0}});
    orders.recalc_volume_from_produced_volume(order);
    EXPECT_EQ(order.get(order::volume), 1.0);

    const Record first = make_delivery(order);
    const Record second = make_delivery(order);
    make_batch(first, 1, 2.0);
    // A batch with a null volume counts as zero: 2.0 + 0 + 2.0 from the batches plus 1.0 returned
    // gives the 5.0 checked below.
    make_batch(first, 2, nullptr);
    make_batch(second, 3, 2.0);
    orders.recalc_volume_from_produced_volume(order);
    EXPECT_EQ(order.get(order::volume), 5.0);
    // The recalculation changes only the record in memory; the row keeps 9.0 until someone saves.
    EXPECT_EQ(stored(orders, order)["volume"], 9.0) << "the caller saves";

    Record nothing = make_order();
    // With no batches and no returned volume the result is 0.0, not null.
    orders.recalc_volume_from_produced_volume(nothing);
    EXPECT_EQ(nothing.get(order::volume), 0.0);
}

TEST_F(Orders, SaveRulesRefuseImpossibleVolumesAndKeepTheStoredRow) {
    // Each case sets volume and returned volume on an order stored with 5.0. The cases show that 0
    // or null volume passes and a negative volume fails. Returned volume may not exceed the volume
    // or be negative, even when the volume is null. On a continuous order only a returned volume
    // of 0 passes.
    const struct {
        Value volume;
        Value returned;
        bool continuous;
        const char* error; // nullptr: accepted
    } cases[] = {
        {0.0, nullptr, false, nullptr},
        {8.0, 8.0, false, nullptr},
        {nullptr, nullptr, false, nullptr},
        {-0.5, nullptr, false, "{Volume must greater than 0}"},
        {7.0, 8.0, false, "{Returned Volume must not be bigger}"},
        {8.0, -2.0, false, "{Returned Volume must not be bigger}"},
        {nullptr, -2.0, false, "{Returned Volume must not be bigger}"},
        {8.0, 0.0, true, nullptr},
        {8.0, 1.0, true, "Returned volume is disabled for continuous mode orders"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.volume.dump() + " / " + test_case.returned.dump());
        // The order is stored with valid values first; only the copy `changed` gets the case's
        // values.
        Record order = make_order({{"volume", 5.0}, {"continuous_mode", test_case.continuous}});
        const Value before = stored(orders, order);
        Record changed = order;
        changed.set(order::volume.name, test_case.volume);
        changed.set(order::volume_returned.name, test_case.returned);
        if (test_case.error == nullptr) {
            EXPECT_NO_THROW(orders.save(changed));
            continue;
        }
        try {
            orders.save(changed);
            ADD_FAILURE() << "saved";
        } catch (const RuleViolation& error) {
            EXPECT_STREQ(error.what(), test_case.error);
        }
        // A refused save must leave the stored row exactly as it was.
        EXPECT_EQ(stored(orders, order), before);
        // A new order is refused the same way.
        Record fresh = orders.new_record();
        fresh.set(order::number.name, 1);
        fresh.set(order::t.name, T0);
        fresh.set(order::recipe_name.name, "R");
        fresh.set(order::volume.name, test_case.volume);
        fresh.set(order::volume_returned.name, test_case.returned);
        fresh.set(order::continuous_mode.name, test_case.continuous);
        EXPECT_THROW(orders.save(fresh), RuleViolation);
    }
}

TEST_F(Orders, ABilledOrderKeepsItsCustomerAndTaxDocument) {
    const long long customer = *saved(customer_model(), {{"name", "Stavby"}}).id();
    const long long other = *saved(customer_model(), {{"name", "Jiný"}}).id();
    // Inserts a tax document for `customer` with raw SQL and returns its rowid; the test needs
    // these rows as targets for the order's link.
    const auto document = [&](long long number) {
        db::database().execute(
            "INSERT INTO \"TaxDocument\" (t, number, customer, t_issue, t_tax, payment_type) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {T0, number, customer, T0, T0, 1});
        return db::database().last_insert_rowid();
    };
    const long long billed_by = document(1);
    const long long another = document(2);

    Record fresh = orders.new_record();
    fresh.set(order::number.name, 1);
    fresh.set(order::t.name, T0);
    fresh.set(order::recipe_name.name, "R");
    fresh.set(order::taxdocument.name, billed_by);
    // The inner catch checks the message and rethrows, so the outer `EXPECT_THROW` still checks
    // the type. An order cannot be created already linked to a tax document.
    EXPECT_THROW(
        {
            try {
                orders.save(fresh);
            } catch (const UserInputError& error) {
                EXPECT_EQ(error.message(), "{taxdocument_item_taxdocument_frozen}");
                throw;
            }
        },
        UserInputError);

    Record order = make_order({{"customer", customer}, {"customer_name", "Stavby"}});
    // The link is written with raw SQL because, as shown just above, saving an order with a tax
    // document is refused.
    db::database().execute("UPDATE \"Order\" SET taxdocument = ? WHERE id = ?",
                           {billed_by, *order.id()});
    // Reloads the order so the record in memory carries the link before the refused updates are
    // tried.
    order = orders.get(*order.id());
    const Value before = stored(orders, order);
    // Moving a billed order to another customer or tax document, or clearing either one, is
    // refused with the matching frozen key.
    const struct {
        const char* field;
        Value value;
        const char* error;
    } cases[] = {
        {"customer", other, "{taxdocument_item_customer_frozen}"},
        {"customer", nullptr, "{taxdocument_item_customer_frozen}"},
        {"taxdocument", another, "{taxdocument_item_taxdocument_frozen}"},
        {"taxdocument", nullptr, "{taxdocument_item_taxdocument_frozen}"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.field);
        try {
            orders.from_enhanced_dict(order, {{test_case.field, test_case.value}}, false);
            ADD_FAILURE() << "saved";
        } catch (const UserInputError& error) {
            EXPECT_EQ(error.message(), test_case.error);
        }
        EXPECT_EQ(stored(orders, order), before);
        // The refusal must leave the record in memory as it was too, so a later save from it
        // cannot carry the refused change.
        EXPECT_EQ(orders.as_json_dict(order), before) << "the record in memory is kept too";
    }
    // Posting the unchanged customer together with other fields is accepted: only a change of the
    // frozen fields is refused.
    orders.from_enhanced_dict(order, {{"comment", "podepsáno"}, {"customer", customer}}, false);
    EXPECT_EQ(stored(orders, order)["comment"], "podepsáno");
}

TEST_F(Orders, AnOrderWithItsDeliveryCanBeHidden) {
    Record order = make_order();
    make_delivery(order);
    order.set(HIDDEN, true);
    // `SaveMode::HIDDEN_ONLY` saves the hidden flag even though the order has a delivery.
    orders.save(order, SaveMode::HIDDEN_ONLY);
    EXPECT_EQ(stored(orders, order)["hidden"], true);
    // A row that uses the order still keeps it visible.
    Record customer = saved(customer_model(), {{"name", "Stavby"}});
    make_order({{"customer", *customer.id()}});
    customer.set(HIDDEN, true);
    // The save does not throw, but the stored flag stays false while an order still refers to this
    // customer.
    customer_model().save(customer);
    EXPECT_EQ(stored(customer_model(), customer)["hidden"], false);
}

TEST_F(Orders, CommunicationFileNameCarriesTheLocalTimeAndTheNumber) {
    const Record order = make_order();
    // Local time then the order number, as YYYYMMDDhhmmss_number.extension, with the extension
    // taken from the argument: T0 gives 20240503140509_17.ddd.
    EXPECT_EQ(orders.comm_filename(order, "ddd", T0), "20240503140509_17.ddd");
    // Winter time: one hour after UTC.
    EXPECT_EQ(orders.comm_filename(order, "ord", qel::testing::utc_seconds(2024, 1, 2, 23, 30, 0)),
              "20240103003000_17.ord");
}

TEST_F(Orders, SnapshotsKeepTheOrderWhenTheMasterDataChangesLater) {
    // Turns on the cars module for this test; TearDown clears it again.
    glo::setup["module_cars"] = true;
    Record recipe = saved(recipe_model(), {{"name", "C 25/30"},
                                           {"number", "C25"},
                                           {"k_value", 0.4},
                                           {"d_max", 16},
                                           {"workability_time", 90},
                                           {"ufi_code", "ABCD-EFGH-IJKL-MNOP"}});
    Record customer = saved(customer_model(), {{"name", "Stavby a.s."}});
    Record site =
        saved(construction_site_model(), {{"name", "Most"}, {"number", "S1"}, {"distance", 12.0}});
    Record car = saved(car_model(), {{"registration_number", "1A2 3456"},
                                     {"operator", "Doprava s.r.o."},
                                     {"car_type", "mix"},
                                     {"price_per_km", 40.0}});
    Record person = saved(driver_model(), {{"name", "Jan"}, {"contact", "777"}});
    Record zone =
        saved(transport_zone_model(),
              {{"distance_km_max", 10}, {"price_per_m3", 150.0}, {"minimal_volume", 4.0}});

    Record order = make_order();
    // The setters copy the master data's fields into the order and the delivery. The saves that
    // follow store those copies in the rows.
    orders.set_recipe(order, *recipe.id());
    orders.set_customer(order, customer);
    orders.set_construction_site(order, site);
    orders.save(order);
    Record load = make_delivery(order);
    deliveries.set_car(load, *car.id());
    deliveries.set_driver(load, *person.id());
    deliveries.set_transport_zone(load, *zone.id());
    deliveries.save(load);

    const Value order_row = stored(orders, order);
    const Value delivery_row = stored(deliveries, load);
    EXPECT_EQ(order_row["recipe_name"], "C 25/30");
    EXPECT_EQ(order_row["recipe_number"], "C25");
    EXPECT_EQ(order_row["recipe_k_value"], 0.4);
    EXPECT_EQ(order_row["recipe_d_max"], 16);
    EXPECT_EQ(order_row["recipe_workability_time"], 90);
    EXPECT_EQ(order_row["recipe_ufi_code"], "ABCD-EFGH-IJKL-MNOP");
    // The recipe was saved without a price, so its snapshot is null.
    EXPECT_EQ(order_row["recipe_price"], nullptr);
    EXPECT_EQ(order_row["customer_name"], "Stavby a.s.");
    EXPECT_EQ(order_row["construction_site_name"], "Most");
    EXPECT_EQ(order_row["construction_site_number"], "S1");
    EXPECT_EQ(order_row["distance_driven"], 24.0) << "there and back by default";
    EXPECT_EQ(delivery_row["car_registration_number"], "1A2 3456");
    EXPECT_EQ(delivery_row["car_operator"], "Doprava s.r.o.");
    EXPECT_EQ(delivery_row["car_car_type"], "mix");
    EXPECT_EQ(delivery_row["car_price_per_km"], 40.0);
    EXPECT_EQ(delivery_row["driver_name"], "Jan");
    EXPECT_EQ(delivery_row["driver_contact"], "777");
    EXPECT_EQ(delivery_row["transport_zone_price_per_m3"], 150.0);
    // The zone was saved without `price_is_per_m3`, and the snapshot holds 1.0, so a zone defaults
    // to a per-m³ price.
    EXPECT_EQ(delivery_row["transport_zone_price_is_per_m3"], 1.0);
    EXPECT_EQ(delivery_row["transport_zone_minimal_volume"], 4.0);

    // The master data changes; the order and its delivery do not.
    recipe_model().from_json_dict(recipe, {{"name", "C 30/37"}, {"k_value", 0.5}});
    customer_model().from_json_dict(customer, {{"name", "Stavby 2"}});
    construction_site_model().from_json_dict(site, {{"name", "Brno"}, {"distance", 30.0}});
    car_model().from_json_dict(car, {{"operator", "Jiný"}, {"price_per_km", 55.0}});
    driver_model().from_json_dict(person, {{"name", "Petr"}});
    transport_zone_model().from_json_dict(zone, {{"price_per_m3", 300.0}});
    EXPECT_EQ(stored(orders, order), order_row);
    EXPECT_EQ(stored(deliveries, load), delivery_row);

    // Saving the whole item from the browser with a changed comment keeps every snapshot.
    Value item = orders.get_item_by_id(*order.id());
    item["comment"] = "druhá";
    Record again = orders.get(*order.id());
    orders.from_enhanced_dict(again, item, false);
    Value expected = order_row;
    expected["comment"] = "druhá";
    Value now = stored(orders, order);
    // The audit stamps change on every save, so they are left out of both sides before comparing.
    for (const char* stamp : {"audit_changed_at", "audit_changed_by"}) {
        now.erase(stamp);
        expected.erase(stamp);
    }
    EXPECT_EQ(now, expected);
    Value delivery_item = deliveries.get_item_by_id(*load.id());
    // The delivery form posts the unload end as local human-readable text; the stored
    // `unload_end_t` must become non-null from it.
    delivery_item["_unload_end_t_human"] = "03.05.2024 15:00:00";
    Record same_load = deliveries.get(*load.id());
    deliveries.from_enhanced_dict(same_load, delivery_item, false);
    Value delivery_now = stored(deliveries, load);
    EXPECT_NE(delivery_now["unload_end_t"], nullptr);
    // Once that one field is nulled out, the rest of the delivery row must equal the row taken
    // before the round trip.
    delivery_now["unload_end_t"] = nullptr;
    EXPECT_EQ(delivery_now, delivery_row);
}

TEST_F(Orders, SnapshotSettersClearForNullAndRefuseIdsThatNameNothing) {
    Record recipe = saved(recipe_model(), {{"name", "C 25/30"}});
    Record order = make_order({{"customer_name", "volný text"}});
    // The order holds a free-text customer name and no customer id; the failed setter calls must
    // leave even that untouched.
    const Value before = orders.as_json_dict(order);
    try {
        // An id that names no recipe is refused with `ValueError`, not silently turned into an
        // empty snapshot. Null is refused the same way.
        orders.set_recipe(order, 999);
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "{Recipe must be specified}");
    }
    EXPECT_THROW(orders.set_recipe(order, nullptr), ValueError);
    EXPECT_EQ(orders.as_json_dict(order), before);

    // The distance factor of the Setup: there and back, or one way; no distance, no driving.
    const struct {
        bool doubled;
        Value distance;
        Value driven;
    } sites[] = {
        {true, 12.0, 24.0}, {false, 12.0, 12.0}, {true, nullptr, nullptr}, {true, 0.0, nullptr}};
    int site_number = 0;
    for (const auto& test_case : sites) {
        // The Setup singleton is re-saved on each pass, so the next `set_construction_site` sees
        // that case's flag.
        Record setup = setup_model().singleton();
        setup.set(setup::company_name.name, "Beton");
        setup.set(setup::count_distance_doubled.name, test_case.doubled);
        setup_model().save(setup);
        // A counter gives each site its own name, S1 to S4.
        const Record site =
            saved(construction_site_model(), {{"name", "S" + std::to_string(++site_number)},
                                              {"distance", test_case.distance}});
        orders.set_construction_site(order, site);
        EXPECT_EQ(order.get(order::distance_driven.name), test_case.driven)
            << test_case.distance.dump();
    }
    // `std::nullopt` clears the site reference, all its snapshots and the derived driven distance.
    orders.set_construction_site(order, std::nullopt);
    for (const char* field :
         {"construction_site", "construction_site_name", "construction_site_distance",
          "construction_site_number", "distance_driven"}) {
        EXPECT_EQ(order.get(field), nullptr) << field;
    }

    const Record car = saved(car_model(), {{"registration_number", "1A2 3456"},
                                           {"operator", "O"},
                                           {"car_type", "T"},
                                           {"price_per_km", 40.0}});
    Record load = make_delivery(order);
    deliveries.set_car(load, *car.id());
    const Value with_car = deliveries.as_json_dict(load);
    const DeliveryModel& model = deliveries;
    // For each setter, an id that names no row must throw `RuleViolation` with its own message.
    const struct {
        std::function<void(Record&)> setter;
        const char* error;
    } setters[] = {
        {[&](Record& row) { model.set_car(row, 999); }, "{This vehicle does not exist}"},
        {[&](Record& row) { model.set_driver(row, 999); }, "{This driver does not exist}"},
        {[&](Record& row) { model.set_transport_zone(row, 999); },
         "{This transport zone does not exist}"},
    };
    for (const auto& setter : setters) {
        try {
            setter.setter(load);
            ADD_FAILURE() << setter.error << " not raised";
        } catch (const RuleViolation& error) {
            EXPECT_STREQ(error.what(), setter.error);
        }
        // Each refusal leaves the delivery as it was after `set_car`, with the real car still in
        // place.
        EXPECT_EQ(deliveries.as_json_dict(load), with_car);
    }
    // Unlike the site setter, the car setter takes `nullptr` to clear the vehicle reference and
    // every car snapshot.
    deliveries.set_car(load, nullptr);
    for (const char* field : {"vehicle", "car_registration_number", "car_operator", "car_car_type",
                              "car_price_per_km"}) {
        EXPECT_EQ(load.get(field), nullptr) << field;
    }
}

TEST_F(Orders, BrowserUpdateTakesSnapshotsOnlyForChangedReferencesAndManualPrices) {
    Record first = saved(customer_model(), {{"name", "První"}});
    Record second = saved(customer_model(), {{"name", "Druhý"}});
    const Record site = saved(construction_site_model(), {{"name", "Most"}, {"distance", 5.0}});

    // A free-text order keeps its names when the whole item comes back.
    Record free_text = make_order({{"customer_name", "Pan Novák"},
                                   {"construction_site_name", "Za humny"},
                                   {"best_price", 2000.0},
                                   {"best_price_modifier", "S"}});
    // The whole item is posted back, as the browser sends it. The order has free-text names and no
    // referenced customer or site, so those names must survive.
    Value item = orders.get_item_by_id(*free_text.id());
    item["comment"] = "jen poznámka";
    item["_unit_price_modified"] = nullptr;
    orders.from_enhanced_dict(free_text, item, false);
    Value row = stored(orders, free_text);
    EXPECT_EQ(row["customer_name"], "Pan Novák");
    EXPECT_EQ(row["construction_site_name"], "Za humny");
    EXPECT_EQ(row["comment"], "jen poznámka");
    // A null manual unit price in the post is treated as absent, so the stored price and modifier
    // stay.
    EXPECT_EQ(row["best_price"], 2000.0) << "an empty manual price is no price";
    EXPECT_EQ(row["best_price_modifier"], "S");
    // A blank manual price is treated the same way.
    orders.from_enhanced_dict(free_text, {{"_unit_price_modified", " "}}, false);
    EXPECT_EQ(stored(orders, free_text)["best_price"], 2000.0);

    // The same customer posted again keeps the snapshot taken at the time...
    Record order = make_order();
    // The first time this customer is posted, its name is copied into the order.
    orders.from_enhanced_dict(order, {{"customer", *first.id()}, {"construction_site", 0}}, false);
    EXPECT_EQ(stored(orders, order)["customer_name"], "První");
    customer_model().from_json_dict(first, {{"name", "První nový"}});
    // The same id posted as a string counts as the same customer, so the name copied earlier stays
    // even though the master record was renamed since.
    orders.from_enhanced_dict(order, {{"customer", std::to_string(*first.id())}}, false);
    EXPECT_EQ(stored(orders, order)["customer_name"], "První");
    // ... another one is taken anew, and so is a site.
    orders.from_enhanced_dict(
        order, {{"customer", *second.id()}, {"construction_site", *site.id()}}, false);
    row = stored(orders, order);
    EXPECT_EQ(row["customer_name"], "Druhý");
    EXPECT_EQ(row["construction_site_name"], "Most");
    EXPECT_EQ(row["distance_driven"], 10.0);
    // Posting a null customer clears the copied name with the reference.
    orders.from_enhanced_dict(order, {{"customer", nullptr}}, false);
    EXPECT_EQ(stored(orders, order)["customer_name"], nullptr);

    // A manual unit price, with the user who set it.
    const RequestUserScope acting(RequestUser{3, "dispečer"});
    // The text "12" becomes the price 12.0, and the modifier "=12.0" marks it as a fixed manual
    // price.
    orders.from_enhanced_dict(order, {{"_unit_price_modified", "12"}}, false);
    row = stored(orders, order);
    EXPECT_EQ(row["best_price"], 12.0);
    EXPECT_EQ(row["best_price_modifier"], "=12.0");
    EXPECT_EQ(row["best_price_note"], "Using price manually set by user dispečer");
    const Value before = stored(orders, order);
    // Text that is not a number throws `ValueError` and stores nothing.
    EXPECT_THROW(orders.from_enhanced_dict(order, {{"_unit_price_modified", "levně"}}, false),
                 ValueError);
    EXPECT_EQ(stored(orders, order), before);
}

TEST_F(Orders, DeliveryUpdateTakesVehicleAndDriverOnlyWhenTheyChange) {
    glo::setup["module_cars"] = true;
    Record car = saved(car_model(), {{"registration_number", "1A2 3456"}, {"operator", "A"}});
    const Record other = saved(car_model(), {{"registration_number", "9Z9 9999"}});
    const Record person = saved(driver_model(), {{"name", "Jan"}});
    const Record order = make_order();
    Record load = make_delivery(order);
    // The car operator value in the post is ignored; the snapshot is taken from the car's master
    // record instead.
    deliveries.from_enhanced_dict(
        load, {{"vehicle", *car.id()}, {"driver", *person.id()}, {"car_operator", "forged"}},
        false);
    EXPECT_EQ(stored(deliveries, load)["car_operator"], "A");
    EXPECT_EQ(stored(deliveries, load)["driver_name"], "Jan");

    car_model().from_json_dict(car, {{"operator", "B"}});
    // Same vehicle id, so the snapshot is not retaken even though the car's operator changed to B.
    deliveries.from_enhanced_dict(load, {{"vehicle", *car.id()}, {"driver", *person.id()}}, false);
    EXPECT_EQ(stored(deliveries, load)["car_operator"], "A") << "the same truck: snapshot kept";

    // A different vehicle replaces every car snapshot. That car has no operator, so the operator
    // snapshot becomes null rather than keeping A.
    deliveries.from_enhanced_dict(load, {{"vehicle", *other.id()}}, false);
    EXPECT_EQ(stored(deliveries, load)["car_registration_number"], "9Z9 9999");
    EXPECT_EQ(stored(deliveries, load)["car_operator"], nullptr);

    const Value before = stored(deliveries, load);
    // Ids that name no car or driver are refused, and the row stays as it was.
    EXPECT_THROW(deliveries.from_enhanced_dict(load, {{"vehicle", 999}}, false), RuleViolation);
    EXPECT_THROW(deliveries.from_enhanced_dict(load, {{"driver", 999}}, false), RuleViolation);
    EXPECT_EQ(stored(deliveries, load), before);

    // Without the cars module the registration number is typed into the delivery form.
    glo::setup["module_cars"] = false;
    // With the module off, the registration number typed into the post is stored as is.
    deliveries.from_enhanced_dict(load, {{"car_registration_number", "5B5 5555"}}, false);
    EXPECT_EQ(stored(deliveries, load)["car_registration_number"], "5B5 5555");
}

TEST_F(Orders, ZoneOfAnOrderGoesToEveryDeliveryWithZonesOn) {
    const Record zone =
        saved(transport_zone_model(),
              {{"distance_km_max", 10}, {"price_per_m3", 900.0}, {"price_is_per_m3", false}});
    const Record order = make_order();
    const Record first = make_delivery(order);
    const Record second = make_delivery(order);
    // Transport zones are off in the Setup, so setting the order's zone does not reach its
    // deliveries.
    orders.set_transport_zone(order, *zone.id());
    EXPECT_EQ(stored(deliveries, first)["transport_zone"], nullptr) << "zones are off";

    glo::setup["transport_zones"] = true;
    // With zones on, each delivery of the order gets the zone and its snapshots; the zone is not
    // per m³, so that snapshot is 0.0.
    orders.set_transport_zone(order, *zone.id());
    for (const Record& load : {first, second}) {
        EXPECT_EQ(stored(deliveries, load)["transport_zone"], *zone.id());
        EXPECT_EQ(stored(deliveries, load)["transport_zone_price_is_per_m3"], 0.0);
    }
    // Unlike the delivery's own setter, which throws for an unknown id, an unknown id here clears
    // the zone and its price snapshot on the deliveries.
    orders.set_transport_zone(order, 999);
    EXPECT_EQ(stored(deliveries, second)["transport_zone"], nullptr);
    EXPECT_EQ(stored(deliveries, second)["transport_zone_price_per_m3"], nullptr);

    // A zone in use cannot be deleted.
    orders.set_transport_zone(order, *zone.id());
    // The deliveries now refer to the zone, so deleting it fails in the database and the zone
    // stays.
    EXPECT_THROW(transport_zone_model().delete_instance(zone), db::IntegrityError);
    EXPECT_TRUE(transport_zone_model().find(*zone.id()).has_value());
}

TEST_F(Orders, KValuesOnlyOnAdditionLines) {
    const long long addition =
        *saved(material_model(), {{"type", "Addition"}, {"name", "Popílek"}}).id();
    const long long cement = *saved(material_model(), {{"type", "Cement"}, {"name", "CEM I"}}).id();
    const Record order = make_order();
    // In every case the line's own type field says Cement, yet the Addition case is accepted. So
    // the linked material's type decides whether k values are allowed. A zero or null k value
    // counts as none; a line with no material may not carry one.
    const struct {
        Value material;
        Value k_value;
        Value k_ratio;
        bool accepted;
    } cases[] = {
        {addition, 0.4, 1.0, true},       {cement, 0.0, nullptr, true},
        {cement, nullptr, nullptr, true}, {cement, 0.4, nullptr, false},
        {cement, nullptr, 2.0, false},    {nullptr, 0.4, nullptr, false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.material.dump() + " " + test_case.k_value.dump());
        Record line = order_material_model().new_record();
        const Value fields = {{"order", *order.id()},
                              {"material", test_case.material},
                              {"type", "Cement"},
                              {"name", "CEM I"},
                              {"weight", 300.0},
                              {"k_value", test_case.k_value},
                              {"k_ratio", test_case.k_ratio}};
        if (test_case.accepted) {
            EXPECT_NO_THROW(order_material_model().from_json_dict(line, fields));
            continue;
        }
        try {
            order_material_model().from_json_dict(line, fields);
            ADD_FAILURE() << "saved";
        } catch (const RuleViolation& error) {
            EXPECT_STREQ(
                error.what(),
                "Cannot set k_value or k_ratio for OrderMaterial, which is not of type 'Addition'");
        }
        // A refused line was never inserted, so it has no id.
        EXPECT_FALSE(line.id().has_value());
    }
}

TEST_F(Orders, MappingsForTheBrowser) {
    // One decimal place for the volume strings below.
    glo::setup["volume_rounding_precision"] = 1;
    Record order = make_order({{"volume", 8.0},
                               {"volume_returned", 1.5},
                               {"number_prefix", "B-"},
                               {"customer_name", "Stavby"},
                               {"best_price", 2150.5},
                               {"best_price_modifier", "=2150.5"},
                               {"status", 1}});
    Value mapping = orders.as_enhanced_dict(order);
    // The full number is the prefix followed by the number.
    EXPECT_EQ(mapping["_full_number"], "B-17");
    // The order's volume strings use a decimal comma and a no-break space before the unit.
    EXPECT_EQ(mapping["_volume_str"], "8,0\u00a0m³");
    EXPECT_EQ(mapping["_volume_returned_str"], "1,5\u00a0m³");
    // The unit price shows the price per m³ followed by its modifier in parentheses.
    EXPECT_EQ(mapping["_unit_price"], "2150.5 / m³\n(=2150.5)");
    EXPECT_EQ(mapping["_pricelist_name"], "{DefaultPricelist}");
    EXPECT_EQ(mapping["_vehicle_id"], nullptr);
    EXPECT_EQ(mapping["_taxdocument_number"], nullptr);
    EXPECT_EQ(mapping["_status_name"],
              Value({{"element", "i.small.bold.d-inline.fas.fa-cogs.text-danger"},
                     {"text", "\u00a0{In production}"}}));
    EXPECT_EQ(mapping["_t_human"], "2024-05-03 14:05:09");

    // One delivery of a non-continuous order names the truck, in the option title too.
    Record load = make_delivery(order, {{"car_registration_number", "1A2 3456"}});
    make_batch(load, 1, 4.0, {{"batch_count", 2}, {"dosing_end_t", T0 + 100}});
    make_batch(load, 2, 4.0, {{"batch_count", 2}});
    mapping = orders.as_enhanced_dict(order);
    EXPECT_EQ(mapping["_vehicle_id"], "1A2 3456");
    ASSERT_EQ(mapping["_deliveries"].size(), 1U);
    EXPECT_EQ(mapping["_deliveries"][0]["_volume_str"], "8.0\u00a0m³");
    // No truck sequence for a delivery of a non-continuous order.
    EXPECT_EQ(mapping["_deliveries"][0]["_truck_sequence"], nullptr);
    // The option title joins number, volume, truck and customer. An order with none of these shows
    // only its number; that order is the next one created, hence id + 1.
    EXPECT_EQ(orders.as_form_option(order),
              Value({{"id", *order.id()}, {"title", "17: 8.0 m³, 1A2 3456, Stavby"}}));
    EXPECT_EQ(orders.as_form_option(make_order({{"number", 5}})),
              Value({{"id", *order.id() + 1}, {"title", "5"}}));

    // The search text is made of the list's columns, the status element left out.
    const std::string text = orders.get(*order.id()).get(SEARCH_STRING).get<std::string>();
    EXPECT_NE(text.find("b-17"), std::string::npos) << text;
    EXPECT_NE(text.find("stavby"), std::string::npos) << text;
    EXPECT_EQ(text.find("production"), std::string::npos) << text;
}

// Orders and deliveries build their search texts from the values of their list columns alone
// (not their whole mappings, with surcharges, deliveries and prices): the texts must be the ones
// the whole mappings give, in every shape of order.
TEST_F(Orders, SearchTextsAreTheOnesTheWholeMappingsGive) {
    // Turns on the modules that add columns to the mappings, so those columns are part of the
    // comparison.
    for (const char* key : {"module_prices", "module_cars", "continuous_mode_enabled"}) {
        glo::setup[key] = true;
    }
    glo::setup["volume_rounding_precision"] = 1;
    const long long customer = *saved(customer_model(), {{"name", "Stavby"}}).id();
    // A tax document with prefix FV and number 12; the billed case expects the token fv12 in the
    // order's text.
    db::database().execute("INSERT INTO \"TaxDocument\" (t, number, number_prefix, customer, "
                           "t_issue, t_tax, payment_type) VALUES (?, 12, 'FV', ?, ?, ?, 1)",
                           {T0, customer, T0, T0});
    const long long document = db::database().last_insert_rowid();
    // Driver fields merged into every delivery, so each delivery text can be checked for the
    // driver's name.
    const Value person = {{"driver_name", "Jan Novák"}, {"driver_contact", "+420 777"}};

    const struct {
        const char* shape;
        Value order;
        std::vector<Value> deliveries; // each with "batches": their volumes
        const char* expected;          // a token the order's text must hold, or empty
    } cases[] = {
        {"one truck",
         {{"volume", 8.0},
          {"volume_returned", 0.5},
          {"number_prefix", "B-"},
          {"customer_name", "Stavby"},
          {"construction_site_name", "Most"},
          {"comment", "Pozor"}},
         {{{"car_registration_number", "1A2 3456"}, {"batches", {4.0, 4.0}}}},
         "1a2 3456"},
        {"two trucks",
         {{"volume", 12.0}},
         {{{"car_registration_number", "1A2 3456"}, {"batches", {6.0}}},
          {{"car_registration_number", "9Z9 0001"}, {"batches", {6.0}}}},
         "12,0"},
        {"continuous",
         {{"continuous_mode", true}, {"volume", 3.0}},
         {{{"car_registration_number", "5B5 5555"}, {"batches", {3.0}}}, {{"batches", {}}}},
         "3,0"},
        {"billed", {{"taxdocument", document}, {"customer", customer}}, {}, "fv12"},
        {"empty", {{"volume", nullptr}, {"recipe_name", "R"}}, {{{"batches", {}}}}, ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.shape);
        Value fields = test_case.order;
        // The tax document is taken out of the fields, because saving an order with one is
        // refused. It is written with raw SQL below; for the other cases `billed_by` is null and
        // the UPDATE writes null.
        const Value billed_by = fields.value("taxdocument", Value(nullptr));
        fields.erase("taxdocument");
        Record order = make_order(fields);
        // Only the tax documents link an order to one.
        db::database().execute("UPDATE \"Order\" SET taxdocument = ? WHERE id = ?",
                               {billed_by, *order.id()});
        // Batch numbers run on across all deliveries of the one order.
        long long sequence = 0;
        for (Value fields : test_case.deliveries) {
            const Value volumes = fields["batches"];
            fields.erase("batches");
            fields.update(person);
            const Record load = make_delivery(order, fields);
            for (const auto& volume : volumes) {
                const Record mixed = make_batch(
                    load, ++sequence, volume,
                    {{"production_start_t", T0}, {"mixing_duration", 61.5}, {"consistency", 3}});
                // For each batch, the text built from the list columns must equal the text built
                // from the full mapping.
                EXPECT_EQ(batch_model().search_text(mixed),
                          batch_model().search_text_from(batch_model().as_enhanced_dict(mixed)));
            }
        }
        // Reloads the order so its record holds the raw link and the values stored after the
        // deliveries were added.
        order = orders.get(*order.id());
        const std::string text = orders.search_text(order);
        EXPECT_EQ(text, orders.search_text_from(orders.as_enhanced_dict(order)));
        // `find("")` returns 0, so in the empty case this line always passes and only the equality
        // above is tested.
        EXPECT_NE(text.find(test_case.expected), std::string::npos) << text;
        for (const Record& load : orders.deliveries(order)) {
            const std::string delivery_text = deliveries.search_text(load);
            EXPECT_EQ(delivery_text,
                      deliveries.search_text_from(deliveries.as_enhanced_dict(load)));
            // The driver's name appears in lower case with its diacritics removed.
            EXPECT_NE(delivery_text.find("novak"), std::string::npos) << delivery_text;
        }
    }
}

TEST_F(Orders, MappingsForThePrintouts) {
    Record order = make_order({{"volume", 8.0},
                               {"temperature_air", 21.25},
                               {"weather", 2},
                               {"recipe_workability_time", 90}});
    const Record load = make_delivery(order);
    // Water meets cement 173 s after dispatch until the first batch says when it was dosed.
    EXPECT_EQ(deliveries.calc_water_cement_contact_t(load), T0 + 173);
    // The first batch's dosing end, 60 s after dispatch, now replaces the default 173 s.
    const Record mixed = make_batch(load, 1, 8.0,
                                    {{"batch_count", 1},
                                     {"dosing_end_t", T0 + 60},
                                     {"mixing_duration", 45.4},
                                     {"cement_temperature", 12.34}});
    EXPECT_EQ(deliveries.calc_water_cement_contact_t(load), T0 + 60);

    const Value sheet = orders.as_template_dict(order);
    EXPECT_EQ(sheet["_date_human"], "2024-05-03");
    EXPECT_EQ(sheet["_time_human"], "14:05:09");
    // Air temperature is shown with one decimal, a decimal comma and a no-break space.
    EXPECT_EQ(sheet["_temperature_air_str"], "21,2\u00a0°C");
    EXPECT_EQ(sheet["_weather_str"], "{weather_cloudy}");
    EXPECT_EQ(sheet["_recipe_workability_time_str"], "90 {minutes}");
    EXPECT_EQ(sheet["_payment_type_name"], "{not_set}");
    EXPECT_EQ(sheet["_surcharge_names"], "");

    // The prices come from the order price calculation, with VAT at the setup's rate.
    Record setup = setup_model().singleton();
    setup.set(setup::company_name.name, "Beton");
    setup.set(setup::vat_rate.name, 21);
    setup_model().save(setup);
    // 2 m³ at 1500 gives 3000. 21 % VAT on it is 630, so 3630 with VAT. There is no transport
    // price, so it stays null, and the grand total equals 3630.
    const Record priced = make_order({{"number", 18}, {"volume", 2.0}, {"best_price", 1500.0}});
    const Value priced_sheet = orders.as_template_dict(priced);
    EXPECT_EQ(priced_sheet["_price_concrete_calculated"], 3000.0);
    EXPECT_EQ(priced_sheet["_price_total_calculated"], 3000.0);
    EXPECT_EQ(priced_sheet["_price_total_calculated_vat"], 630.0);
    EXPECT_EQ(priced_sheet["_price_total_calculated_with_vat"], 3630.0);
    EXPECT_EQ(priced_sheet["_price_transport"], nullptr);
    EXPECT_EQ(priced_sheet["_price_transport_with_vat"], nullptr);
    EXPECT_EQ(priced_sheet["_price_grand_total_calculated"], 3630.0);
    // The price string has two decimals and a decimal comma.
    EXPECT_EQ(priced_sheet["_price_total_calculated_with_vat_str"], "3630,00");

    const Value delivery_sheet = deliveries.as_template_dict(load);
    // A delivery of a plain order is named by the order number alone. Its volume, 8.0, comes from
    // its single batch. The contact time printed is T0 + 60, local.
    EXPECT_EQ(delivery_sheet["_name"], "17");
    EXPECT_EQ(delivery_sheet["_volume"], 8.0);
    EXPECT_EQ(delivery_sheet["_water_cement_contact_t_human"], "2024-05-03 14:06:09");

    const Value protocol = batch_model().as_template_dict(mixed);
    // The sequence is the batch number over `batch_count`, here 1 / 1. Mixing time is shown in
    // whole seconds, 45.4 as 45, and cement temperature with one decimal, 12.34 as 12,3.
    EXPECT_EQ(protocol["_batch_sequence_str"], "1 / 1");
    EXPECT_EQ(protocol["_mixing_duration_str"], "45\u00a0s");
    EXPECT_EQ(protocol["_cement_temperature_str"], "12,3\u00a0℃");
    EXPECT_EQ(protocol["_delivery_order"]["_full_number"], "17");

    // A batch material without a requested weight has no difference.
    Record line =
        saved(order_material_model(),
              {{"order", *order.id()}, {"type", "Cement"}, {"name", "CEM I"}, {"weight", 300.0}});
    const Record dosed =
        saved(batch_material_model(),
              {{"batch", *mixed.id()}, {"material", *line.id()}, {"weight_e1", 301.0}});
    // With only the actual weight 301.0 and no requested weight, there is no difference.
    EXPECT_EQ(batch_material_model().as_template_dict(dosed)["_weight_difference"], nullptr);
    Record both = batch_material_model().get(*dosed.id());
    batch_material_model().from_json_dict(both, {{"weight_rq", 300.5}});
    // The difference is actual minus requested: 301.0 - 300.5 = 0.5. The template also nests the
    // order material line's mapping.
    EXPECT_EQ(batch_material_model().as_template_dict(both)["_weight_difference"], 0.5);
    EXPECT_EQ(batch_material_model().as_template_dict(both)["_material"]["name"], "CEM I");

    // A delivery sheet needs one delivery of a plain order, one batch of a continuous one.
    make_delivery(order);
    EXPECT_THROW(deliveries.as_template_dict(load), ValueError);
    Record continuous = make_order({{"continuous_mode", true}, {"number", 18}});
    const Record truck = make_delivery(continuous);
    // A delivery of a continuous order with no batch yet also throws.
    EXPECT_THROW(deliveries.as_template_dict(truck), ValueError);
    make_batch(truck, 3, 7.5);
    const Value truck_sheet = deliveries.as_template_dict(truck);
    // A continuous order's delivery is named order number / batch number, 18/3, and takes its
    // volume and truck sequence from that batch.
    EXPECT_EQ(truck_sheet["_name"], "18/3");
    EXPECT_EQ(truck_sheet["_volume"], 7.5);
    EXPECT_EQ(truck_sheet["_truck_sequence"], 3);
}

TEST_F(Orders, IdsThatLeaveTheDatabaseAreNeverReused) {
    Record order = make_order();
    Record load = make_delivery(order);
    Record mixed = make_batch(load, 1, 1.0);
    // Raw SQL inserts a tax document, since the test only needs a row whose id it can compare
    // later.
    db::database().execute(
        "INSERT INTO \"TaxDocument\" (t, number, t_issue, t_tax, payment_type) VALUES (?, ?, ?, "
        "?, ?)",
        {T0, 1, T0, T0, 0});
    const long long document = db::database().last_insert_rowid();
    const long long order_id = *order.id();
    const long long delivery_id = *load.id();
    const long long batch_id = *mixed.id();
    orders.delete_instance(order); // takes its delivery and batch along
    // Empties the table, so an id sequence that only looked at the largest remaining id would
    // start again from the beginning.
    db::database().execute("DELETE FROM \"TaxDocument\"");

    Record next = make_order();
    Record next_load = make_delivery(next);
    const Record next_batch = make_batch(next_load, 1, 1.0);
    db::database().execute(
        "INSERT INTO \"TaxDocument\" (t, number, t_issue, t_tax, payment_type) VALUES (?, ?, ?, "
        "?, ?)",
        {T0, 1, T0, T0, 0});
    // Every new id is larger than the deleted one's, so no deleted id comes back, including in the
    // emptied tax document table.
    EXPECT_GT(*next.id(), order_id);
    EXPECT_GT(*next_load.id(), delivery_id);
    EXPECT_GT(*next_batch.id(), batch_id);
    EXPECT_GT(db::database().last_insert_rowid(), document);
}

TEST_F(Orders, ConsumptionSumsTheDosedMaterialOfTheOrdersOfThePeriodByName) {
    const Record cement = saved(material_model(), {{"type", "Cement"}, {"name", "CEM I"}});
    // Makes one order at time t, with one delivery, one batch, one order material line named
    // `name` and one dosed material holding the three weights.
    const auto dose = [&](long long t, const char* name, const Value& recipe, const Value& rq,
                          const Value& e1) {
        const Record order = make_order({{"t", t}});
        const Record mixed = make_batch(make_delivery(order), 1, 1.0);
        const Record line =
            saved(order_material_model(),
                  {{"order", *order.id()}, {"type", "Cement"}, {"name", name}, {"weight", 300.0}});
        saved(batch_material_model(), {{"batch", *mixed.id()},
                                       {"material", *line.id()},
                                       {"weight_recipe", recipe},
                                       {"weight_rq", rq},
                                       {"weight_e1", e1}});
    };
    // Orders at 1000 and 2000 both count, so the period includes both ends; those at 999 and 2001
    // fall outside.
    dose(1000, "CEM I", 300.0, 301.0, 302.5);
    dose(2000, "CEM I", 100.0, nullptr, 99.0);
    dose(2001, "CEM I", 50.0, 50.0, 50.0);  // after the period
    dose(999, "CEM I", 50.0, 50.0, 50.0);   // before it
    // The lines name materials only by text, so CEM II is kept out by its name.
    dose(1500, "CEM II", 70.0, 70.0, 70.0); // another material
    const Consumption used = material_model().get_consumptions(cement, 1000, 2000);
    // Recipe weights 300 + 100 = 400. The requested weight is null in the second dose and adds
    // nothing, so 301. Actual weights 302.5 + 99 = 401.5.
    EXPECT_EQ(used.weight_recipe, 400.0);
    EXPECT_EQ(used.weight_rq, 301.0);
    EXPECT_EQ(used.weight_e1, 401.5);
    // A period with no orders sums to 0.0.
    const Consumption none = material_model().get_consumptions(cement, 3000, 4000);
    EXPECT_EQ(none.weight_e1, 0.0);
}

TEST_F(Orders, TransportZoneMappingsAndOptionTitles) {
    const Record type = saved(transport_type_model(), {{"name", "Mixer"}});
    const Record zone = saved(transport_zone_model(), {{"distance_km_min", 5},
                                                       {"distance_km_max", 10},
                                                       {"price_per_m3", 150.0},
                                                       {"transport_type", *type.id()}});
    const Record flat =
        saved(transport_zone_model(),
              {{"distance_km_max", 5}, {"price_per_m3", 900.5}, {"price_is_per_m3", false}});
    // Title: distance range, price with the generic currency sign and / m³, and the transport type
    // in parentheses. 150.0 is shown as 150.
    EXPECT_EQ(transport_zone_model().as_form_option(zone)["title"],
              "5 - 10 km, 150 \u00a4 / m³ (Mixer)");
    // A zone without a lower bound shows 0. A price not per m³ has no / m³, and a zone without a
    // type has no parentheses. 900.5 keeps its decimal.
    EXPECT_EQ(transport_zone_model().as_form_option(flat)["title"], "0 - 5 km, 900.5 \u00a4");
    const Value mapping = transport_zone_model().as_enhanced_dict(zone);
    EXPECT_EQ(mapping["_transport_type_name"], "Mixer");
    EXPECT_EQ(mapping["_price_str"], "150 \u00a4");
    // The options start with an empty choice with a null id, then the zones. Only the option whose
    // id was passed in gets the bold style; the other zone has no attrs.
    const Value options = transport_zone_model().zone_options(*flat.id());
    ASSERT_EQ(options.size(), 3U);
    EXPECT_EQ(options[0]["id"], nullptr);
    EXPECT_EQ(options[1]["id"], *flat.id());
    EXPECT_EQ(options[1]["attrs"], Value({{"style", {{"font-weight", "bold"}}}}));
    EXPECT_EQ(options[2]["attrs"], nullptr);
}

} // namespace
} // namespace qeldispatch::model
