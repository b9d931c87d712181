/*
 * Builds the GUI's HTTP application. make_gui_app wraps every handler in a request session,
 * installs handle_errors as the error hook, registers the two non-model forms and then binds the
 * routes to handlers in this file. Handlers read path parameters and the JSON body, check table
 * locks and the allowed table sets (through route_model), do the model work, often inside one
 * database transaction, and answer JSON. Any failure a handler throws reaches handle_errors, which
 * tries an ordered table of failure kinds to choose a status and a body. Non-model forms live in a
 * process-wide map guarded by a mutex; it is filled when the app is made and read by the detail
 * route.
 */
#include "qeldispatch/web/gui_app.hpp"

#include "common/http/static_files.hpp"
#include "common/util/exception_text.hpp"
#include "qeldispatch/base/api_error.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/production/order_creation.hpp"
#include "qeldispatch/production/print_jobs.hpp"
#include "qeldispatch/web/expedition_form.hpp"
#include "qeldispatch/web/form_protocol.hpp"
#include "qeldispatch/web/list_query.hpp"
#include "qeldispatch/web/order_delivery_form.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <kainjow/mustache.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <type_traits>

namespace qeldispatch::web {

namespace fs = std::filesystem;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

namespace {

// A /detail name starting with this prefix selects a registered non-model form instead of a table.
// For example, "NonModel_Expeditions" finds the form registered as "Expeditions".
constexpr std::string_view NONMODEL_PREFIX = "NonModel_";

bool module_login() {
    return is_on(Switch::MODULE_LOGIN);
}

std::string id_text(long long id) {
    return std::to_string(id);
}

// The request body as a JSON mapping; anything else is a request the server cannot understand.
Value json_mapping(const Request& request) {
    // The HttpError thrown here is answered by the HttpError branch of handle_errors, unless the
    // path is an API path.
    Value body = request.json();
    if (!body.is_object()) {
        throw qel::http::HttpError(400, "The request body is not a JSON object.");
    }
    return body;
}

// The body when it is a readable JSON mapping; nothing for a missing or unreadable one.
std::optional<Value> optional_json_mapping(const Request& request) {
    std::optional<Value> body = request.json_if_readable();
    // A JSON array or scalar is treated the same as no body, so callers only ever see an object.
    if (!body || !body->is_object()) {
        return std::nullopt;
    }
    return body;
}

Value with_message(const char* message, const Value& record) {
    // The message key is set first and the record's keys are merged in after it by update.
    Value answer = {{"message", message}};
    answer.update(record);
    return answer;
}

std::string stored_logo_name() {
    // An unset logo setting becomes an empty name, which serve_logo answers as not found.
    return model::setup_model().setting(model::setup::logo_fn).value_or("");
}

Value setup_user() {
    const model::SetupModel& setup = model::setup_model();
    // The setup singleton in the enhanced-dict form, sent as setup_user in the /config answer.
    return setup.as_enhanced_dict(setup.singleton());
}

// Guards every read and write of the registry below, because registration and lookup may run on
// different threads.
std::mutex nonmodel_mutex;
// The map is a function-local static, so it exists before the first registration. The std::less<>
// comparator lets nonmodel_form look up a string_view without building a string. Only pointers are
// stored, so a registered form must outlive every lookup.
std::map<std::string, const model::BaseForm*, std::less<>>& nonmodel_registry() {
    static std::map<std::string, const model::BaseForm*, std::less<>> forms;
    return forms;
}

std::string read_text_file(const fs::path& file) {
    // Binary mode passes the template's bytes through unchanged. A missing file throws
    // runtime_error, which handle_errors answers with a logged 500.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the template " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- handlers ----

void index_page(const GuiFolders& folders, Response& response) {
    // The template is read and parsed again on every request, so a change to index.html shows at
    // the next load; it is rendered with no data.
    kainjow::mustache::mustache page(read_text_file(fs::path(folders.templates) / "index.html"));
    if (!page.is_valid()) {
        throw std::runtime_error("template index.html: " + page.error_message());
    }
    response.set_body(page.render(kainjow::mustache::data()), "text/html; charset=utf-8");
}

void config(Response& response) {
    // The standby flag is read once, so the menu and the standby_mode field of the answer agree.
    const bool standby = glo::cfg.standby_mode;
    // Each table passed to the lambda is tested for a lock, so the menu reflects locks at the time
    // of the request.
    Value menu = build_menu([](const std::string& table) { return model::is_table_locked(table); },
                            model::session_user::can_edit_users(), standby);
    response.set_json({{"setup", glo::setup},
                       {"menu", std::move(menu)},
                       {"setup_user", setup_user()},
                       {"standby_mode", standby}});
}

void select(const model::Model& table, const Request& request, Response& response) {
    response.set_json(select_list(table, request.query_parameters(), current_user()));
}

void detail(const Request& request, Response& response) {
    const std::string& name = request.param("name");
    // Model names must pass route_model with the SD set; prefixed names skip that check and go to
    // the non-model registry.
    const model::BaseForm& form = name.starts_with(NONMODEL_PREFIX)
                                      ? nonmodel_form(name)
                                      : route_model(name, model::in_SD_TABLES);
    // The route without an id leaves id at 0, so the form's default item is shown. For example,
    // /detail/Order loads a default item, while /detail/Order/7 loads record 7.
    const long long id = request.params().contains("id") ? request.int_param("id") : 0;
    Value item = id != 0 ? form.get_item_by_id(id) : form.get_default_item();
    // Each key of a posted object overwrites the item's field, so a POST can render the form with
    // unsaved values. Without a readable object body, the item stays as loaded.
    if (auto posted = optional_json_mapping(request)) {
        for (const auto& [key, value] : posted->items()) {
            item[key] = value;
        }
    }
    model::FormAndData result = form.get_form(std::move(item));
    response.set_json({{"item", std::move(result.data)}, {"form", std::move(result.form)}});
}

void add(const Request& request, Response& response) {
    const std::string& name = request.param("model");
    // The lock is checked on the raw name before routing, so a locked table is refused before any
    // record is touched.
    model::raise_if_table_locked(name);
    const model::Model& table = route_model(name, model::in_AU_TABLES);
    // The audit line is recorded before the body is applied, so it is written even when
    // from_enhanced_dict then throws.
    audit_action("added new " + table.name());
    model::Record record = table.new_record();
    table.from_enhanced_dict(record, json_mapping(request), true);
    response.set_json(with_message("{record_added}", table.as_enhanced_dict(record)));
}

void update(const Request& request, Response& response) {
    const std::string& name = request.param("model");
    model::raise_if_table_locked(name);
    const model::Model& table = route_model(name, model::in_AU_TABLES);
    const long long id = request.int_param("id");
    // Audited before the lookup, so an update of a missing id still leaves an audit line.
    audit_action("updated " + table.name() + "." + id_text(id));
    std::optional<model::Record> record = table.find(id);
    if (!record) {
        // DoesNotExist is answered 404 with the body "{<table>} {does not exist}" by
        // handle_errors.
        throw DoesNotExist(table.name());
    }
    table.from_enhanced_dict(*record, json_mapping(request), false);
    response.set_json(with_message("{record_updated}", table.as_enhanced_dict(*record)));
}

void remove(const Request& request, Response& response) {
    const std::string& name = request.param("model");
    model::raise_if_table_locked(name);
    const model::Model& table = route_model(name, model::in_DEL_TABLES);
    const long long id = request.int_param("id");
    // A missing id throws InstanceNotFound here, unlike the DoesNotExist thrown by update.
    const std::optional<model::Record> record = table.find(id);
    if (!record) {
        throw InstanceNotFound(table.name() + "." + id_text(id) + " does not exist");
    }
    try {
        table.delete_instance(*record);
    } catch (const db::IntegrityError&) {
        throw UserInputError(table.name() + "[" + id_text(id) + "] {instance_used_no_delete}");
    }
    // Unlike add and update, the delete is audited only after it succeeded.
    audit_action("deleted " + table.name() + "." + id_text(id));
    response.set_json(message_response("{record_deleted}"));
}

void toggle_hidden(const Request& request, Response& response) {
    const std::string& name = request.param("model");
    model::raise_if_table_locked(name);
    // The table is found directly, not through route_model, so any declared table may be toggled,
    // subject only to the lock check.
    const model::Model* table = model::find_model(name);
    if (table == nullptr) {
        throw UserInputError("Unknown table " + name);
    }
    const long long id = request.int_param("id");
    bool was_hidden = false;
    bool hidden = false;
    // Read and flip in one write transaction, writing the flag alone: a change of another
    // column made meanwhile is neither lost nor written back.
    db::database().with_transaction([&] {
        std::optional<model::Record> record = table->find(id);
        if (!record) {
            throw UserInputError("Unknown record " + name + "[" + id_text(id) + "]");
        }
        if (!table->table().hideable()) {
            throw UserInputError("Instance of " + name + " can not be hidden");
        }
        // A flag that is missing or anything other than true counts as not hidden.
        was_hidden = record->get(model::HIDDEN) == true;
        record->set(model::HIDDEN, !was_hidden);
        table->save(*record, model::SaveMode::HIDDEN_ONLY);
        // The flag is read again after saving, to learn whether the save kept it.
        hidden = record->get(model::HIDDEN) == true;
    });
    // Hiding was asked but the flag is still unset after the save, so the hide was refused.
    // Unhiding a hidden record never takes this branch.
    if (!was_hidden && !hidden) {
        throw UserInputError("{can_not_hide}");
    }
    // For example, hiding answers "{hidden}" and unhiding answers an empty message.
    response.set_json(message_response(hidden ? "{hidden}" : ""));
}

// Issues a tax document for the listed and ticked items (its own route: the document is numbered
// and linked to its items in one transaction, which the generic add cannot do).
void add_taxdocument(const Request& request, Response& response) {
    const model::TaxDocumentModel& documents = model::taxdocument_model();
    model::raise_if_table_locked(documents.name());
    // The body gives the order, pump order and material sale ids that are counted in the audit
    // line below.
    const model::TaxDocumentRequest issue =
        model::taxdocument_request_from_body(json_mapping(request));
    const model::Record document = documents.create_with_orders(issue);
    // The created record is taken to have an id; a missing number shows as 0 in the audit text.
    audit_action("added new TaxDocument " + id_text(*document.id()) +
                 " (number=" + id_text(document.get(model::taxdocument::number).value_or(0)) +
                 ") with " + std::to_string(issue.order_ids.size()) + " order(s), " +
                 std::to_string(issue.pump_order_ids.size()) + " pump order(s) and " +
                 std::to_string(issue.material_sale_ids.size()) + " material sale(s)");
    response.set_json(with_message("{record_added}", documents.as_enhanced_dict(document)));
}

// Saves an order with its first delivery from the order-delivery form; the name in the path is
// used only in the audit line.
void update_nonmodel(const Request& request, Response& response) {
    const long long id = request.int_param("id");
    // The save runs before the audit, so a failed save leaves no audit line.
    save_order_delivery(id, json_mapping(request));
    audit_action("updated " + request.param("name") + "." + id_text(id));
    response.set_json(message_response("{record_updated}"));
}

// Records a sample of the recipe's production taken now, with the body's comment.
void sample_taken(const Request& request, Response& response) {
    const long long id = request.int_param("id");
    audit_action("sample was taken for Recipe." + id_text(id));
    const model::RecipeModel& recipes = model::recipe_model();
    // A missing or non-object body, or one without a comment key, yields a null comment.
    const Value comment =
        optional_json_mapping(request).value_or(Value::object()).value("comment", Value(nullptr));
    // The lookup, the get-or-create of the production and the sample share one transaction, so a
    // failure leaves none of them written.
    db::database().with_transaction([&] {
        const std::optional<model::Record> recipe = recipes.find(id);
        if (!recipe) {
            throw DoesNotExist(recipes.name());
        }
        model::Record production = recipes.get_or_create_production(*recipe);
        // Seconds since the epoch as a double, including the fraction of a second, which
        // take_sample receives as a plain number.
        const auto now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
        model::recipe_production_model().take_sample(production, comment, now.count());
    });
    response.set_json(message_response("Sample taken"));
}

double clock_now() {
    // Fractional seconds since the system clock's epoch, used to ask whether production is enabled
    // now.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void require_produce_right() {
    if (!model::session_user::can_produce()) {
        throw InsufficientPrivileges("{user_cannot_produce}");
    }
}

// Creates an order from the expedition form and sends it to the plant.
void produce(const Request& request, Response& response) {
    // The right is checked before the body is logged or the enable test runs, so an unprivileged
    // caller gets 403 whatever the body holds.
    require_produce_right();
    spdlog::debug("/produce {}", request.body());
    if (!production::production_enabled(clock_now())) {
        throw UserInputError("{production_disabled}");
    }
    // The plant output path comes from the config at each call, not from the app's creation.
    response.set_json(production::produce(json_mapping(request), glo::cfg.output_path));
}

// Cancels an order; a missing one answers 404 "{Order} {does not exist}".
void cancel_order(const Request& request, Response& response) {
    require_produce_right();
    production::cancel_order(request.int_param("id"), glo::cfg.output_path);
    response.set_json(message_response("{Order cancelled}"));
}

void add_routes(qel::http::App& app, const GuiFolders& folders) {
    using model::login_required;

    // The folders are captured by copy, so the route keeps them after add_routes returns.
    app.route(Method::GET, "/", [folders](Request& /*request*/, Response& response) {
        index_page(folders, response);
    });
    app.route(Method::GET, "/captions",
              [](Request& /*request*/, Response& response) { response.set_json(glo::captions); });
    app.route(Method::GET, "/config",
              [](Request& /*request*/, Response& response) { config(response); });
    // The folder is fixed at setup, while the stored logo name is read on each request, so a
    // changed setting applies at once.
    const std::string logo_folder =
        (fs::path(folders.static_files) / "delivery_sheet" / "logo").string();
    app.route(Method::GET, "/logo", [logo_folder](Request& /*request*/, Response& response) {
        serve_logo(logo_folder, stored_logo_name(), response);
    });
    // Login, logout, captions, config and the index are not wrapped in login_required, so they
    // answer before any login.
    app.route(Method::POST, "/login", [](Request& request, Response& response) {
        response.set_json(model::login(json_mapping(request), request.client_address()));
    });
    app.route(Method::POST, "/logout",
              [](Request& /*request*/, Response& response) { response.set_json(model::logout()); });

    // The user list has its own route, outside login_required and route_model, and always reads
    // the user model.
    app.route(Method::GET, "/select/User", [](Request& request, Response& response) {
        select(model::user_model(), request, response);
    });
    app.route(
        Method::GET, "/select/<model>", login_required([](Request& request, Response& response) {
            select(route_model(request.param("model"), model::in_SD_TABLES), request, response);
        }));
    // Two routes share detail, so the id is optional; the POST form carries posted field values.
    app.route({Method::GET, Method::POST}, "/detail/<name>", login_required(detail));
    app.route({Method::GET, Method::POST}, "/detail/<name>/<int:id>", login_required(detail));
    // TaxDocument has a dedicated route next to the generic /add/<model>, handled by
    // add_taxdocument.
    app.route(Method::POST, "/add/TaxDocument", login_required(add_taxdocument));
    app.route(Method::POST, "/add/<model>", login_required(add));
    app.route(Method::POST, "/update/<model>/<int:id>", login_required(update));
    app.route(Method::POST, "/delete/<model>/<int:id>", login_required(remove));
    app.route(Method::POST, "/toggle_hidden/<model>/<int:id>", login_required(toggle_hidden));
    app.route(Method::POST, "/sample/taken/<int:id>", login_required(sample_taken));
    app.route(Method::POST, "/update_nonmodel/<name>/<int:id>", login_required(update_nonmodel));
    app.route(Method::POST, "/produce", login_required(produce));
    app.route(Method::POST, "/cancel_order/<int:id>", login_required(cancel_order));
    app.route(Method::POST, "/do_reexport_materials",
              login_required([](Request& /*request*/, Response& response) {
                  // Setting the atomic flag is all this route does; the export is left to whatever
                  // reads glo::export_material_ini.
                  glo::export_material_ini.store(true);
                  response.set_json(message_response("{reexported_materials_ini}"));
              }));

    // The print clients keep this request open and receive every print job as an event. With
    // the login module on, a print client logs in as a user first, like the browser: the jobs
    // open the printouts (their links are signed), so the stream is not for anybody who
    // reaches the port.
    app.route(
        Method::GET, "/print_stream", login_required([](Request& /*request*/, Response& response) {
            // no-cache keeps browsers and proxies from caching or replaying the event stream.
            response.set_header("Cache-Control", "no-cache");
            response.set_stream("text/event-stream", production::print_queue().event_stream());
        }));
    app.route(Method::POST, "/print/send", login_required([](Request& request, Response& response) {
                  production::send_to_printers(json_mapping(request));
                  response.set_json(message_response("Sent to printers"));
              }));

    // Files are served from under static_files by the path parameter named "file".
    const qel::http::StaticFolder static_folder(folders.static_files);
    app.route(Method::GET, "/static/<path:file>", static_folder.handler("file"));
}

} // namespace

std::shared_ptr<qel::http::App> make_gui_app(const GuiFolders& folders) {
    auto app = std::make_shared<qel::http::App>();
    // Every handler runs inside with_request_session, so handlers and login_required can read the
    // session user.
    app->set_handler_wrapper(with_request_session);
    app->set_error_hook(handle_errors);
    // The forms are registered before the routes are added. Registering a name again replaces the
    // stored pointer, and the map is shared by every app in the process.
    register_nonmodel_form("Expeditions", expeditions_form());
    register_nonmodel_form("OrderDelivery", order_delivery_form());
    add_routes(*app, folders);
    return app;
}

void audit_action(const std::string& message) {
    // Forwards the text to the model's audit log unchanged.
    model::audit_action(message);
}

bool _bool_from_param(const std::optional<std::string>& text, bool default_value) {
    // Forwards to bool_from_param, which returns default_value when no text is given.
    return bool_from_param(text, default_value);
}

namespace {

// How one kind of failure is answered: its status (0: the failure's own) and whether it is
// logged with its trace as an unexpected failure.
struct FailureAnswer {
    // A plain function pointer keeps the table constexpr.
    bool (*matches)(const std::exception& failure);
    int status;
    bool logged;
};

// Tests by dynamic_cast whether the failure is a Kind or derives from it.
template <class Kind>
bool is_a(const std::exception& failure) {
    if constexpr (std::is_same_v<Kind, std::exception>) {
        // Every failure; a cast to its own type, compared with null, fails the release build.
        return true;
    } else {
        return dynamic_cast<const Kind*>(&failure) != nullptr;
    }
}

// The one table from the kind of a failure to the GUI's answer, tried in this order; a failure
// of no kind listed is unexpected: 500, logged with its trace.
constexpr FailureAnswer FAILURE_ANSWERS[] = {
    {is_a<ApiException>, 0, false},           // its own status (400, 401, 403, 404, 503, 500)
    {is_a<DoesNotExist>, 404, false},         // a record the caller named by table only
    {is_a<model::RuleViolation>, 400, false}, // a record rule refused the save
    {is_a<db::IntegrityError>, 400, false},   // a duplicate, a reference to nothing
    {is_a<std::exception>, 500, true},        // value errors of fields and rules, and the rest
};

// Builds the JSON body for a failure. A TemplateError adds its traceback, an ApiException gives
// its message, and a DoesNotExist builds captions from the model, so "Order" gives "{Order} {does
// not exist}". Anything else gives what().
Value failure_body(const std::exception& failure) {
    // TemplateError is tested before ApiException, so its traceback is sent whenever it matches.
    if (const auto* template_error = dynamic_cast<const TemplateError*>(&failure)) {
        return {{"error", template_error->message()}, {"traceback", template_error->traceback()}};
    }
    if (const auto* api_error = dynamic_cast<const ApiException*>(&failure)) {
        return {{"error", api_error->message()}};
    }
    if (const auto* missing = dynamic_cast<const DoesNotExist*>(&failure)) {
        return {{"error", "{" + missing->model() + "} {does not exist}"}};
    }
    return {{"error", failure.what()}};
}

} // namespace

void handle_errors(const Request& request, Response& response, const std::exception_ptr& error) {
    // API paths get the API's own failure answer, not the table below.
    if (is_api_path(request.path())) {
        answer_api_failure(request, response, error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const qel::http::HttpError& failure) {
        // HttpError, such as the 400 from json_mapping, is answered by the HTTP library's own
        // writer.
        qel::http::write_error_answer(failure, response);
    } catch (const std::exception& failure) {
        // The first matching kind wins, and the last row matches every std::exception, so the loop
        // always answers. For example, a DoesNotExist that is not an ApiException gets 404.
        for (const FailureAnswer& kind : FAILURE_ANSWERS) {
            if (!kind.matches(failure)) {
                continue;
            }
            if (kind.logged) {
                spdlog::error("Exception when calling {}\n{}", request.url(),
                              qel::format_exception(error));
            }
            const auto* api_error = dynamic_cast<const ApiException*>(&failure);
            // Status 0 occurs only in the ApiException row, which matches only ApiExceptions, so
            // api_error is non-null whenever it is dereferenced.
            response.set_status(kind.status != 0 ? kind.status : api_error->status());
            response.set_json(failure_body(failure));
            return;
        }
    } catch (...) {
        // A thrown value that is not a std::exception is logged and answered 500 with a fixed
        // text.
        spdlog::error("Exception when calling {}\n{}", request.url(), qel::format_exception(error));
        response.set_status(500);
        response.set_json({{"error", "unknown error"}});
    }
}

// Returns the model for name, or throws. A name in the given set is allowed. An administered table
// is also allowed when the login module is on and the user may edit users. For example, an
// administered table outside the set with the login module off throws InsufficientPrivileges
// "module_login needed".
const model::Model& route_model(const std::string& name, bool (*in_set)(const std::string&)) {
    const model::Model* declared = model::find_model(name);
    const bool users_table = declared != nullptr && declared->facts().administered;
    const bool allowed =
        in_set(name) || (users_table && module_login() && model::session_user::can_edit_users());
    if (allowed) {
        // Tables of modules that this build does not have yet are as unknown as any other name.
        if (const model::Model* table = model::find_model(name)) {
            return *table;
        }
    } else if (users_table) {
        throw InsufficientPrivileges(
            name + " editing not allowed - " +
            (module_login() ? "Need superuser privileges" : "module_login needed"));
    }
    // Reached for allowed names with no model and for names that are neither in the set nor
    // administered, so both answer alike.
    throw InstanceNotFound("Model " + name + " does not exist");
}

void register_nonmodel_form(const std::string& name, const model::BaseForm& form) {
    const std::lock_guard lock(nonmodel_mutex);
    // Registering a name again replaces the earlier form.
    nonmodel_registry()[name] = &form;
}

const model::BaseForm& nonmodel_form(const std::string& name) {
    std::string_view bare = name;
    // The prefix is optional, so "NonModel_X" and "X" find the same form.
    if (bare.starts_with(NONMODEL_PREFIX)) {
        bare.remove_prefix(NONMODEL_PREFIX.size());
    }
    const std::lock_guard lock(nonmodel_mutex);
    const auto& forms = nonmodel_registry();
    const auto found = forms.find(bare);
    if (found == forms.end()) {
        // The message keeps the name as given, including any prefix.
        throw InstanceNotFound("NonModel " + name + " does not exist");
    }
    return *found->second;
}

void serve_logo(const std::string& logo_folder, const std::string& stored_name,
                Response& response) {
    // Both the rejected name and the missing file build the same exception, so the answer does not
    // tell them apart.
    const auto missing = [&] {
        return InstanceNotFound("Logo file `" + stored_name + "` not found");
    };
    // A plain name of the folder: no separator of either kind, nothing that leads out of it.
    if (stored_name.empty() || stored_name == "." || stored_name == ".." ||
        stored_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        throw missing();
    }
    try {
        qel::http::StaticFolder(logo_folder).serve(stored_name, response);
    } catch (const qel::http::HttpError&) {
        throw missing();
    }
}

} // namespace qeldispatch::web
