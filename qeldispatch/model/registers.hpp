// Look-ups of companies in the public registers, made while the browser waits for the customer
// form: ARES (the Czech register of economic subjects, REST), RPO (the Slovak register of legal
// persons, REST search) and the Czech tax administration's service on unreliable VAT payers
// (SOAP 1.1). Each is one synchronous HTTP call with a total deadline. The base addresses and the
// deadline are settings of the HJSON configuration:
//
//   ares_url                  default "https://ares.gov.cz"
//   rpo_url                   default "https://api.statistics.sk"
//   moje_dane_url             default "https://adisrws.mfcr.cz"
//   external_request_timeout  seconds, default 60
//
// The identification numbers are typed by users: they go into the address percent-encoded and
// into the SOAP body as escaped XML text, so no typed text can change the address or the XML.
#pragma once

#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/model/record/field.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qeldispatch::model {

inline constexpr std::chrono::seconds EXTERNAL_REQUEST_TIMEOUT{60};

// The namespace of the reliability service's messages, as the service publishes it.
inline constexpr const char* MOJE_DANE_NAMESPACE = "http://adis.mfcr.cz/rozhraniCRPDPH/";

// A register could not be asked or gave an answer that cannot be read. Its text reaches the user
// (the form request fails with it).
class RegisterLookupFailed : public QelmoraException {
public:
    using QelmoraException::QelmoraException;
};

struct RegisterSettings {
    std::string ares_url = "https://ares.gov.cz";
    std::string rpo_url = "https://api.statistics.sk";
    std::string moje_dane_url = "https://adisrws.mfcr.cz";
    std::chrono::milliseconds timeout = EXTERNAL_REQUEST_TIMEOUT;

    // The settings from the HJSON configuration; a key that is present with an unusable value
    // (an address that is not text, a time-out that is not a positive number) is a
    // RegisterLookupFailed that names the key.
    static RegisterSettings from_setup(const Value& setup);
};

// The five company fields a register fills; all null when nothing was found.
struct CompanyData {
    std::optional<std::string> name;
    std::optional<std::string> vat_idnum;
    std::optional<std::string> zip;
    std::optional<std::string> city;
    std::optional<std::string> address;

    // {"name", "vat_idnum", "zip", "city", "address"}, nulls included.
    Value as_json() const;
};

struct CompanyLookup {
    CompanyData data;
    bool found = false;
};

// ARES by company identification number. An answer with a status other than success is "not
// found"; no answer, or a success answer that is not a JSON object, throws RegisterLookupFailed.
CompanyLookup get_info_from_ares(const std::string& company_idnum,
                                 const RegisterSettings& settings);
CompanyLookup get_info_from_ares(const std::string& company_idnum);

// RPO by company identification number; "not found" also when the search has no results. Throws
// as get_info_from_ares. RPO holds no VAT numbers: vat_idnum is always null.
CompanyLookup get_info_from_rpo(const std::string& company_idnum, const RegisterSettings& settings);
CompanyLookup get_info_from_rpo(const std::string& company_idnum);

// Whether the VAT payer is reliable: true (the service says "ne", not unreliable), false (it
// says anything else, "ano" for an unreliable payer), null when it knows nothing of the number
// ("nenalezen") or gave no usable answer: no answer in time, an answer that is not XML, one
// without a status element or without its attribute. A missing answer is logged as a warning;
// it never throws, so the register data of the form survives.
std::optional<bool> is_payee_reliable_info_from_moje_dane(const std::string& vat_idnum,
                                                          const RegisterSettings& settings);
std::optional<bool> is_payee_reliable_info_from_moje_dane(const std::string& vat_idnum);

// The look-up actions of the customer form. When the data's `_action` is "ares" (or "rpo"), it
// is removed and, unless the switch `ares_disabled` (`rpo_disabled`) is on or the data has no
// company number, the register is asked. Only a found company overwrites the five fields; what
// the user typed stays otherwise. Returns the information box to show, or null:
//   ARES not found            "{ares_error}" (error)
//   found with a VAT number   the reliability service: "{unreliable_payee_positive}" (warning),
//                             "{unreliable_payee_negative}" (success) or
//                             "{unreliable_payee_error}" (error, also when it gave no answer)
//   RPO not found             "{rpo_error}" (error)
// Network failures of the registers throw RegisterLookupFailed; the data is then unchanged but
// for `_action`.
Value process_ares_action(Value& data);
Value process_rpo_action(Value& data);

} // namespace qeldispatch::model
