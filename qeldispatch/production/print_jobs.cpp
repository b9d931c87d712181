/*
 * Checks print requests and turns them into jobs that go out through one process-wide event-stream
 * queue, which print_queue creates on first use and every caller shares. send_to_printers runs a
 * request through checked_print_url, checked_copies and plain_file_name in that order, then builds
 * the job with print_job and pushes it at once. The automatic delivery and pumping sheets go
 * through queue_after_commit instead, so their jobs reach clients only when the current
 * transaction commits. The only other shared state is the static flag that limits how often the
 * missing-client warning is logged.
 */
#include "qeldispatch/production/print_jobs.hpp"

#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/production/print_link.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <string_view>

namespace qeldispatch::production {

namespace {

// Bytes below 0x20 and DEL count as control characters; the unsigned parameter keeps UTF-8 bytes
// above 0x7f out of this range.
bool is_control(unsigned char character) {
    return character < 0x20 || character == 0x7f;
}

// Returns the value of one hex digit in either case, or -1 when the character isn't a hex digit;
// percent_decoded uses -1 to leave a malformed escape as it is.
int hex_digit(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(character));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The text with every "%XX" escape decoded once; malformed escapes stay as they are.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // A "%" needs two characters after it, so a "%" at the end or next to the end is copied as
        // it is.
        if (text[index] == '%' && index + 2 < text.size()) {
            const int high = hex_digit(text[index + 1]);
            const int low = hex_digit(text[index + 2]);
            if (high >= 0 && low >= 0) {
                // Example: "%2e" gives 2*16+14 = 46, a dot, so "%2e%2E" decodes to "..".
                decoded += static_cast<char>(high * 16 + low);
                // Skips the two hex digits; the loop's own increment then moves past the "%".
                index += 2;
                continue;
            }
        }
        decoded += text[index];
    }
    return decoded;
}

// What could make a client leave this server's path or the folder: an empty segment ("//",
// which also begins a host), a step up (".."), a backslash (a slash to many URL parsers), and
// blanks or control characters (which URL parsers drop, joining what they separated).
bool leaves_the_path(std::string_view path) {
    // The caller runs this on the raw text and on its decoded form, so "%2F%2F" is caught as "//".
    return path.find("//") != std::string_view::npos || path.find("..") != std::string_view::npos ||
           std::any_of(path.begin(), path.end(), [](char character) {
               const auto byte = static_cast<unsigned char>(character);
               return character == '\\' || character == ' ' || is_control(byte);
           });
}

std::string upper_case(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    return upper;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, whatever the extension.
bool is_device_name(std::string_view name) {
    // Takes the stem before the first dot; with no dot, find returns npos and substr takes the
    // whole name.
    std::string stem = upper_case(name.substr(0, name.find('.')));
    // Trailing blanks are dropped first, so "Lpt1 .pdf" still counts as LPT1.
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    // Only four characters with a digit from 1 to 9 match, so COM0, COM10 and a bare LPT pass as
    // ordinary names.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// A setting the setup doesn't hold falls back to the given default.
bool setup_flag(model::Field<bool> field, bool default_value) {
    return model::setup_model().setting(field).value_or(default_value);
}

long long setup_number(model::Field<long long> field, long long default_value) {
    return model::setup_model().setting(field).value_or(default_value);
}

std::string event_name(long long value) {
    const model::EnumerationMember* member = model::print_event_enumeration().member(value);
    // An event number that the enumeration doesn't know is logged as its number.
    return member != nullptr ? member->name : std::to_string(value);
}

// The truck's place in a continuous order: the number of the one batch of its delivery, or,
// before the plant reported it, the delivery's place among the order's deliveries.
long long truck_sequence(const model::Record& delivery, const model::Record& order) {
    // Exactly one batch that has a number decides the result; no batch, several batches, or one
    // batch without a number fall back to the position.
    const std::vector<model::Record> batches = model::delivery_model().batches(delivery);
    if (batches.size() == 1) {
        if (const auto number = batches.front().get(model::batch::batch_number)) {
            return *number;
        }
    }
    const std::vector<model::Record> loads = model::order_model().deliveries(order);
    const auto found = std::find_if(loads.begin(), loads.end(), [&](const model::Record& load) {
        return load.id() == delivery.id();
    });
    // The position counts from 1, so the third delivery gives 3; a delivery missing from the list
    // gives the count plus one.
    return found - loads.begin() + 1;
}

} // namespace

qel::http::EventStreamQueue& print_queue() {
    // Created on the first call, which the language makes thread-safe, and shared by every caller
    // for the rest of the process.
    static qel::http::EventStreamQueue queue;
    return queue;
}

Value print_job(const std::string& url, long long copies, bool save,
                const std::optional<std::string>& save_name) {
    // Value is ordered_json, so the keys keep this order in the text that clients receive; the url
    // passes through print_job_url before it is stored.
    return {{"url", print_job_url(url)},
            {"doPrint", true},
            {"printCopies", copies},
            {"doSave", save},
            {"saveName", save_name ? Value(*save_name) : Value(nullptr)}};
}

std::string checked_print_url(const Value& url) {
    if (url.is_null()) {
        throw UserInputError("Print url is missing");
    }
    if (!url.is_string()) {
        throw UserInputError("Print url must be a text");
    }
    const auto& text = url.get_ref<const std::string&>();
    // The leading "/" is optional, so only the prefix test uses the path without it; the function
    // returns the text itself unchanged.
    const std::string_view path = std::string_view(text).substr(text.starts_with('/') ? 1 : 0);
    if (!path.starts_with("print/") || leaves_the_path(text) ||
        leaves_the_path(percent_decoded(text))) {
        throw UserInputError("Print url must be a path of this server beginning with print/");
    }
    return text;
}

std::optional<std::string> plain_file_name(const Value& filename) {
    // Null and empty text both mean no file name, so the job's saveName becomes null.
    if (filename.is_null() ||
        (filename.is_string() && filename.get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    if (!filename.is_string()) {
        throw UserInputError("Print file name must be a text");
    }
    const auto& text = filename.get_ref<const std::string&>();
    // Only the part after the last "/", "\" or ":" is kept, so "C:\Users\a/b.pdf" becomes "b.pdf"
    // and "report.pdf:hidden" becomes "hidden".
    const std::size_t separator = text.find_last_of("/\\:");
    const std::string name = separator == std::string::npos ? text : text.substr(separator + 1);
    // An empty remainder is refused too, since find_first_not_of then returns npos; this refuses
    // "sheets/" and "C:".
    const bool only_dots_and_blanks = name.find_first_not_of(". ") == std::string::npos;
    const bool bad_character = std::any_of(name.begin(), name.end(), [](char character) {
        return is_control(static_cast<unsigned char>(character)) ||
               std::string_view("<>\"|?*").find(character) != std::string_view::npos;
    });
    // The limit of 255 counts bytes, so a name in UTF-8 reaches it with fewer characters.
    if (only_dots_and_blanks || bad_character || is_device_name(name) || name.size() > 255) {
        throw UserInputError("Print file name must be a plain file name");
    }
    return name;
}

long long checked_copies(const Value& copies) {
    if (copies.is_null()) {
        return 1;
    }
    // Integers and whole finite floats become a double; anything else, including booleans, strings
    // and arrays, gives nothing.
    const auto whole_number = [&]() -> std::optional<double> {
        if (copies.is_number_integer() || copies.is_number_unsigned()) {
            return copies.get<double>();
        }
        if (copies.is_number_float()) {
            const double value = copies.get<double>();
            if (std::isfinite(value) && std::trunc(value) == value) {
                return value;
            }
        }
        return std::nullopt;
    }();
    if (!whole_number) {
        throw UserInputError("Print copies must be a whole number");
    }
    // The bound is checked before the cast to long long, so 1e300 is refused rather than
    // converted.
    if (*whole_number > static_cast<double>(MAX_PRINT_COPIES)) {
        throw UserInputError("Print copies must be at most " + std::to_string(MAX_PRINT_COPIES));
    }
    // Zero and negative numbers become 1: -4 is first raised to 0, then to 1.
    return std::max(1LL, static_cast<long long>(std::max(*whole_number, 0.0)));
}

void send_to_printers(const Value& request) {
    const auto field = [&](const char* key) {
        // A request that isn't an object reads as all fields null, so it is refused as having no
        // url.
        return request.is_object() ? request.value(key, Value(nullptr)) : Value(nullptr);
    };
    // The checks run in this order, so a request with more than one bad field reports the url's
    // problem first.
    const std::string url = checked_print_url(field("url"));
    const long long copies = checked_copies(field("copies"));
    const std::optional<std::string> save_name = plain_file_name(field("filename"));
    const Value job =
        print_job(url, copies, setup_flag(model::setup::auto_print_to_pdf, false), save_name);
    // A result of 0 means no client got the job; the job is dropped, not kept for a later client.
    if (print_queue().add(job) == 0) {
        throw ServiceUnavailable("No printer connected");
    }
    spdlog::info("Sent {} to printers, copies {}", url, copies);
}

void queue_after_commit(Value job) {
    // The job is moved into the callback; a rollback drops the callback and the job with it.
    db::database().after_commit([job = std::move(job)] { print_queue().add(job); });
}

bool possibly_send_delivery_to_printer(const model::Record& delivery, model::PrintEvent event) {
    // A delivery without an id is logged and printed as id 0.
    const long long delivery_id = delivery.id().value_or(0);
    spdlog::debug("Request to print Delivery[{}] received", delivery_id);
    // A plant without a print client offers every report's delivery sheet: the missing client
    // is a WARNING at the first offer and again only after a client was seen meanwhile, and a
    // DEBUG line otherwise, so that the log is not one warning per report.
    static std::atomic<bool> missing_client_warned{false};
    if (print_queue().count() == 0) {
        // exchange returns the previous value, so only the first offer after the flag was cleared
        // logs the warning, even when several threads make offers at once.
        if (!missing_client_warned.exchange(true)) {
            spdlog::warn("Skipping print: No qeldispatchprint connected");
        } else {
            spdlog::debug("Skipping print: No qeldispatchprint connected");
        }
        return false;
    }
    // A connected client re-arms the warning for the next time clients go missing.
    missing_client_warned.store(false);
    // The client check comes first, so with no client the warning appears even when the module or
    // auto-print is off.
    if (!is_on(Switch::MODULE_DELIVERY_SHEETS)) {
        spdlog::debug("Skipping print: module_delivery_sheets is off");
        return false;
    }
    // Auto-print counts as on unless the setup says otherwise.
    if (!setup_flag(model::setup::enable_auto_print, true)) {
        spdlog::debug("Skipping print: Auto-print is disabled");
        return false;
    }
    const model::OrderModel& orders = model::order_model();
    // A delivery without an order is looked up as order 0.
    const model::Record order = orders.get(delivery.get(model::delivery::order).value_or(0));
    const auto occurred = static_cast<long long>(event);
    // An order with no print event chosen is treated as NEVER.
    const long long chosen = order.get(model::order::auto_print_to_printer_event)
                                 .value_or(static_cast<long long>(model::PrintEvent::NEVER));
    // Example: an order that chose ORDER_CREATED skips when LAST_BATCH_COMPLETED occurs; an order
    // that chose NEVER skips whatever occurs.
    if (chosen == static_cast<long long>(model::PrintEvent::NEVER) || chosen != occurred) {
        spdlog::debug("requested_event_name='{}'", event_name(occurred));
        spdlog::debug("order_print_event_name='{}'", event_name(chosen));
        spdlog::info("Skipping print: do_print=False");
        return false;
    }
    spdlog::info("Sending Delivery[{}] to printer, requested_event_name='{}'", delivery_id,
                 event_name(occurred));
    std::string save_name =
        "delivery_sheet_" + std::to_string(order.get(model::order::number).value_or(0));
    if (order.get(model::order::continuous_mode).value_or(false)) {
        // Trucks whose batches are numbered 1 and 2, and a third truck not yet reported, are saved
        // as _1, _2 and _3.
        save_name += "_" + std::to_string(truck_sequence(delivery, order));
    }
    // The job is queued only on commit, so the client never fetches a sheet for data that a
    // rollback removes.
    queue_after_commit(print_job("/print/delivery_sheet/" + std::to_string(delivery_id),
                                 setup_number(model::setup::repeated_print_count, 1),
                                 setup_flag(model::setup::auto_print_to_pdf, false), save_name));
    return true;
}

bool send_pump_order_to_printer(long long pump_order_id, long long pump_order_number) {
    spdlog::debug("Request to print PumpOrder[{}] received", pump_order_id);
    // Unlike the delivery sheet, this checks auto-print before the client, and it has no module
    // check.
    if (!setup_flag(model::setup::enable_auto_print, true)) {
        spdlog::debug("Skipping print: Auto-print is disabled");
        return false;
    }
    if (print_queue().count() == 0) {
        // This is a WARNING on every call, with no flag to limit repeats.
        spdlog::warn("Skipping print: No printer connected");
        return false;
    }
    spdlog::info("Sending PumpOrder[{}] to printer", pump_order_id);
    // The number of copies comes from the pump setting, which is separate from the delivery
    // sheet's count.
    queue_after_commit(print_job("/print/pumping_sheet/" + std::to_string(pump_order_id),
                                 setup_number(model::setup::repeated_print_count_pump, 1),
                                 setup_flag(model::setup::auto_print_to_pdf, false),
                                 "pumping_sheet_" + std::to_string(pump_order_number)));
    return true;
}

} // namespace qeldispatch::production
