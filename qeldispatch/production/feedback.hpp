// Filing the manager's reports against their orders: statuses, batches with the material dosed,
// stock movements, the dosing checks of continuous orders, and the print offers afterwards.
//
// The plant file exchange, seen from this side. Each report is filed in one exclusive
// transaction, which also records the report (its base name and the SHA-256 of its bytes).
// Only after the commit is the report moved into the "archive" subfolder and are its print
// jobs offered; so a report is filed exactly once:
// - a failed filing stores nothing and leaves the report where it is for the next turn;
// - a crash between the commit and the move leaves a report that is recorded already: found
//   again, it is archived without a second filing (logged at INFO).
// A report whose status move the status machine does not allow is still filed: what it carries
// (batches, dosed material) is recorded, and the status moves only where the plant's report
// makes sense of it (see possibly_update_order_status); a report that could never succeed must
// not block the folder and end in "broken".
#pragma once

#include "common/comm/records.hpp"
#include "common/ini/ini.hpp"
#include "qeldispatch/model/order.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::production {

using CommRecord = qel::comm::Record;

// What filing offers to printing: the delivery, the report's suffix with its dot (".be1"), the
// batch the report recorded, if any, and the delivery's order as filing left it (read again
// when absent).
struct FilingResult {
    model::Record delivery;
    std::string suffix;
    std::optional<model::Record> batch;
    std::optional<model::Record> order;
};

enum class Archive { YES, NO };

// The order a communication file belongs to, or the reason there is none.
struct OrderMatch {
    std::optional<model::Record> order;
    std::string reason;
};

// order_from_communication_file: the Order section's ID when it names an order, else its
// Number (with several orders of that number, the newest; a Number that is not an integer
// matches nothing). A file that cannot be read counts as one without the section. Never throws
// for what the file holds.
OrderMatch order_from_communication_file(const std::string& file_name);
// The same from a parsed document; `readable` false when the file could not be read.
OrderMatch order_from_communication_document(const qel::ini::QelConfigParser& document,
                                             bool readable = true);

// process_input_file: files one report, with `t` the turn time (Unix seconds), in one exclusive
// transaction, and with Archive::YES moves it into "archive" after the commit. Returns what is
// to be offered to printing: nothing for the reports that offer nothing (all but std, be1, be2
// and ce), which read no delivery. Throws qel::comm::FileNotFoundError when the file is gone; any
// other exception means nothing was stored and the file stays.
std::optional<FilingResult> process_input_file(const std::string& file_name, double t,
                                               Archive archive = Archive::YES);

// process_input_file, then the print offers once the filing has committed. The input-folder
// scan hands every report to it.
void process_input_file_and_print(const std::string& file_name, double t);

// The print events of a filed report (after the commit): BATCH_COMPLETED for a continuous
// order's ce; otherwise PRODUCTION_STARTED for a std, FIRST_/LAST_BATCH_DOSED for a be1 and
// FIRST_/LAST_BATCH_COMPLETED for a be2 of the first / last batch (first before last).
void send_delivery_from_input_file_to_printer(const FilingResult& result);

// The status move a report asks for (Batch_Request empty for other kinds than be1, be2, ce),
// with `now` the time stamped on the deliveries when production starts. Beyond the moves the
// status machine allows, a report from the plant is taken for what it says:
// - a deletion (dac, ddd, ddm) of an order in PRODUCTION aborts it in production;
// - an interruption (int) of an order cancelled meanwhile (ABORTED) aborts it in production;
// both with the volume recalculated from what was produced. Any other move that is not allowed
// (a late std, int or deletion for an order in a final status, a last be2 for an aborted one)
// leaves the status as it is with a WARNING, and the report is filed.
// `deliveries`, when given, are the order's deliveries as the caller read them (the order's
// search text and a production start use them instead of reading them again); a production
// start leaves them as it saved them.
void possibly_update_order_status(model::Record& order, const std::string& suffix,
                                  const CommRecord& request, const std::string& file_name,
                                  double now, std::vector<model::Record>* deliveries = nullptr);

// be2 of a continuous order: the order's volume becomes Batch_Evidence2 Volume.
void possibly_overwrite_order_volume(model::Record& order, const CommRecord& request,
                                     const CommRecord& evidence2);

// std: the manager has the last word on the continuous mode (Production_Start ContinuousMode).
void set_actual_continuous_mode(model::Record& order,
                                const std::optional<CommRecord>& production_start);

// The batch of a be1 (evidence2 empty) or be2, inserted, or updated when the delivery has a
// batch of that number already (`created`, when given, tells which). A be1 that comes after its
// batch's be2 leaves what the be2 recorded (volume, completion data, file name) as it is.
model::Record
create_batch_from_batch_evidence(const std::string& base_name, const model::Record& delivery,
                                 const CommRecord& request, const CommRecord& evidence1,
                                 const CommRecord& evidence2, bool* created = nullptr);

// The batch of a truck of a continuous order (ce) on `delivery`; `existing`, when given, is the
// batch of the same truck filed before, updated in place.
model::Record create_batch_from_continuous_evidence(const std::string& base_name,
                                                    const model::Record& delivery,
                                                    const CommRecord& request,
                                                    const CommRecord& continuous_evidence,
                                                    std::optional<model::Record> existing = {});

// A recipe line's request and evidence lines, by the line's prefix ("_k_orig").
struct MaterialLines {
    std::optional<CommRecord> request;
    std::optional<CommRecord> evidence;
};
using MaterialMap = std::vector<std::pair<std::string, MaterialLines>>;

MaterialMap make_material_map(const CommRecord& recipe, const CommRecord& request,
                              const CommRecord& evidence);

struct FoundMaterial {
    model::Record order_material;
    CommRecord request_line;
    CommRecord evidence_line;
};

// The order's snapshot (OrderMaterial) of a recipe line with its request and evidence lines, or
// nothing (the line is skipped). A line without ID is matched by its names; a material that is
// not known yet is created, and so is its snapshot on the order. `order_snapshots`, when given,
// holds the order's snapshots read before (looked at before reading one by its ID).
std::optional<FoundMaterial>
find_materials(const CommRecord& recipe, const CommRecord& recipe_line, const MaterialMap& map,
               const model::Record& order,
               const std::vector<model::Record>* order_snapshots = nullptr);

// The batch's BatchMaterial rows and stock movements from the recipe, the request and the
// evidence lines; the batch's earlier movements are replaced. `t` is the movements' time when
// the evidence carries none. A batch inserted by this filing (`batch_is_new`) has none of either
// to look for.
void update_material_consumption(const model::Record& batch, const model::Record& order,
                                 const CommRecord& recipe, const CommRecord& request,
                                 const CommRecord& evidence, double t, bool batch_is_new = false);

// Continuous orders: compares what all batches of the order recorded for each material with
// what this be1/be2 reports in total, logging a WARNING for each difference.
void check_material_consumption(const model::Record& order, const CommRecord& recipe,
                                const CommRecord& request, const CommRecord& evidence1);

} // namespace qeldispatch::production
