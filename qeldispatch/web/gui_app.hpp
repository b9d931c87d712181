// The GUI application: the route table of the browser's back end, the session around every
// request and the one error handler. Handlers are thin: they read the request, call one
// operation of the model and answer its result as JSON.
#pragma once

#include "common/http/app.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace qeldispatch::web {

struct GuiFolders {
    std::string templates;    // "index.html" and the printouts
    std::string static_files; // served under /static/; the logos are in delivery_sheet/logo
};

// Every GUI route on a new application, with the request session and handle_errors installed.
// More routes (tests, benchmarks, later modules) may be added before the server starts. The
// captions must be loaded before: /captions answers them as they are now.
std::shared_ptr<qel::http::App> make_gui_app(const GuiFolders& folders);

// The log line "AUDIT: <message>, user <name>" at info level (None when nobody is logged in).
void audit_action(const std::string& message);

// An absent parameter gives the default; otherwise true exactly for "1", "t" or "true" in any
// letter case.
bool _bool_from_param(const std::optional<std::string>& text, bool default_value = false);

// The error handler of the application. Under "/api/v1" every failure is answered in the REST
// envelope. Elsewhere an error of the HTTP layer gets the layer's own answer, and any other
// failure is answered by the one table of failure kinds in gui_app.cpp: an ApiException
// {"error": message} with its status (a TemplateError adds "traceback"); a record the database
// does not hold 404 "{<Model>} {does not exist}"; a record rule's RuleViolation and an integrity
// error of the database (a duplicate, a reference to nothing) 400 {"error": its text}; anything
// else is logged with its trace as "Exception when calling <url>" and answered 500 {"error": its
// text}.
void handle_errors(const qel::http::Request& request, qel::http::Response& response,
                   const std::exception_ptr& error);

// The table behind a generic route, if `name` is in the allowed set (`in_set`, one of the
// registry's set tests). With the login module on, a user who may edit users may also reach
// User and LockedTable. Fails with InsufficientPrivileges for User and LockedTable otherwise and
// with InstanceNotFound "Model <name> does not exist" for any other name.
const model::Model& route_model(const std::string& name, bool (*in_set)(const std::string&));

// The composite forms that /detail finds by name (written "NonModel_<name>" in paths). Register
// them before the server starts.
void register_nonmodel_form(const std::string& name, const model::BaseForm& form);
// The form of "NonModel_<name>" (or of a bare name); fails with InstanceNotFound
// "NonModel <name as sent> does not exist".
const model::BaseForm& nonmodel_form(const std::string& name);

// The logo file of the delivery sheets: `stored_name` from the logo folder. A name that is not
// a plain file name of that folder counts as missing; a missing file fails with InstanceNotFound
// "Logo file `<name>` not found".
void serve_logo(const std::string& logo_folder, const std::string& stored_name,
                qel::http::Response& response);

} // namespace qeldispatch::web
