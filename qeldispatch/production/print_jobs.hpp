// Print jobs: the process's print queue, to which every print client subscribes through
// /print_stream, and the jobs put into it: on demand (/print/send) and automatically for the
// delivery sheet of an order and the pumping sheet of a pump order. An automatic job is queued
// only once the transaction that wrote what it prints has committed: the print client fetches
// the printout as soon as it gets the job.
#pragma once

#include "common/http/event_stream.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/record.hpp"

#include <optional>
#include <string>

namespace qeldispatch::production {

using Value = nlohmann::ordered_json;

// The print queue shared by the whole process. Shutdown stops it before the HTTP server.
qel::http::EventStreamQueue& print_queue();

// The most copies that one job may ask for.
inline constexpr long long MAX_PRINT_COPIES = 100;

// A job as the print clients read it, its keys in this order: {"url", "doPrint": true,
// "printCopies", "doSave", "saveName" (text or null)}. With the login module on the url is
// signed (print_link.hpp), so that the client may fetch it without a session.
Value print_job(const std::string& url, long long copies, bool save,
                const std::optional<std::string>& save_name);

// The `url` of a print request: a path of this server under "print/", with or without the
// leading "/", returned as sent. Refused with UserInputError (400) when missing or not a
// text, and when it has a scheme or a host, "//", "..", a backslash, a blank or a control
// character, also once percent-escapes are decoded: the print clients must fetch nothing but
// this server's printouts.
std::string checked_print_url(const Value& url);

// The `filename` of a print request reduced to a plain base name (what follows the last "/",
// "\" or ":"), or nothing when absent, null or empty. Refused with UserInputError (400) when not
// a text, or when nothing usable remains: only dots and blanks, a control character or one of
// <>"|?*, a device name of Windows (CON, NUL, COM1 ...), more than 255 bytes.
std::optional<std::string> plain_file_name(const Value& filename);

// The `copies` of a print request: 1 when absent or null, otherwise the larger of 1 and the
// number. Refused with UserInputError (400) when not a whole number or above MAX_PRINT_COPIES.
long long checked_copies(const Value& copies);

// /print/send: checks the request {"url", "copies", "filename"} as above and queues the job
// {url, true, copies, the setup's auto_print_to_pdf, file name or null}. Fails with
// ServiceUnavailable "No printer connected" (503) when no print client received it.
void send_to_printers(const Value& request);

// Puts `job` into the print queue once the calling thread's transaction has committed, at once
// outside a transaction; a rollback drops it.
void queue_after_commit(Value job);

// The automatic delivery sheet of `delivery` for `event`, which has just occurred; called by
// order creation and the filing of the plant's reports. In this order: with no print client
// connected it is skipped with a WARNING, with the delivery-sheet module or automatic printing
// off with a debug line, and when the order's own print event is NEVER (or none) or not
// `event`, with debug lines naming both events and an INFO line. Otherwise the job for
// "/print/delivery_sheet/<delivery id>" with the setup's copies, saved as
// "delivery_sheet_<order number>" (the number without its prefix), for a continuous order
// "delivery_sheet_<order number>_<truck sequence>", so that the trucks' files do not replace one
// another; queued after the commit. Whether a job was made.
bool possibly_send_delivery_to_printer(const model::Record& delivery, model::PrintEvent event);

// The automatic pumping sheet of a new pump order, for its saving (while the delivery-sheet
// module and automatic printing are on): skipped with a debug line when automatic printing is
// off and with a WARNING when no print client is connected; otherwise the job for
// "/print/pumping_sheet/<id>" with the setup's copies of a pumping sheet, saved as
// "pumping_sheet_<number>", queued after the commit. Whether a job was made.
bool send_pump_order_to_printer(long long pump_order_id, long long pump_order_number);

} // namespace qeldispatch::production
