// Print jobs: what a print request may ask for, the jobs as the print clients read them, and
// the automatic jobs queued only after their transaction committed.
#include "common/testing/event_client.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/production/print_jobs.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::production {
namespace {

using namespace std::chrono_literals;
using model::PrintEvent;
using model::Record;
using qel::testing::EventClient;
using qel::testing::LogCapture;
using qel::testing::wait_until;

// Each test gets its own migrated database; the queue's options and the global setup are reset
// afterwards, so later tests see the defaults.
class PrintJobs : public ::testing::Test {
protected:
    qel::testing::TempDir dir;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "print.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // A client that leaves is noticed at once, so that no test waits for it.
        print_queue().set_options({10ms, 1000});
    }
    void TearDown() override {
        // Empty options restore the queue's defaults for whatever runs next.
        print_queue().set_options({});
        glo::setup = saved_setup;
        db::unbind_database();
    }

    // Declared after dir, but still copied when the fixture is constructed, before SetUp or any
    // test changes the global setup.
    Value saved_setup = glo::setup;

    // An order numbered 17 (prefix "DL") choosing `event`, with `loads` deliveries, the batches
    // of delivery i numbered i + 1 (`batched` of them); the deliveries.
    static std::vector<Record> make_order(const Value& event, bool continuous = false,
                                          int loads = 1, int batched = 1) {
        // The order is numbered 17 with the prefix "DL", so the expected save names hold 17
        // without the prefix.
        Record order = model::order_model().new_record();
        order.set(model::order::number.name, 17);
        order.set(model::order::number_prefix.name, "DL");
        order.set(model::order::t.name, 1714737909);
        order.set(model::order::recipe_name.name, "C 25/30");
        order.set(model::order::continuous_mode.name, continuous);
        // event may be null, which leaves the order with no print event chosen.
        order.set(model::order::auto_print_to_printer_event.name, event);
        model::order_model().save(order);
        std::vector<Record> deliveries;
        for (int index = 0; index < loads; ++index) {
            Record load = model::delivery_model().new_record();
            load.set(model::delivery::order.name, *order.id());
            load.set(model::delivery::t.name, 1714737909);
            model::delivery_model().save(load);
            // Deliveries from index `batched` on get no batch, so their truck sequence falls back
            // to their position.
            if (index < batched) {
                Record mixed = model::batch_model().new_record();
                mixed.set(model::batch::delivery.name, *load.id());
                mixed.set(model::batch::batch_number.name, index + 1);
                mixed.set(model::batch::volume.name, 8.0);
                model::batch_model().save(mixed);
            }
            deliveries.push_back(load);
        }
        return deliveries;
    }

    // The enumeration's value as stored in the order's field.
    static long long value(PrintEvent event) { return static_cast<long long>(event); }

    static void save_setup(const Value& data) {
        model::Record record = model::setup_model().new_record();
        // company_name is always set; `data` overrides it or adds the settings under test.
        Value values = {{"company_name", "Beton Kolín"}};
        values.update(data);
        model::setup_model().from_enhanced_dict(record, values, true);
    }

    static std::unique_ptr<EventClient> connect_client() {
        // Subscribes to the print queue's stream; destroying the client disconnects it.
        return std::make_unique<EventClient>(print_queue().event_stream());
    }
};

TEST_F(PrintJobs, RequestsOfEveryRefusedShapeAre400) {
    // A client is connected, so each refusal comes from a check and not from the 503 for a missing
    // printer.
    const auto client = connect_client();
    // 256 bytes, one above the limit.
    const Value long_name = std::string(256, 'x');
    struct Case {
        Value request;
        std::string error;
    };
    const std::string bad_url = "Print url must be a path of this server beginning with print/";
    const std::string bad_name = "Print file name must be a plain file name";
    // The url cases cover a scheme, a host, a step up, ".." and "//" written with percent escapes,
    // backslashes both raw and escaped, a tab, a blank, the empty text and paths outside print/;
    // the other cases cover each rule for copies and file names, such as a boolean or a string for
    // copies, and a device name hidden behind a folder and a trailing blank.
    const std::vector<Case> cases = {
        {Value::object(), "Print url is missing"},
        {{{"url", nullptr}}, "Print url is missing"},
        {{{"url", 5}}, "Print url must be a text"},
        {{{"url", "http://elsewhere.example/print/delivery_sheet/1"}}, bad_url},
        {{{"url", "//elsewhere.example/print/delivery_sheet/1"}}, bad_url},
        {{{"url", "javascript:alert(1)"}}, bad_url},
        {{{"url", "/print/../add/User"}}, bad_url},
        {{{"url", "print/%2e%2E/add/User"}}, bad_url},
        {{{"url", "/print/%2F%2Felsewhere.example"}}, bad_url},
        {{{"url", "/print//elsewhere.example"}}, bad_url},
        {{{"url", "/print/x\\..\\y"}}, bad_url},
        {{{"url", "/print/x%5Cy"}}, bad_url},
        {{{"url", "/print/.\t./x"}}, bad_url},
        {{{"url", "/print/delivery sheet"}}, bad_url},
        {{{"url", "/printout/1"}}, bad_url},
        {{{"url", "/static/app/main.js"}}, bad_url},
        {{{"url", "/print_stream"}}, bad_url},
        {{{"url", ""}}, bad_url},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", 1.5}},
         "Print copies must be a whole number"},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", "2"}},
         "Print copies must be a whole number"},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", true}},
         "Print copies must be a whole number"},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", Value::array({1})}},
         "Print copies must be a whole number"},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", 101}}, "Print copies must be at most 100"},
        {{{"url", "/print/delivery_sheet/1"}, {"copies", 1e300}},
         "Print copies must be at most 100"},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", 7}}, "Print file name must be a text"},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", ".."}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "..\\.."}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "sheets/"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "C:"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", " . "}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "a\nb"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "what?"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "a|b"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "CON"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "nul.pdf"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", "x/Lpt1 .pdf"}}, bad_name},
        {{{"url", "/print/delivery_sheet/1"}, {"filename", long_name}}, bad_name},
    };
    // Every case has to throw UserInputError; any other exception fails the test.
    for (const Case& c : cases) {
        try {
            send_to_printers(c.request);
            ADD_FAILURE() << "accepted " << c.request.dump();
        } catch (const UserInputError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.message(), c.error) << c.request.dump();
        }
    }
    // No job went out, even though a client was listening.
    EXPECT_EQ(client->received().events, std::vector<std::string>()) << "nothing was queued";
}

TEST_F(PrintJobs, AcceptedRequestsMakeTheJobForEveryClient) {
    struct Case {
        Value request;
        std::string job;
    };
    const std::vector<Case> cases = {
        {{{"url", "/print/delivery_sheet/5"}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":1,"doSave":true,"saveName":null})"},
        {{{"url", "print/taxdocument/3?lang=cs"}, {"copies", 0}, {"filename", ""}},
         R"({"url":"print/taxdocument/3?lang=cs","doPrint":true,"printCopies":1,"doSave":true,"saveName":null})"},
        {{{"url", "/print/delivery_sheet/5"}, {"copies", -4}, {"filename", nullptr}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":1,"doSave":true,"saveName":null})"},
        {{{"url", "/print/delivery_sheet/5"}, {"copies", 3}, {"filename", "dodací list 5"}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":3,"doSave":true,"saveName":"dodac\u00ed list 5"})"},
        {{{"url", "/print/delivery_sheet/5"}, {"copies", 2.0}, {"filename", "..\\..\\x.pdf"}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":2,"doSave":true,"saveName":"x.pdf"})"},
        {{{"url", "/print/delivery_sheet/5"}, {"copies", 100}, {"filename", "C:\\Users\\a/b.pdf"}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":100,"doSave":true,"saveName":"b.pdf"})"},
        {{{"url", "/print/delivery_sheet/5"}, {"filename", "report.pdf:hidden"}},
         R"({"url":"/print/delivery_sheet/5","doPrint":true,"printCopies":1,"doSave":true,"saveName":"hidden"})"},
    };
    // Turning auto_print_to_pdf on makes doSave true in every job.
    save_setup({{"auto_print_to_pdf", true}});
    const auto first = connect_client();
    const auto second = connect_client();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_NO_THROW(send_to_printers(c.request)) << c.request.dump();
        expected.push_back(c.job);
    }
    // Both clients get the same jobs, in the order they were sent.
    ASSERT_TRUE(first->wait_for_events(expected.size()));
    ASSERT_TRUE(second->wait_for_events(expected.size()));
    EXPECT_EQ(first->received().events, expected);
    EXPECT_EQ(second->received().events, expected);
}

TEST_F(PrintJobs, WithNoClientARequestIs503AndNotKeptForLater) {
    // No client is connected yet.
    try {
        send_to_printers({{"url", "/print/delivery_sheet/1"}});
        FAIL() << "sent without a printer";
    } catch (const ServiceUnavailable& error) {
        EXPECT_EQ(error.status(), 503);
        EXPECT_EQ(error.message(), "No printer connected");
    }
    // The first job was dropped, so this client sees only the second.
    const auto client = connect_client();
    send_to_printers({{"url", "/print/delivery_sheet/2"}});
    ASSERT_TRUE(client->wait_for_events(1));
    EXPECT_EQ(client->received().events.size(), 1u);
    EXPECT_NE(client->received().events[0].find("delivery_sheet/2"), std::string::npos);
}

TEST_F(PrintJobs, PumpingSheetIsQueuedOnlyAfterItsTransactionCommitted) {
    LogCapture log;
    // Pumping sheets get two copies; doSave stays false, since auto_print_to_pdf keeps its
    // default.
    save_setup({{"repeated_print_count_pump", 2}});
    const auto client = connect_client();
    // A rolled-back pump order prints nothing.
    {
        db::Transaction transaction = db::database().transaction();
        EXPECT_TRUE(send_pump_order_to_printer(7, 41));
        // The rollback drops the job for pump order 7, so the only event is the one for pump order
        // 8.
        transaction.rollback();
    }
    db::database().with_transaction([&] {
        EXPECT_TRUE(send_pump_order_to_printer(8, 42));
        // Nothing goes out before the commit.
        EXPECT_TRUE(client->received().events.empty());
    });
    // The job arrives only after with_transaction has committed.
    ASSERT_TRUE(client->wait_for_events(1));
    EXPECT_EQ(client->received().events,
              std::vector<std::string>({R"({"url":"/print/pumping_sheet/8","doPrint":true,)"
                                        R"("printCopies":2,"doSave":false,)"
                                        R"("saveName":"pumping_sheet_42"})"}));
    EXPECT_TRUE(log.contains("DEBUG: Request to print PumpOrder[8] received"));
    EXPECT_TRUE(log.contains("INFO: Sending PumpOrder[8] to printer"));
}

TEST_F(PrintJobs, PumpingSheetIsSkippedWithAutoPrintOffOrNoClient) {
    LogCapture log;
    // Auto-print is on by default, so the call gets as far as the client check and warns there.
    EXPECT_FALSE(send_pump_order_to_printer(3, 3));
    EXPECT_TRUE(log.contains("WARNING: Skipping print: No printer connected"));

    // With auto-print off, the call skips before the client check, even with a client connected.
    save_setup({{"enable_auto_print", false}});
    const auto client = connect_client();
    EXPECT_FALSE(send_pump_order_to_printer(4, 4));
    EXPECT_TRUE(log.contains("DEBUG: Skipping print: Auto-print is disabled"));
    EXPECT_FALSE(log.contains("Sending PumpOrder"));
    // An event sent now comes first: nothing was queued before it.
    print_queue().add({{"url", "marker"}});
    ASSERT_TRUE(client->wait_for_events(1));
    EXPECT_EQ(client->received().events.front(), R"({"url":"marker"})");
}

// All eight print events, NEVER included.
constexpr PrintEvent ALL_EVENTS[] = {
    PrintEvent::NEVER,
    PrintEvent::ORDER_CREATED,
    PrintEvent::PRODUCTION_STARTED,
    PrintEvent::FIRST_BATCH_DOSED,
    PrintEvent::FIRST_BATCH_COMPLETED,
    PrintEvent::LAST_BATCH_DOSED,
    PrintEvent::LAST_BATCH_COMPLETED,
    PrintEvent::BATCH_COMPLETED,
};

TEST_F(PrintJobs, DeliverySheetPrintsOnlyOnTheEventTheOrderChose) {
    // The delivery-sheet module has to be on, or every offer stops at the module check.
    glo::setup["module_delivery_sheets"] = true;
    const auto client = connect_client();
    std::size_t expected_jobs = 0;
    // Eight chosen events times eight occurring events make 64 offers; a job is made only where
    // the two match and are not NEVER, which gives 7 jobs.
    for (const PrintEvent chosen : ALL_EVENTS) {
        const Record load = make_order(value(chosen)).front();
        for (const PrintEvent occurred : ALL_EVENTS) {
            const bool printed = possibly_send_delivery_to_printer(load, occurred);
            EXPECT_EQ(printed, chosen == occurred && chosen != PrintEvent::NEVER)
                << "chosen " << value(chosen) << ", occurred " << value(occurred);
            expected_jobs += printed ? 1 : 0;
        }
    }
    // An order that chose nothing never prints.
    const Record unchosen = make_order(nullptr).front();
    for (const PrintEvent occurred : ALL_EVENTS) {
        EXPECT_FALSE(possibly_send_delivery_to_printer(unchosen, occurred));
    }
    EXPECT_EQ(expected_jobs, 7u);
    ASSERT_TRUE(client->wait_for_events(expected_jobs));
    // A marker after the jobs: receiving exactly expected_jobs + 1 events shows that no skipped
    // offer queued anything.
    print_queue().add({{"url", "marker"}});
    ASSERT_TRUE(client->wait_for_events(expected_jobs + 1));
    EXPECT_EQ(client->received().events.size(), expected_jobs + 1);
}

TEST_F(PrintJobs, DeliverySheetSkipsAreLogged) {
    struct Case {
        const char* name;
        bool client;
        bool module;
        bool auto_print;
        Value chosen;
        std::vector<std::string> lines;
    };
    // Every case offers ORDER_CREATED.
    const long long created = value(PrintEvent::ORDER_CREATED);
    const std::vector<Case> cases = {
        {"no client",
         false,
         true,
         true,
         created,
         {"WARNING: Skipping print: No qeldispatchprint connected"}},
        {"module off",
         true,
         false,
         true,
         created,
         {"DEBUG: Skipping print: module_delivery_sheets is off"}},
        {"auto-print off",
         true,
         true,
         false,
         created,
         {"DEBUG: Skipping print: Auto-print is disabled"}},
        {"never",
         true,
         true,
         true,
         value(PrintEvent::NEVER),
         {"DEBUG: requested_event_name='ORDER_CREATED'", "DEBUG: order_print_event_name='NEVER'",
          "INFO: Skipping print: do_print=False"}},
        {"another event",
         true,
         true,
         true,
         value(PrintEvent::LAST_BATCH_COMPLETED),
         {"DEBUG: requested_event_name='ORDER_CREATED'",
          "DEBUG: order_print_event_name='LAST_BATCH_COMPLETED'",
          "INFO: Skipping print: do_print=False"}},
    };
    // Each case sets the module, the auto-print setting and the client, then checks the log lines
    // that follow the first "Request to print" line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        glo::setup["module_delivery_sheets"] = c.module;
        save_setup({{"enable_auto_print", c.auto_print}});
        // With no client, the pointer stays null and the queue has no subscriber.
        const auto client = c.client ? connect_client() : nullptr;
        const Record load = make_order(c.chosen).front();
        // The capture starts after make_order, so only the offer's own lines are seen.
        const LogCapture log;
        EXPECT_FALSE(possibly_send_delivery_to_printer(load, PrintEvent::ORDER_CREATED));
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // The request line is logged before any check, so it comes first in every case.
        EXPECT_EQ(lines.front(),
                  "DEBUG: Request to print Delivery[" + std::to_string(*load.id()) + "] received");
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
    }
}

// A plant without a print client offers the delivery sheet of every report: the missing client
// is one warning when it goes missing, not one per offer.
TEST_F(PrintJobs, AMissingPrintClientIsWarnedWhenItGoesMissingNotAtEveryOffer) {
    glo::setup["module_delivery_sheets"] = true;
    const Record load = make_order(value(PrintEvent::ORDER_CREATED)).front();
    const std::string skipped = "Skipping print: No qeldispatchprint connected";
    // An offer's log holds the request line and then one skip line; the helper returns the skip
    // line.
    const auto offer_without_client = [&] {
        const LogCapture log;
        EXPECT_FALSE(possibly_send_delivery_to_printer(load, PrintEvent::ORDER_CREATED));
        const std::vector<std::string> lines = log.lines();
        return lines.size() == 2 ? lines[1] : std::string("unexpected log");
    };
    // Two rounds show that a client seen in between re-arms the warning.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // With the client connected the offer succeeds and clears the warning flag; leaving
            // the scope disconnects the client.
            const auto client = connect_client();
            EXPECT_TRUE(possibly_send_delivery_to_printer(load, PrintEvent::ORDER_CREATED));
        }
        // The 10 ms option lets the queue notice the departed client quickly; waiting here keeps
        // the next offer from still counting it.
        ASSERT_TRUE(wait_until([] { return print_queue().count() == 0; }));
        // The first offer without a client gives a WARNING, and later offers give DEBUG lines.
        EXPECT_EQ(offer_without_client(), "WARNING: " + skipped);
        EXPECT_EQ(offer_without_client(), "DEBUG: " + skipped);
        EXPECT_EQ(offer_without_client(), "DEBUG: " + skipped);
    }
}

TEST_F(PrintJobs, DeliverySheetIsQueuedOnlyAfterItsTransactionCommitted) {
    LogCapture log;
    glo::setup["module_delivery_sheets"] = true;
    // The three copies and doSave true in the expected job come from these settings.
    save_setup({{"repeated_print_count", 3}, {"auto_print_to_pdf", true}});
    const auto client = connect_client();
    {
        // This transaction is rolled back, so its order, its delivery and its job all go away.
        db::Transaction transaction = db::database().transaction();
        const Record load = make_order(value(PrintEvent::ORDER_CREATED)).front();
        EXPECT_TRUE(possibly_send_delivery_to_printer(load, PrintEvent::ORDER_CREATED));
        transaction.rollback();
    }
    long long id = 0;
    db::database().with_transaction([&] {
        const Record load = make_order(value(PrintEvent::ORDER_CREATED)).front();
        // The id is kept so the expected url can be built after the transaction.
        id = *load.id();
        EXPECT_TRUE(possibly_send_delivery_to_printer(load, PrintEvent::ORDER_CREATED));
        EXPECT_TRUE(client->received().events.empty()) << "sent before the commit";
    });
    ASSERT_TRUE(client->wait_for_events(1));
    EXPECT_EQ(client->received().events,
              std::vector<std::string>({R"({"url":"/print/delivery_sheet/)" + std::to_string(id) +
                                        R"(","doPrint":true,"printCopies":3,"doSave":true,)"
                                        R"("saveName":"delivery_sheet_17"})"}));
    EXPECT_TRUE(log.contains("INFO: Sending Delivery[" + std::to_string(id) +
                             "] to printer, requested_event_name='ORDER_CREATED'"));
}

TEST_F(PrintJobs, EveryTruckOfAContinuousOrderIsSavedUnderItsOwnName) {
    glo::setup["module_delivery_sheets"] = true;
    const auto client = connect_client();
    // Three trucks, the third one's batch not reported yet.
    const std::vector<Record> loads = make_order(value(PrintEvent::BATCH_COMPLETED), true, 3, 2);
    for (const Record& load : loads) {
        EXPECT_TRUE(possibly_send_delivery_to_printer(load, PrintEvent::BATCH_COMPLETED));
    }
    ASSERT_TRUE(client->wait_for_events(3));
    std::vector<std::string> names;
    for (const std::string& event : client->received().events) {
        names.push_back(Value::parse(event)["saveName"]);
    }
    // The third truck's name uses its position, 3, among the order's deliveries.
    EXPECT_EQ(names, std::vector<std::string>(
                         {"delivery_sheet_17_1", "delivery_sheet_17_2", "delivery_sheet_17_3"}));
}

} // namespace
} // namespace qeldispatch::production
