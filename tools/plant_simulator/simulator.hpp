// The plant simulator: plays the batching controller (the manager) on an installation root. It
// takes the order and cancel files that the server writes, and answers with the reports a real
// controller writes, each under a temporary name and then renamed: acceptance, production
// start, for every batch a request and the two evidences with dosed weights a little off the
// recipe, a continuous order truck by truck, interruptions and deletions on request.
//
// Requests travel in the order's comment, as a dispatcher can type them in the expedition form:
//   "sim:interrupt=N"  the plant operator interrupts the order after N batches (trucks);
//   "sim:delete"       the plant operator deletes the order before production.
// A cancel file of the server is answered with a "dac" before production starts, and with an
// "int" after the batch being made once it has.
#pragma once

#include "common/comm/plant_reports.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace qel::simulator {

struct SimulatorOptions {
    std::string orders_folder;  // the server's output folder ("comm/dis_man")
    std::string reports_folder; // the server's input folder ("comm/man_dis")
    double step_seconds = 1.0;  // between two reports of an order; 0: at once
    double start_delay = 0.0;   // between acceptance and production start
    double mixer_volume = 2.5;  // the largest batch, when the recipe names no limit (m³)
    double truck_volume = 8.0;  // a truck of a continuous order (m³)
    double deviation = 0.02;    // the largest relative deviation of a dosed weight
    double fault_rate = 0.0;    // the share of reports written broken or half-written first
    unsigned seed = 1;
};

class PlantSimulator {
public:
    explicit PlantSimulator(SimulatorOptions options);

    // Takes the order and cancel files that have arrived (they move into the subfolder
    // "archive" of the orders folder) and writes every report due at `now` (Unix seconds).
    void tick(double now);
    // No report is waiting.
    bool idle() const;
    // Reports written so far.
    long long reports_written() const { return written_; }

private:
    struct Step {
        double due = 0.0;
        std::string suffix;
        // Builds the report at the moment it is written.
        std::function<ini::QelConfigParser(double now)> build;
        bool ends_batch = false; // the be2 of a batch, the ce of a truck
        bool starts_production = false;
    };
    struct Job {
        comm::PlantOrder order;
        std::deque<Step> steps;
        long long batch_count = 1; // planned batches (trucks)
        long long completed = 0;   // batches (trucks) reported completed
        bool started = false;
        bool cancelled = false;
    };

    void take_order(const std::string& file_name, double now);
    void take_cancel(const std::string& file_name, double now);
    void plan_batches(Job& job, double& due);
    void plan_trucks(Job& job, double& due);
    comm::BatchFigures figures(const comm::PlantOrder& order, long long sequence, long long total,
                               double volume);
    void write(const Job& job, const Step& step, double now);
    void write_file(const std::string& name, const std::string& bytes);

    SimulatorOptions options_;
    std::mt19937 random_;
    std::map<long long, Job> jobs_; // by the order's record id
    // Half-written reports to be completed: final name -> whole bytes.
    std::map<std::string, std::string> unfinished_;
    long long written_ = 0;
    long long sequence_ = 0;
};

// The directives of an order's comment: the batch (truck) after which the plant interrupts, and
// whether it deletes the order before production.
struct Directives {
    std::optional<long long> interrupt_after;
    bool delete_before_production = false;
};
Directives directives_of(const comm::PlantOrder& order);

} // namespace qel::simulator
