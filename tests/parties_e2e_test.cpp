// Customers, construction sites, contracts, trucks and drivers through the running program: the
// generic routes with their refusals, and the customer form's register look-ups against local
// stand-ins of the public registers.
#include "common/testing/stand_in_server.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace qel::e2e;
using qel::http::Method;

constexpr const char* ARES_FOUND =
    R"({"ico": "27074358", "obchodniJmeno": "Betonárna Hlavní s.r.o.",
    "dic": "CZ27074358", "sidlo": {"nazevObce": "Brno", "nazevUlice": "Hlavní",
    "cisloDomovni": 12, "cisloOrientacni": 3, "psc": 60200}})";

constexpr const char* RELIABLE =
    R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>)"
    R"(<StatusNespolehlivyPlatceResponse xmlns="http://adis.mfcr.cz/rozhraniCRPDPH/">)"
    R"(<statusPlatceDPH dic="27074358" nespolehlivyPlatce="NE"/>)"
    R"(</StatusNespolehlivyPlatceResponse></soapenv:Body></soapenv:Envelope>)";

std::string encoded(std::string text) {
    return std::regex_replace(text, std::regex(" "), "%20");
}

class PartyRoutes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        // The registers: ARES knows one company and is silent for "0000"; RPO knows nobody.
        registers = std::make_unique<qel::testing::StandInServer>();
        // Company look-up by number has three outcomes. "0000" gets no answer, the one known
        // number gets ARES_FOUND, and any other number gets a 404 with an error body. The
        // customer-form test expects that 404 to show as {ares_error} with the typed data kept.
        registers->app().route(
            Method::GET, "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/<ico>",
            [](qel::http::Request& request, qel::http::Response& response) {
                // The held request is what the CustomerFormLooksTheCompanyUp timeout case relies
                // on, given the 0.5 external_request_timeout set in the configuration below.
                if (request.param("ico") == "0000") {
                    registers->hold();
                } else if (request.param("ico") == "27074358") {
                    response.set_body(ARES_FOUND, "application/json");
                } else {
                    response.set_status(404);
                    response.set_body(R"({"kod": "NENALEZENO"})", "application/json");
                }
            });
        // Because every search returns an empty result list, an "rpo" look-up of any number ends
        // in {rpo_error}.
        registers->app().route(Method::GET, "/rpo/v1/search",
                               [](qel::http::Request&, qel::http::Response& response) {
                                   response.set_body(R"({"results": []})", "application/json");
                               });
        // Answers every POST with RELIABLE whatever the request body says, so every
        // unreliable-payee check in this suite gets the same reply.
        registers->app().route(Method::POST,
                               "/dpr/axis2/services/rozhraniCRPDPH.rozhraniCRPDPHSOAP",
                               [](qel::http::Request&, qel::http::Response& response) {
                                   response.set_body(RELIABLE, "text/xml");
                               });
        // Started before base_url() is read into the server configuration.
        registers->start();
        const std::string base = registers->base_url();
        ServerSetup setup;
        setup.configuration = "module_cars: true\nmodule_contracts: true\nmodule_pumps: true\n"
                              "ares_url: \"" +
                              base + "\"\nrpo_url: \"" + base + "\"\nmoje_dane_url: \"" + base +
                              "\"\nexternal_request_timeout: 0.5\n";
        server = std::make_unique<DispatchServer>(setup);
    }

    static void TearDownTestSuite() {
        stop_shared_server(server);
        registers.reset();
    }

    // Posts a new record and returns its id, or 0 when the answer carries none. Failures are
    // recorded with EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value. Callers such as the lifecycle test catch a 0 id themselves with ASSERT_GT.
    static long long add(Browser& browser, const std::string& table, const Json& fields) {
        const Answer answer = browser.post("/add/" + table, fields);
        EXPECT_EQ(answer.status, 200) << table << " " << fields.dump() << ": " << answer.text;
        // The server answers with message placeholders in braces, such as "{record_added}", and
        // the tests compare those placeholders.
        EXPECT_EQ(answer.body.value("message", ""), "{record_added}") << answer.text;
        return answer.body.value("id", 0LL);
    }

    // Runs /select/<table> with the given raw query string and collects each returned record's id
    // in the order the answer lists them. A record without an id reads as 0.
    static std::vector<long long> listed_ids(Browser& browser, const std::string& table,
                                             const std::string& query) {
        const Answer answer = browser.get("/select/" + table + "?" + query);
        EXPECT_EQ(answer.status, 200) << answer.text;
        std::vector<long long> ids;
        for (const auto& record : answer.body["data"]) {
            ids.push_back(record.value("id", 0LL));
        }
        return ids;
    }

    static inline std::unique_ptr<qel::testing::StandInServer> registers;
    static inline std::unique_ptr<DispatchServer> server;
};

// Runs five tables through one record's whole life. Each record is added, found by an unaccented
// query, opened, changed in one field, hidden (out of search unless show_hidden is set) and
// deleted (its detail then answers 404).
TEST_F(PartyRoutes, EachTableIsCreatedListedSearchedEditedHiddenAndDeleted) {
    Browser browser(*server);
    // The recipe goes straight into the database because the contract case only needs its id.
    // max(id) reads back the row just inserted.
    const long long recipe = [&] {
        auto db = server->database();
        db.query("INSERT INTO Recipe (name, number) VALUES ('C 25/30', 'R1')");
        return std::stoll(db.single("SELECT max(id) FROM Recipe"));
    }();
    struct Case {
        std::string table;
        Json fields;
        std::string query; // typed without accents, matches the accented record
        Json change;
        std::string changed_key;
    };
    // These two records exist only as the contract's references. The contract's query "ramcova
    // pozemni lhota" is expected to match words from these names as well as the contract's own.
    const long long customer = add(browser, "Customer", {{"name", "Pozemní stavby"}});
    const long long site = add(browser, "ConstructionSite", {{"name", "Obchvat Lhota"}});
    const std::vector<Case> cases = {
        {"Customer",
         {{"name", "Stavební Čížek"}, {"company_idnum", "123"}, {"city", "Kolín"}},
         "cizek kolin",
         {{"phone", "+420 1"}},
         "phone"},
        {"ConstructionSite",
         {{"name", "Most přes Jizeru"}, {"number", "S-7"}, {"distance", 12.5}},
         "JIZERU s-7",
         {{"distance", 3}},
         "distance"},
        {"Contract",
         {{"name", "Rámcová smlouva"},
          {"customer", customer},
          {"construction_site", site},
          {"recipe", recipe},
          {"default_volume", 8}},
         "ramcova pozemni lhota",
         {{"total_volume_to_produce", 120}},
         "total_volume_to_produce"},
        {"Car",
         {{"registration_number", "1AŽ 2345"}, {"volume", 9}},
         "1az",
         {{"volume", 7}},
         "volume"},
        {"Driver",
         {{"name", "Jiří Šťastný"}, {"contact", "777"}},
         "jiri stastny",
         {{"comment", "noční"}},
         "comment"},
    };
    // SCOPED_TRACE labels every failure inside the loop with the table being tested.
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.table);
        const std::string& table = test_case.table;
        const long long id = add(browser, table, test_case.fields);
        ASSERT_GT(id, 0);
        const std::string path = table + "/" + std::to_string(id);
        // Only spaces are encoded, which is enough here because every test query is plain
        // unaccented ASCII.
        const std::string search = "query=" + encoded(test_case.query);

        // The result must be exactly this id. So a query must not also catch records added earlier
        // in the suite, such as "Pozemní stavby" for the Customer case.
        EXPECT_EQ(listed_ids(browser, table, search), std::vector<long long>({id}));
        EXPECT_EQ(listed_ids(browser, table, "query=nothing%20like%20it"),
                  std::vector<long long>{});
        Answer answer = browser.get("/detail/" + path);
        ASSERT_EQ(answer.status, 200) << answer.text;
        // The header is the table placeholder followed by the id in brackets, e.g. "{Car} [17]"
        // for car id 17.
        EXPECT_EQ(answer.body["form"]["header"], "{" + table + "} [" + std::to_string(id) + "]");

        // The update sends back the whole item as the detail returned it, with only one key
        // overwritten, so every other field goes back unchanged.
        Json changed = answer.body["item"];
        changed.update(test_case.change);
        answer = browser.post("/update/" + path, changed);
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["message"], "{record_updated}");
        // Reads the record again to prove the change was stored, not just acknowledged.
        EXPECT_EQ(browser.get("/detail/" + path).body["item"][test_case.changed_key],
                  test_case.change[test_case.changed_key]);

        // An empty post flips the hidden flag. The {hidden} message shows it went from visible to
        // hidden.
        answer = browser.post("/toggle_hidden/" + path);
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["message"], "{hidden}");
        // Hidden records drop out of a normal search, and show_hidden=true brings this one back.
        EXPECT_EQ(listed_ids(browser, table, search), std::vector<long long>{});
        EXPECT_EQ(listed_ids(browser, table, search + "&show_hidden=true"),
                  std::vector<long long>({id}));

        // Delete is tried on the record while it is still hidden, and afterwards its detail must
        // answer 404.
        answer = browser.post("/delete/" + path);
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(browser.get("/detail/" + path).status, 404);
    }
}

// Each refused add is checked for its status code and the start of its error text. Constraint
// errors from the database come back as 400, while zero or negative volume and distance come back
// as 500 naming table.field=value, e.g. "Car.volume=-3".
TEST_F(PartyRoutes, DuplicatesAndBadValuesAreRefused) {
    Browser browser(*server);
    // These records are the ones the cases below collide with. The names and numbers are not
    // reused by the other tests in this shared-server suite.
    add(browser, "Customer", {{"name", "Dvojník"}, {"company_idnum", "42"}});
    add(browser, "Customer", {{"name", "Dvojník"}}); // no company number: no collision
    // Giving the site both a name and a number lets one case collide on the name alone and another
    // on the number alone.
    add(browser, "ConstructionSite", {{"name", "Jednička"}, {"number", "J1"}});
    add(browser, "Car", {{"registration_number", "2B2 0000"}});
    add(browser, "Driver", {{"name", "Karel"}});
    struct Case {
        std::string table;
        Json fields;
        long status;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"Customer", {{"name", "Dvojník"}, {"company_idnum", "42"}}, 400, "UNIQUE constraint"},
        {"ConstructionSite", {{"name", "Jednička"}}, 400, "UNIQUE constraint"},
        {"ConstructionSite", {{"name", "Jiná"}, {"number", "J1"}}, 400, "UNIQUE constraint"},
        {"Car", {{"registration_number", "2B2 0000"}}, 400, "UNIQUE constraint"},
        {"Driver", {{"name", "Karel"}}, 400, "UNIQUE constraint"},
        {"Car", {{"registration_number", "2B2 0001"}, {"volume", 0}}, 500, "Car.volume=0"},
        {"Car", {{"registration_number", "2B2 0002"}, {"volume", -3}}, 500, "Car.volume=-3"},
        {"ConstructionSite",
         {{"name", "Záporná"}, {"distance", -1}},
         500,
         "ConstructionSite.distance=-1"},
        {"Contract", {{"name", "Bez odběratele"}}, 400, "NOT NULL constraint failed"},
    };
    for (const auto& test_case : cases) {
        // Posts each case directly rather than through add(), whose success checks would fail for
        // answers that are meant to be refusals.
        const Answer answer = browser.post("/add/" + test_case.table, test_case.fields);
        EXPECT_EQ(answer.status, test_case.status) << test_case.fields.dump() << answer.text;
        EXPECT_TRUE(answer.error().starts_with(test_case.error_start))
            << test_case.fields.dump() << ": " << answer.text;
    }
    // Only the first car "2B2 0000" may exist. The cars refused for volume 0 and -3 and the
    // negative-distance site must have left no rows.
    auto db = server->database();
    EXPECT_EQ(db.single("SELECT count(*) FROM Car WHERE registration_number LIKE '2B2%'"), "1");
    EXPECT_EQ(db.single("SELECT count(*) FROM ConstructionSite WHERE name = 'Záporná'"), "0");
}

// Each record here is referenced by a contract or by a car-driver pairing. Such records must
// refuse deletion with table[id] {instance_used_no_delete} and refuse hiding with {can_not_hide}.
TEST_F(PartyRoutes, RecordsInUseCanBeNeitherDeletedNorHidden) {
    Browser browser(*server);
    const long long customer = add(browser, "Customer", {{"name", "Věrný odběratel"}});
    const long long site = add(browser, "ConstructionSite", {{"name", "Věrná stavba"}});
    const long long car = add(browser, "Car", {{"registration_number", "3C3 0000"}});
    const long long driver = add(browser, "Driver", {{"name", "Věrný řidič"}});
    add(browser, "Contract",
        {{"name", "Věrná smlouva"},
         {"customer", customer},
         {"construction_site", site},
         {"vehicle", car}});
    // No route is used to pair a car with a driver, so the pairing is inserted straight into
    // CarDriver with the two ids bound as text.
    server->database().query("INSERT INTO CarDriver (vehicle, driver, t) VALUES (?, ?, 1000)",
                             {std::to_string(car), std::to_string(driver)});

    // The driver is not in this loop; only its hiding is checked, after the pairing has been read
    // back.
    for (const auto& [table, id] : std::vector<std::pair<std::string, long long>>{
             {"Customer", customer}, {"ConstructionSite", site}, {"Car", car}}) {
        const std::string path = table + "/" + std::to_string(id);
        Answer answer = browser.post("/delete/" + path);
        EXPECT_EQ(answer.status, 400) << answer.text;
        EXPECT_EQ(answer.error(), table + "[" + std::to_string(id) + "] {instance_used_no_delete}");
        answer = browser.post("/toggle_hidden/" + path);
        EXPECT_EQ(answer.status, 400) << answer.text;
        EXPECT_EQ(answer.error(), "{can_not_hide}");
    }
    // The pairing names the driver in the truck's row and keeps the driver visible.
    const Answer cars = browser.get("/select/Car?query=3c3");
    ASSERT_EQ(cars.body["data"].size(), 1U) << cars.text;
    EXPECT_EQ(cars.body["data"][0]["_last_driver_name"], "Věrný řidič");
    EXPECT_EQ(
        browser.get("/select/Driver?query=verny").body["data"][0]["_last_car_registration_number"],
        "3C3 0000");
    // The driver is in use only through the pairing, yet hiding it is refused the same way as for
    // the records above.
    EXPECT_EQ(browser.post("/toggle_hidden/Driver/" + std::to_string(driver)).error(),
              "{can_not_hide}");
}

// The form's look-up is tested four ways: a register hit, an ARES miss, an RPO miss and a register
// that does not answer.
TEST_F(PartyRoutes, CustomerFormLooksTheCompanyUp) {
    Browser browser(*server);
    const Json typed = {{"name", "Napsáno rukou"},
                        {"company_idnum", "27074358"},
                        {"phone", "123"},
                        {"_action", "ares"}};
    // Posting to /detail with an _action key runs the look-up and returns the filled form without
    // saving anything; the record is only saved by the /add post further down.
    Answer answer = browser.post("/detail/Customer", typed);
    ASSERT_EQ(answer.status, 200) << answer.text;
    Json item = answer.body["item"];
    EXPECT_EQ(item["name"], "Betonárna Hlavní s.r.o.");
    // The address is built from the register's street and house numbers, e.g. "Hlavní", 12 and 3
    // become "Hlavní 12/3". The numeric post code 60200 comes back as the string "60200".
    EXPECT_EQ(item["address"], "Hlavní 12/3");
    EXPECT_EQ(item["zip"], "60200");
    EXPECT_EQ(item["vat_idnum"], "CZ27074358");
    // The register supplies no phone, so the typed value survives. The form-only _action key is
    // not echoed back.
    EXPECT_EQ(item["phone"], "123");
    EXPECT_FALSE(item.contains("_action"));
    EXPECT_EQ(answer.body["form"]["fields"].back(), Json({{"_infobox", true},
                                                          {"text", "{unreliable_payee_negative}"},
                                                          {"level", "success"},
                                                          {"full_width", true}}));

    // The found data saves as a customer.
    answer = browser.post("/add/Customer", item);
    ASSERT_EQ(answer.status, 200) << answer.text;

    // Not found: the typed data stays and the box says so.
    Json unknown = typed;
    unknown["company_idnum"] = "999";
    answer = browser.post("/detail/Customer", unknown);
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["item"]["name"], "Napsáno rukou");
    EXPECT_EQ(answer.body["form"]["fields"].back()["text"], "{ares_error}");
    // The same unknown number looked up through RPO, whose empty result list yields {rpo_error}
    // while the typed name is kept.
    unknown["_action"] = "rpo";
    answer = browser.post("/detail/Customer", unknown);
    EXPECT_EQ(answer.body["item"]["name"], "Napsáno rukou");
    EXPECT_EQ(answer.body["form"]["fields"].back()["text"], "{rpo_error}");

    // A register that does not answer in time fails the request with the reason.
    Json silent = typed;
    silent["company_idnum"] = "0000";
    answer = browser.post("/detail/Customer", silent);
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_TRUE(answer.error().starts_with("ARES look-up failed: ")) << answer.text;
    EXPECT_NE(answer.error().find("Timeout was reached"), std::string::npos) << answer.text;
}

} // namespace
