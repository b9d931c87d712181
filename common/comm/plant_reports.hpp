// The reports that the batching controller writes, built from what it knows of an order (the
// Order and Recipe sections of its order file): acceptance, production start, batch request and
// the two evidences of each batch, the evidence of each truck of a continuous order,
// interruption and deletion. The plant simulator writes them; tests and benchmarks use them as
// the controller's side of the exchange.
#pragma once

#include "common/comm/records.hpp"
#include "common/ini/ini.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qel::comm {

// An order as the controller read it from its order file.
struct PlantOrder {
    Record order;  // the Order record
    Record recipe; // the Recipe record with its "materials"

    long long id() const;
    long long number() const; // 0 when the Number is no integer
    double volume() const;    // 0 when absent
    bool continuous() const;
    const Record& materials() const; // the recipe lines (an array, maybe empty)
};

// The order of an order file; nothing when the file has no Order section.
std::optional<PlantOrder> plant_order_from_ini(const ini::QelConfigParser& order_file);

// One batch, or one truck of a continuous order, as the controller reports it. The weights are
// in the recipe's line order, in kilograms for the batch.
struct BatchFigures {
    long long sequence = 1; // batch number, or truck sequence of a continuous order
    long long total = 1;    // batches (trucks) of the order
    double volume = 0.0;    // m³ of this batch or truck
    double request_t = 0.0;
    double dosing_end_t = 0.0;
    double completion_t = 0.0;
    std::vector<double> requested;
    std::vector<double> dosed;
    double mixing_duration = 45.0;
    double consistency = 3.0;
    double water_additional = 0.0;
    double moisture = 3.5;
    double cement_temperature = 18.0;
};

// A report of the Order section only (acc, dac, ddd, ddm).
ini::QelConfigParser order_report(const PlantOrder& order, double t);
// std: Production_Start with the number of batches and the continuous mode.
ini::QelConfigParser production_start_report(const PlantOrder& order, double t,
                                             long long batch_count);
// brq: Recipe and Batch_Request.
ini::QelConfigParser batch_request_report(const PlantOrder& order, const BatchFigures& batch);
// be1 (stage 1: dosed) and be2 (stage 2: mixed and poured) of a batch.
ini::QelConfigParser batch_evidence_report(const PlantOrder& order, const BatchFigures& batch,
                                           int stage);
// ce: one truck of a continuous order (the batch's sequence is the truck sequence).
ini::QelConfigParser continuous_evidence_report(const PlantOrder& order, const BatchFigures& batch);
// int: production interrupted after `completed` of `batch_count` batches.
ini::QelConfigParser interruption_report(const PlantOrder& order, double t, long long batch_count,
                                         long long completed);

} // namespace qel::comm
