/*
 * Looks up company data by company number in the ARES and RPO registers over HTTP with JSON
 * answers. It also asks the VAT payer service over SOAP whether a VAT number belongs to an
 * unreliable payer. Base addresses and the timeout come from the setup through
 * RegisterSettings::from_setup. A transport failure or unusable register answer becomes
 * RegisterLookupFailed, a non-success status becomes a lookup that found nothing, and every
 * failure of the VAT check becomes an empty optional. process_ares_action and process_rpo_action
 * consume an `_action` marker, overwrite the company fields in the form data and return an infobox
 * or null.
 */
#include "qeldispatch/model/registers.hpp"

#include "common/http_client/http_client.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace qeldispatch::model {

namespace http_client = qel::http_client;

namespace {

// Paths appended to each service's configured base address. The company number is appended to the
// ARES path, while RPO takes it as a query parameter.
constexpr const char* ARES_PATH = "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/";
constexpr const char* RPO_PATH = "/rpo/v1/search";
constexpr const char* MOJE_DANE_PATH = "/dpr/axis2/services/rozhraniCRPDPH.rozhraniCRPDPHSOAP";
constexpr const char* SOAP_ENVELOPE_NAMESPACE = "http://schemas.xmlsoap.org/soap/envelope/";

// Strips every trailing slash, so a base ending in "//" joined with "/rpo/v1/search" gets a single
// slash between them.
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// A value of a register's JSON as text: a string as it is, a whole number in its digits, any
// other number in its shortest form; null for anything else and for absence.
std::optional<std::string> text_of(const Value& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if (found->is_number_integer()) {
        return std::to_string(found->get<long long>());
    }
    if (found->is_number_float()) {
        const double number = found->get<double>();
        // A whole float prints as plain digits, so 12345.0 becomes "12345" and 1.5 goes through
        // the stream as "1.5". The 1e15 bound keeps the cast to long long in range.
        if (std::trunc(number) == number && std::abs(number) < 1e15) {
            return std::to_string(static_cast<long long>(number));
        }
        std::ostringstream text;
        text << number;
        return text.str();
    }
    return std::nullopt;
}

// Returns a copy, or an empty object for anything missing or not an object, so callers can read
// keys from it with text_of without checks.
Value object_or_empty(const Value& object, const char* key) {
    if (object.is_object()) {
        const auto found = object.find(key);
        if (found != object.end() && found->is_object()) {
            return *found;
        }
    }
    return Value::object();
}

// Only a thrown RequestFailed becomes RegisterLookupFailed; an answer with an error status is
// returned for the caller to judge.
http_client::Response ask(const char* service, http_client::Request request) {
    spdlog::debug("{} look-up: {} {}", service, request.method, request.url);
    try {
        return http_client::send(request);
    } catch (const http_client::RequestFailed& failure) {
        spdlog::warn("{} look-up failed: {}", service, failure.what());
        throw RegisterLookupFailed(std::string(service) + " look-up failed: " + failure.what());
    }
}

Value parse_json_object(const char* service, const std::string& body) {
    // Parsing with exceptions off yields a discarded value on malformed text. The log shows at
    // most the first 200 characters of the body.
    Value parsed = Value::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        spdlog::warn("{} answered with something that is not a JSON object: {:.200}", service,
                     body);
        throw RegisterLookupFailed(std::string(service) +
                                   " look-up failed: the answer is not a JSON object");
    }
    return parsed;
}

CompanyData company_from_ares(const Value& subject) {
    CompanyData data;
    data.name = text_of(subject, "obchodniJmeno");
    data.vat_idnum = text_of(subject, "dic");
    const Value seat = object_or_empty(subject, "sidlo");
    data.city = text_of(seat, "nazevObce");
    data.zip = text_of(seat, "psc");
    // An empty postal code is treated as absent, so the form gets null rather than an empty
    // string.
    if (data.zip && data.zip->empty()) {
        data.zip.reset();
    }
    const auto street = text_of(seat, "nazevUlice");
    const auto house_number = text_of(seat, "cisloDomovni");
    // The address is set only when both street and house number exist. An orientation number
    // follows a slash, so street "Main" with 12 and 3 gives "Main 12/3".
    if (street && house_number) {
        data.address = *street + " " + *house_number;
        if (const auto orientation_number = text_of(seat, "cisloOrientacni")) {
            *data.address += "/" + *orientation_number;
        }
    }
    return data;
}

// The entry of a list of dated entries with the greatest `validFrom` (ISO dates compare as
// text; an entry without one counts as oldest); an empty object for an empty or missing list.
Value newest_entry(const Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return Value::object();
    }
    const Value* newest = nullptr;
    std::string newest_from;
    for (const Value& entry : *found) {
        const std::string valid_from = text_of(entry, "validFrom").value_or("");
        // The strict greater-than keeps the first of equal dates, and an entry with no validFrom
        // compares as the empty text. A chosen entry that is not an object still yields an empty
        // object.
        if (newest == nullptr || valid_from > newest_from) {
            newest = &entry;
            newest_from = valid_from;
        }
    }
    return newest != nullptr && newest->is_object() ? *newest : Value::object();
}

// The RPO answer supplies no VAT number here, so vat_idnum stays absent.
CompanyData company_from_rpo(const Value& subject) {
    CompanyData data;
    data.name = text_of(newest_entry(subject, "fullNames"), "value");
    const Value address = newest_entry(subject, "addresses");
    const auto street = text_of(address, "street");
    const auto building_number = text_of(address, "buildingNumber");
    if (street && building_number) {
        data.address = *street + " " + *building_number;
    }
    const auto postal_codes = address.find("postalCodes");
    if (postal_codes != address.end() && postal_codes->is_array() && !postal_codes->empty()) {
        // The first postal code is wrapped in an object so that text_of turns a string or a number
        // into text alike.
        const Value first = Value{{"code", postal_codes->front()}};
        data.zip = text_of(first, "code");
    }
    data.city = text_of(object_or_empty(address, "municipality"), "value");
    return data;
}

// The namespace URI that the element's prefix (or the default namespace) is bound to.
std::string namespace_of(const pugi::xml_node& element) {
    const std::string name = element.name();
    const auto colon = name.find(':');
    const std::string attribute =
        colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (pugi::xml_node node = element; node; node = node.parent()) {
        if (const pugi::xml_attribute declared = node.attribute(attribute.c_str())) {
            return declared.value();
        }
    }
    return {};
}

std::string local_name(const pugi::xml_node& element) {
    const std::string name = element.name();
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Produces an unindented envelope with one roz:dic element holding the VAT number inside the
// request element.
std::string soap_request(const std::string& vat_idnum) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document.append_child("soapenv:Envelope");
    envelope.append_attribute("xmlns:soapenv") = SOAP_ENVELOPE_NAMESPACE;
    envelope.append_attribute("xmlns:roz") = MOJE_DANE_NAMESPACE;
    envelope.append_child("soapenv:Header");
    pugi::xml_node request =
        envelope.append_child("soapenv:Body").append_child("roz:StatusNespolehlivyPlatceRequest");
    // pugixml escapes the text: "<", "&" and the like cannot open markup.
    request.append_child("roz:dic").text().set(vat_idnum.c_str());
    std::ostringstream xml;
    document.save(xml, "", pugi::format_raw);
    return xml.str();
}

// Yields nothing for an answer that is not XML, lacks the status element or its attribute, or
// carries the verdict "nenalezen". After lower-casing, "ne" gives true and any other verdict gives
// false.
std::optional<bool> reliability_from_answer(const std::string& body) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
    if (!parsed) {
        spdlog::warn("The VAT payer service answered with something that is not XML ({}): "
                     "{:.200}",
                     parsed.description(), body);
        return std::nullopt;
    }
    const pugi::xml_node status = document.find_node([](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && local_name(node) == "statusPlatceDPH" &&
               namespace_of(node) == MOJE_DANE_NAMESPACE;
    });
    if (!status) {
        return std::nullopt;
    }
    const pugi::xml_attribute unreliable = status.attribute("nespolehlivyPlatce");
    if (!unreliable) {
        // No verdict is no answer: a missing attribute must not brand the payer unreliable.
        return std::nullopt;
    }
    std::string verdict = unreliable.value();
    std::transform(verdict.begin(), verdict.end(), verdict.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (verdict == "nenalezen") {
        return std::nullopt;
    }
    return verdict == "ne";
}

// An absent or null key keeps the fallback, while a present non-string or empty value throws
// instead of falling back.
std::string read_url(const Value& setup, const char* key, std::string fallback) {
    const auto found = setup.find(key);
    if (found == setup.end() || found->is_null()) {
        return fallback;
    }
    if (!found->is_string() || found->get<std::string>().empty()) {
        throw RegisterLookupFailed(std::string("The setting ") + key +
                                   " must be the base address of the service");
    }
    return found->get<std::string>();
}

// The company number of the form data, trimmed; nothing when there is none.
std::optional<std::string> company_idnum_of(const Value& data) {
    // A numeric company number goes through text_of, so 12345678 becomes "12345678". A blank
    // string or a value of any other type gives nothing.
    const Value& value = data.contains("company_idnum") ? data["company_idnum"] : Value();
    std::string text;
    if (value.is_string()) {
        text = std::string(qel::text::trim_blanks(value.get<std::string>()));
    } else if (value.is_number()) {
        text = text_of(Value{{"n", value}}, "n").value_or("");
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Writes all five keys of as_json, so a field the register did not return becomes null and clears
// the value already in the form.
void overwrite_company_fields(Value& data, const CompanyData& company) {
    const Value fields = company.as_json();
    for (const auto& [key, value] : fields.items()) {
        data[key] = value;
    }
}

Value infobox(const char* text, const char* level) {
    return {{"_infobox", true}, {"text", text}, {"level", level}, {"full_width", true}};
}

// Takes the action out of the data; the company number when the register is to be asked.
std::optional<std::string> take_action(Value& data, const char* action, const char* switch_off) {
    // The marker is erased before the switch is checked, so a disabled register still removes
    // `_action` from the data. Data that is not an object, or carries another action, is left
    // untouched.
    if (!data.is_object() || data.value("_action", Value()) != action) {
        return std::nullopt;
    }
    data.erase("_action");
    if (is_switch_on(glo::setup, switch_off)) {
        return std::nullopt;
    }
    return company_idnum_of(data);
}

} // namespace

// A setup that is not an object leaves every default in place; an invalid URL or timeout throws
// RegisterLookupFailed.
RegisterSettings RegisterSettings::from_setup(const Value& setup) {
    RegisterSettings settings;
    if (!setup.is_object()) {
        return settings;
    }
    settings.ares_url = read_url(setup, "ares_url", settings.ares_url);
    settings.rpo_url = read_url(setup, "rpo_url", settings.rpo_url);
    settings.moje_dane_url = read_url(setup, "moje_dane_url", settings.moje_dane_url);
    const auto timeout = setup.find("external_request_timeout");
    if (timeout != setup.end() && !timeout->is_null()) {
        // NaN fails the greater-than test. Seconds become milliseconds rounded to the nearest,
        // with a floor of one: 2.5 gives 2500 ms, and 0.0004 rounds to 0 and is raised to 1 ms.
        if (!timeout->is_number() || !(timeout->get<double>() > 0.0) ||
            !std::isfinite(timeout->get<double>())) {
            throw RegisterLookupFailed(
                "The setting external_request_timeout must be a positive number of seconds");
        }
        settings.timeout = std::chrono::milliseconds(
            std::max<long long>(1, std::llround(timeout->get<double>() * 1000.0)));
    }
    return settings;
}

Value CompanyData::as_json() const {
    // Each absent value becomes JSON null, so the caller always receives all five keys.
    const auto json = [](const std::optional<std::string>& text) {
        return text ? Value(*text) : Value(nullptr);
    };
    return {{"name", json(name)},
            {"vat_idnum", json(vat_idnum)},
            {"zip", json(zip)},
            {"city", json(city)},
            {"address", json(address)}};
}

CompanyLookup get_info_from_ares(const std::string& company_idnum,
                                 const RegisterSettings& settings) {
    // The number is percent-encoded before it becomes the last path segment.
    const http_client::Response answer =
        ask("ARES", {"GET",
                     without_trailing_slash(settings.ares_url) + ARES_PATH +
                         http_client::percent_encode(company_idnum),
                     {"Accept: application/json"},
                     std::nullopt,
                     settings.timeout});
    // Any non-success status is read as an unknown number and returns a default lookup; only a
    // parsed success is built with true.
    if (!answer.is_success()) {
        spdlog::info("ARES does not know the company number '{}' (HTTP status {})", company_idnum,
                     answer.status);
        return {};
    }
    return {company_from_ares(parse_json_object("ARES", answer.body)), true};
}

CompanyLookup get_info_from_ares(const std::string& company_idnum) {
    // Reads the settings from glo::setup on each call, so a bad setting throws here too.
    return get_info_from_ares(company_idnum, RegisterSettings::from_setup(glo::setup));
}

CompanyLookup get_info_from_rpo(const std::string& company_idnum,
                                const RegisterSettings& settings) {
    const http_client::Response answer =
        ask("RPO", {"GET",
                    without_trailing_slash(settings.rpo_url) + RPO_PATH +
                        "?identifier=" + http_client::percent_encode(company_idnum),
                    {"Accept: application/json"},
                    std::nullopt,
                    settings.timeout});
    if (!answer.is_success()) {
        spdlog::info("RPO does not know the company number '{}' (HTTP status {})", company_idnum,
                     answer.status);
        return {};
    }
    const Value search = parse_json_object("RPO", answer.body);
    const auto results = search.find("results");
    // A missing or empty results array counts as not found; of several results only the first is
    // used.
    if (results == search.end() || !results->is_array() || results->empty()) {
        spdlog::info("RPO does not know the company number '{}'", company_idnum);
        return {};
    }
    return {company_from_rpo(results->front()), true};
}

CompanyLookup get_info_from_rpo(const std::string& company_idnum) {
    return get_info_from_rpo(company_idnum, RegisterSettings::from_setup(glo::setup));
}

std::optional<bool> is_payee_reliable_info_from_moje_dane(const std::string& vat_idnum,
                                                          const RegisterSettings& settings) {
    // The SOAPAction header names the service namespace followed by the operation name, in quotes.
    http_client::Request request{
        "POST",
        without_trailing_slash(settings.moje_dane_url) + MOJE_DANE_PATH,
        {"Content-Type: text/xml; charset=utf-8",
         std::string("SOAPAction: \"") + MOJE_DANE_NAMESPACE + "getStatusNespolehlivyPlatce\""},
        soap_request(vat_idnum),
        settings.timeout};
    http_client::Response answer;
    // Unlike ask, this logs a transport failure and returns an empty optional instead of throwing.
    try {
        spdlog::debug("VAT payer look-up: POST {}", request.url);
        answer = http_client::send(request);
    } catch (const http_client::RequestFailed& failure) {
        spdlog::warn("VAT payer look-up failed: {}", failure.what());
        return std::nullopt;
    }
    // The status is not examined: a SOAP fault comes with 500 and holds no status element.
    return reliability_from_answer(answer.body);
}

std::optional<bool> is_payee_reliable_info_from_moje_dane(const std::string& vat_idnum) {
    return is_payee_reliable_info_from_moje_dane(vat_idnum,
                                                 RegisterSettings::from_setup(glo::setup));
}

Value process_ares_action(Value& data) {
    // Null means there is nothing to show: no ares action, the register switched off, or no
    // company number.
    const auto company_idnum = take_action(data, "ares", "ares_disabled");
    if (!company_idnum) {
        return nullptr;
    }
    // The settings are read once and shared by the ARES look-up and the VAT check. A bad setting
    // or an unusable ARES answer throws RegisterLookupFailed to the caller.
    const RegisterSettings settings = RegisterSettings::from_setup(glo::setup);
    const CompanyLookup lookup = get_info_from_ares(*company_idnum, settings);
    if (!lookup.found) {
        return infobox("{ares_error}", "error");
    }
    overwrite_company_fields(data, lookup.data);
    // Without a VAT number the reliability check is skipped and no infobox is shown.
    if (!lookup.data.vat_idnum || lookup.data.vat_idnum->empty()) {
        return nullptr;
    }
    const std::optional<bool> reliable =
        is_payee_reliable_info_from_moje_dane(*lookup.data.vat_idnum, settings);
    if (!reliable) {
        return infobox("{unreliable_payee_error}", "error");
    }
    // True from the VAT check gives the success box keyed unreliable_payee_negative; false gives
    // the warning keyed unreliable_payee_positive.
    return *reliable ? infobox("{unreliable_payee_negative}", "success")
                     : infobox("{unreliable_payee_positive}", "warning");
}

Value process_rpo_action(Value& data) {
    const auto company_idnum = take_action(data, "rpo", "rpo_disabled");
    if (!company_idnum) {
        return nullptr;
    }
    // get_info_from_rpo reads its settings from glo::setup, and no VAT check follows. Because the
    // RPO data has no VAT number, overwriting sets vat_idnum in the form to null.
    const CompanyLookup lookup = get_info_from_rpo(*company_idnum);
    if (!lookup.found) {
        return infobox("{rpo_error}", "error");
    }
    overwrite_company_fields(data, lookup.data);
    return nullptr;
}

} // namespace qeldispatch::model
