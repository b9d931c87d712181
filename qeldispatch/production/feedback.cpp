/*
 * Files the reports a concrete plant writes, INI-style documents told apart by their suffix, into
 * orders, deliveries, batches, dosed materials and stock movements. process_input_file reads the
 * bytes and their SHA-256 digest first, then, inside one database transaction, claims the filing
 * by base name and digest and runs file_report; a claim that is refused counts as a filing done
 * before, so the report is archived without being filed again. file_report finds the order by its
 * ID or its Number, requires the sections its suffix needs, moves the order's status, chooses or
 * creates the delivery, writes the batch and then its dosed materials and stock movements. The
 * FilingResult it returns then drives the print offer, which runs outside the transaction.
 */
#include "qeldispatch/production/feedback.hpp"

#include "common/comm/folder_scan.hpp"
#include "common/text/encoding.hpp"
#include "common/text/excerpt.hpp"
#include "common/text/number_text.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/filed_report.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/stock_movement.hpp"
#include "qeldispatch/production/print_jobs.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

namespace qeldispatch::production {

namespace {

using model::OrderStatus;
using model::Record;
using model::Value;
namespace order_f = model::order;
namespace delivery_f = model::delivery;
namespace batch_f = model::batch;
namespace material_f = model::batch_material;
namespace snapshot_f = model::order_material;
namespace movement_f = model::stock_movement;

// ---- values of the reports ----

const Value& entry(const CommRecord& record, const char* key) {
    // A static null lets every caller bind a const reference without a copy; a record that is not
    // an object and a missing key both read as null.
    static const Value null_value = nullptr;
    if (!record.is_object()) {
        return null_value;
    }
    const auto found = record.find(key);
    return found == record.end() ? null_value : *found;
}

// Any JSON number counts, integer or real; a number written as text does not.
std::optional<double> real_of(const CommRecord& record, const char* key) {
    const Value& value = entry(record, key);
    return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
}

// Only integer numbers are accepted, so a real such as 3.5 gives nothing.
std::optional<long long> integer_of(const CommRecord& record, const char* key) {
    const Value& value = entry(record, key);
    return value.is_number_integer() ? std::optional<long long>(value.get<long long>())
                                     : std::nullopt;
}

// A report's time as stored: whole Unix seconds, the fraction cut off.
Value whole_seconds(const Value& t) {
    // A missing or non-numeric time is stored as null.
    if (!t.is_number()) {
        return nullptr;
    }
    // Truncation goes toward zero: 1000.9 becomes 1000, -1.5 becomes -1.
    return static_cast<long long>(std::trunc(t.get<double>()));
}

Value optional_value(const std::optional<double>& value) {
    return value ? Value(*value) : Value(nullptr);
}

bool is_continuous(const Record& order) {
    // An order with no continuous_mode set counts as not continuous.
    return order.get(order_f::continuous_mode).value_or(false);
}

OrderStatus status_of(const Record& order) {
    // A missing status reads as 0.
    return static_cast<OrderStatus>(order.get(order_f::status).value_or(0));
}

std::string status_caption(OrderStatus status) {
    return model::order_status_enumeration().tran(static_cast<long long>(status));
}

// The four end states: after them a continuous order gets no prepared empty delivery.
bool is_final(OrderStatus status) {
    return status == OrderStatus::FINISHED || status == OrderStatus::ABORTED_BEFORE_PRODUCTION ||
           status == OrderStatus::ABORTED_IN_PRODUCTION ||
           status == OrderStatus::FINISHED_WITHOUT_PRODUCTION;
}

std::string order_id_text(const Record& order) {
    // An unsaved order is shown as 0 in messages.
    return std::to_string(order.id().value_or(0));
}

// ---- records of the database ----

// Filing reads the deliveries' own fields only: their related rows are not loaded along.
std::vector<Record> deliveries_of(const Record& order) {
    // Ascending id, so back() of the result is the newest delivery, the same one last_delivery_of
    // finds.
    return model::delivery_model()
        .select()
        .where(delivery_f::order.name, "=", *order.id())
        .order_by(model::ID)
        .without_related()
        .all();
}

// Gives the order its deliveries as read, for what it reads of them (its search text).
void with_deliveries(Record& order, const std::vector<Record>& deliveries) {
    // The order's loaded related rows are copied, not replaced, so other relations stay; only the
    // deliveries of this order under the delivery-to-order key are set.
    auto rows = order.related_rows() ? std::make_shared<model::RelatedRows>(*order.related_rows())
                                     : std::make_shared<model::RelatedRows>();
    rows->referring[model::RelatedRows::referring_key(
        model::delivery_model().name(), delivery_f::order.name)][*order.id()] = deliveries;
    order.set_related_rows(std::move(rows));
}

std::optional<Record> last_delivery_of(const Record& order) {
    // Descending id, so first() is the newest delivery.
    return model::delivery_model()
        .select()
        .where(delivery_f::order.name, "=", *order.id())
        .order_by(model::ID, true)
        .without_related()
        .first();
}

Record new_delivery(const Record& order, double t) {
    Record delivery = model::delivery_model().new_record();
    delivery.set(delivery_f::order.name, *order.id());
    // Delivery times are whole seconds, floored: 1500.8 becomes 1500.
    delivery.set(delivery_f::t.name, static_cast<long long>(std::floor(t)));
    model::delivery_model().save(delivery);
    return delivery;
}

// A null number is matched with IS NULL, since an SQL comparison with NULL matches no row.
std::optional<Record> batch_numbered(const Record& delivery, const Value& number) {
    auto query = model::batch_model()
                     .select()
                     .where(batch_f::delivery.name, "=", *delivery.id())
                     .without_related();
    if (number.is_null()) {
        query.where_null(batch_f::batch_number.name);
    } else {
        query.where(batch_f::batch_number.name, "=", number);
    }
    return query.first();
}

// The batch of a truck of a continuous order on any of its deliveries.
std::optional<Record> truck_batch(const Record& order, long long truck_sequence) {
    for (const Record& delivery : deliveries_of(order)) {
        if (auto found = batch_numbered(delivery, truck_sequence)) {
            return found;
        }
    }
    return std::nullopt;
}

// ---- reading a report ----

struct Report {
    std::string file_name;
    std::string name; // the file name with control characters escaped, for messages
    std::string base_name;
    std::string suffix; // with its dot
    // SHA-256 of the raw bytes before decoding, so the same file read twice gives the same digest.
    std::string digest;
    qel::ini::QelConfigParser document;
    // False when the text did not parse; the document is then left empty and no order can match.
    bool readable = false;
};

// Opens the file with O_CLOEXEC and reads it to end of file; a failed open or a path that is not a
// regular file raises FileNotFoundError.
std::string read_bytes(const std::string& file_name) {
    // Closes the descriptor on every way out of read_bytes, the throws included.
    class Descriptor {
    public:
        explicit Descriptor(int value) : value(value) {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() {
            if (value >= 0) {
                ::close(value);
            }
        }
        const int value;
    };
    const Descriptor file(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    const int descriptor = file.value;
    if (descriptor < 0) {
        throw qel::comm::FileNotFoundError(file_name);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw qel::comm::FileNotFoundError(file_name);
    }
    // One byte more than its size: a read that fills the size and leaves that byte free has met
    // the end the size names, and needs no further read to find it.
    const auto size = static_cast<size_t>(status.st_size);
    std::string content;
    // For a 100-byte file the buffer has 101 bytes: a read that returns 100 stops the loop at
    // once. If the file grew, the read fills all 101, the buffer grows by 4096 and reading goes on
    // until read returns 0.
    content.resize(size + 1);
    size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            // The file may have grown since fstat (a plant still writing it).
            content.resize(content.size() + 4096);
        }
        const ssize_t count = ::read(descriptor, content.data() + filled, content.size() - filled);
        // A read interrupted by a signal is retried with the same arguments.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read " + file_name);
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<size_t>(count);
        // A file that shrank below its fstat size never meets this test and leaves the loop only
        // on a read of 0.
        if (filled == size && filled < content.size()) {
            break;
        }
    }
    // Drops the spare byte and any unused growth.
    content.resize(filled);
    return content;
}

// The suffix is kept with its dot and is empty for a name without one. Errors of read_bytes
// propagate; a parse failure is only logged.
Report read_report(const std::string& file_name) {
    Report report;
    report.file_name = file_name;
    report.name = qel::text::escape_controls(file_name);
    report.base_name = std::string(qel::comm::base_name(file_name));
    const std::string_view suffix = qel::comm::file_suffix(file_name);
    report.suffix = suffix.empty() ? "" : "." + std::string(suffix);
    const std::string bytes = read_bytes(file_name);
    report.digest = sha256_hex(bytes);
    // A report that does not parse is one without an Order section (no matching order).
    try {
        report.document.read_string(qel::text::decode(bytes, qel::ini::DEFAULT_ENCODING),
                                    file_name);
        report.readable = true;
    } catch (const std::exception& error) {
        spdlog::debug("{} cannot be read: {}", report.name,
                      qel::text::escape_controls(error.what()));
    }
    return report;
}

// A section the report's kind needs.
CommRecord required(const std::optional<CommRecord>& section, const char* name,
                    const Report& report) {
    if (!section) {
        throw CommFileException(std::string(name) + " not found in " + report.name);
    }
    return *section;
}

// ---- material lines ----

std::string prefix_of(const CommRecord& line) {
    // Lines are paired across sections by "_k_orig"; every line without it shares the empty
    // prefix.
    const Value& prefix = entry(line, "_k_orig");
    return prefix.is_string() ? prefix.get<std::string>() : std::string();
}

// A section without a materials array iterates as empty.
const Value& lines_of(const CommRecord& section) {
    static const Value none = Value::array();
    const Value& lines = entry(section, "materials");
    return lines.is_array() ? lines : none;
}

// Empty text counts as absent, so a blank Name or Long_Name selects nothing.
std::optional<std::string> text_of(const CommRecord& record, const char* key) {
    const Value& value = entry(record, key);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return value.get<std::string>();
    }
    return std::nullopt;
}

// A line's Weight that must be there: a recipe line without it cannot be costed.
double weight_required(const CommRecord& line, const char* section, const std::string& prefix) {
    const auto weight = real_of(line, "Weight");
    if (!weight) {
        throw CommFileException(std::string(section) + " line " + prefix + " has no Weight");
    }
    return *weight;
}

// The evidence Weight: 0 when the line has no Weight key, refused when the key is empty.
double evidence_weight(const CommRecord& line, const std::string& prefix) {
    // A line without a Weight key counts as dosing nothing; a key that is present but not a number
    // is refused.
    if (!line.contains("Weight")) {
        return 0.0;
    }
    const auto weight = real_of(line, "Weight");
    if (!weight) {
        throw CommFileException("evidence line " + prefix + " has an empty Weight");
    }
    return *weight;
}

// Request Weight per request Volume, times `volume`; 0 without a request Volume.
double requested_for(const CommRecord& request_line, const CommRecord& request, double volume) {
    const auto request_volume = real_of(request, "Volume");
    // A zero or absent request Volume gives 0 instead of a division by zero. Example: Weight 240
    // for Volume 8, asked for 2, gives 240 / 8 * 2 = 60.
    if (!request_volume || *request_volume == 0.0) {
        return 0.0;
    }
    return real_of(request_line, "Weight").value_or(0.0) / *request_volume * volume;
}

// Nothing when no value is given; otherwise the first material with that field equal to the value.
std::optional<Record> material_where(const model::Field<std::string> field,
                                     const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    return model::material_model().select().where(field.name, "=", *value).first();
}

// ---- status moves ----

void warn_unchanged(const Record& order, OrderStatus wanted, const std::string& file_name) {
    spdlog::warn("Order[{}] in status '{}' cannot move to '{}' on {}; filed without a status "
                 "change",
                 order_id_text(order), status_caption(status_of(order)), status_caption(wanted),
                 qel::text::escape_controls(file_name));
}

// Recalculates the volume on a copy: logged, not stored.
void recalc_volume_only(const Record& order) {
    // The order itself is neither changed nor saved; only the copy has its volume recalculated.
    Record copy = order;
    copy.set_related_rows(nullptr);
    model::order_model().recalc_volume_from_produced_volume(copy);
}

void abort_with_volume(Record& order, OrderStatus status) {
    // The volume is recalculated before the status change, on the order that change_status then
    // stores.
    order.set_related_rows(nullptr);
    model::order_model().recalc_volume_from_produced_volume(order);
    model::order_model().change_status(order, status);
}

// ---- filing ----

std::optional<FilingResult> file_report(const Report& report, double t) {
    const std::string& suffix = report.suffix;
    spdlog::debug("processing input file {}", report.name);
    // Without a matching order nothing is written, and none of the sections below are required.
    OrderMatch match = order_from_communication_document(report.document, report.readable);
    if (!match.order) {
        spdlog::info("no matching order for {} found, ignoring. Reason: {}", report.name,
                     match.reason);
        return std::nullopt;
    }
    Record order = std::move(*match.order);

    // Batch reports (.ce, .be1, .be2) must carry Recipe and Batch_Request; the other sections stay
    // empty objects unless the suffix needs them.
    const bool with_batch = suffix == ".ce" || suffix == ".be1" || suffix == ".be2";
    CommRecord recipe = CommRecord::object();
    CommRecord request = CommRecord::object();
    CommRecord evidence1 = CommRecord::object();
    CommRecord evidence2 = CommRecord::object();
    CommRecord continuous = CommRecord::object();
    if (with_batch) {
        recipe = required(qel::comm::recipe_from_ini(report.document), "Recipe", report);
        request =
            required(qel::comm::batch_request_from_ini(report.document), "Batch_Request", report);
    }
    if (suffix == ".be1" || suffix == ".be2") {
        evidence1 = required(qel::comm::batch_evidence1_from_ini(report.document),
                             "Batch_Evidence1", report);
    }
    // Only a .be2 carries Batch_Evidence2; a .be1 keeps the empty object, which
    // create_batch_from_batch_evidence reads as dosing only.
    if (suffix == ".be2") {
        evidence2 = required(qel::comm::batch_evidence2_from_ini(report.document),
                             "Batch_Evidence2", report);
    }
    if (suffix == ".ce") {
        continuous = required(qel::comm::continuous_evidence_from_ini(report.document),
                              "Continuous_Evidence", report);
    }

    // A finished order still gets the report filed; it is only warned about.
    if (status_of(order) == OrderStatus::FINISHED) {
        spdlog::warn("Order in status FINISHED, but received a comms file {}", report.name);
    }

    // A production start and the last batch of an order that is not continuous move the status,
    // and the order's search text names the truck of its delivery: the deliveries are read once
    // for it and for the delivery of the report (neither adds nor removes one).
    std::optional<std::vector<Record>> loads;
    // Only a production start and the last batch of an order that is not continuous use the
    // deliveries in the status move, so only those read them here.
    if (suffix == ".std" || (suffix == ".be2" && !is_continuous(order))) {
        loads = deliveries_of(order);
    }
    // Passing the deliveries lets the status move share this read rather than querying again.
    possibly_update_order_status(order, suffix, request, report.file_name, t,
                                 loads ? &*loads : nullptr);

    // The continuous mode is set after the status move, so the continuous_order flag read below
    // already follows what a .std reports.
    if (suffix == ".std") {
        set_actual_continuous_mode(order, qel::comm::production_start_from_ini(report.document));
    } else if (suffix == ".be2") {
        possibly_overwrite_order_volume(order, request, evidence2);
    }

    // Only a production start and the batches offer the delivery sheet to printing; the other
    // reports need no delivery and give nothing to print.
    if (suffix != ".std" && !with_batch) {
        return std::nullopt;
    }
    const bool continuous_order = is_continuous(order);
    std::optional<Record> delivery;
    // Without loads the newest delivery is queried; with loads it is the last in id order, and an
    // empty list means there is none.
    if (!loads) {
        delivery = last_delivery_of(order);
    } else if (!loads->empty()) {
        delivery = loads->back();
    }
    std::optional<Record> batch;
    bool batch_is_new = false;
    // A batch of a non-continuous order is filed on the newest delivery, and one must exist.
    if (!continuous_order && (suffix == ".be1" || suffix == ".be2")) {
        if (!delivery) {
            throw CommFileException("Order[" + order_id_text(order) +
                                    "] has no delivery to take the batch evidence of " +
                                    report.name);
        }
        batch = create_batch_from_batch_evidence(report.base_name, *delivery, request, evidence1,
                                                 evidence2, &batch_is_new);
    } else if (continuous_order && suffix == ".ce") {
        const auto truck = integer_of(continuous, "Truck_Sequence");
        // Without a Truck_Sequence no earlier batch is looked for, so the truck is treated as new.
        std::optional<Record> existing = truck ? truck_batch(order, *truck) : std::nullopt;
        // The unsaved record is only a starting value: whenever there is no delivery, the branches
        // below always replace it.
        Record target_delivery = delivery ? *delivery : Record(model::delivery_model());
        if (existing) {
            // The same truck reported again: its batch is updated where it is.
            target_delivery = model::delivery_model().get(*existing->get(batch_f::delivery));
        } else if (!delivery) {
            spdlog::warn("no delivery for order {}, creating one for late evidence file {}",
                         order_id_text(order), report.name);
            target_delivery = new_delivery(order, t);
        } else if (!model::delivery_model().batches(*delivery).empty()) {
            // The last delivery holds a truck already (a ce after the order's final report):
            // this truck gets a delivery of its own.
            spdlog::warn("last delivery of order {} holds a batch, creating one for evidence "
                         "file {}",
                         order_id_text(order), report.name);
            target_delivery = new_delivery(order, t);
        }
        batch = create_batch_from_continuous_evidence(report.base_name, target_delivery, request,
                                                      continuous, existing);
        // A new truck's batch fills the prepared delivery, and a new empty one is prepared for the
        // next truck unless the order has ended; a truck reported again prepares nothing.
        if (!existing && !is_final(status_of(order))) {
            spdlog::debug("preparing a new empty delivery for order {}", order_id_text(order));
            new_delivery(order, t);
        }
        delivery = target_delivery;
    }

    if (batch) {
        // A continuous order's materials come from Continuous_Evidence, the others from
        // Batch_Evidence1.
        const CommRecord& evidence = continuous_order ? continuous : evidence1;
        update_material_consumption(*batch, order, recipe, request, evidence, t, batch_is_new);
        // Reloads the delivery when the batch sits on another one, so the result names the batch's
        // own delivery.
        if (!delivery || delivery->id() != batch->get(batch_f::delivery)) {
            delivery = model::delivery_model().get(*batch->get(batch_f::delivery));
        }
    }
    // A .be1 or .be2 of a continuous order writes no batch; its Batch_Evidence1 is only checked
    // against the sums already filed.
    if (continuous_order && (suffix == ".be1" || suffix == ".be2")) {
        check_material_consumption(order, recipe, request, evidence1);
    }
    // A .std for an order with no delivery has nothing to offer for printing.
    if (!delivery) {
        return std::nullopt;
    }
    return FilingResult{*delivery, suffix, batch, std::move(order)};
}

} // namespace

// ---- finding the order ----

OrderMatch order_from_communication_document(const qel::ini::QelConfigParser& document,
                                             bool readable) {
    // An unreadable document, or an Order section that cannot be read, gives the "file seems
    // broken" reason.
    std::optional<CommRecord> section;
    if (readable) {
        try {
            section = qel::comm::order_from_ini(document);
        } catch (const std::exception& error) {
            spdlog::debug("the Order section cannot be read: {}",
                          qel::text::escape_controls(error.what()));
        }
    }
    if (!section) {
        return {std::nullopt, "file seems broken or nonexistent"};
    }
    std::string reason;
    const auto id = integer_of(*section, "ID");
    // An ID of 0 counts as absent; an ID that names no order falls through to the Number as well.
    if (!id || *id == 0) {
        reason = "ID not present in data";
    } else if (auto order = model::order_model().find(*id)) {
        return {std::move(order), ""};
    } else {
        reason = "nonexistent Order for ID " + std::to_string(*id);
    }
    const Value& number = entry(*section, "Number");
    // The Number may be text or a number; a number is dumped as its JSON text and null becomes
    // empty.
    const std::string number_text =
        number.is_string() ? number.get<std::string>() : (number.is_null() ? "" : number.dump());
    if (number_text.empty()) {
        return {std::nullopt, reason + ", Number not present in data"};
    }
    // The counter can be set back, so a number may name several orders: the newest is meant.
    if (const auto parsed = qel::text::parse_integer(number_text)) {
        auto order = model::order_model()
                         .select()
                         .where(order_f::number.name, "=", *parsed)
                         .order_by(model::ID, true)
                         .first();
        if (order) {
            return {std::move(order), ""};
        }
    }
    return {std::nullopt,
            reason + ", nonexistent Order for Number " + qel::text::escape_controls(number_text)};
}

// Reads and parses like read_report but computes no digest; used to find a file's order without
// filing it.
OrderMatch order_from_communication_file(const std::string& file_name) {
    qel::ini::QelConfigParser document;
    bool readable = false;
    try {
        document.read_string(qel::text::decode(read_bytes(file_name), qel::ini::DEFAULT_ENCODING),
                             file_name);
        readable = true;
    } catch (const std::exception& error) {
        // The parser's message quotes the file's text: escaped like the name.
        spdlog::debug("{} cannot be read: {}", qel::text::escape_controls(file_name),
                      qel::text::escape_controls(error.what()));
    }
    return order_from_communication_document(document, readable);
}

// ---- filing ----

std::optional<FilingResult> process_input_file(const std::string& file_name, double t,
                                               Archive archive) {
    // The file is read before the transaction, so a file that cannot be read throws without being
    // claimed or archived.
    const Report report = read_report(file_name);
    std::optional<FilingResult> result;
    bool filed_before = false;
    // The claim and the filing run in the same transaction, so the claim is stored with the filing
    // it belongs to.
    db::database().with_transaction([&] {
        if (!model::claim_filing(report.base_name, report.digest, static_cast<long long>(t))) {
            filed_before = true;
            return;
        }
        result = file_report(report, t);
    });
    if (filed_before) {
        spdlog::info("{} was filed already, archiving it without filing it again", report.name);
        // A repeated report returns no result, so nothing is offered for printing again.
        result.reset();
    }
    // Archiving follows filed, repeated and unmatched reports alike, but not one whose filing
    // threw, since the exception leaves before this point.
    if (archive == Archive::YES) {
        qel::comm::archive_input_file(file_name);
    }
    return result;
}

void process_input_file_and_print(const std::string& file_name, double t) {
    const auto result = process_input_file(file_name, t);
    if (!result) {
        return;
    }
    // The report is filed and archived: a failing print offer is logged, never the report's.
    try {
        send_delivery_from_input_file_to_printer(*result);
    } catch (const std::exception& error) {
        spdlog::error("print offer after {} failed: {}", qel::text::escape_controls(file_name),
                      error.what());
    }
}

void send_delivery_from_input_file_to_printer(const FilingResult& result) {
    using model::PrintEvent;
    // The order from the filing is used when there is one; otherwise it is read through the
    // delivery's order.
    const Record order = result.order
                             ? *result.order
                             : model::order_model().get(*result.delivery.get(delivery_f::order));
    std::vector<PrintEvent> events;
    if (is_continuous(order)) {
        // A continuous order prints once per truck, on its .ce; its .std and batch reports offer
        // nothing.
        if (result.suffix == ".ce") {
            events.push_back(PrintEvent::BATCH_COMPLETED);
        }
    } else if (result.suffix == ".std") {
        events.push_back(PrintEvent::PRODUCTION_STARTED);
    } else if (result.batch && (result.suffix == ".be1" || result.suffix == ".be2")) {
        // A .be1 means dosed and a .be2 completed. Example: batch 1 of 1 gives both the first and
        // the last event of its kind.
        const bool dosed = result.suffix == ".be1";
        const auto number = result.batch->get(batch_f::batch_number);
        const auto count = result.batch->get(batch_f::batch_count);
        if (number == 1) {
            events.push_back(dosed ? PrintEvent::FIRST_BATCH_DOSED
                                   : PrintEvent::FIRST_BATCH_COMPLETED);
        }
        // A missing batch number never counts as the last batch.
        if (number && number == count) {
            events.push_back(dosed ? PrintEvent::LAST_BATCH_DOSED
                                   : PrintEvent::LAST_BATCH_COMPLETED);
        }
    }
    for (const PrintEvent event : events) {
        possibly_send_delivery_to_printer(result.delivery, event);
    }
}

// Moves the order's status by the report's suffix and warns, without a change, when the current
// status does not allow the move.
void possibly_update_order_status(Record& order, const std::string& suffix,
                                  const CommRecord& request, const std::string& file_name,
                                  double now, std::vector<Record>* deliveries) {
    const OrderStatus current = status_of(order);
    const auto& orders = model::order_model();
    // The deliveries are attached before any status change, so the order's search text is built
    // from them without another read.
    if (deliveries != nullptr) {
        with_deliveries(order, *deliveries);
    }
    if (suffix == ".std") {
        // Only a SENT order starts production, and each of its deliveries is stamped with the
        // start time in floored seconds; an order already in PRODUCTION is left as is.
        if (current == OrderStatus::SENT) {
            orders.change_status(order, OrderStatus::PRODUCTION);
            const auto stamp = static_cast<long long>(std::floor(now));
            // The deliveries' search texts look at their order, which is at hand.
            auto around = std::make_shared<model::RelatedRows>();
            around->tables[orders.name()].emplace(*order.id(), order);
            std::vector<Record> read;
            if (deliveries == nullptr) {
                read = deliveries_of(order);
                deliveries = &read;
            }
            for (Record& delivery : *deliveries) {
                delivery.set_related_rows(around);
                delivery.set(delivery_f::t.name, stamp);
                model::delivery_model().save(delivery);
            }
        } else if (current != OrderStatus::PRODUCTION) {
            warn_unchanged(order, OrderStatus::PRODUCTION, file_name);
        }
    } else if (suffix == ".dac" || suffix == ".ddd" || suffix == ".ddm") {
        // The plant's deletion reports abort an order that has not started; a repeat for an order
        // already aborted this way only recalculates the volume on a copy.
        if (current == OrderStatus::SENT || current == OrderStatus::ABORTED) {
            abort_with_volume(order, OrderStatus::ABORTED_BEFORE_PRODUCTION);
        } else if (current == OrderStatus::ABORTED_BEFORE_PRODUCTION) {
            recalc_volume_only(order);
        } else if (current == OrderStatus::PRODUCTION) {
            spdlog::warn("Order[{}] was deleted by the plant during production ({}): aborted in "
                         "production",
                         order_id_text(order), qel::text::escape_controls(file_name));
            abort_with_volume(order, OrderStatus::ABORTED_IN_PRODUCTION);
        } else {
            warn_unchanged(order, OrderStatus::ABORTED_BEFORE_PRODUCTION, file_name);
        }
    } else if (suffix == ".int") {
        // An interruption aborts the order in production from SENT, PRODUCTION or ABORTED; a
        // repeat only recalculates on a copy.
        if (current == OrderStatus::SENT || current == OrderStatus::PRODUCTION ||
            current == OrderStatus::ABORTED) {
            abort_with_volume(order, OrderStatus::ABORTED_IN_PRODUCTION);
        } else if (current == OrderStatus::ABORTED_IN_PRODUCTION) {
            recalc_volume_only(order);
        } else {
            warn_unchanged(order, OrderStatus::ABORTED_IN_PRODUCTION, file_name);
        }
    } else if (suffix == ".be2") {
        const auto volume = real_of(request, "Volume");
        // A .be2 whose request Volume is 0 moves no status.
        if (volume && *volume == 0.0) {
            spdlog::info("this is a fake .be2 file made just to make rnq happy, ignoring it for "
                         "status change");
            return;
        }
        // Only the last batch finishes the order: Sequence equal to Total. Both absent also
        // compare equal and count as the last.
        if (integer_of(request, "Sequence") != integer_of(request, "Total")) {
            return;
        }
        if (current == OrderStatus::SENT || current == OrderStatus::PRODUCTION ||
            current == OrderStatus::ABORTED) {
            orders.change_status(order, OrderStatus::FINISHED);
        } else if (current != OrderStatus::FINISHED) {
            warn_unchanged(order, OrderStatus::FINISHED, file_name);
            return;
        }
        const auto total = integer_of(request, "Total");
        if (!is_continuous(order)) {
            return;
        }
        // For continuous orders the number of deliveries is compared with Total; a mismatch is
        // only warned about, the order stays FINISHED.
        const auto count = static_cast<long long>(deliveries_of(order).size());
        if (!total || count != *total) {
            spdlog::warn("Switching order to status FINISHED but received only {}/{} .ce files",
                         count, total ? std::to_string(*total) : "None");
        }
    }
}

void possibly_overwrite_order_volume(Record& order, const CommRecord& request,
                                     const CommRecord& evidence2) {
    const auto continuous = integer_of(request, "ContinuousMode");
    const auto volume = real_of(evidence2, "Volume");
    // Applies only when the request says ContinuousMode is nonzero and Batch_Evidence2 has a
    // numeric Volume.
    if (!continuous || *continuous == 0 || !volume) {
        return;
    }
    spdlog::debug("Order[{}] volume set to {} from Batch_Evidence2", order_id_text(order),
                  qel::text::real_text(*volume));
    order.set(order_f::volume, volume);
    model::order_model().save(order);
}

void set_actual_continuous_mode(Record& order, const std::optional<CommRecord>& production_start) {
    if (!production_start) {
        spdlog::debug("no Production_Start found in .std file - probably old manager. doing "
                      "nothing.");
        return;
    }
    const auto mode = integer_of(*production_start, "ContinuousMode");
    if (!mode) {
        return;
    }
    // Any nonzero mode counts as continuous; the order is saved only when the mode changes.
    const bool continuous = *mode != 0;
    if (continuous == is_continuous(order)) {
        return;
    }
    spdlog::debug("Order[{}] continuous_mode set to {} by the manager", order_id_text(order),
                  continuous);
    order.set(order_f::continuous_mode, std::optional<bool>(continuous));
    model::order_model().save(order);
}

// The batch is found by delivery and Sequence, so the .be1 and the .be2 of one batch write the
// same row; `created` tells the caller whether it is new.
Record create_batch_from_batch_evidence(const std::string& base_name, const Record& delivery,
                                        const CommRecord& request, const CommRecord& evidence1,
                                        const CommRecord& evidence2, bool* created) {
    const Value number = entry(request, "Sequence");
    std::optional<Record> existing = batch_numbered(delivery, number);
    if (created != nullptr) {
        *created = !existing;
    }
    Record batch = existing ? *existing : model::batch_model().new_record();
    // The .be1 path passes an empty Batch_Evidence2 object, so an empty section means only the
    // dosing is reported.
    const bool dosing_only = evidence2.empty();
    // A be1 that comes after the be2 of its batch must not undo what the be2 recorded.
    const bool completed_before =
        dosing_only && existing && existing->get(batch_f::filename).value_or("").ends_with(".be2");
    batch.set(batch_f::delivery.name, *delivery.id());
    batch.set(batch_f::batch_number.name, number);
    batch.set(batch_f::batch_count.name, entry(request, "Total"));
    batch.set(batch_f::production_start_t.name, whole_seconds(entry(request, "t")));
    batch.set(batch_f::water_correction_rq.name, entry(request, "Water_Correction"));
    batch.set(batch_f::water_temperature_calculated.name,
              entry(request, "Water_Temperature_Calculated"));
    batch.set(batch_f::continuous_mode.name, entry(request, "ContinuousMode"));
    batch.set(batch_f::moisture_rq.name, entry(request, "Batch_Moisture"));
    batch.set(batch_f::water_temperature.name, entry(request, "Water_Temperature"));
    batch.set(batch_f::water_correction_e1.name, entry(evidence1, "Water_Correction"));
    batch.set(batch_f::production_mode_e1.name, entry(evidence1, "ProductionMode"));
    batch.set(batch_f::dosing_end_t.name, whole_seconds(entry(evidence1, "t")));
    if (!completed_before) {
        const auto completed_volume = real_of(evidence2, "Volume");
        batch.set(batch_f::filename.name, base_name);
        // The completed volume wins; otherwise the requested volume; otherwise null.
        batch.set(batch_f::volume.name, completed_volume
                                            ? Value(*completed_volume)
                                            : optional_value(real_of(request, "Volume")));
        batch.set(batch_f::additional_water.name, entry(evidence2, "Water_AdditionalKg"));
        batch.set(batch_f::consistency.name, entry(evidence2, "Consistency"));
        batch.set(batch_f::mixing_duration.name, entry(evidence2, "Mixing_Duration"));
        batch.set(batch_f::production_end_t.name, whole_seconds(entry(evidence2, "t")));
        // Not typed by the reader: the text is taken as a real with a decimal point.
        batch.set(batch_f::moisture_e2.name, entry(evidence2, "Moisture"));
        batch.set(batch_f::production_mode_e2.name, entry(evidence2, "ProductionMode"));
        batch.set(batch_f::cement_temperature.name, entry(evidence2, "Cement_Temperature"));
    }
    model::batch_model().save(batch);
    spdlog::debug("final batch volume is {}", model::literal(batch.get(batch_f::volume.name)));
    return batch;
}

Record create_batch_from_continuous_evidence(const std::string& base_name, const Record& delivery,
                                             const CommRecord& request,
                                             const CommRecord& continuous_evidence,
                                             std::optional<Record> existing) {
    if (!existing) {
        spdlog::debug("creating new batch record for delivery {}", *delivery.id());
    }
    // A truck reported again has its earlier batch overwritten in place with the new report's
    // values.
    Record batch = existing ? std::move(*existing) : model::batch_model().new_record();
    batch.set(batch_f::delivery.name, *delivery.id());
    batch.set(batch_f::filename.name, base_name);
    batch.set(batch_f::volume.name, entry(continuous_evidence, "Volume"));
    // In continuous mode the batch number is the truck sequence, which truck_batch matches on
    // later.
    batch.set(batch_f::batch_number.name, entry(continuous_evidence, "Truck_Sequence"));
    batch.set(batch_f::production_end_t.name, whole_seconds(entry(continuous_evidence, "t")));
    batch.set(batch_f::batch_count.name, entry(request, "Total"));
    batch.set(batch_f::production_start_t.name, whole_seconds(entry(request, "t")));
    batch.set(batch_f::water_correction_rq.name, entry(request, "Water_Correction"));
    batch.set(batch_f::water_temperature_calculated.name,
              entry(request, "Water_Temperature_Calculated"));
    batch.set(batch_f::continuous_mode.name, entry(request, "ContinuousMode"));
    batch.set(batch_f::moisture_rq.name, entry(request, "Batch_Moisture"));
    batch.set(batch_f::water_temperature.name, entry(request, "Water_Temperature"));
    model::batch_model().save(batch);
    return batch;
}

// Builds the list of material lines in recipe order, keyed by prefix, and attaches each request
// and evidence line with the same prefix; a later line with the same prefix replaces an earlier
// one, and prefixes missing from the recipe are only warned about.
MaterialMap make_material_map(const CommRecord& recipe, const CommRecord& request,
                              const CommRecord& evidence) {
    MaterialMap map;
    std::set<std::string> recipe_prefixes;
    for (const auto& line : lines_of(recipe)) {
        recipe_prefixes.insert(prefix_of(line));
        map.emplace_back(prefix_of(line), MaterialLines{});
    }
    const auto fill = [&](const CommRecord& section, const char* what, bool is_request) {
        std::string extra;
        for (const auto& line : lines_of(section)) {
            const std::string prefix = prefix_of(line);
            const auto found = std::find_if(map.begin(), map.end(),
                                            [&](const auto& item) { return item.first == prefix; });
            if (found == map.end()) {
                extra += (extra.empty() ? "" : ", ") + prefix;
                continue;
            }
            (is_request ? found->second.request : found->second.evidence) = line;
        }
        if (!extra.empty()) {
            spdlog::warn("Found extra materials in {}: {}", what, extra);
        }
    };
    fill(request, "section_request", true);
    fill(evidence, "section_material_evidence", false);
    return map;
}

// Resolves a recipe line to the order's material snapshot, then requires its request and evidence
// lines; any failure gives nothing, and the line is skipped by the callers.
std::optional<FoundMaterial> find_materials(const CommRecord& recipe, const CommRecord& recipe_line,
                                            const MaterialMap& map, const Record& order,
                                            const std::vector<Record>* order_snapshots) {
    const auto& snapshots = model::order_material_model();
    std::optional<Record> snapshot;
    const auto id = integer_of(recipe_line, "ID");
    const auto name = text_of(recipe_line, "Name");
    const auto long_name = text_of(recipe_line, "Long_Name");
    if (id && *id != 0) {
        // Snapshots read once by the caller spare a query per recipe line; those not among them
        // are read one by one.
        if (order_snapshots != nullptr) {
            const auto known =
                std::find_if(order_snapshots->begin(), order_snapshots->end(),
                             [&](const Record& row) { return row.id() == std::optional(*id); });
            if (known != order_snapshots->end()) {
                snapshot = *known;
            }
        }
        // Only the order's own snapshot: an id of another order's would mix their records.
        if (!snapshot) {
            snapshot = snapshots.find(*id);
        }
        if (snapshot && snapshot->get(snapshot_f::order) != order.id()) {
            spdlog::warn("OrderMaterial[{}] of the recipe line {} is not one of Order[{}]", *id,
                         prefix_of(recipe_line), order_id_text(order));
            snapshot.reset();
        }
    } else if (name || long_name) {
        // Lookups go long name by long name, name by name, long name by name, then name by long
        // name; the first found wins.
        auto material = material_where(model::material::long_name, long_name);
        if (!material) {
            material = material_where(model::material::name, name);
        }
        if (!material) {
            material = material_where(model::material::name, long_name);
        }
        if (!material) {
            material = material_where(model::material::long_name, name);
        }
        const Value& line_type = entry(recipe_line, "_type");
        if (!material) {
            spdlog::debug("Could not find material by long_name or name: {} {}, creating new one",
                          long_name.value_or("None"), name.value_or("None"));
            Record created = model::material_model().new_record();
            created.set(model::material::type.name, line_type);
            // A material created from a line without a Name takes its Long_Name as the name.
            created.set(model::material::name, name ? name : long_name);
            created.set(model::material::long_name, long_name);
            created.set(model::material::comment,
                        std::optional<std::string>("Created while processing evidence file"));
            model::material_model().save(created);
            material = std::move(created);
        }
        // The order's existing snapshot of the material is reused, so a repeated report creates no
        // second snapshot.
        snapshot = snapshots.select()
                       .where(snapshot_f::order.name, "=", *order.id())
                       .where(snapshot_f::material.name, "=", *material->id())
                       .first();
        if (!snapshot) {
            Record created = snapshots.new_record();
            // The line's _type wins when it is text; otherwise the material's own type is copied.
            const Value type =
                line_type.is_string() ? line_type : material->get(model::material::type.name);
            created.set(snapshot_f::order.name, *order.id());
            created.set(snapshot_f::material.name, *material->id());
            created.set(snapshot_f::type.name, type);
            for (const auto& field :
                 {snapshot_f::name, snapshot_f::long_name, snapshot_f::comment}) {
                created.set(field.name, material->get(field.name));
            }
            created.set(snapshot_f::density.name, material->get(model::material::density.name));
            created.set(snapshot_f::internal_moisture.name,
                        material->get(model::material::internal_moisture.name));
            created.set(snapshot_f::weight,
                        std::optional<double>(real_of(recipe_line, "Weight").value_or(0.0)));
            created.set(snapshot_f::delay.name, entry(recipe_line, "Delay"));
            // Only Addition snapshots take the recipe-level ACCAWR and K_ratio values.
            if (type == "Addition") {
                created.set(snapshot_f::k_value.name, entry(recipe, "ACCAWR"));
                created.set(snapshot_f::k_ratio.name, entry(recipe, "K_ratio"));
            }
            snapshots.save(created);
            snapshot = std::move(created);
        }
    }
    if (!snapshot) {
        return std::nullopt;
    }
    const std::string prefix = prefix_of(recipe_line);
    const auto lines = std::find_if(map.begin(), map.end(),
                                    [&](const auto& item) { return item.first == prefix; });
    const MaterialLines none;
    // A prefix that is not in the map gets empty lines and ends at the missing request warning.
    const MaterialLines& found = lines == map.end() ? none : lines->second;
    if (!found.request) {
        spdlog::warn("Can't find request_material for OrderMaterial[{}],  recipe_material: {}",
                     *snapshot->id(), recipe_line.dump());
        return std::nullopt;
    }
    if (!found.evidence) {
        spdlog::warn("Can't find evidence_material for OrderMaterial[{}],  recipe_material: {}",
                     *snapshot->id(), recipe_line.dump());
        return std::nullopt;
    }
    return FoundMaterial{std::move(*snapshot), *found.request, *found.evidence};
}

// For each recipe line that resolves, writes one BatchMaterial row per snapshot and one stock
// movement of the negative dosed weight per material; rows filed earlier for the batch are reused,
// and earlier movements that no line claims are deleted.
void update_material_consumption(const Record& batch, const Record& order, const CommRecord& recipe,
                                 const CommRecord& request, const CommRecord& evidence, double t,
                                 bool batch_is_new) {
    const MaterialMap map = make_material_map(recipe, request, evidence);
    const auto& movements = model::stock_movement_model();
    // The movements filed for this batch before (the be1 of a be2, a report repeated) are
    // replaced: each is updated where it is, and one that did not change is not written.
    std::vector<Record> earlier_movements;
    // A new batch has nothing filed before, so the queries for earlier movements and rows are
    // skipped.
    if (!batch_is_new) {
        earlier_movements = movements.select()
                                .where(movement_f::batch.name, "=", *batch.id())
                                .order_by(model::ID)
                                .without_related()
                                .all();
    }
    // Marks which earlier movements a recipe line has claimed; the unclaimed ones are deleted at
    // the end.
    std::vector<bool> movement_kept(earlier_movements.size(), false);
    const auto& dosed_materials = model::batch_material_model();
    // The batch's dosed rows, one per snapshot: those filed before (by its be1, or a report
    // repeated), and those this report adds.
    std::vector<Record> dosed_rows;
    if (!batch_is_new) {
        dosed_rows = dosed_materials.select()
                         .where(material_f::batch.name, "=", *batch.id())
                         .without_related()
                         .all();
    }
    const std::vector<Record> order_snapshots = model::order_material_model()
                                                    .select()
                                                    .where(snapshot_f::order.name, "=", *order.id())
                                                    .order_by(model::ID)
                                                    .without_related()
                                                    .all();
    // The materials of the order's snapshots, read together for the search texts of the
    // movements written (at the first one).
    std::shared_ptr<model::RelatedRows> materials;
    // Builds "?, ?, …" with one placeholder per snapshot that has a material. The tables entry is
    // created before the early return, so the lookup with at() below finds it even when no
    // material was read.
    const auto read_materials = [&] {
        materials = std::make_shared<model::RelatedRows>();
        auto& known = materials->tables[model::material_model().name()];
        std::string ids;
        std::vector<Value> parameters;
        for (const Record& snapshot : order_snapshots) {
            if (const auto material = snapshot.get(snapshot_f::material)) {
                ids += ids.empty() ? "?" : ", ?";
                parameters.emplace_back(*material);
            }
        }
        if (parameters.empty()) {
            return;
        }
        for (Record& material :
             model::material_model()
                 .select()
                 .where_sql(model::sql_identifier(model::ID) + " IN (" + ids + ")",
                            std::move(parameters))
                 .without_related()
                 .all()) {
            const long long id = *material.id();
            known.emplace(id, std::move(material));
        }
    };
    const auto batch_volume = batch.get(batch_f::volume);
    // The movement time is the evidence's t in whole seconds, or the filing time floored when the
    // evidence has no numeric t.
    const Value movement_t = evidence.contains("t") && entry(evidence, "t").is_number()
                                 ? whole_seconds(entry(evidence, "t"))
                                 : Value(static_cast<long long>(std::floor(t)));
    for (const auto& recipe_line : lines_of(recipe)) {
        auto found = find_materials(recipe, recipe_line, map, order, &order_snapshots);
        if (!found) {
            continue;
        }
        const std::string prefix = prefix_of(recipe_line);
        // A recipe line without a Weight throws here and so stops the whole filing.
        const double recipe_weight = weight_required(recipe_line, "Recipe", prefix);
        const double dosed = evidence_weight(found->evidence_line, prefix);
        const CommRecord& request_line = found->request_line;
        const CommRecord& evidence_line = found->evidence_line;
        // Rows are matched by snapshot id; a snapshot not yet dosed in this batch gets a new row
        // appended, so a second line of the same snapshot finds it.
        auto known_row =
            std::find_if(dosed_rows.begin(), dosed_rows.end(), [&](const Record& known) {
                return known.get(material_f::material) == found->order_material.id();
            });
        if (known_row == dosed_rows.end()) {
            known_row = dosed_rows.insert(dosed_rows.end(), dosed_materials.new_record());
        }
        Record& row = *known_row;
        const Record row_before = row;
        row.set(material_f::batch.name, *batch.id());
        row.set(material_f::material.name, *found->order_material.id());
        // Example: a recipe weight of 300 and a batch volume of 2.5 give 750; a batch without a
        // volume stores null.
        row.set(material_f::weight_recipe.name,
                batch_volume ? Value(recipe_weight * *batch_volume) : Value(nullptr));
        row.set(material_f::weight_rq.name,
                requested_for(request_line, request, batch_volume.value_or(0.0)));
        row.set(material_f::silo_major_rq.name, entry(request_line, "Silo_Major"));
        row.set(material_f::silo_minor_rq.name, entry(request_line, "Silo_Minor"));
        row.set(material_f::bin_rq.name, entry(request_line, "Bin"));
        row.set(material_f::humidity_rq.name, entry(request_line, "Humidity"));
        row.set(material_f::internal_humidity_rq.name, entry(request_line, "Internal_Humidity"));
        row.set(material_f::density_rq.name, entry(request_line, "Density"));
        row.set(material_f::temperature_rq.name, entry(request_line, "Temperature"));
        row.set(material_f::delay_rq.name, entry(request_line, "Delay"));
        row.set(material_f::weight_e1.name, dosed);
        row.set(material_f::silo_major_e1.name, entry(evidence_line, "Silo_Major"));
        row.set(material_f::silo_minor_e1.name, entry(evidence_line, "Silo_Minor"));
        row.set(material_f::humidity_e1.name, entry(evidence_line, "Humidity"));
        // A row is written only when new or changed, so a repeated identical report writes
        // nothing.
        if (!row.is_stored() || row.values() != row_before.values()) {
            dosed_materials.save(row);
        }

        const auto material = found->order_material.get(snapshot_f::material);
        // The BatchMaterial row is kept, but without a material there is no stock to move.
        if (!material) {
            spdlog::warn("OrderMaterial[{}] has no material any more; no stock movement for "
                         "Batch[{}]",
                         *found->order_material.id(), *batch.id());
            continue;
        }
        std::optional<Record> movement;
        // Each earlier movement of the same material is claimed at most once, so two lines of one
        // material take two movements.
        for (size_t index = 0; index < earlier_movements.size() && !movement; ++index) {
            if (!movement_kept[index] &&
                earlier_movements[index].get(movement_f::material) == *material) {
                movement_kept[index] = true;
                movement = earlier_movements[index];
            }
        }
        if (!movement) {
            movement = movements.new_record();
        }
        const Record movement_before = *movement;
        movement->set(movement_f::material.name, *material);
        movement->set(movement_f::batch.name, *batch.id());
        // Subtracting from 0.0 stores a zero dose as +0.0 rather than -0.0; a dose of 120 gives
        // -120.
        movement->set(movement_f::weight.name, 0.0 - dosed);
        movement->set(movement_f::t.name, movement_t);
        movement->set(movement_f::comment,
                      std::optional<std::string>("Used to produce order " + order_id_text(order) +
                                                 ", batch " + std::to_string(*batch.id())));
        if (!movement->is_stored() || movement->values() != movement_before.values()) {
            // The materials are read only when the first movement has to be written.
            if (!materials) {
                read_materials();
            }
            // A material made by this filing is not among those read: its row is read then.
            const auto& known = materials->tables.at(model::material_model().name());
            movement->set_related_rows(known.contains(*material) ? materials : nullptr);
            movements.save(*movement);
        }
    }
    for (size_t index = 0; index < earlier_movements.size(); ++index) {
        if (!movement_kept[index]) {
            movements.delete_instance(earlier_movements[index]);
        }
    }
}

// For a continuous order, compares the sums already filed for each resolved snapshot across all
// its batches with what this report's lines imply, and only logs a warning on a mismatch.
void check_material_consumption(const Record& order, const CommRecord& recipe,
                                const CommRecord& request, const CommRecord& evidence1) {
    const MaterialMap map = make_material_map(recipe, request, evidence1);
    for (const auto& recipe_line : lines_of(recipe)) {
        const auto found = find_materials(recipe, recipe_line, map, order);
        if (!found) {
            continue;
        }
        const long long snapshot_id = *found->order_material.id();
        // Null volumes and weights are summed as 0, and no rows give 0.
        const auto sums = db::database().query(
            R"(SELECT COALESCE(SUM(COALESCE(b."volume", 0)), 0),
                      COALESCE(SUM(COALESCE(m."weight_recipe", 0)), 0),
                      COALESCE(SUM(COALESCE(m."weight_rq", 0)), 0),
                      COALESCE(SUM(COALESCE(m."weight_e1", 0)), 0)
               FROM "BatchMaterial" m JOIN "Batch" b ON b."id" = m."batch"
               WHERE m."material" = ?)",
            {snapshot_id});
        // Sums the movements of the snapshot's material, but only in batches that dosed this
        // snapshot.
        const auto moved = db::database().scalar(
            R"(SELECT COALESCE(SUM(s."weight"), 0) FROM "StockMovement" s
               WHERE s."material" = ? AND s."batch" IN
                   (SELECT m."batch" FROM "BatchMaterial" m WHERE m."material" = ?))",
            {found->order_material.get(snapshot_f::material.name), snapshot_id});
        // An aggregate without GROUP BY returns exactly one row, so at(0) always exists.
        const auto& row = sums.at(0);
        const double total_volume = row[0].get<double>();
        const std::string prefix = prefix_of(recipe_line);
        const double evidence = evidence_weight(found->evidence_line, prefix);
        // The expected values: recipe weight times the total volume, the requested weight for that
        // volume, this report's evidence weight, and its negation for the movements.
        const struct {
            const char* key;
            double actual;
            double expected;
        } pairs[] = {
            {"Batch.weight_recipe", row[1].get<double>(),
             weight_required(recipe_line, "Recipe", prefix) * total_volume},
            {"Batch.weight_rq", row[2].get<double>(),
             requested_for(found->request_line, request, total_volume)},
            {"Batch.weight_e1", row[3].get<double>(), evidence},
            {"StockMovement.weight", moved.is_number() ? moved.get<double>() : 0.0, 0.0 - evidence},
        };
        const std::string name = found->order_material.get(snapshot_f::name).value_or("");
        for (const auto& pair : pairs) {
            // Relative tolerance of 1e-9 with a floor of 1e-10. Example: 750 against 750.0000001
            // gives a tolerance of 7.5e-7, above the 1e-7 gap, so no warning.
            const double tolerance =
                std::max(1e-10, 1e-9 * std::max(std::abs(pair.actual), std::abs(pair.expected)));
            if (std::abs(pair.actual - pair.expected) > tolerance) {
                spdlog::warn("Value of Material[{}] {} ({}) not what expected ({}) for Order[{}]",
                             name, pair.key, qel::text::real_text(pair.actual),
                             qel::text::real_text(pair.expected), order_id_text(order));
            }
        }
    }
}

} // namespace qeldispatch::production
