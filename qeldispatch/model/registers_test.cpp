// The register look-ups against local stand-ins of the three services, answering in the
// services' published formats.
#include "common/testing/stand_in_server.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/registers.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <mutex>

namespace qeldispatch::model {
namespace {

using namespace std::chrono_literals;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

// The three routes the local server answers. Every request's target and body are recorded, so
// tests can compare the exact path and query the client built.
constexpr const char* ARES_ROUTE = "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/<path:ico>";
constexpr const char* RPO_ROUTE = "/rpo/v1/search";
constexpr const char* MOJE_DANE_ROUTE = "/dpr/axis2/services/rozhraniCRPDPH.rozhraniCRPDPHSOAP";

// One prepared answer for a service. The status and body are sent as given, so a test can pair an
// error status with a readable body, or a success status with a body that is neither JSON nor XML.
struct Canned {
    int status = 200;
    std::string body;
    bool hang = false; // never answers: the client's deadline must end the call
};

// A found subject whose seat has a street, a house number, an orientation number and a numeric
// postal code. The mapping test expects address "Hlavní 12/3", zip "60200" as text, city "Brno"
// and vat_idnum taken from "dic".
const char* const ARES_FOUND = R"({
    "ico": "27074358", "obchodniJmeno": "Betonárna Hlavní s.r.o.", "dic": "CZ27074358",
    "sidlo": {"kodStatu": "CZ", "nazevObce": "Brno", "nazevUlice": "Hlavní",
              "cisloDomovni": 12, "cisloOrientacni": 3, "psc": 60200,
              "textovaAdresa": "Hlavní 12/3, 60200 Brno"}})";

// Wraps the given element after a status element inside the response element. The response element
// declares the service namespace as its default, so an unprefixed element passed in belongs to
// that namespace. An empty argument gives an answer with no payer status at all.
std::string soap_answer(const std::string& status_element) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">)"
           R"(<soapenv:Body><StatusNespolehlivyPlatceResponse )"
           R"(xmlns="http://adis.mfcr.cz/rozhraniCRPDPH/"><status statusCode="0" )"
           R"(statusText="OK"/>)" +
           status_element + "</StatusNespolehlivyPlatceResponse></soapenv:Body></soapenv:Envelope>";
}

// The verdict goes into the attribute as given. The tests pass "NE", "ANO" and upper-case
// "NENALEZEN" and still expect the lower-case meanings the header lists.
std::string payer_status(const std::string& verdict) {
    return R"(<statusPlatceDPH dic="27074358" nespolehlivyPlatce=")" + verdict + R"("/>)";
}

class Registers : public ::testing::Test {
protected:
    // glo::setup is saved because the test writes the server's addresses into it for the form
    // actions, which read their settings from there; TearDown puts the saved value back.
    void SetUp() override {
        saved_setup = glo::setup;
        // Makes one handler per service. The service name is captured by value, so each route
        // writes only its own entries in the three maps.
        const auto serve = [this](const std::string& service) {
            return [this, service](Request& request, Response& response) {
                Canned canned;
                {
                    const std::lock_guard lock(mutex);
                    targets[service] = request.target();
                    bodies[service] = request.body();
                    canned = answers[service];
                }
                // The handler returns without setting a response, so only the client's deadline
                // (300 ms here) ends the call.
                if (canned.hang) {
                    stand_in.hold();
                    return;
                }
                response.set_status(canned.status);
                response.set_body(canned.body, service == "moje_dane" ? "text/xml; charset=utf-8"
                                                                      : "application/json");
            };
        };
        // The two registers are asked with GET, while the reliability service takes a SOAP POST.
        stand_in.app().route(Method::GET, ARES_ROUTE, serve("ares"));
        stand_in.app().route(Method::GET, RPO_ROUTE, serve("rpo"));
        stand_in.app().route(Method::POST, MOJE_DANE_ROUTE, serve("moje_dane"));
        stand_in.start();
        // Only the ARES address ends in a slash. The expected ARES targets still start with a
        // single slash, so joining the base address and the path must not double it.
        settings.ares_url = stand_in.base_url() + "/";
        settings.rpo_url = stand_in.base_url();
        settings.moje_dane_url = stand_in.base_url();
        // A short deadline keeps the cases that never get an answer fast. The action functions get
        // the same deadline through glo::setup as 0.3 seconds, since from_setup accepts fractional
        // seconds.
        settings.timeout = 300ms;
        glo::setup["ares_url"] = settings.ares_url;
        glo::setup["rpo_url"] = settings.rpo_url;
        glo::setup["moje_dane_url"] = settings.moje_dane_url;
        glo::setup["external_request_timeout"] = 0.3;
    }
    void TearDown() override { glo::setup = saved_setup; }

    void answer(const std::string& service, Canned canned) {
        const std::lock_guard lock(mutex);
        answers[service] = std::move(canned);
    }
    std::string target(const std::string& service) {
        const std::lock_guard lock(mutex);
        return targets[service];
    }
    std::string body(const std::string& service) {
        const std::lock_guard lock(mutex);
        return bodies[service];
    }

    Value saved_setup;
    // Captures log output, so tests can check the warnings written when a look-up gets no usable
    // answer.
    qel::testing::LogCapture log;
    RegisterSettings settings;
    std::mutex mutex;
    // operator[] default-constructs an entry, so a service that was never given an answer replies
    // with status 200 and an empty body.
    std::map<std::string, Canned> answers;
    // A service that was never asked reads back as an empty target or body. The tests that expect
    // no request rely on this.
    std::map<std::string, std::string> targets;
    std::map<std::string, std::string> bodies;
    // Last, so that it stops before the members its handlers use are gone.
    qel::testing::StandInServer stand_in;
};

// The JSON of a default CompanyData: the five keys, all null. A look-up that finds nothing must
// give exactly this.
Value all_null() {
    return CompanyData().as_json();
}

// Each case replaces the ARES answer and asks again. With no street, house and orientation numbers
// give no address. An empty-text postal code gives a null zip. Without an orientation number the
// address has no slash, as in "Polní 5". With no seat, only the name is filled.
TEST_F(Registers, AresMapsTheSubjectAndItsSeat) {
    const struct {
        const char* name;
        std::string answer;
        Value expected;
    } cases[] = {
        {"street, house and orientation number",
         ARES_FOUND,
         {{"name", "Betonárna Hlavní s.r.o."},
          {"vat_idnum", "CZ27074358"},
          {"zip", "60200"},
          {"city", "Brno"},
          {"address", "Hlavní 12/3"}}},
        {"no street, no postal code, no VAT number",
         R"({"obchodniJmeno": "Jan Novák", "sidlo": {"nazevObce": "Lhota",
              "cisloDomovni": 7, "cisloOrientacni": 1}})",
         {{"name", "Jan Novák"},
          {"vat_idnum", nullptr},
          {"zip", nullptr},
          {"city", "Lhota"},
          {"address", nullptr}}},
        {"postal code as empty text, no orientation number",
         R"({"obchodniJmeno": "A", "sidlo": {"nazevUlice": "Polní", "cisloDomovni": 5,
              "psc": ""}})",
         {{"name", "A"},
          {"vat_idnum", nullptr},
          {"zip", nullptr},
          {"city", nullptr},
          {"address", "Polní 5"}}},
        {"no seat at all",
         R"({"obchodniJmeno": "B"})",
         {{"name", "B"},
          {"vat_idnum", nullptr},
          {"zip", nullptr},
          {"city", nullptr},
          {"address", nullptr}}},
    };
    for (const auto& test_case : cases) {
        answer("ares", {200, test_case.answer});
        const CompanyLookup lookup = get_info_from_ares("27074358", settings);
        EXPECT_TRUE(lookup.found) << test_case.name;
        EXPECT_EQ(lookup.data.as_json(), test_case.expected) << test_case.name;
    }
    // Only the last request is recorded. The number contains no reserved characters, so it appears
    // in the path unchanged.
    EXPECT_EQ(target("ares"), "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/27074358");
}

// 404, 400 and 500 are all "not found", and the JSON object body of such an answer fills none of
// the fields.
TEST_F(Registers, AresErrorStatusesAreNotFound) {
    for (const int status : {404, 400, 500}) {
        answer("ares", {status, R"({"kod": "NENALEZENO"})"});
        const CompanyLookup lookup = get_info_from_ares("1", settings);
        EXPECT_FALSE(lookup.found) << status;
        EXPECT_EQ(lookup.data.as_json(), all_null()) << status;
    }
}

// The two parse failures are matched on a shared prefix of their message. The timeout case is
// matched on the client's timeout text, which the thrown message carries.
TEST_F(Registers, AresWithoutAUsableAnswerFailsWithTheReason) {
    const struct {
        const char* name;
        Canned canned;
        const char* reason;
    } cases[] = {
        {"not JSON", {200, "<html>maintenance</html>"}, "ARES look-up failed: the answer is not"},
        {"JSON but not an object", {200, "[1, 2]"}, "ARES look-up failed: the answer is not"},
        {"no answer in time", {200, "", true}, "Timeout was reached"},
    };
    for (const auto& test_case : cases) {
        answer("ares", test_case.canned);
        try {
            get_info_from_ares("1", settings);
            ADD_FAILURE() << test_case.name << ": no failure";
        } catch (const RegisterLookupFailed& failure) {
            EXPECT_NE(std::string(failure.what()).find(test_case.reason), std::string::npos)
                << test_case.name << ": " << failure.what();
        }
    }
    // Checked once after all three cases: at least one failure was also logged as a warning.
    EXPECT_TRUE(log.contains("WARNING: ARES look-up failed"));
}

// Slashes, dots, ?, = and # in the typed number are all percent-encoded, so the path cannot climb
// out and no query or fragment can start.
TEST_F(Registers, TypedNumbersCannotChangeTheAddress) {
    answer("ares", {404, "{}"});
    get_info_from_ares("1/../../x?y=1#z", settings);
    EXPECT_EQ(
        target("ares"),
        "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/1%2F%2E%2E%2F%2E%2E%2Fx%3Fy%3D1%23z");

    // In RPO the number is the value of the identifier query parameter. A space becomes %20 and &
    // and = are encoded, so the typed text cannot add a second identifier parameter.
    answer("rpo", {200, R"({"results": []})"});
    get_info_from_rpo("12 & identifier=9", settings);
    EXPECT_EQ(target("rpo"), "/rpo/v1/search?identifier=12%20%26%20identifier%3D9");
}

// Only the first result counts. The addresses are listed oldest first, yet the one with the later
// validFrom is taken: "Hlavná 12A", the first of its two postal codes (04001) and the
// municipality's value, Košice.
TEST_F(Registers, RpoTakesTheNewestNameAndAddressOfTheFirstResult) {
    answer("rpo", {200, R"({"results": [
        {"fullNames": [{"value": "Nová firma s.r.o.", "validFrom": "2019-04-01"},
                       {"value": "Stará firma s.r.o.", "validFrom": "2005-01-10"}],
         "addresses": [{"street": "Staré", "buildingNumber": "1", "postalCodes": ["81101"],
                        "municipality": {"value": "Bratislava"}, "validFrom": "2005-01-10"},
                       {"street": "Hlavná", "buildingNumber": "12A",
                        "postalCodes": ["04001", "04002"],
                        "municipality": {"value": "Košice", "code": "SK0"},
                        "validFrom": "2019-04-01"}]},
        {"fullNames": [{"value": "Second result", "validFrom": "2020-01-01"}]}]})"});
    const CompanyLookup lookup = get_info_from_rpo("36421928", settings);
    EXPECT_TRUE(lookup.found);
    EXPECT_EQ(lookup.data.as_json(), Value({{"name", "Nová firma s.r.o."},
                                            {"vat_idnum", nullptr},
                                            {"zip", "04001"},
                                            {"city", "Košice"},
                                            {"address", "Hlavná 12A"}}));

    // A name without validFrom is still taken. An address with a street but no building number,
    // and an empty postal code list, gives null address, zip and city.
    answer("rpo", {200, R"({"results": [{"fullNames": [{"value": "Bez adresy"}],
                                          "addresses": [{"street": "Bez čísla",
                                                         "postalCodes": []}]}]})"});
    EXPECT_EQ(get_info_from_rpo("1", settings).data.as_json(), Value({{"name", "Bez adresy"},
                                                                      {"vat_idnum", nullptr},
                                                                      {"zip", nullptr},
                                                                      {"city", nullptr},
                                                                      {"address", nullptr}}));
}

// There are three "not found" shapes: empty results, no results key, and a 404 even when its body
// holds results. Afterwards a non-JSON body and a missing answer both throw.
TEST_F(Registers, RpoWithoutResultsOrWithAnErrorStatusIsNotFound) {
    for (const Canned& canned : {Canned{200, R"({"results": []})"}, Canned{200, "{}"},
                                 Canned{404, R"({"results": [{"fullNames": []}]})"}}) {
        answer("rpo", canned);
        const CompanyLookup lookup = get_info_from_rpo("1", settings);
        EXPECT_FALSE(lookup.found) << canned.body;
        EXPECT_EQ(lookup.data.as_json(), all_null());
    }
    answer("rpo", {200, "not json"});
    EXPECT_THROW(get_info_from_rpo("1", settings), RegisterLookupFailed);
    answer("rpo", {200, "", true});
    EXPECT_THROW(get_info_from_rpo("1", settings), RegisterLookupFailed);
}

// The verdict is read from the body whatever the HTTP status, so a 500 carrying "NE" still gives
// true. Only a payer status element in the service namespace counts, and the first one decides
// when there are two.
TEST_F(Registers, ReliabilityVerdicts) {
    const struct {
        const char* name;
        Canned canned;
        std::optional<bool> expected;
    } cases[] = {
        {"ne: not unreliable", {200, soap_answer(payer_status("NE"))}, true},
        {"ano: unreliable", {200, soap_answer(payer_status("ANO"))}, false},
        {"nenalezen: unknown number", {200, soap_answer(payer_status("nenalezen"))}, std::nullopt},
        {"no status element", {200, soap_answer("")}, std::nullopt},
        {"status element without its attribute",
         {200, soap_answer(R"(<statusPlatceDPH dic="27074358"/>)")},
         std::nullopt},
        {"status element of another namespace",
         {200, soap_answer(R"(<x:statusPlatceDPH xmlns:x="urn:other" nespolehlivyPlatce="NE"/>)")},
         std::nullopt},
        {"the first status element decides",
         {200, soap_answer(payer_status("ANO") + payer_status("NE"))},
         false},
        {"SOAP fault with status 500",
         {500, R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">)"
               R"(<soapenv:Body><soapenv:Fault><faultstring>x</faultstring></soapenv:Fault>)"
               R"(</soapenv:Body></soapenv:Envelope>)"},
         std::nullopt},
        {"status 500 with a verdict", {500, soap_answer(payer_status("NE"))}, true},
        {"not XML", {200, "Service Unavailable"}, std::nullopt},
        {"no answer in time", {200, "", true}, std::nullopt},
    };
    for (const auto& test_case : cases) {
        answer("moje_dane", test_case.canned);
        EXPECT_EQ(is_payee_reliable_info_from_moje_dane("27074358", settings), test_case.expected)
            << test_case.name;
    }
    // At least one case without a usable answer logged a warning; none of them threw.
    EXPECT_TRUE(log.contains("WARNING: VAT payer look-up failed"));
}

// The typed number holds an end tag, an element and an entity. Parsing the request back must give
// exactly that text in the dic element, which holds only if <, > and & were escaped once each.
TEST_F(Registers, TheSoapRequestCarriesTheTypedNumberAsText) {
    answer("moje_dane", {200, soap_answer(payer_status("NE"))});
    const std::string typed = "CZ1</roz:dic><x>&amp;";
    is_payee_reliable_info_from_moje_dane(typed, settings);

    pugi::xml_document request;
    // load_string fails on a body that is not well-formed, so an unescaped typed end tag would
    // stop the test here.
    ASSERT_TRUE(request.load_string(body("moje_dane").c_str()));
    const pugi::xml_node envelope = request.document_element();
    EXPECT_STREQ(envelope.name(), "soapenv:Envelope");
    EXPECT_STREQ(envelope.attribute("xmlns:soapenv").value(),
                 "http://schemas.xmlsoap.org/soap/envelope/");
    const pugi::xml_node call = envelope.child("soapenv:Body").first_child();
    EXPECT_STREQ(call.name(), "roz:StatusNespolehlivyPlatceRequest");
    EXPECT_STREQ(envelope.attribute("xmlns:roz").value(), MOJE_DANE_NAMESPACE);
    // Exactly one child element means the typed "<x>" did not become an element of the call.
    ASSERT_EQ(std::distance(call.children().begin(), call.children().end()), 1);
    EXPECT_STREQ(call.child("roz:dic").text().get(), typed.c_str());
}

// An empty setup gives the defaults, and 2.5 seconds becomes 2500 ms. A zero time-out, a time-out
// as text, a non-text address and an empty address each throw.
TEST_F(Registers, SettingsComeFromTheConfigurationWithDefaults) {
    const RegisterSettings defaults = RegisterSettings::from_setup(Value::object());
    EXPECT_EQ(defaults.ares_url, "https://ares.gov.cz");
    EXPECT_EQ(defaults.timeout, 60s);
    EXPECT_EQ(RegisterSettings::from_setup({{"external_request_timeout", 2.5}}).timeout, 2500ms);
    for (const Value& bad :
         {Value{{"external_request_timeout", 0}}, Value{{"external_request_timeout", "60"}},
          Value{{"ares_url", 5}}, Value{{"rpo_url", ""}}}) {
        EXPECT_THROW(RegisterSettings::from_setup(bad), RegisterLookupFailed) << bad.dump();
    }
}

// The shipped configuration must name the same addresses and deadline as the defaults, so changing
// either one without the other fails here.
TEST(RegisterSettingsOfTheDemoConfiguration, AreTheDefaults) {
    const RegisterSettings demo =
        RegisterSettings::from_setup(load_config(QEL_SOURCE_DIR + "/conf/dispatch.hjson"));
    const RegisterSettings defaults;
    EXPECT_EQ(demo.ares_url, defaults.ares_url);
    EXPECT_EQ(demo.rpo_url, defaults.rpo_url);
    EXPECT_EQ(demo.moje_dane_url, defaults.moje_dane_url);
    EXPECT_EQ(demo.timeout, defaults.timeout);
}

// ---- The customer form's actions

Value typed_customer() {
    // The company number has spaces around it; the ARES target in the action test shows it is
    // trimmed before the request. "comment" is a field that no action touches.
    return {{"name", "Typed by the user"}, {"company_idnum", " 27074358 "},
            {"vat_idnum", "typed VAT"},    {"zip", "typed zip"},
            {"city", "typed city"},        {"address", "typed address"},
            {"comment", "kept"},           {"_action", "ares"}};
}

// The box shape the actions return. The text is a placeholder in braces and level is "success",
// "warning" or "error".
Value infobox(const char* text, const char* level) {
    return {{"_infobox", true}, {"text", text}, {"level", level}, {"full_width", true}};
}

// ARES finds a company with a VAT number, so the reliability service decides the box. An
// upper-case "NENALEZEN", no answer, and a 502 that is not XML all give the error box, and none of
// them throws.
TEST_F(Registers, AresActionFillsTheFormAndTellsTheReliability) {
    answer("ares", {200, ARES_FOUND});
    const struct {
        const char* name;
        Canned reliability;
        Value box;
    } cases[] = {
        {"reliable",
         {200, soap_answer(payer_status("NE"))},
         infobox("{unreliable_payee_negative}", "success")},
        {"unreliable",
         {200, soap_answer(payer_status("ANO"))},
         infobox("{unreliable_payee_positive}", "warning")},
        {"unknown to the service",
         {200, soap_answer(payer_status("NENALEZEN"))},
         infobox("{unreliable_payee_error}", "error")},
        {"service not answering", {200, "", true}, infobox("{unreliable_payee_error}", "error")},
        {"service answering garbage",
         {502, "Bad gateway"},
         infobox("{unreliable_payee_error}", "error")},
    };
    for (const auto& test_case : cases) {
        answer("moje_dane", test_case.reliability);
        Value data = typed_customer();
        // In every case the five fields come from ARES, the untrimmed company number and the
        // comment stay, and _action is removed.
        EXPECT_EQ(process_ares_action(data), test_case.box) << test_case.name;
        // The register's data stays whatever the reliability service did.
        EXPECT_EQ(data, Value({{"name", "Betonárna Hlavní s.r.o."},
                               {"company_idnum", " 27074358 "},
                               {"vat_idnum", "CZ27074358"},
                               {"zip", "60200"},
                               {"city", "Brno"},
                               {"address", "Hlavní 12/3"},
                               {"comment", "kept"}}))
            << test_case.name;
    }
    EXPECT_EQ(target("ares"), "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/27074358");
}

// Without "dic", the typed VAT number is overwritten with null. No SOAP request is sent, so the
// recorded body stays empty.
TEST_F(Registers, AresActionWithoutVatNumberShowsNoBoxAndAsksNoReliability) {
    answer("ares", {200, R"({"obchodniJmeno": "Jan Novák"})"});
    Value data = typed_customer();
    EXPECT_EQ(process_ares_action(data), nullptr);
    EXPECT_EQ(data["name"], "Jan Novák");
    EXPECT_EQ(data["vat_idnum"], nullptr);
    EXPECT_EQ(body("moje_dane"), "");
}

// When nothing is found, only _action is removed; the typed fields stay for both registers.
TEST_F(Registers, ARegisterThatFindsNothingKeepsWhatTheUserTyped) {
    answer("ares", {404, "{}"});
    Value data = typed_customer();
    EXPECT_EQ(process_ares_action(data), infobox("{ares_error}", "error"));
    Value expected = typed_customer();
    expected.erase("_action");
    EXPECT_EQ(data, expected);

    answer("rpo", {200, R"({"results": []})"});
    data = typed_customer();
    data["_action"] = "rpo";
    EXPECT_EQ(process_rpo_action(data), infobox("{rpo_error}", "error"));
    EXPECT_EQ(data, expected);
}

// A found company overwrites all five fields: those RPO lacks become null even though the user
// typed them. No box is returned.
TEST_F(Registers, RpoActionOverwritesTheFiveFieldsWithoutABox) {
    answer("rpo", {200, R"({"results": [{"fullNames": [{"value": "Firma a.s."}]}]})"});
    Value data = typed_customer();
    data["_action"] = "rpo";
    EXPECT_EQ(process_rpo_action(data), nullptr);
    EXPECT_EQ(data["name"], "Firma a.s.");
    EXPECT_EQ(data["vat_idnum"], nullptr);
    EXPECT_EQ(data["address"], nullptr);
    EXPECT_EQ(data["comment"], "kept");
    EXPECT_FALSE(data.contains("_action"));
}

// Three ways to ask nobody. A number of spaces only counts as no number. Another action leaves the
// data untouched, _action included. The disabled switches stop both registers, and the empty
// targets prove no request was made.
TEST_F(Registers, ActionsThatAskNobody) {
    answer("ares", {200, ARES_FOUND});
    answer("rpo", {200, R"({"results": [{"fullNames": [{"value": "Firma a.s."}]}]})"});
    const auto unchanged_but_action = [](Value data) {
        data.erase("_action");
        return data;
    };

    Value empty_number = typed_customer();
    empty_number["company_idnum"] = "  ";
    Value data = empty_number;
    EXPECT_EQ(process_ares_action(data), nullptr);
    EXPECT_EQ(data, unchanged_but_action(empty_number));

    Value other_action = typed_customer();
    other_action["_action"] = "copy";
    data = other_action;
    EXPECT_EQ(process_ares_action(data), nullptr);
    EXPECT_EQ(process_rpo_action(data), nullptr);
    EXPECT_EQ(data, other_action);

    // The switches are written into glo::setup; TearDown restores the saved configuration
    // afterwards.
    glo::setup["ares_disabled"] = true;
    glo::setup["rpo_disabled"] = true;
    data = typed_customer();
    EXPECT_EQ(process_ares_action(data), nullptr);
    EXPECT_EQ(data, unchanged_but_action(typed_customer()));
    data = typed_customer();
    data["_action"] = "rpo";
    EXPECT_EQ(process_rpo_action(data), nullptr);
    EXPECT_EQ(data, unchanged_but_action(typed_customer()));

    EXPECT_EQ(target("ares"), "");
    EXPECT_EQ(target("rpo"), "");
}

// A register that never answers makes the action throw with the register's prefix and the timeout
// text, and the typed name is left as it was.
TEST_F(Registers, AnUnreachableRegisterFailsTheActionWithItsText) {
    answer("ares", {200, "", true});
    Value data = typed_customer();
    try {
        process_ares_action(data);
        FAIL() << "no failure";
    } catch (const RegisterLookupFailed& failure) {
        EXPECT_NE(std::string(failure.what()).find("ARES look-up failed: "), std::string::npos);
        EXPECT_NE(std::string(failure.what()).find("Timeout was reached"), std::string::npos);
    }
    EXPECT_EQ(data["name"], "Typed by the user");
}

} // namespace
} // namespace qeldispatch::model
