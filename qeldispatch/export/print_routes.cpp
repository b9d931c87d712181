/*
 * Registers the GET routes of the printouts: five period reports built from the query parameters,
 * and one route for the documents about a single record. Each handler first checks access, then
 * builds a Printout. It checks the template name against the printouts folder and renders the
 * record into an HTML body. Any failure that is not an HTTP error leaves through
 * rich_template_error as a TemplateError that carries its trace lines.
 */
#include "qeldispatch/export/print_routes.hpp"

#include "common/util/exception_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/export/printouts.hpp"
#include "qeldispatch/export/template_render.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/production/print_link.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>

namespace qeldispatch::exporting {

namespace fs = std::filesystem;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

namespace {

// Whole seconds since the Unix epoch; this is the clock against which the expiry of a signed print
// link is compared.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// With the login module on: a logged-in session, or a link that this process signed and that
// has not expired.
void check_access(const Request& request) {
    // With the module off every request passes, and with it on a logged-in session is enough by
    // itself.
    if (!is_on(Switch::MODULE_LOGIN) || model::session_user::is_logged_in()) {
        return;
    }
    // The whole request target, query included, is checked with this process's session key, so a
    // link signed under another key is refused.
    if (production::has_valid_print_signature(request.target(), model::session_key(),
                                              now_seconds())) {
        return;
    }
    throw UnauthorizedUser("Login required");
}

// The template names that Setup chooses must be plain names of the listed templates; any other
// is treated as missing, so that no stored name can make the page of a file elsewhere.
std::string checked_template(const fs::path& folder, const std::string& template_name) {
    const fs::path relative(template_name);
    const std::string file = relative.filename().string();
    // A name under "printouts/" that starts with one of these prefixes must also be in the list of
    // templates for that prefix; an unlisted "printouts/delivery_sheet_x.html" fails even though
    // the file name looks plain.
    for (const char* prefix : {"delivery_sheet", "taxdocument"}) {
        if (relative.parent_path() == "printouts" && file.starts_with(prefix)) {
            if (!listed_template_name(file, list_templates(folder / "printouts", prefix))) {
                throw std::runtime_error("Template " + file + " not found");
            }
        }
    }
    // Every name must sit directly in "printouts" and name a file: "printouts/../x" (its parent is
    // "printouts/.."), "x.html" and "printouts/" are all refused.
    if (relative.parent_path() != "printouts" || file.empty() || file == "." || file == "..") {
        throw std::runtime_error("Template " + template_name + " not found");
    }
    return template_name;
}

void answer_printout(const fs::path& folder, const Printout& printout, const Params& params,
                     Response& response) {
    const std::string name = checked_template(folder, printout.template_name);
    // The translator follows the "lang" query parameter, the same one the builders use.
    std::string html = render_template(folder, name, printout.record, tran(request_lang(params)));
    response.set_body(std::move(html), "text/html; charset=utf-8");
}

using ReportBuilder = std::function<Printout(const Params&)>;

} // namespace

std::vector<std::string> traceback_lines(const std::exception_ptr& failure) {
    std::vector<std::string> lines;
    std::istringstream text(qel::format_exception(failure));
    std::string line;
    while (std::getline(text, line)) {
        // For a line of only white space, find_last_not_of returns npos and npos + 1 wraps to 0.
        // The whole line is erased, and an empty entry is still kept.
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        lines.push_back(line);
    }
    return lines;
}

void rich_template_error(const std::function<void()>& route) {
    try {
        route();
    } catch (const qel::http::HttpError&) {
        throw;
    } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        // The original exception travels inside the TemplateError as its cause, so the trace lines
        // and the cause describe the same failure.
        throw TemplateError("Template error", cause, traceback_lines(cause));
    }
}

void add_printout_routes(qel::http::App& app, const std::string& template_folder) {
    const fs::path folder(template_folder);
    // Each entry pairs a path with its builder. The production report also gets the names its
    // template uses, so that only those parts of the record are built.
    const std::pair<const char*, ReportBuilder> reports[] = {
        {"/print/consumption", consumption_report},
        {"/print/stock", stock_report},
        {"/print/production",
         [folder](const Params& params) {
             // Read on each request from the production template in the folder; production_report
             // uses it to build only the parts that the template names.
             const TemplateNames seen_by = TemplateNames::of(folder, PRODUCTION_TEMPLATE);
             return production_report(params, &seen_by);
         }},
        {"/print/production_overview", production_overview_report},
        {"/print/taxdocuments_overview", taxdocuments_overview_report},
    };
    for (const auto& [path, builder] : reports) {
        // folder and builder are captured by value because the array and the path are locals that
        // end when this function returns.
        app.route(Method::GET, path, [folder, builder](Request& request, Response& response) {
            check_access(request);
            rich_template_error([&] {
                const Params& params = request.query_parameters();
                answer_printout(folder, builder(params), params, response);
            });
        });
    }
    app.route(
        Method::GET, "/print/<print_type>/<id>", [folder](Request& request, Response& response) {
            const std::string& print_type = request.param("print_type");
            // An unknown print type answers 404 before the access check, so it is refused the same
            // way with or without a login.
            if (!is_record_print_type(print_type)) {
                throw qel::http::HttpError(404, "Not Found");
            }
            // Access is checked before the id is parsed or any record is read.
            check_access(request);
            rich_template_error([&] {
                const Params& params = request.query_parameters();
                answer_printout(folder, record_printout(print_type, request.param("id"), params),
                                params, response);
            });
        });
}

} // namespace qeldispatch::exporting
