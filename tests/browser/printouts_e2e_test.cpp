// The printouts of the running program in headless Chromium, and the print client: every
// printout page rendered, checked for its key texts and printed to a PDF of the expected number
// of pages (printouts_test.mjs); the print client logged in, saving the PDF of each job it
// receives, and connecting again after the server restarted. Screenshots and PDFs are left in
// the build folder's tests/browser-artefacts/printouts/.
#include "../web_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using namespace qel::e2e;

// An order (Z17) of two batches with everything the delivery sheet prints, billed by FV5, and
// an order (Z20) with nothing optional at all; cement received before May and dosed into Z17.
const char* const FIXTURE[] = {
    R"(INSERT INTO "Customer" ("id", "name", "company_idnum", "address", "city", "zip")
       VALUES (1, 'Stavby <b>Brno</b>', '12345678', 'Dlouhá 5', 'Brno', '602 00'))",
    R"(INSERT INTO "ConstructionSite" ("id", "name", "number", "distance")
       VALUES (1, 'Most přes Svratku', 'S-7', 12.0))",
    R"(INSERT INTO "Material" ("id", "type", "name", "long_name") VALUES
       (1, 'Cement', 'CEM I', 'CEM I 42,5 R'), (2, 'Aggregate', 'DK 0/4', 'Písek 0/4'),
       (3, 'Admixture', 'Plast', 'Plastifikátor'))",
    R"(INSERT INTO "TaxDocument" ("id", "t", "number", "number_prefix", "customer", "t_issue",
       "t_tax", "payment_type", "vat_rate", "currency") VALUES
       (5, 1714730400, 5, 'FV', 1, 1714730400, 1714730400, 0, 21.0, 'Kč'))",
    R"(INSERT INTO "Order" ("id", "number", "number_prefix", "t", "status", "comment",
       "customer", "customer_name", "construction_site", "construction_site_name",
       "recipe_name", "recipe_number", "recipe_recipe_class", "recipe_consistency_class",
       "recipe_exposure_classes", "recipe_d_max", "volume", "best_price", "taxdocument")
       VALUES (1, 17, 'Z', 1714730400, 2, 'Zavolat <script>alert(1)</script>', 1,
       'Stavby <b>Brno</b>', 1, 'Most přes Svratku', 'C 25/30', 'R-12', 'C25/30', 'S3',
       'XC2, XF1', 16, 8.0, 2000.0, 5))",
    R"(INSERT INTO "Order" ("id", "number", "t", "recipe_name") VALUES (4, 20, 1714830000, 'C 8/10'))",
    R"(INSERT INTO "Delivery" ("id", "order", "t", "car_registration_number", "driver_name",
       "unload_start_t", "unload_end_t") VALUES
       (1, 1, 1714730400, '1B2 3456', 'Jan Novák', 1714734300, 1714736940))",
    R"(INSERT INTO "Delivery" ("id", "order", "t") VALUES (4, 4, 1714830000))",
    R"(INSERT INTO "OrderMaterial" ("id", "order", "material", "type", "name", "long_name",
       "weight") VALUES (1, 1, 1, 'Cement', 'CEM I', 'CEM I 42,5 R', 300.0),
       (2, 1, 2, 'Aggregate', 'DK 0/4', 'Písek 0/4', 1800.0),
       (3, 1, 3, 'Admixture', 'Plast', 'Plastifikátor', 2.0))",
    R"(INSERT INTO "Batch" ("id", "delivery", "batch_number", "batch_count", "volume",
       "production_start_t", "dosing_end_t", "production_end_t") VALUES
       (1, 1, 1, 2, 4.0, 1714730460, 1714730500, 1714730580),
       (2, 1, 2, 2, 4.0, 1714730600, 1714730640, 1714730720))",
    R"(INSERT INTO "BatchMaterial" ("batch", "material", "weight_recipe", "weight_rq",
       "weight_e1") VALUES (1, 1, 1200.0, 1201.0, 1234.5678), (1, 2, 7200.0, 7210.0, 7205.0),
       (2, 1, 1200.0, 1200.0, 1190.0), (2, 2, 7200.0, 7200.0, 7190.0))",
    R"(INSERT INTO "StockMovement" ("material", "batch", "weight", "t", "sheet_number") VALUES
       (1, NULL, 4200.0, 1714500000, 'DL-88'), (1, 1, -1234.5678, 1714730460, NULL),
       (1, 2, -1190.0, 1714730600, NULL))",
};

// Runs the FIXTURE statements in array order on the server's database. Customer 1, site 1, the
// materials and tax document 5 are inserted before the orders, deliveries and batches that name
// them.
void insert_fixture(const DispatchServer& server) {
    auto db = server.database();
    for (const char* statement : FIXTURE) {
        db.query(statement, {});
    }
}

TEST(Printouts, EveryPrintoutRendersInChromiumAsAPdfWithItsKeyTexts) {
    ServerSetup setup;
    setup.configuration = "{module_prices: true}";
    setup.arguments = {"--captions-json", QEL_SOURCE_DIR + "/conf/captions.json"};
    DispatchServer server(setup);
    insert_fixture(server);
    // Cleared first, so each PDF left there afterwards was written by this run.
    const fs::path artefacts = fs::path(QEL_BROWSER_ARTEFACTS) / "printouts";
    fs::remove_all(artefacts);
    fs::create_directories(artefacts);

    // Covers May 2024, with the spaces URL-encoded as %20. The cement receipt DL-88 falls before
    // it and becomes the opening stock, while both batches fall inside it.
    const std::string period = "since=2024-05-01%2000:00:00&until=2024-05-31%2023:59:59";
    // The expected texts follow from the fixture. "44 min" is unload end minus start: 1714736940 −
    // 1714734300 = 2640 s. "2424.57" is the dosed cement, 1234.5678 + 1190 kg. The stock closes at
    // 4200.0 − 2424.57 = 1775.43. "8,00" is two batches of 4.0 m³, and "FV5" joins prefix and
    // number. Names that carry markup are expected verbatim.
    const Json printouts = Json::array({
        {{"path", "/print/delivery_sheet/1?lang=en"},
         {"name", "delivery_sheet"},
         {"texts",
          {"Delivery sheet", "Z17", "Stavby <b>Brno</b>", "Most přes Svratku", "1B2 3456", "8.0 m³",
           "XC2, XF1", "CEM I 42,5 R", "Plastifikátor", "44 min",
           "Zavolat <script>alert(1)</script>", "Driver signature"}},
         {"pages", {1, 1}}},
        {{"path", "/print/delivery_sheet/4?lang=en"},
         {"name", "delivery_sheet_empty"},
         {"texts", {"Delivery sheet", "20", "C 8/10"}},
         {"pages", {1, 1}}},
        {{"path", "/print/batch_protocol/1?lang=en"},
         {"name", "batch_protocol"},
         {"texts", {"Z17", "1 / 2", "2 / 2", "CEM I", "2424.57"}},
         {"pages", {1, 2}}},
        {{"path", "/print/taxdocument/5?lang=en"},
         {"name", "taxdocument"},
         {"texts", {"FV5", "Stavby <b>Brno</b>", "Z17", "Amount to pay"}},
         {"pages", {1, 1}}},
        {{"path", "/print/consumption?lang=en&" + period},
         {"name", "consumption"},
         {"texts", {"Material consumption", "CEM I", "2424.57"}},
         {"pages", {1, 1}}},
        {{"path", "/print/stock?lang=en&" + period},
         {"name", "stock"},
         {"texts", {"Material stock", "Opening stock", "CEM I", "4200.0", "-2424.57", "1775.43"}},
         {"pages", {1, 1}}},
        {{"path", "/print/production?lang=en&customer=&site=&recipe=&" + period},
         {"name", "production"},
         {"texts", {"Production", "Z17", "CEM I", "8,00"}},
         {"pages", {1, 1}}},
        {{"path", "/print/production_overview?lang=en&payment_type=&customer=&site=&" + period},
         {"name", "production_overview"},
         {"texts", {"Production overview", "Stavby <b>Brno</b> (Company ID: 12345678)", "Z17"}},
         {"pages", {1, 1}}},
        {{"path", "/print/taxdocuments_overview?lang=en&" + period},
         {"name", "taxdocuments_overview"},
         {"texts", {"Tax documents overview", "FV5"}},
         {"pages", {1, 1}}},
    });
    // The list goes to the script as a file, written with two-space indentation beside the
    // artefacts it describes.
    const fs::path list = artefacts / "printouts.json";
    write_file(list, printouts.dump(2));
    ChildProcess node(QEL_NODE_EXECUTABLE,
                      {QEL_SOURCE_DIR + "/tests/browser/printouts_test.mjs", server.url("/"),
                       artefacts.string(), list.string()},
                      QEL_SOURCE_DIR, {});
    // An empty result means the script was still running after five minutes.
    const auto result = node.wait(std::chrono::minutes(5));
    ASSERT_TRUE(result) << "the printouts were not done within five minutes";
    EXPECT_EQ(result->exit_code, 0) << result->standard_output << result->standard_error;
    // Each entry must have left a PDF named after its "name", such as delivery_sheet.pdf.
    for (const auto& printout : printouts) {
        EXPECT_TRUE(fs::exists(artefacts / (printout["name"].get<std::string>() + ".pdf")));
    }
}

// The number of pages of a PDF that Chromium wrote.
int pdf_pages(const std::string& pdf) {
    // Counts the occurrences of "/Type /Page" and skips those that continue as the 12 characters
    // "/Type /Pages", the page tree node. A one-page file with one page object and one page tree
    // gives two matches and a count of 1. Searching again from at + 1 moves past each match.
    int pages = 0;
    for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos;
         at = pdf.find("/Type /Page", at + 1)) {
        pages += pdf.compare(at, 12, "/Type /Pages") != 0 ? 1 : 0;
    }
    return pages;
}

// A server with the fixture, a clerk logged in and the jobs asking for a PDF.
struct PrintingServer {
    // Owned through pointers so a test can destroy the whole server and build a new one. clerk is
    // declared after server, so it is destroyed first, as it is built on that server.
    std::unique_ptr<DispatchServer> server;
    std::unique_ptr<Browser> clerk;

    // Turns on the login module, loads the fixture and adds the users clerk and printer. Then, as
    // the logged-in clerk, it switches the setup to automatic printing to PDF. A failed login or
    // save is recorded as a non-fatal failure, and construction goes on.
    explicit PrintingServer(std::vector<std::string> arguments) {
        ServerSetup setup;
        setup.configuration = "{module_login: true}";
        setup.arguments = std::move(arguments);
        server = std::make_unique<DispatchServer>(setup);
        insert_fixture(*server);
        server->insert_user("clerk", false);
        server->insert_user("printer", false);
        clerk = std::make_unique<Browser>(*server);
        EXPECT_EQ(clerk->login("clerk", SECRET).status, 200);
        const Answer form = clerk->get("/detail/Setup");
        Json item = form.body["item"];
        item["auto_print_to_pdf"] = true;
        item["company_name"] = "Betonárna Jih";
        // A stored setup with numeric id 3 is saved through "/update/Setup/3"; a form without a
        // numeric id is added through "/add/Setup".
        const std::string target = item.contains("id") && item["id"].is_number()
                                       ? "/update/Setup/" + item["id"].dump()
                                       : std::string("/add/Setup");
        const Answer saved = clerk->post(target, item);
        EXPECT_EQ(saved.status, 200) << saved.text;
    }

    // Queues a print job for the page at url with the given filename, posted as the logged-in
    // clerk.
    void send(const std::string& url, const std::string& name) {
        const Answer sent = clerk->post("/print/send", Json{{"url", url}, {"filename", name}});
        EXPECT_EQ(sent.status, 200) << sent.text;
    }
};

TEST(PrintClient, SavesThePdfOfEveryJobAndConnectsAgainAfterARestart) {
    // Held in a pointer so that the server can be destroyed and a new one built during the test.
    auto plant = std::make_unique<PrintingServer>(std::vector<std::string>{});
    // Kept so that the second server listens on the same port the client was given.
    const int port = plant->server->port();
    const qel::testing::TempDir folder;
    // The password file holds SECRET followed by a newline.
    write_file(folder.path() / "password", std::string(SECRET) + "\n");
    ChildProcess client(QEL_PRINT_CLIENT_EXECUTABLE,
                        {"--server", plant->server->url(""), "--user", "printer", "--password-file",
                         folder / "password", "--pdf-folder", folder / "pdf", "--log",
                         folder / "client.log", "--retry-seconds", "1"},
                        folder.str(), {});
    // Reads the whole log on each call, so each check sees everything written so far.
    const auto client_log = [&] { return read_file(folder.path() / "client.log"); };
    // Polls the client log for the text for at most two minutes and returns the result of
    // wait_until.
    const auto logged = [&](const std::string& text) {
        return qel::testing::wait_until(
            [&] { return client_log().find(text) != std::string::npos; }, std::chrono::minutes(2));
    };
    // Jobs are sent only once the server reports one stream, the client's connection.
    ASSERT_TRUE(plant->server->wait_for_log("Added stream (currently: 1)")) << client_log();

    plant->send("/print/delivery_sheet/1?lang=en", "delivery_sheet_17");
    plant->send("/print/taxdocument/5", "taxdocument_5");
    const fs::path sheet = folder.path() / "pdf/delivery_sheet_17.pdf";
    const fs::path document = folder.path() / "pdf/taxdocument_5.pdf";
    // Waits for the second job's line; both files are then read and checked.
    ASSERT_TRUE(logged("Saved " + document.string())) << client_log();
    for (const fs::path& pdf : {sheet, document}) {
        const std::string bytes = read_file(pdf);
        EXPECT_TRUE(bytes.starts_with("%PDF-")) << pdf;
        // Each printout fits on one page, as counted by pdf_pages.
        EXPECT_EQ(pdf_pages(bytes), 1) << pdf;
    }
    // No printer on this machine: said for each job, nothing printed.
    EXPECT_NE(client_log().find("No printer available: delivery_sheet_17 is not printed"),
              std::string::npos)
        << client_log();

    // The server restarts on the same port with a new session key: the client notices, logs
    // in again and takes the next job; a second PDF of the same name does not replace the first.
    plant.reset();
    // With the server gone, the client must log a message about its print stream before the new
    // server starts.
    ASSERT_TRUE(logged("The print stream")) << client_log();
    // The new server repeats the fixture, users and setup, and is given the old port.
    plant =
        std::make_unique<PrintingServer>(std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(plant->server->wait_for_log("Added stream (currently: 1)")) << client_log();
    plant->send("/print/delivery_sheet/1", "delivery_sheet_17");
    // The repeated name delivery_sheet_17 is saved with the suffix _2 beside the first file.
    ASSERT_TRUE(logged("Saved " + (folder.path() / "pdf/delivery_sheet_17_2.pdf").string()))
        << client_log();

    client.send_signal(SIGTERM);
    const auto ended = client.wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << client_log();
    EXPECT_EQ(ended->exit_code, 0);
    // Three jobs: two before the restart and one after it.
    EXPECT_NE(client_log().find("Print client stopped after 3 job(s)"), std::string::npos)
        << client_log();
}

// The master data that order creation reads: a recipe of 2 m³ batches at most, a customer, a
// site, a truck and its driver.
const char* const MASTER_DATA[] = {
    R"(INSERT INTO "Material" ("id", "type", "name", "long_name") VALUES
       (1, 'Cement', 'CEM I', 'Cement CEM I 42,5 R'), (2, 'Aggregate', '0/4', 'Písek'),
       (3, 'Water', 'Voda', NULL))",
    R"(INSERT INTO "Recipe" ("id", "number", "name", "recipe_class", "consistency_class",
       "mixing_duration", "batch_volume_limit") VALUES (1, 'R15', 'C25/30', 'C25/30', 'S3', 45.0,
       2.0))",
    R"(INSERT INTO "RecipeMaterial" ("recipe", "material", "weight") VALUES (1, 1, 320.0),
       (1, 2, 1800.0), (1, 3, 170.0))",
    R"(INSERT INTO "Customer" ("id", "name") VALUES (1, 'Stavby Brno'))",
    R"(INSERT INTO "ConstructionSite" ("id", "name", "number", "distance")
       VALUES (1, 'Most', 'S-7', 12.5))",
    R"(INSERT INTO "Car" ("id", "registration_number") VALUES (1, '1A2 3456'))",
    R"(INSERT INTO "Driver" ("id", "name") VALUES (1, 'Jan Novák'))",
};

// Creates an order through /produce and lets the plant simulator make it. Only
// module_delivery_sheets is on, so the client is started without a user or password.
TEST(PrintClient, SavesTheDeliverySheetOfAnOrderCreatedAndFiledWithThePlantSimulator) {
    ServerSetup setup;
    setup.configuration = "{module_delivery_sheets: true}";
    DispatchServer server(setup);
    {
        auto db = server.database();
        for (const char* statement : MASTER_DATA) {
            db.query(statement, {});
        }
    }
    Browser dispatcher(server);
    // The same setup switch as in PrintingServer, done here without a login.
    Json item = dispatcher.get("/detail/Setup").body["item"];
    item["auto_print_to_pdf"] = true;
    item["company_name"] = "Betonárna Jih";
    const std::string target = item.contains("id") && item["id"].is_number()
                                   ? "/update/Setup/" + item["id"].dump()
                                   : std::string("/add/Setup");
    ASSERT_EQ(dispatcher.post(target, item).status, 200);

    const qel::testing::TempDir folder;
    ChildProcess client(QEL_PRINT_CLIENT_EXECUTABLE,
                        {"--server", server.url(""), "--pdf-folder", folder / "pdf", "--log",
                         folder / "client.log", "--retry-seconds", "1"},
                        folder.str(), {});
    const auto client_log = [&] { return read_file(folder.path() / "client.log"); };
    // The client's stream must be reported before the simulator starts and the order is created.
    ASSERT_TRUE(server.wait_for_log("Added stream (currently: 1)")) << client_log();
    ChildProcess simulator(qel::testing::plant_simulator_executable(),
                           {"--root", server.root.str(), "--seed", "7", "--step", "0"},
                           server.root.str(), {});

    // Printed when the plant reports the last batch mixed.
    const Answer produced = dispatcher.post("/produce", Json{{"volume", 4},
                                                             {"recipe_id", 1},
                                                             {"vehicle_id", 1},
                                                             {"driver_id", 1},
                                                             {"customer_id", 1},
                                                             {"construction_site_id", 1},
                                                             {"auto_print_to_printer_event", 6}});
    ASSERT_EQ(produced.status, 200) << produced.text;
    // The JSON id, such as 12, is dumped to the text "12" and bound as the query parameter.
    const std::string id = produced.body["order_id"].dump();
    const std::string number =
        server.database().single("SELECT number FROM \"Order\" WHERE id = ?", {id});
    // The file is expected under the order's number, not its id.
    const fs::path sheet = folder.path() / "pdf" / ("delivery_sheet_" + number + ".pdf");
    // Waits up to two minutes; on failure both the client log and the server log are shown.
    ASSERT_TRUE(qel::testing::wait_until(
        [&] { return client_log().find("Saved " + sheet.string()) != std::string::npos; },
        std::chrono::minutes(2)))
        << client_log() << server.log();
    EXPECT_EQ(server.database().single("SELECT status FROM \"Order\" WHERE id = ?", {id}), "2");
    // Counts the batches of the order's deliveries: a volume of 4 m³ with the recipe's
    // batch_volume_limit of 2.0 gives two.
    EXPECT_EQ(server.database().single(
                  "SELECT COUNT(*) FROM Batch JOIN Delivery ON Delivery.id = Batch.delivery "
                  "WHERE Delivery.\"order\" = ?",
                  {id}),
              "2");
    const std::string bytes = read_file(sheet);
    EXPECT_TRUE(bytes.starts_with("%PDF-"));
    EXPECT_EQ(pdf_pages(bytes), 1);
    // One job: neither the creation nor the first batch printed.
    EXPECT_EQ(client_log().find("Saved " + (folder.path() / "pdf").string() + "/delivery_sheet_" +
                                number + "_2.pdf"),
              std::string::npos);
    // Both children get SIGTERM first; each must then end within 30 seconds.
    simulator.send_signal(SIGTERM);
    client.send_signal(SIGTERM);
    EXPECT_TRUE(simulator.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(client.wait(std::chrono::seconds(30)));
}

} // namespace
