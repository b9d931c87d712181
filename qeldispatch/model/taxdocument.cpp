/*
 * Defines the tax document table and the rules around it: it builds the table's declaration, works
 * out each document's amounts from the billed items linked to it, numbers new documents and keeps
 * issued ones from changing. A request normally arrives through taxdocument_request_from_body,
 * which turns the add route's body into a TaxDocumentRequest. create_with_orders then checks the
 * requested items, fills the document from the request and the setup, saves it and links the
 * items, all in one transaction. Amounts are never stored; each read sums the linked items through
 * billable_kinds and passes the sum to calc_tax_amounts. The enhanced, template and form mappings
 * show those derived values, and from_json_dict refuses edits to every stored field except the
 * note.
 */
#include "qeldispatch/model/taxdocument.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/form.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

namespace qeldispatch::model {

namespace {

// Computed keys of the enhanced mapping start with an underscore, and from_enhanced_dict drops
// every underscore key for stored documents, so these shown values are never written back as
// fields.
constexpr const char* CUSTOMER_NAME = "_customer_name";
constexpr const char* PAYMENT_TYPE_NAME = "_payment_type_name";
constexpr const char* T_ISSUE_STR = "_t_issue_str";
constexpr const char* T_TAX_STR = "_t_tax_str";
constexpr const char* FULL_NUMBER = "_full_number";
constexpr const char* PRICE_GRAND_TOTAL_STR = "_price_grand_total_str";
// The separator between the parts of an item's line label: a middle dot with a space on each side.
constexpr const char* LABEL_SEPARATOR = " \u00B7 ";

// A value counts as empty when it is null, 0 or an empty text.
bool is_empty_value(const Value& value) {
    // Only a number equal to zero or an empty text counts as empty besides null, so the text "0"
    // is not empty while the number 0.0 is.
    return value.is_null() || (value.is_number() && value.get<double>() == 0) ||
           (value.is_string() && value.get<std::string>().empty());
}

// The extra row action that points each listed document at its printout route.
ListAction printout_action() {
    return {.action = {{"icon", "fa-file-invoice-dollar text-success"},
                       {"name", "{taxdocument_printout}"},
                       {"href", "print/taxdocument/:id?lang=:lang"}}};
}

// Columns backed by a stored field are ordered by that field; the computed underscore columns are
// unordered because no column in the table holds them. The unique number is what save's own number
// check stands in front of.
TableDeclaration taxdocument_declaration() {
    TableFacts facts{
        .position = 19,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .order_by_default = "!number",
        .add_button = true,
        .row_actions = EDIT | REMOVE,
        .extra_actions = {printout_action()},
        .lists_menu = {{"/taxdocuments", "{TaxDocuments}", 11, Switch::MODULE_PRICES, true}},
    };
    // The three "_..._numbers_str" columns are filled by put_item_keys in as_enhanced_dict, and
    // the other underscore columns by as_enhanced_dict itself.
    std::vector<ListColumn> columns = {
        list_column(FULL_NUMBER)
            .with_title("{taxdocument_printout_no}")
            .ordered_by(taxdocument::number),
        list_column(T_ISSUE_STR).with_title("{date_issue}").ordered_by(taxdocument::t_issue),
        list_column(T_TAX_STR).with_title("{date_tax}").ordered_by(taxdocument::t_tax),
        list_column(CUSTOMER_NAME).with_title("{Customer}").unordered(),
        list_column(PAYMENT_TYPE_NAME)
            .with_title("{payment_type_name}")
            .ordered_by(taxdocument::payment_type),
        list_column("_order_numbers_str").with_title("{Orders}").unordered(),
        list_column("_pump_order_numbers_str").with_title("{PumpOrders}").unordered(),
        list_column("_material_sale_numbers_str").with_title("{MaterialSales}").unordered(),
        list_column(PRICE_GRAND_TOTAL_STR).with_title("{total}").unordered().aligned("right"),
        list_column(taxdocument::note).with_title("{note}"),
    };
    return {
        TableSpec(
            "TaxDocument", AUDITED,
            {
                timestamp_field(taxdocument::t),
                integer_field(taxdocument::number).set_unique(),
                text_field(taxdocument::number_prefix).set_default(""),
                nullable_foreign_key(taxdocument::customer, "Customer", OnDelete::RESTRICT),
                timestamp_field(taxdocument::t_issue),
                timestamp_field(taxdocument::t_tax),
                int_enum_field(taxdocument::payment_type, payment_type_enumeration()),
                real_field(taxdocument::vat_rate).set_nullable(),
                text_field(taxdocument::currency).set_nullable(),
                int_enum_field(taxdocument::rounding_policy, tax_rounding_policy_enumeration())
                    .set_nullable(),
                text_field(taxdocument::note).set_nullable().set_default(""),
            }),
        std::move(facts),
        {},
        std::move(columns),
    };
}

// Current Unix time in whole seconds; save uses it for unset times and create_with_orders for
// unset issue and tax dates.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The date part (the first word) of a time in the setup's format; empty without a time.
std::string date_part(std::optional<long long> instant) {
    if (!instant) {
        return "";
    }
    // Everything before the first space is kept; if the formatted text has no space, find gives
    // npos and the whole text is returned.
    const std::string text = to_human_datetime(static_cast<double>(*instant));
    return text.substr(0, text.find(' '));
}

// Money as text with the given decimal mark; an empty text when safe_round gives nothing back.
std::string money_text(double amount, bool decimal_comma) {
    return safe_round(amount, std::nullopt, decimal_comma ? DecimalMark::COMMA : DecimalMark::POINT)
        .value_or("");
}

// Empty parts are skipped so no separator is doubled: {"a", "", "b"} joined with ", " gives "a,
// b", and all-empty parts give "".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) {
        if (part.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

// The related record's "name" when it is a text; a missing record or a non-text name both give an
// empty text.
std::string name_of(const std::optional<Record>& record) {
    return record ? record->get(std::string_view("name")).is_string()
                        ? record->get(std::string_view("name")).get<std::string>()
                        : std::string()
                  : std::string();
}

// The prefix followed by the number, e.g. prefix "Z" and number 15 give "Z15"; a missing number
// shows as "0".
std::string order_number(const Record& order) {
    return order.get(order::number_prefix).value_or("") +
           std::to_string(order.get(order::number).value_or(0));
}

// The id list of `key` in the body: an array of whole numbers (texts of whole numbers too).
std::vector<long long> id_list(const Value& body, const std::string& key) {
    // A missing or null key gives an empty list; anything other than an array is refused. Each
    // element must be a whole number or a text that parses as one, so 1.5, true or "abc" refuse
    // the whole list.
    std::vector<long long> ids;
    if (!body.contains(key) || body[key].is_null()) {
        return ids;
    }
    if (!body[key].is_array()) {
        throw UserInputError("{" + key + "} must be a list");
    }
    for (const auto& value : body[key]) {
        if (value.is_number_integer()) {
            ids.push_back(value.get<long long>());
        } else if (value.is_string()) {
            if (const auto id = qel::text::parse_integer(value.get<std::string>())) {
                ids.push_back(*id);
                continue;
            }
            throw UserInputError("{" + key + "} must be a list");
        } else {
            throw UserInputError("{" + key + "} must be a list");
        }
    }
    return ids;
}

// Null, false and an empty text are unticked; any other value, such as true or a non-empty text,
// counts as ticked.
bool is_ticked(const Value& value) {
    if (value.is_null() || value == false) {
        return false;
    }
    return !(value.is_string() && value.get<std::string>().empty());
}

// A time of the body: the Unix seconds under `key`, else the "_..._human" text read in the
// setup's format; nothing when neither is given.
std::optional<long long> body_time(const Value& body, const std::string& key) {
    // A number is floored, so 1700000000.7 becomes 1700000000; a text must parse as a real and is
    // floored the same way. Any other type, or an unparsable text, is refused instead of falling
    // back to the human field.
    if (body.contains(key) && !body[key].is_null()) {
        const Value& value = body[key];
        if (value.is_number()) {
            return static_cast<long long>(std::floor(value.get<double>()));
        }
        if (value.is_string()) {
            if (const auto seconds = qel::text::parse_real(value.get<std::string>())) {
                return static_cast<long long>(std::floor(*seconds));
            }
        }
        throw UserInputError("{taxdocument_invalid_time}");
    }
    // With the key missing or null, the human text is read; for "t_issue" that is
    // "_t_issue_human", the field get_form shows.
    const std::string human = "_" + key + "_human";
    if (body.contains(human) && body[human].is_string() &&
        !body[human].get<std::string>().empty()) {
        std::optional<double> instant;
        try {
            instant = from_human_datetime(body[human].get<std::string>());
        } catch (const std::exception&) {
            throw UserInputError("{taxdocument_invalid_time}");
        }
        // A human text that is read without an exception but yields no time leaves the result
        // empty, as if nothing had been given.
        if (instant) {
            return static_cast<long long>(std::floor(*instant));
        }
    }
    return std::nullopt;
}

} // namespace

// ---- amounts ----

bool rounds_to_whole(std::optional<long long> rounding_policy,
                     std::optional<long long> payment_type) {
    // Without a policy there is no rounding. ALWAYS rounds every document, CASH rounds only when
    // the payment type is cash, and NEVER or any value outside the switch falls through to false.
    if (!rounding_policy) {
        return false;
    }
    switch (static_cast<TaxRoundingPolicy>(*rounding_policy)) {
    case TaxRoundingPolicy::ALWAYS:
        return true;
    case TaxRoundingPolicy::CASH:
        return payment_type == static_cast<long long>(PaymentType::CASH);
    case TaxRoundingPolicy::NEVER:
        break;
    }
    return false;
}

// Net and VAT are each rounded to hundredths before summing. Example: items_net 1234.567 and rate
// 21 give net 1234.57, VAT 1234.57 × 0.21 = 259.2597 → 259.26, total 1493.83. When rounding to
// whole, to_pay = ceil(1493.83) = 1494 and rounding = 0.17; otherwise to_pay equals the total and
// rounding is 0.
TaxAmounts calc_tax_amounts(double items_net, std::optional<double> vat_rate,
                            std::optional<long long> payment_type,
                            std::optional<long long> rounding_policy) {
    using qel::text::round_half_up;
    TaxAmounts amounts;
    amounts.net = round_half_up(items_net, 2);
    // No rate means no VAT at all, not a rate of zero read from elsewhere.
    amounts.vat = vat_rate ? round_half_up(amounts.net * *vat_rate / 100.0, 2) : 0.0;
    // Both parts are whole hundredths: their sum only needs the binary noise taken off.
    amounts.grand_total = round_half_up(amounts.net + amounts.vat, 2);
    amounts.rounds_to_whole = rounds_to_whole(rounding_policy, payment_type);
    // ceil always goes up toward the next whole number, so a positive total is never rounded down
    // in the customer's favour.
    amounts.to_pay = amounts.rounds_to_whole ? std::ceil(amounts.grand_total) : amounts.grand_total;
    amounts.rounding = round_half_up(amounts.to_pay - amounts.grand_total, 2);
    if (amounts.rounding == 0) {
        amounts.rounding = 0; // never -0
    }
    return amounts;
}

// ---- the kinds of billed items ----

std::string order_line_label(const Record& order) {
    // The parts are number, time, customer, site, recipe, volume, cars and comment; join drops
    // empty ones, so an order without a site or comment gets no empty slots between separators.
    const OrderModel& orders = order_model();
    std::vector<std::string> parts;
    parts.push_back("#" + order_number(order));
    const auto t = order.get(order::t);
    parts.push_back(t ? to_human_datetime(static_cast<double>(*t)) : "");
    // The related customer's name comes first; the order's own stored customer_name is used only
    // when that gives an empty text.
    std::string customer = name_of(orders.related(order, order::customer.name));
    if (customer.empty()) {
        customer = order.get(order::customer_name).value_or("");
    }
    parts.push_back(customer);
    parts.push_back(order.get(order::construction_site_name).value_or(""));
    parts.push_back(order.get(order::recipe_name).value_or(""));
    // The volume always shows two decimals, e.g. 8 shows as "8.00 m³".
    parts.push_back(qel::text::fixed_text(order.get(order::volume).value_or(0.0), 2) + " m³");
    std::vector<std::string> cars;
    // One registration number per delivery of the order, joined with commas into a single part.
    for (const auto& load : orders.deliveries(order)) {
        cars.push_back(load.get(delivery::car_registration_number).value_or(""));
    }
    parts.push_back(join(cars, ", "));
    parts.push_back(order.get(order::comment).value_or(""));
    return join(parts, LABEL_SEPARATOR);
}

// The position of each kind matters: create_with_orders, as_enhanced_dict and as_template_dict
// read index 0 as orders, 1 as pump orders and 2 as material sales, and treat an index past the
// end as a kind with no table. A new kind must be added in that order.
const std::vector<BillableKind>& billable_kinds() {
    static const std::vector<BillableKind> kinds = {
        {
            .table = "Order",
            .not_found = "{taxdocument_orders_not_found}",
            .already_linked = "{taxdocument_order_already_linked}",
            .pick_prefix = "_order_pick_",
            .line_prefix = "_order_line_",
            .pick_heading = "{taxdocument_pick_orders}",
            .list_heading = "{Orders}",
            .enhanced_prefix = "_order",
            .printout_key = "_orders",
            .total = [](const Record& order) { return OrderCalc(order).calc_price_total(); },
            .line_label = order_line_label,
        },
    };
    return kinds;
}

namespace {

// A kind whose table was never declared is a programming error, not a user error, so it throws
// logic_error.
const Model& kind_model(const BillableKind& kind) {
    const Model* model = find_model(kind.table);
    if (model == nullptr) {
        throw std::logic_error("billable table " + kind.table + " is not declared");
    }
    return *model;
}

// The enhanced keys of a kind without a table of its own yet: none billed.
void put_item_keys(Value& mapping, const std::string& prefix, const std::vector<Record>& items,
                   const std::function<std::string(const Record&)>& number) {
    // Each item is expected to have an id, since it is dereferenced without a check; the three
    // keys get the ids, the joined numbers and the count.
    Value ids = Value::array();
    std::vector<std::string> numbers;
    for (const auto& item : items) {
        ids.push_back(*item.id());
        numbers.push_back(number(item));
    }
    mapping[prefix + "_ids"] = std::move(ids);
    mapping[prefix + "_numbers_str"] = join(numbers, ", ");
    mapping[prefix + "_count"] = items.size();
}

// Reads the generic "number_prefix" and "number" fields by name so it serves any kind; unlike
// order_number, a missing number gives an empty text, not "0".
std::string item_number(const Record& item) {
    const Value& prefix = item.get(std::string_view("number_prefix"));
    const Value& number = item.get(std::string_view("number"));
    return (prefix.is_string() ? prefix.get<std::string>() : std::string()) +
           (number.is_number_integer() ? std::to_string(number.get<long long>()) : std::string());
}

} // namespace

// An item that is not stored yet may not arrive already linked to a document; a stored item is
// checked against its stored row by the overload below.
void enforce_link_freeze(const Model& items, const Record& item) {
    const Value& document = item.get(std::string_view("taxdocument"));
    if (!item.is_stored()) {
        if (!document.is_null()) {
            throw UserInputError("{taxdocument_item_taxdocument_frozen}");
        }
        return;
    }
    enforce_link_freeze(item, items.stored_row(*item.id()));
}

// Only an item whose stored row already has a document is frozen: its customer and its document
// must then both stay as stored. An unlinked stored item can change freely, so linking itself has
// to bypass this check.
void enforce_link_freeze(const Record& item, const std::optional<Record>& stored) {
    const Value& document = item.get(std::string_view("taxdocument"));
    if (!stored || stored->get(std::string_view("taxdocument")).is_null()) {
        return;
    }
    if (stored->get(std::string_view("customer")) != item.get(std::string_view("customer"))) {
        throw UserInputError("{taxdocument_item_customer_frozen}");
    }
    if (stored->get(std::string_view("taxdocument")) != document) {
        throw UserInputError("{taxdocument_item_taxdocument_frozen}");
    }
}

// ---- the table ----

TaxDocumentModel::TaxDocumentModel() : Model(taxdocument_declaration()) {}

std::string TaxDocumentModel::full_number(const Record& record) const {
    return record.get(taxdocument::number_prefix).value_or("") +
           std::to_string(record.get(taxdocument::number).value_or(0));
}

// An unsaved document has no id for anything to refer to, so it has no items; otherwise these are
// the rows of the kind's table whose "taxdocument" column points at this document.
std::vector<Record> TaxDocumentModel::items(const Record& document,
                                            const BillableKind& kind) const {
    if (!document.is_stored()) {
        return {};
    }
    return referring(document, kind_model(kind), "taxdocument");
}

// Each of these getters recomputes every amount and reads the linked items again; a caller needing
// several values should call amounts once, as the mappings do.
double TaxDocumentModel::calc_price_net(const Record& document) const {
    return amounts(document).net;
}
double TaxDocumentModel::calc_price_vat(const Record& document) const {
    return amounts(document).vat;
}
double TaxDocumentModel::calc_price_grand_total(const Record& document) const {
    return amounts(document).grand_total;
}
// Needs only the document's own policy and payment type, not its items.
bool TaxDocumentModel::rounds_to_whole(const Record& document) const {
    return model::rounds_to_whole(document.get(taxdocument::rounding_policy),
                                  document.get(taxdocument::payment_type));
}
double TaxDocumentModel::calc_price_to_pay(const Record& document) const {
    return amounts(document).to_pay;
}
double TaxDocumentModel::calc_price_rounding(const Record& document) const {
    return amounts(document).rounding;
}

// Item totals are summed unrounded, and rounding happens once in calc_tax_amounts. Two orders of
// 10.004 give net 20.008 → 20.01, where rounding each first would give 20.00.
TaxAmounts TaxDocumentModel::amounts(const Record& document) const {
    double net = 0;
    for (const auto& kind : billable_kinds()) {
        for (const auto& item : items(document, kind)) {
            net += kind.total(item);
        }
    }
    return calc_tax_amounts(net, document.get(taxdocument::vat_rate),
                            document.get(taxdocument::payment_type),
                            document.get(taxdocument::rounding_policy));
}

// Only the full save of a new document takes the numbering path; updates and partial saves go
// straight to the base save with no numbering.
void TaxDocumentModel::save(Record& record, SaveMode mode) const {
    if (record.is_stored() || mode != SaveMode::FULL) {
        Model::save(record, mode);
        return;
    }
    // Numbering and storing in one exclusive transaction: a creation that fails takes its
    // increment back with it, so numbers run on without gaps.
    db::database().with_transaction([&] {
        const long long now = now_seconds();
        // Every unset time among t, t_issue and t_tax gets the same instant.
        for (const auto& field : {taxdocument::t, taxdocument::t_issue, taxdocument::t_tax}) {
            if (!record.get(field)) {
                record.set(field.name, now);
            }
        }
        // A number is drawn from the counter only when none was given; the prefix is copied from
        // the setup at that moment and stored, so later changes to the setup's prefix leave issued
        // numbers as they were.
        if (!record.get(taxdocument::number)) {
            record.set(taxdocument::number.name, raise_counter(state::taxdocument_num_counter));
            record.set(taxdocument::number_prefix,
                       setup_model().setting(setup::taxdocument_number_prefix));
        }
        // A counter set back below the highest issued number: refused with a clear message
        // until the counter is raised again (the unique number would refuse it anyway).
        if (select()
                .where(taxdocument::number.name, "=", record.get(taxdocument::number.name))
                .first()) {
            throw UserInputError("{taxdocument_number_used}");
        }
        Model::save(record, mode);
    });
}

// For a stored document every key other than note and id must match the stored value, so a client
// may resend the whole record unchanged but can change nothing except the note. New documents go
// straight to the base write.
void TaxDocumentModel::from_json_dict(Record& record, const Value& mapping) const {
    if (record.is_stored()) {
        for (const auto& [key, value] : mapping.items()) {
            if (key == taxdocument::note.name || key == "id") {
                continue;
            }
            const auto index = table().field_index(key);
            if (!index) {
                continue; // the base write names the unknown key
            }
            const FieldSpec& field = table().fields()[*index];
            // The given value is converted for its field before the comparison, so it is compared
            // in the stored form, not in the raw form it arrived in.
            const Value given = convert_field_value(name(), field, value);
            if (given != record.get(key)) {
                throw UserInputError("{taxdocument_field_frozen}");
            }
        }
    }
    Model::from_json_dict(record, mapping);
}

void TaxDocumentModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    if (!record.is_stored()) {
        Model::from_enhanced_dict(record, std::move(data), create);
        return;
    }
    // An issued document: the plain fields only. The times shown for people are written with
    // the setup's format, which may drop the seconds; read back, they would differ from the
    // stored times and refuse every edit of the note.
    Value plain = Value::object();
    // Keys such as "_t_issue_human" or "_full_number" are dropped here; "note" and the other plain
    // keys go on to the freeze check.
    for (const auto& [key, value] : data.items()) {
        if (!key.starts_with('_')) {
            plain[key] = value;
        }
    }
    from_json_dict(record, plain);
}

// The setup and the current time are read once before the transaction. Every refusal inside it
// throws before or after save, so a failed request leaves neither a document nor any links behind.
Record TaxDocumentModel::create_with_orders(const TaxDocumentRequest& request) const {
    const Record setup = setup_model().singleton();
    const long long now = now_seconds();
    Record document = new_record();
    db::database().with_transaction([&] {
        std::vector<std::vector<Record>> found;
        // This order must match billable_kinds and the prefixes of as_enhanced_dict: orders, pump
        // orders, material sales.
        const std::vector<const std::vector<long long>*> ids = {
            &request.order_ids, &request.pump_order_ids, &request.material_sale_ids};
        const auto& kinds = billable_kinds();
        for (size_t index = 0; index < ids.size(); ++index) {
            const std::vector<long long>& wanted = *ids[index];
            // A kind past the end of billable_kinds has no table, so asking for any of its items
            // is refused, with the pump order message for index 1 and the material sale message
            // for index 2.
            if (index >= kinds.size()) {
                if (!wanted.empty()) {
                    // The table of these items does not exist in this installation yet.
                    throw UserInputError(index == 1 ? "{taxdocument_pump_orders_not_found}"
                                                    : "{taxdocument_material_sales_not_found}");
                }
                found.emplace_back();
                continue;
            }
            const BillableKind& kind = kinds[index];
            const Model& table = kind_model(kind);
            std::vector<Record> records;
            // Ids are looked up once each; with ids {3, 7} and only 3 found, one record is fewer
            // than the two wanted and the kind's not_found message is raised.
            const std::set<long long> distinct(wanted.begin(), wanted.end());
            for (const long long id : distinct) {
                if (auto record = table.find(id)) {
                    records.push_back(std::move(*record));
                }
            }
            if (records.size() < wanted.size()) {
                throw UserInputError(kind.not_found);
            }
            found.push_back(std::move(records));
        }
        // The document needs at least one item across all kinds, even when every id list was
        // checked above.
        if (std::all_of(found.begin(), found.end(),
                        [](const auto& list) { return list.empty(); })) {
            throw UserInputError("{taxdocument_items_required}");
        }
        // Every item's customer must equal the request's exactly, so a document without a customer
        // can only take items that have none either.
        const Value customer = request.customer ? Value(*request.customer) : Value(nullptr);
        for (size_t index = 0; index < found.size(); ++index) {
            for (const auto& item : found[index]) {
                if (item.get(std::string_view("customer")) != customer) {
                    throw UserInputError("{taxdocument_customer_mismatch}");
                }
                // An item already on another document is refused with its kind's own message,
                // before anything is written.
                if (!item.get(std::string_view("taxdocument")).is_null()) {
                    throw UserInputError(kinds[index].already_linked);
                }
            }
        }
        document.set(taxdocument::customer.name, customer);
        document.set(taxdocument::payment_type,
                     std::optional<long long>(static_cast<long long>(request.payment_type)));
        document.set(taxdocument::t_issue.name, request.t_issue.value_or(now));
        document.set(taxdocument::t_tax.name, request.t_tax.value_or(now));
        // The rate is taken from the request, else from the setup, else left empty, in which case
        // calc_tax_amounts charges no VAT.
        const auto setup_rate = setup.get(setup::vat_rate);
        document.set(taxdocument::vat_rate,
                     request.vat_rate ? request.vat_rate
                     : setup_rate     ? std::optional<double>(static_cast<double>(*setup_rate))
                                      : std::nullopt);
        // Currency and rounding policy fall back the same way, from the request to the setup.
        document.set(taxdocument::currency,
                     request.currency ? request.currency : setup.get(setup::currency_symbol));
        document.set(taxdocument::rounding_policy,
                     request.rounding_policy ? request.rounding_policy
                                             : setup.get(setup::taxdocument_rounding_policy));
        document.set(taxdocument::note, std::optional<std::string>(request.note));
        // The document is stored first so that it has an id for the links written below.
        save(document);
        // Linking bypasses the items' own save: it is the one way in to the link freeze.
        for (size_t index = 0; index < found.size(); ++index) {
            if (found[index].empty()) {
                continue;
            }
            const Model& table = kind_model(kinds[index]);
            for (const auto& item : found[index]) {
                // A direct UPDATE of the item's "taxdocument" column, with the document and item
                // ids bound as parameters; the table and key names come from the item table's
                // declaration.
                db::database().execute("UPDATE " + table.table().sql_name() +
                                           " SET \"taxdocument\" = ? WHERE " +
                                           table.table().sql_primary_key() + " = ?",
                                       {*document.id(), *item.id()});
            }
        }
    });
    return document;
}

// ---- mappings ----

Value TaxDocumentModel::get_default_item() const {
    // A new form starts with the setup's rate and currency and with both human dates set to now,
    // which body_time reads back when no Unix time is sent.
    const Record setup = setup_model().singleton();
    const auto rate = setup.get(setup::vat_rate);
    const std::string now = to_human_datetime(static_cast<double>(now_seconds()));
    return {
        {taxdocument::vat_rate.name, rate ? Value(*rate) : Value(nullptr)},
        {taxdocument::currency.name, setup.get(setup::currency_symbol.name)},
        {"_t_issue_human", now},
        {"_t_tax_human", now},
    };
}

// The amounts are computed once here and shown both as numbers and as texts with a decimal point,
// next to the customer's name, the payment type's translated name and the date-only issue and tax
// dates.
Value TaxDocumentModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[CUSTOMER_NAME] = name_of(related(record, taxdocument::customer.name));
    const auto payment = record.get(taxdocument::payment_type);
    // A payment code that is not a member of the enumeration shows as an empty name instead of
    // being translated.
    mapping[PAYMENT_TYPE_NAME] = payment && payment_type_enumeration().member(*payment) != nullptr
                                     ? payment_type_enumeration().tran(*payment)
                                     : std::string();
    mapping[T_ISSUE_STR] = date_part(record.get(taxdocument::t_issue));
    mapping[T_TAX_STR] = date_part(record.get(taxdocument::t_tax));
    const TaxAmounts sums = amounts(record);
    const std::pair<const char*, double> values[] = {
        {"_price_net", sums.net},
        {"_price_vat", sums.vat},
        {"_price_grand_total", sums.grand_total},
        {"_price_rounding", sums.rounding},
        {"_price_to_pay", sums.to_pay},
    };
    for (const auto& [key, amount] : values) {
        mapping[key] = amount;
        mapping[std::string(key) + "_str"] = money_text(amount, false);
    }
    const auto& kinds = billable_kinds();
    const char* prefixes[] = {"_order", "_pump_order", "_material_sale"};
    // Three fixed slots line up with the prefixes; a slot past the end of billable_kinds is not
    // queried and gets an empty id list, an empty numbers text and a count of 0.
    for (size_t index = 0; index < 3; ++index) {
        std::vector<Record> linked;
        if (index < kinds.size()) {
            linked = items(record, kinds[index]);
        }
        put_item_keys(mapping, prefixes[index], linked, item_number);
    }
    // A document without a number yet shows an empty full number, not "0".
    mapping[FULL_NUMBER] = record.get(taxdocument::number) ? full_number(record) : std::string();
    return mapping;
}

// Builds on the enhanced mapping, adds the customer's mapping and the template mapping of every
// linked item per kind, and rewrites the money texts with the setup's decimal mark over the
// point-only ones.
Value TaxDocumentModel::as_template_dict(const Record& record) const {
    Value mapping = as_enhanced_dict(record);
    // Without a decimal_comma setting the decimal point is used.
    const bool comma = setup_model().setting(setup::decimal_comma).value_or(false);
    const auto customer = related(record, taxdocument::customer.name);
    mapping["_customer"] = customer ? customer_model().as_enhanced_dict(*customer) : Value(nullptr);
    const auto& kinds = billable_kinds();
    const char* keys[] = {"_orders", "_pump_orders", "_material_sales"};
    for (size_t index = 0; index < 3; ++index) {
        Value printouts = Value::array();
        if (index < kinds.size()) {
            const Model& table = kind_model(kinds[index]);
            for (const auto& item : items(record, kinds[index])) {
                printouts.push_back(table.as_template_dict(item));
            }
        }
        mapping[keys[index]] = std::move(printouts);
    }
    // The amounts are computed a second time here; only their texts are replaced, and the numeric
    // "_price_..." values stay from the enhanced mapping.
    const TaxAmounts sums = amounts(record);
    const std::pair<const char*, double> values[] = {
        {"_price_net", sums.net},
        {"_price_vat", sums.vat},
        {"_price_grand_total", sums.grand_total},
        {"_price_rounding", sums.rounding},
        {"_price_to_pay", sums.to_pay},
    };
    for (const auto& [key, amount] : values) {
        mapping[std::string(key) + "_str"] = money_text(amount, comma);
    }
    mapping["_rounds_to_whole"] = sums.rounds_to_whole;
    // The document's own rate: a document issued without VAT prints no rate.
    const auto rate = record.get(taxdocument::vat_rate);
    // The rate is shown with one decimal in the setup's decimal mark; no stored rate gives an
    // empty text.
    mapping["_vat_rate_str"] =
        rate ? safe_round(*rate, 1, comma ? DecimalMark::COMMA : DecimalMark::POINT).value_or("")
             : std::string();
    return mapping;
}

// Data with a non-null id shows an issued document: a read-only summary, the editable note and one
// read-only line per linked item. Any other data builds the creation form with a customer,
// pickable unbilled items and the document's values.
FormAndData TaxDocumentModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    Value fields = Value::array();
    const auto& kinds = billable_kinds();
    const bool existing = item.is_object() && item.contains("id") && !item["id"].is_null();
    if (existing) {
        Value read_only_fields[] = {
            {{"k", FULL_NUMBER}, {"title", "{taxdocument_printout_no}"}},
            {{"k", T_ISSUE_STR}, {"title", "{date_issue}"}},
            {{"k", T_TAX_STR}, {"title", "{date_tax}"}},
            {{"k", CUSTOMER_NAME}, {"title", "{Customer}"}},
            {{"k", PAYMENT_TYPE_NAME}, {"title", "{payment_type_name}"}},
            {{"k", taxdocument::vat_rate.name}, {"title", "{vat_rate}"}},
            {{"k", taxdocument::currency.name}, {"title", "{currency_symbol}"}},
            {{"k", "_price_net_str"}, {"title", "{total}"}},
        };
        for (auto& field : read_only_fields) {
            field["_read_only"] = true;
            fields.push_back(std::move(field));
        }
        fields.push_back(form_field::stretched(taxdocument::note.name, "{note}"));
        // The document is reloaded by the id in the data to list its items; an id that no longer
        // exists shows no item lines.
        const std::optional<Record> document = find(item["id"].get<long long>());
        for (const auto& kind : kinds) {
            const std::vector<Record> linked =
                document ? items(*document, kind) : std::vector<Record>{};
            if (linked.empty()) {
                continue;
            }
            fields.push_back(form_field::header(kind.list_heading));
            for (const auto& line : linked) {
                // Each line gets a key such as "_order_line_42", and its label is put into the
                // form data under that key so the read-only field has something to show.
                const std::string key = kind.line_prefix + std::to_string(*line.id());
                item[key] = kind.line_label(line);
                fields.push_back({{"k", key}, {"_read_only", true}, {"full_width", true}});
            }
        }
        result.form["fields"] = std::move(fields);
        return result;
    }

    // A new document: the customer, the unbilled items to pick, then the document's values.
    if (!item.is_object()) {
        item = Value::object();
    }
    // With no customer chosen, the first ticked pick whose item has a customer sets it, kinds in
    // their fixed order and picks in the data's own key order; the chosen id is also written into
    // the data so the customer field shows it.
    Value customer = item.value(taxdocument::customer.name, Value(nullptr));
    if (is_empty_value(customer)) {
        // The first ticked pick whose item has a customer chooses it.
        for (const auto& kind : kinds) {
            const Model& table = kind_model(kind);
            for (const auto& [key, value] : item.items()) {
                if (!key.starts_with(kind.pick_prefix) || !is_ticked(value)) {
                    continue;
                }
                // A pick key whose suffix is not a whole number is skipped, as is a pick whose
                // item is missing or has no customer.
                const auto id = qel::text::parse_integer(key.substr(kind.pick_prefix.size()));
                if (!id) {
                    continue;
                }
                const auto picked = table.find(*id);
                if (picked && !picked->get(std::string_view("customer")).is_null()) {
                    customer = picked->get(std::string_view("customer"));
                    item[taxdocument::customer.name] = customer;
                    break;
                }
            }
            if (!is_empty_value(customer)) {
                break;
            }
        }
    }
    fields.push_back(make_smart_field(customer_model().select().visible_only().order_by("name"),
                                      taxdocument::customer.name, false, false, true, nullptr,
                                      "{Customer}"));
    bool any_unlinked = false;
    for (const auto& kind : kinds) {
        const Model& table = kind_model(kind);
        // Candidates are the kind's unlinked items, narrowed to the chosen customer when there is
        // one; a kind with none gets no heading.
        Query unlinked = table.select().where_null("taxdocument");
        if (!is_empty_value(customer)) {
            unlinked.where("customer", "=", customer);
        }
        unlinked.order_by("id", true);
        const std::vector<Record> candidates = unlinked.all();
        if (candidates.empty()) {
            continue;
        }
        any_unlinked = true;
        fields.push_back(form_field::header(kind.pick_heading));
        for (const auto& candidate : candidates) {
            // The checkbox key is the kind's pick_prefix plus the item id, the same form
            // taxdocument_request_from_body reads back.
            Value box = form_field::checkbox(kind.pick_prefix + std::to_string(*candidate.id()),
                                             kind.line_label(candidate));
            box["full_width"] = true;
            fields.push_back(std::move(box));
        }
    }
    // When no kind offers any unlinked item, a single info box says so instead of empty headings.
    if (!any_unlinked) {
        fields.push_back({{"_infobox", true},
                          {"text", "{taxdocument_no_unlinked_items}"},
                          {"level", "info"},
                          {"full_width", true}});
    }
    fields.push_back(form_field::choice(taxdocument::payment_type.name, "{payment_type_name}",
                                        payment_type_enumeration().form_options()));
    // The dates are edited as human texts; body_time reads them through the "_..._human" fallback.
    fields.push_back(form_field::text("_t_issue_human", "{date_issue}"));
    fields.push_back(form_field::text("_t_tax_human", "{date_tax}"));
    fields.push_back(form_field::number(taxdocument::vat_rate.name, "{vat_rate}"));
    fields.push_back(form_field::text(taxdocument::currency.name, "{currency_symbol}"));
    fields.push_back(form_field::stretched(taxdocument::note.name, "{note}"));
    result.form["fields"] = std::move(fields);
    return result;
}

// One shared instance, built on first use and kept for the program's lifetime.
const TaxDocumentModel& taxdocument_model() {
    static const TaxDocumentModel model;
    return model;
}

// ---- the add route's body ----

TaxDocumentRequest taxdocument_request_from_body(const Value& body) {
    // Ids come from the explicit lists first; each ticked pick checkbox then appends its id, so
    // "_order_pick_42": true adds 42 to order_ids. A pick whose suffix does not parse is ignored.
    TaxDocumentRequest request;
    request.order_ids = id_list(body, "order_ids");
    request.pump_order_ids = id_list(body, "pump_order_ids");
    request.material_sale_ids = id_list(body, "material_sale_ids");
    const std::pair<const char*, std::vector<long long>*> picks[] = {
        {"_order_pick_", &request.order_ids},
        {"_pump_order_pick_", &request.pump_order_ids},
        {"_material_sale_pick_", &request.material_sale_ids},
    };
    for (const auto& [key, value] : body.items()) {
        for (const auto& [prefix, ids] : picks) {
            if (key.starts_with(prefix) && is_ticked(value)) {
                if (const auto id = qel::text::parse_integer(key.substr(strlen(prefix)))) {
                    ids->push_back(*id);
                }
            }
        }
    }
    // Refused only when all three lists are empty after both sources are read.
    if (request.order_ids.empty() && request.pump_order_ids.empty() &&
        request.material_sale_ids.empty()) {
        throw UserInputError("{taxdocument_items_required}");
    }
    // A missing, null or empty payment type is refused as required. Any other value must be a
    // whole number, or a text of one, naming a member of the payment type enumeration.
    const Value payment = body.value(taxdocument::payment_type.name, Value(nullptr));
    if (payment.is_null() || (payment.is_string() && payment.get<std::string>().empty())) {
        throw UserInputError("{taxdocument_payment_type_required}");
    }
    std::optional<long long> payment_code;
    if (payment.is_number_integer()) {
        payment_code = payment.get<long long>();
    } else if (payment.is_string()) {
        payment_code = qel::text::parse_integer(payment.get<std::string>());
    }
    if (!payment_code || payment_type_enumeration().member(*payment_code) == nullptr) {
        throw UserInputError("{invalid_payment_type}");
    }
    request.payment_type = static_cast<PaymentType>(*payment_code);

    // "customer_id" is tried first and the customer field second; a non-empty value must be a
    // whole number, or a text of one, naming an existing customer. Leaving both empty means a
    // document without a customer.
    Value customer = body.value("customer_id", Value(nullptr));
    if (is_empty_value(customer)) {
        customer = body.value(taxdocument::customer.name, Value(nullptr));
    }
    if (!is_empty_value(customer)) {
        std::optional<long long> id;
        if (customer.is_number_integer()) {
            id = customer.get<long long>();
        } else if (customer.is_string()) {
            id = qel::text::parse_integer(customer.get<std::string>());
        }
        if (!id || !customer_model().find(*id)) {
            throw UserInputError("{This customer does not exist}");
        }
        request.customer = id;
    }
    // Times left out stay empty here, and create_with_orders then uses the current time.
    request.t_issue = body_time(body, taxdocument::t_issue.name);
    request.t_tax = body_time(body, taxdocument::t_tax.name);
    // A rate goes through the field's own conversion; a result that is not a number leaves the
    // request without a rate, and the setup's rate is used instead.
    const Value rate = body.value(taxdocument::vat_rate.name, Value(nullptr));
    if (!rate.is_null() && !(rate.is_string() && rate.get<std::string>().empty())) {
        const TableSpec& table = taxdocument_model().table();
        const Value converted = convert_field_value(
            table.name(), table.fields()[*table.field_index(taxdocument::vat_rate.name)], rate);
        if (converted.is_number()) {
            request.vat_rate = converted.get<double>();
        }
    }
    // Only a non-empty text is taken as the currency; anything else leaves it to the setup.
    const Value currency = body.value(taxdocument::currency.name, Value(nullptr));
    if (currency.is_string() && !currency.get<std::string>().empty()) {
        request.currency = currency.get<std::string>();
    }
    const Value note = body.value(taxdocument::note.name, Value(nullptr));
    // A missing or non-text note becomes an empty text.
    request.note = note.is_string() ? note.get<std::string>() : std::string();
    return request;
}

} // namespace qeldispatch::model
