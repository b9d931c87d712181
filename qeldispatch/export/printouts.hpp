// The data records of the printouts: the four documents about one record (delivery sheet, batch
// protocol, tax document, pumping sheet) and the period reports (material consumption, material
// stock, production by batches, production overview, tax-documents overview). Each builder reads
// the database, never writes, and returns the template to render with its record; the record holds
// every key that its template may rely on. Mustache cannot look a value up by a key computed in
// the page, so where a record keys values by batch id, material name or group name, it also
// carries the same values as lists (documented at each builder).
#pragma once

#include "common/http/message.hpp"
#include "qeldispatch/export/template_render.hpp"
#include "qeldispatch/export/translator.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace qeldispatch::exporting {

using Value = nlohmann::ordered_json;
using Params = qel::http::QueryParameters;

struct Printout {
    std::string template_name; // inside the template folder, "printouts/..."
    Value record;
};

// `since` and `until` read as human date-times (Part of the formatting helpers: the local
// formats, then ISO 8601), as whole seconds. Absent or unreadable: UserInputError
// "{wrong_date_or_time_format}"; since after until: UserInputError "{period_since_after_until}".
std::pair<long long, long long> _since_until_from_params(const Params& params);

// "<name>_<since date>_<until date>" with the dates as YYYY-MM-DD in the plant's time zone.
std::string name_with_date_range(const std::string& name, long long since, long long until);

// The record of /print/<print_type>/<id>, `print_type` one of delivery_sheet, batch_protocol,
// taxdocument, pumping_sheet (the caller answers any other with 404). `id` must be a whole
// number (UserInputError otherwise); a missing record fails with InstanceNotFound.
Printout record_printout(const std::string& print_type, const std::string& id,
                         const Params& params);

Printout consumption_report(const Params& params);
// The stock of every material: before the period (`stock_initial`), received and taken during
// it (`stock_positive`, `stock_negative`) and at its end (`stock_sum`).
Printout stock_report(const Params& params);
inline constexpr const char* PRODUCTION_TEMPLATE = "printouts/stat_production.html";
// With `seen_by` (the names of the template it is rendered with), the record holds only what that
// template can see: the page is the same, and a month of batches does not build the whole
// mapping of every batch with its order for a page that prints a few of its values.
Printout production_report(const Params& params, const TemplateNames* seen_by = nullptr);
Printout production_overview_report(const Params& params);
Printout taxdocuments_overview_report(const Params& params);

// The print types of /print/<print_type>/<id>.
bool is_record_print_type(const std::string& print_type);

// The language of the request (`lang`), or nothing.
std::optional<std::string> request_lang(const Params& params);

} // namespace qeldispatch::exporting
