// Order creation and dispatch to the plant: the dispatcher's expedition becomes a stored,
// numbered, priced order with its material snapshot and first delivery, written as an order file
// into the manager's input folder; cancelling writes a cancel file.
//
// The plant files and the transaction. The manager acts on any order or cancel file that appears
// under its final name, so such a file must appear exactly when the transaction that decided it
// has committed: inside the transaction it is written and flushed under its temporary name
// (name + "_", skipped by every scan), after the commit it is renamed into place and the folder
// is flushed, and a rollback removes it. A crash between the commit and the rename leaves a
// temporary file behind, which recover_plant_files finishes (or removes) at the next start,
// before anything else can write to the database.
#pragma once

#include "qeldispatch/model/record/record.hpp"

#include <optional>
#include <string>

namespace qeldispatch::production {

using Value = nlohmann::ordered_json;

// Air and concrete temperatures typed by a dispatcher must lie strictly between these (°C).
inline constexpr double TEMPERATURE_USER_MIN = -50.0;
inline constexpr double TEMPERATURE_USER_MAX = 60.0;

// Returned concrete that covers the ordered volume to within this much (m³) leaves nothing to
// produce.
inline constexpr double VOLUME_TOLERANCE = 0.001;

// How long a manual production enable lasts in standby mode (seconds).
inline constexpr double MANUAL_PRODUCTION_ENABLE_SECONDS = 7200.0;

// Creates an order from the expedition form's values (`input`, a JSON object) and sends it to
// the plant through `output_folder`, in one exclusive transaction (nested in the caller's when
// there is one): checks, number, order, surcharges, material snapshot, first delivery, order
// file, and the tax document when asked for. Bad input fails with UserInputError (400) with a
// caption key, a value that a field refuses with its ValueError; a failure leaves no order, no
// number used, no production total raised and no file. After the commit the delivery sheet is
// offered to printing. `now` is the order's time in Unix seconds (the clock when absent).
//
// The result: {"message", "order_id", "taxdocument_id", "_pending_taxdocument_payment_type",
// "_print_url"}.
Value produce(Value input, const std::string& output_folder,
              std::optional<double> now = std::nullopt);

// Cancels the order: in one exclusive transaction the order is read, its volume recalculated
// from what was produced, its status set to ABORTED (refused with StatusChangeError unless it
// is SENT or already ABORTED) and the cancel file written; the file moves into place after the
// commit. A missing order fails with DoesNotExist("Order"). An order already ABORTED stays as it
// is and gets its cancel file again.
void cancel_order(long long order_id, const std::string& output_folder);

// Writes the order file of a stored order (Order and Recipe sections) to `file_name`: under its
// temporary name now, under `file_name` once the calling thread's transaction has committed (at
// once outside a transaction); a rollback removes it. Text that Windows-1250 cannot represent
// fails with ini::EncodingError before any file is written.
void order_to_communication_file(const std::string& file_name, const model::Record& order);

// Finishes what a crash left in `output_folder` between a commit and its rename: a temporary
// order file (".ord_") of an order that is stored and still SENT, and a temporary cancel file
// (".ddd_") of an order that is stored and ABORTED, are renamed into place; any other temporary
// order or cancel file (its transaction never committed, or it cannot be read) is removed. Each
// case is logged at WARNING with the order number. Returns the number of files handled.
int recover_plant_files(const std::string& output_folder);

// Whether orders may be sent to the plant: always without the standby bridge; with it, while
// the bridge reports production enabled or for MANUAL_PRODUCTION_ENABLE_SECONDS after a manual
// enable. `now` in Unix seconds.
bool production_enabled(double now);

} // namespace qeldispatch::production
