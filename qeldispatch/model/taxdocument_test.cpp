// Tax documents: the amounts and rounding policies as hand-worked tables, issuing with its
// refusals (nothing left behind), numbering without gaps under concurrent issues with failures,
// the frozen fields and links, and the mappings for the browser and the printout.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/taxdocument.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace qeldispatch::model {
namespace {

constexpr long long T0 = 1714737909; // 2024-05-03 14:05:09 in Prague
constexpr auto CASH = static_cast<long long>(PaymentType::CASH);
constexpr auto INVOICE = static_cast<long long>(PaymentType::INVOICE);
constexpr auto NEVER = static_cast<long long>(TaxRoundingPolicy::NEVER);
constexpr auto CASH_ONLY = static_cast<long long>(TaxRoundingPolicy::CASH);
constexpr auto ALWAYS = static_cast<long long>(TaxRoundingPolicy::ALWAYS);

// Each row is traced by hand: 1105.495 rounds half up to a net of 1105.50, its VAT 1105.50 × 21 ÷
// 100 = 232.155 rounds to 232.16, and the sum 1337.66 is the grand total. The invoice payment and
// the NEVER policy keep the amount to pay equal to the grand total with no rounding item.
TEST(TaxAmounts, NetAndVatAreRoundedToCentsAndAddUpToTheGrandTotal) {
    // A rate of nullopt and a rate of 0 both have to give a VAT of 0.
    const struct {
        double items;
        std::optional<double> rate;
        double net, vat, grand_total;
    } cases[] = {
        // Rounded only for display, 1105.495 + 21 % printed 1105.50 + 232.16 beside 1337.65.
        {1105.495, 21.0, 1105.50, 232.16, 1337.66},
        {100.0, 12.0, 100.00, 12.00, 112.00},
        {100.0, 0.0, 100.00, 0.00, 100.00},
        {100.0, std::nullopt, 100.00, 0.00, 100.00}, // no rate: no VAT
        {0.125, std::nullopt, 0.13, 0.00, 0.13},     // half up in decimal, not to the even digit
        {0.1 + 0.2, 21.0, 0.30, 0.06, 0.36},         // binary noise is not a tie
        {10.0, 21.0, 10.00, 2.10, 12.10},
        {2.5, 21.0, 2.50, 0.53, 3.03}, // 0.525 of VAT rounds up
        {0.0, 21.0, 0.00, 0.00, 0.00},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.items);
        const TaxAmounts amounts =
            calc_tax_amounts(test_case.items, test_case.rate, INVOICE, NEVER);
        EXPECT_DOUBLE_EQ(amounts.net, test_case.net);
        EXPECT_DOUBLE_EQ(amounts.vat, test_case.vat);
        EXPECT_DOUBLE_EQ(amounts.grand_total, test_case.grand_total);
        EXPECT_DOUBLE_EQ(amounts.to_pay, test_case.grand_total);
        EXPECT_EQ(amounts.rounding, 0.0);
    }
}

// The items are rounded to cents before any policy runs. So 12249.004 becomes 12249.00 and needs
// no whole-unit rounding, while 12249.01 goes up to 12250 with a rounding of 0.99. CASH_ONLY
// rounds only a cash payment.
TEST(TaxAmounts, RoundingPoliciesRoundTheAmountToPayUpToAWholeUnit) {
    const struct {
        double items;
        std::optional<long long> policy;
        long long payment;
        bool rounds;
        double to_pay, rounding;
    } cases[] = {
        {12249.004, CASH_ONLY, CASH, true, 12249.0, 0.0}, // cents first: 12249.00
        {12249.01, CASH_ONLY, CASH, true, 12250.0, 0.99},
        {12249.000000001, CASH_ONLY, CASH, true, 12249.0, 0.0},
        {12249.01, CASH_ONLY, INVOICE, false, 12249.01, 0.0},
        {12249.5, ALWAYS, INVOICE, true, 12250.0, 0.5},
        {12249.01, NEVER, CASH, false, 12249.01, 0.0},
        {12249.01, std::nullopt, CASH, false, 12249.01, 0.0}, // no policy counts as never
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(std::to_string(test_case.items) + " policy " +
                     std::to_string(test_case.policy.value_or(-1)));
        const TaxAmounts amounts =
            calc_tax_amounts(test_case.items, std::nullopt, test_case.payment, test_case.policy);
        EXPECT_EQ(amounts.rounds_to_whole, test_case.rounds);
        EXPECT_DOUBLE_EQ(amounts.to_pay, test_case.to_pay);
        EXPECT_DOUBLE_EQ(amounts.rounding, test_case.rounding);
        // This holds on every row: the rounding item is exactly the gap between the amount to pay
        // and the grand total.
        EXPECT_DOUBLE_EQ(amounts.to_pay - amounts.rounding, amounts.grand_total);
    }
}

// Each test mounts and migrates a fresh SQLite database in its own temporary directory. The setup
// rows, the customers and the document counter therefore start over for every test.
class TaxDocuments : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    const TaxDocumentModel& documents = taxdocument_model();
    const OrderModel& orders = order_model();
    long long customer_a = 0;
    long long customer_b = 0;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "documents.sqlite3", QEL_SOURCE_DIR + "/migrations");
        Record setup = setup_model().singleton();
        setup.set(setup::company_name.name, "Beton");
        // The documents issued here take this rate, the currency symbol and the prefix from the
        // setup. Their expected values, such as "FV1" and a VAT of 21 %, come from these lines.
        setup.set(setup::vat_rate.name, 21);
        setup.set(setup::currency_symbol.name, "Kč");
        setup.set(setup::taxdocument_number_prefix.name, "FV");
        setup_model().save(setup);
        customer_a = make_customer("Stavby Brno");
        customer_b = make_customer("Mosty Praha");
    }
    void TearDown() override {
        // Clears the global setup and unbinds the database so that the next test's fresh database
        // does not see this test's setup.
        glo::setup = Value::object();
        db::unbind_database();
    }

    static long long make_customer(const std::string& name) {
        Record customer = customer_model().new_record();
        customer.set(customer::name.name, name);
        customer_model().save(customer);
        return *customer.id();
    }
    // An order bills its price times its volume: 2000 × 4 gives 8000 in the first issuing test.
    // The number is used in the order labels ("Z" + number) and sets apart the orders of one test.
    Record make_order(std::optional<long long> customer, double unit_price, double volume,
                      long long number = 1) const {
        Record order = orders.new_record();
        order.set(order::number.name, number);
        order.set(order::number_prefix.name, "Z");
        order.set(order::t.name, T0);
        order.set(order::recipe_name.name, "C 25/30");
        // A missing customer is stored as a null, and only such an order matches a request without
        // a customer.
        order.set(order::customer.name, customer ? Value(*customer) : Value(nullptr));
        order.set(order::best_price.name, unit_price);
        order.set(order::volume.name, volume);
        orders.save(order);
        return order;
    }
    TaxDocumentRequest request(std::optional<long long> customer,
                               std::vector<long long> order_ids) const {
        TaxDocumentRequest issue;
        issue.customer = customer;
        issue.payment_type = PaymentType::INVOICE;
        issue.order_ids = std::move(order_ids);
        // Fixed times keep the printed dates and order lines fixed.
        issue.t_issue = T0;
        issue.t_tax = T0;
        return issue;
    }
    static long long counter() {
        // A database that has never stored a state reads as a counter of 0.
        return state_model().stored_or_new().get(state::taxdocument_num_counter).value_or(0);
    }
    long long document_count() const { return documents.select().count(); }
    Value taxdocument_of(const Record& order) const {
        return orders.get(*order.id()).get(order::taxdocument.name);
    }
};

TEST_F(TaxDocuments, IssuingNumbersLinksAndSumsTheOrders) {
    const Record first = make_order(customer_a, 2000.0, 4.0);
    const Record second = make_order(customer_a, 2100.0, 2.5, 2);
    const Record document =
        documents.create_with_orders(request(customer_a, {*first.id(), *second.id()}));

    // The first document of a fresh database takes number 1, and the counter moves to it.
    EXPECT_EQ(document.get(taxdocument::number), 1);
    EXPECT_EQ(document.get(taxdocument::number_prefix), "FV");
    EXPECT_EQ(documents.full_number(document), "FV1");
    EXPECT_EQ(document.get(taxdocument::vat_rate), 21.0);
    EXPECT_EQ(document.get(taxdocument::currency), "Kč");
    EXPECT_EQ(document.get(taxdocument::rounding_policy), NEVER);
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(taxdocument_of(first), *document.id());
    EXPECT_EQ(taxdocument_of(second), *document.id());

    const TaxAmounts amounts = documents.amounts(documents.get(*document.id()));
    // The items add up to 8000 + 5250 = 13250, so the VAT is 13250 × 21 ÷ 100 = 2782.5 and the
    // grand total 16032.5.
    EXPECT_DOUBLE_EQ(amounts.net, 13250.0); // 8000 + 5250
    EXPECT_DOUBLE_EQ(amounts.vat, 2782.5);
    EXPECT_DOUBLE_EQ(amounts.grand_total, 16032.5);

    // The amounts are the document's own: a later VAT rate in the setup changes nothing.
    Record setup = setup_model().singleton();
    setup.set(setup::vat_rate.name, 12);
    setup_model().save(setup);
    // The document keeps the rate it was issued with, so the setup's new rate of 12 does not
    // change the result.
    EXPECT_DOUBLE_EQ(documents.calc_price_grand_total(documents.get(*document.id())), 16032.5);
}

TEST_F(TaxDocuments, RefusedIssuesLeaveNothingBehind) {
    const Record own = make_order(customer_a, 100.0, 1.0);
    const Record foreign = make_order(customer_b, 100.0, 1.0, 2);
    const Record anonymous = make_order(std::nullopt, 100.0, 1.0, 3);
    const Record billed = make_order(customer_a, 100.0, 1.0, 4);
    // An already billed order is needed for the "already billed" case. The document count and the
    // counter are read after it is issued, so each refusal is measured against them.
    documents.create_with_orders(request(customer_a, {*billed.id()}));
    const long long issued = document_count();
    const long long numbered = counter();

    const struct {
        const char* name;
        TaxDocumentRequest issue;
        const char* error;
    } cases[] = {
        {"another customer", request(customer_a, {*own.id(), *foreign.id()}),
         "{taxdocument_customer_mismatch}"},
        {"an order of no customer", request(customer_a, {*own.id(), *anonymous.id()}),
         "{taxdocument_customer_mismatch}"},
        {"already billed", request(customer_a, {*own.id(), *billed.id()}),
         "{taxdocument_order_already_linked}"},
        {"an id of nothing", request(customer_a, {*own.id(), 999}),
         "{taxdocument_orders_not_found}"},
        {"an id given twice", request(customer_a, {*own.id(), *own.id()}),
         "{taxdocument_orders_not_found}"},
        {"no item", request(customer_a, {}), "{taxdocument_items_required}"},
    };
    // Each case also carries the valid order `own`. Finding it unlinked afterwards, with no new
    // document and an unchanged counter, shows that a refusal rolls back the checks that passed as
    // well.
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        try {
            documents.create_with_orders(test_case.issue);
            ADD_FAILURE() << "issued";
        } catch (const UserInputError& error) {
            EXPECT_STREQ(error.what(), test_case.error);
        }
        EXPECT_EQ(document_count(), issued);
        EXPECT_EQ(counter(), numbered);
        EXPECT_TRUE(taxdocument_of(own).is_null());
    }
    // Both without a customer is a match.
    EXPECT_NO_THROW(documents.create_with_orders(request(std::nullopt, {*anonymous.id()})));
}

// Deleting does not give the counter back: the reissued order gets number 2, so numbers drawn by
// issued documents are never reused.
TEST_F(TaxDocuments, DeletingADocumentReleasesItsOrdersAndKeepsTheCounter) {
    const Record order = make_order(customer_a, 100.0, 1.0);
    const Record first = documents.create_with_orders(request(customer_a, {*order.id()}));
    documents.delete_instance(first);
    EXPECT_TRUE(taxdocument_of(order).is_null());
    const Record second = documents.create_with_orders(request(customer_a, {*order.id()}));
    EXPECT_EQ(second.get(taxdocument::number), 2);
    EXPECT_EQ(taxdocument_of(order), *second.id());
}

TEST_F(TaxDocuments, ACounterSetBackBelowTheHighestNumberRefusesUntilRaised) {
    const Record one = make_order(customer_a, 100.0, 1.0);
    const Record two = make_order(customer_a, 100.0, 1.0, 2);
    documents.create_with_orders(request(customer_a, {*one.id()}));
    documents.create_with_orders(request(customer_a, {*two.id()}));
    Record state = state_model().stored_or_new();
    // Setting the counter back to 1 while document 2 exists makes the next draw land on a number
    // already in use.
    state.set(state::taxdocument_num_counter.name, 1);
    state_model().save(state);

    const Record three = make_order(customer_a, 100.0, 1.0, 3);
    try {
        documents.create_with_orders(request(customer_a, {*three.id()}));
        ADD_FAILURE() << "issued under a used number";
    } catch (const UserInputError& error) {
        EXPECT_STREQ(error.what(), "{taxdocument_number_used}");
    }
    // The refused issue is rolled back completely: the counter is not moved on past the used
    // number, and no document or link is left behind.
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(document_count(), 2);
    EXPECT_TRUE(taxdocument_of(three).is_null());

    state = state_model().stored_or_new();
    state.set(state::taxdocument_num_counter.name, 2);
    state_model().save(state);
    // With the counter at 2 the draw gives 3, which is free, and the issue goes through.
    EXPECT_EQ(
        documents.create_with_orders(request(customer_a, {*three.id()})).get(taxdocument::number),
        3);
}

// 8 threads issue 25 documents each, one order per document, and every fifth item is made to fail
// at its insert. The numbers that end up stored must still run from 1 to the count issued with no
// gap. A failed issue must give back the number it drew and leave its order unbilled.
TEST_F(TaxDocuments, ConcurrentIssuesWithFailuresNumberWithoutGaps) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 25;
    std::vector<long long> order_ids;
    // The 200 orders and the trigger are created in one transaction before any thread starts, so
    // the threads compete only in issuing.
    db::database().with_transaction([&] {
        for (int index = 0; index < THREADS * PER_THREAD; ++index) {
            order_ids.push_back(*make_order(std::nullopt, 10.0, 1.0, index + 1).id());
        }
        // Every fifth document fails after its number was drawn, at its insert.
        db::database().connection().execute_script(R"(
            CREATE TRIGGER "refuse_some" BEFORE INSERT ON "TaxDocument" WHEN NEW."note" = 'fail'
            BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;)");
    });

    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        // The thread index is captured by value because the loop variable changes while the
        // threads run. Each thread uses its own block of 25 orders, so no two threads bill the
        // same order.
        threads.emplace_back([&, thread] {
            for (int index = 0; index < PER_THREAD; ++index) {
                const int item = thread * PER_THREAD + index;
                TaxDocumentRequest issue = request(std::nullopt, {order_ids[item]});
                // The items 0, 5, 10 and so on, 200 ÷ 5 = 40 in all, get the note that makes the
                // trigger refuse the insert.
                issue.note = item % 5 == 0 ? "fail" : "";
                try {
                    documents.create_with_orders(issue);
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const int issued = THREADS * PER_THREAD - failed.load();
    // Only the trigger is expected to fail anything. Numbering under contention must not cause
    // extra failures: 40 failures leave 160 documents.
    EXPECT_EQ(failed.load(), THREADS * PER_THREAD / 5);
    std::set<long long> numbers;
    for (const auto& document : documents.select().all()) {
        numbers.insert(*document.get(taxdocument::number));
    }
    // As many distinct numbers as documents, with the lowest at 1 and the highest at 160, means
    // that the numbers run without gaps or repeats.
    ASSERT_EQ(numbers.size(), static_cast<size_t>(issued));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), issued);
    EXPECT_EQ(counter(), issued);
    // The orders left unlinked are exactly as many as the failures, so each failed issue released
    // its order and each successful one linked its own.
    EXPECT_EQ(orders.select().where_null(order::taxdocument.name).count(), failed.load());
}

TEST_F(TaxDocuments, AnIssuedDocumentChangesOnlyItsNote) {
    const Record order = make_order(customer_a, 100.0, 1.0);
    const Record issued = documents.create_with_orders(request(customer_a, {*order.id()}));
    // This snapshot of the stored document is compared after each refusal, so a refused change
    // must not write a partial update.
    const Value before = documents.as_json_dict(documents.get(*issued.id()));

    const struct {
        const char* name;
        Value change;
    } refused[] = {
        {"payment type", {{"payment_type", CASH}}},
        {"customer", {{"customer", customer_b}}},
        {"number", {{"number", 5}}},
        {"vat rate", {{"vat_rate", 12}}},
        {"issue time", {{"t_issue", T0 + 60}}},
    };
    for (const auto& test_case : refused) {
        SCOPED_TRACE(test_case.name);
        Record document = documents.get(*issued.id());
        try {
            documents.from_json_dict(document, test_case.change);
            ADD_FAILURE() << "changed";
        } catch (const UserInputError& error) {
            EXPECT_STREQ(error.what(), "{taxdocument_field_frozen}");
        }
        // The document is read again from the database, so this checks the stored state and not
        // the record in memory.
        EXPECT_EQ(documents.as_json_dict(documents.get(*issued.id())), before);
    }

    // The browser posts the whole item back, times for people included.
    Record document = documents.get(*issued.id());
    Value posted = documents.as_enhanced_dict(document);
    posted["note"] = "paid on site";
    // The browser's human-readable issue time has no seconds, while T0 has some. The save must
    // still succeed and store the note, so this field does not count as an attempt to change the
    // frozen issue time.
    posted["_t_issue_human"] = "3.5.2024 14:05"; // a format without seconds
    documents.from_enhanced_dict(document, posted, false);
    EXPECT_EQ(documents.get(*issued.id()).get(taxdocument::note), "paid on site");
}

TEST_F(TaxDocuments, BilledOrdersKeepTheirCustomerAndLink) {
    const Record order = make_order(customer_a, 100.0, 1.0);
    // This order is built before the document exists but saved after it with the document's id.
    // The link freeze must refuse it, because a new item cannot be created already billed.
    Record fresh = orders.new_record();
    fresh.set(order::number.name, 9);
    fresh.set(order::t.name, T0);
    const Record issued = documents.create_with_orders(request(customer_a, {*order.id()}));
    fresh.set(order::taxdocument.name, *issued.id());
    try {
        orders.save(fresh);
        ADD_FAILURE() << "a new order was saved billed";
    } catch (const UserInputError& error) {
        EXPECT_STREQ(error.what(), "{taxdocument_item_taxdocument_frozen}");
    }

    // Both reassigning the customer and clearing the link are refused while the order is billed.
    // Afterwards the stored order must still carry both its link and its customer.
    const std::pair<const char*, Value> changes[] = {
        {"{taxdocument_item_customer_frozen}", {{"customer", customer_b}}},
        {"{taxdocument_item_taxdocument_frozen}", {{"taxdocument", nullptr}}},
    };
    for (const auto& [error_key, change] : changes) {
        Record stored = orders.get(*order.id());
        try {
            orders.from_json_dict(stored, change);
            ADD_FAILURE() << "changed " << change.dump();
        } catch (const UserInputError& error) {
            EXPECT_STREQ(error.what(), error_key);
        }
    }
    EXPECT_EQ(taxdocument_of(order), *issued.id());
    EXPECT_EQ(orders.get(*order.id()).get(order::customer), customer_a);
}

TEST_F(TaxDocuments, MappingsShowTheNumbersAmountsAndTheDocumentsOwnRate) {
    Record order = make_order(customer_a, 1000.0, 2.0, 7);
    const Record issued = documents.create_with_orders(request(customer_a, {*order.id()}));
    const Value enhanced = documents.as_enhanced_dict(documents.get(*issued.id()));
    EXPECT_EQ(enhanced["_full_number"], "FV1");
    EXPECT_EQ(enhanced["_customer_name"], "Stavby Brno");
    EXPECT_EQ(enhanced["_payment_type_name"], "{Invoice}");
    EXPECT_EQ(enhanced["_t_issue_str"], "2024-05-03");
    // The "_order" keys come from the order kind's enhanced prefix. The pump order count is
    // expected at 0 because this document bills only an order.
    EXPECT_EQ(enhanced["_order_ids"], Value::array({*order.id()}));
    EXPECT_EQ(enhanced["_order_numbers_str"], "Z7");
    EXPECT_EQ(enhanced["_order_count"], 1);
    EXPECT_EQ(enhanced["_pump_order_count"], 0);
    // 1000 × 2 = 2000 net, 2000 × 21 ÷ 100 = 420 VAT, 2420 in all, each printed with two decimals.
    EXPECT_EQ(enhanced["_price_net_str"], "2000.00");
    EXPECT_EQ(enhanced["_price_vat_str"], "420.00");
    EXPECT_EQ(enhanced["_price_grand_total_str"], "2420.00");

    Record setup = setup_model().singleton();
    // With the decimal comma set, the printout uses a comma: the rate with one decimal and the
    // prices with two.
    setup.set(setup::decimal_comma.name, true);
    setup_model().save(setup);
    Value printout = documents.as_template_dict(documents.get(*issued.id()));
    EXPECT_EQ(printout["_vat_rate_str"], "21,0");
    EXPECT_EQ(printout["_price_grand_total_str"], "2420,00");
    EXPECT_EQ(printout["_customer"]["name"], "Stavby Brno");
    ASSERT_EQ(printout["_orders"].size(), 1U);
    EXPECT_EQ(printout["_rounds_to_whole"], false);

    // Issued without VAT: no rate printed, whatever the setup's rate is.
    const Record other = make_order(customer_a, 10.0, 1.0, 8);
    Record document = documents.new_record();
    TaxDocumentRequest issue = request(customer_a, {*other.id()});
    // A request without a rate takes the setup's rate. The stored rate is therefore cleared by SQL
    // afterwards to get a document issued without VAT.
    issue.vat_rate = std::nullopt;
    document = documents.create_with_orders(issue);
    db::database().execute("UPDATE \"TaxDocument\" SET \"vat_rate\" = NULL WHERE \"id\" = ?",
                           {*document.id()});
    printout = documents.as_template_dict(documents.get(*document.id()));
    // A document without a rate prints an empty rate and a VAT of 0, while the setup still has 21
    // and the decimal comma from above.
    EXPECT_EQ(printout["_vat_rate_str"], "");
    EXPECT_EQ(printout["_price_vat_str"], "0,00");
}

// The label follows the order of parts given in the header: number, time, customer, site, recipe,
// volume with two decimals, and the cars of its deliveries joined by ", ", in the order the
// deliveries were saved, then the comment.
TEST_F(TaxDocuments, AnOrderLineNamesWhatWasDelivered) {
    Record order = make_order(customer_a, 100.0, 7.5, 42);
    order.set(order::construction_site_name.name, "Most přes Svratku");
    order.set(order::comment.name, "druhé patro");
    // The site and comment are set after the order was first saved, so it is saved again for the
    // label to read them from the stored row.
    orders.save(order);
    for (const char* car : {"1A2 3456", "2B3 4567"}) {
        Record load = delivery_model().new_record();
        load.set(delivery::order.name, *order.id());
        load.set(delivery::t.name, T0);
        load.set(delivery::car_registration_number.name, car);
        delivery_model().save(load);
    }
    EXPECT_EQ(order_line_label(orders.get(*order.id())),
              "#Z42 · 2024-05-03 14:05:09 · Stavby Brno · Most přes Svratku · C 25/30 · "
              "7.50 m³ · 1A2 3456, 2B3 4567 · druhé patro");

    // Without a customer record the order's own name; empty parts are left out.
    Record plain = make_order(std::nullopt, 100.0, 0.0, 43);
    plain.set(order::customer_name.name, "Hotovost");
    orders.save(plain);
    EXPECT_EQ(order_line_label(orders.get(*plain.id())),
              "#Z43 · 2024-05-03 14:05:09 · Hotovost · C 25/30 · 0.00 m³");
}

} // namespace
} // namespace qeldispatch::model
