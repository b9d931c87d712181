/*
 * Simulates a batching controller that answers order files with report files on a timetable. Each
 * tick finishes the reports left half-written, takes new order and cancel files from the orders
 * folder in comm sort order and moves them aside, then writes every queued step whose due time has
 * passed. An order becomes a Job whose deque of Steps is planned at once: acceptance, production
 * start, then per batch or per truck a request and evidence, each step_seconds apart. Each Step's
 * closure builds its report at writing time from a reference to the job's order and from
 * BatchFigures shared with the job's other steps of that batch or order. A cancel trims a job's
 * queue and appends a deletion or interruption. One random engine feeds the dosed weights, the
 * moisture and the fault injection, so the seed and the order of calls fix the output.
 */
#include "tools/plant_simulator/simulator.hpp"

#include "common/comm/folder_scan.hpp"
#include "common/text/number_text.hpp"
#include "common/time/date_time.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel::simulator {

namespace fs = std::filesystem;

namespace {

// Found anywhere in the order's Comment, followed by digits that give the batch or truck after
// which production is interrupted.
constexpr const char* DIRECTIVE_INTERRUPT = "sim:interrupt=";
// Only its presence in the Comment matters.
constexpr const char* DIRECTIVE_DELETE = "sim:delete";

// Returns 0 when Batch_Volume_Limit is missing or not a number. Callers treat 0 as no limit and
// use mixer_volume instead.
double recipe_limit(const comm::PlantOrder& order) {
    const auto found = order.recipe.find("Batch_Volume_Limit");
    return found != order.recipe.end() && found->is_number() ? found->get<double>() : 0.0;
}

// Kilograms with one decimal, as the scales report them.
double scale_reading(double weight) {
    // For example, 123.456 becomes 1234.56, rounds to 1235, and gives 123.5.
    return std::round(weight * 10.0) / 10.0;
}

// These are the exact bytes that go into the report file.
std::string bytes_of(const ini::QelConfigParser& document) {
    std::ostringstream out;
    document.write(out);
    return out.str();
}

} // namespace

// With no string Comment, the defaults are returned. For the interrupt directive, only the digits
// directly after the prefix are parsed. For example, "x sim:interrupt=3 y" leaves "3 y", and "3"
// is parsed.
Directives directives_of(const comm::PlantOrder& order) {
    Directives directives;
    const auto found = order.order.find("Comment");
    if (found == order.order.end() || !found->is_string()) {
        return directives;
    }
    const std::string comment = found->get<std::string>();
    if (const auto at = comment.find(DIRECTIVE_INTERRUPT); at != std::string::npos) {
        const std::string rest = comment.substr(at + std::string(DIRECTIVE_INTERRUPT).size());
        const auto end = rest.find_first_not_of("0123456789");
        directives.interrupt_after = text::parse_integer(rest.substr(0, end));
    }
    directives.delete_before_production = comment.find(DIRECTIVE_DELETE) != std::string::npos;
    return directives;
}

PlantSimulator::PlantSimulator(SimulatorOptions options)
    : options_(std::move(options)), random_(options_.seed) {}

// Finished and cancelled jobs stay in jobs_. They count as idle once their queue is empty and no
// half-written report is pending.
bool PlantSimulator::idle() const {
    if (!unfinished_.empty()) {
        return false;
    }
    return std::all_of(jobs_.begin(), jobs_.end(),
                       [](const auto& entry) { return entry.second.steps.empty(); });
}

void PlantSimulator::tick(double now) {
    // Half-written reports of the last tick are completed first.
    for (const auto& [name, bytes] : unfinished_) {
        write_file(name, bytes);
    }
    unfinished_.clear();

    // If the listing fails, files stays empty and the tick still writes the steps that are due.
    std::vector<std::string> files;
    try {
        files = comm::list_of_files(options_.orders_folder);
    } catch (const fs::filesystem_error& error) {
        spdlog::error("cannot list {}: {}", options_.orders_folder, error.what());
    }
    // Files are handled in comm_file_sort_key order, so an order and its cancel found in the same
    // scan are taken in that order.
    std::sort(files.begin(), files.end(), [](const auto& left, const auto& right) {
        return comm::comm_file_sort_key(left) < comm::comm_file_sort_key(right);
    });
    for (const std::string& file : files) {
        // Temporary names are skipped because those files are still being written.
        if (comm::is_fn_temporary(file)) {
            continue;
        }
        const std::string_view suffix = comm::file_suffix(file);
        if (suffix == "ord") {
            take_order(file, now);
        } else if (suffix == "ddd") {
            take_cancel(file, now);
        } else {
            continue; // not for the controller (the material list has a folder of its own)
        }
        try {
            // Files are moved aside even when reading them failed, so a broken file is not read
            // again each tick. If the move fails, the file comes back next tick, where a repeated
            // order id or an already cancelled job makes it ignored.
            comm::archive_input_file(file);
        } catch (const std::exception& error) {
            spdlog::error("cannot move {} aside: {}", file, error.what());
        }
    }

    for (auto& [id, job] : jobs_) {
        // Every overdue step is written in the same tick in queue order, and each is stamped with
        // the current time, not its due time. started and completed change only after the step is
        // written.
        while (!job.steps.empty() && job.steps.front().due <= now) {
            const Step step = std::move(job.steps.front());
            job.steps.pop_front();
            write(job, step, now);
            job.started = job.started || step.starts_production;
            job.completed += step.ends_batch ? 1 : 0;
        }
    }
}

// Each material's requested weight is its Weight per m3 times the volume, rounded. For example,
// 300 and 2 m3 give 600.0, and with deviation 0.02 the dosed weight lies between 588 and 612.
// Every call draws from random_.
comm::BatchFigures PlantSimulator::figures(const comm::PlantOrder& order, long long sequence,
                                           long long total, double volume) {
    std::uniform_real_distribution<double> off(-options_.deviation, options_.deviation);
    comm::BatchFigures batch;
    batch.sequence = sequence;
    batch.total = total;
    batch.volume = volume;
    for (const auto& line : order.materials()) {
        const auto weight = line.find("Weight");
        const double per_m3 =
            weight != line.end() && weight->is_number() ? weight->get<double>() : 0.0;
        const double requested = scale_reading(per_m3 * volume);
        batch.requested.push_back(requested);
        batch.dosed.push_back(scale_reading(requested * (1.0 + off(random_))));
    }
    std::uniform_real_distribution<double> moisture(2.5, 4.5);
    batch.moisture = std::round(moisture(random_) * 10.0) / 10.0;
    return batch;
}

// count is ceil(volume / limit − 1e-9), and at least 1. The epsilon keeps 5.0 m3 at a 2.5 limit at
// 2 batches. 5.1 m3 gives ceil(2.04) = 3 batches of 1.7. due is advanced in place so that later
// steps follow on.
void PlantSimulator::plan_batches(Job& job, double& due) {
    const comm::PlantOrder& order = job.order;
    const double volume = order.volume();
    const double limit = recipe_limit(order) > 0.0 ? recipe_limit(order) : options_.mixer_volume;
    const auto count =
        std::max<long long>(1, static_cast<long long>(std::ceil(volume / limit - 1e-9)));
    const auto interrupt = directives_of(order).interrupt_after;
    for (long long sequence = 1; sequence <= count; ++sequence) {
        auto batch = std::make_shared<comm::BatchFigures>(
            figures(order, sequence, count, volume / static_cast<double>(count)));
        // All three steps of a batch share one BatchFigures, so a time stamped by an earlier
        // report is still there in the later reports of that batch.
        const auto stamp = [batch](const char* when) {
            return [batch, when](double now) {
                if (std::string(when) == "request") {
                    batch->request_t = now;
                } else if (std::string(when) == "dosed") {
                    batch->dosing_end_t = now;
                } else {
                    batch->completion_t = now;
                }
            };
        };
        due += options_.step_seconds;
        // The closure holds a reference to job.order, not a copy.
        job.steps.push_back({due, "brq", [&order = job.order, batch, stamp](double now) {
                                 stamp("request")(now);
                                 return comm::batch_request_report(order, *batch);
                             }});
        due += options_.step_seconds;
        job.steps.push_back({due, "be1", [&order = job.order, batch, stamp](double now) {
                                 stamp("dosed")(now);
                                 return comm::batch_evidence_report(order, *batch, 1);
                             }});
        due += options_.step_seconds;
        job.steps.push_back({due, "be2",
                             [&order = job.order, batch, stamp](double now) {
                                 stamp("completed")(now);
                                 return comm::batch_evidence_report(order, *batch, 2);
                             },
                             true});
        // An interrupt equal to the last batch, or beyond it, never matches, and the order runs to
        // the end. On a match, the batches after it are not planned.
        if (interrupt && *interrupt == sequence && sequence < count) {
            due += options_.step_seconds;
            job.steps.push_back({due, "int", [&order = job.order, count, sequence](double now) {
                                     return comm::interruption_report(order, now, count, sequence);
                                 }});
            return;
        }
    }
}

// For example, 20 m3 with 8 m3 trucks gives ceil(2.5) = 3 trucks, loading 8, 8 and 4.
void PlantSimulator::plan_trucks(Job& job, double& due) {
    const comm::PlantOrder& order = job.order;
    const double volume = order.volume();
    const auto trucks = std::max<long long>(
        1, static_cast<long long>(std::ceil(volume / options_.truck_volume - 1e-9)));
    const auto interrupt = directives_of(order).interrupt_after;
    // The totals take their per-material shape, moisture and sequence from figures. Their sums
    // start at zero and grow truck by truck.
    auto total = std::make_shared<comm::BatchFigures>(figures(order, trucks, trucks, 0.0));
    std::fill(total->requested.begin(), total->requested.end(), 0.0);
    std::fill(total->dosed.begin(), total->dosed.end(), 0.0);
    double remaining = volume;
    for (long long truck = 1; truck <= trucks; ++truck) {
        // The last truck carries what remains.
        const double load = std::min(options_.truck_volume, remaining);
        remaining -= load;
        auto batch = std::make_shared<comm::BatchFigures>(figures(order, truck, trucks, load));
        total->volume += load;
        // The totals add up the already rounded truck readings.
        for (std::size_t index = 0; index < batch->dosed.size(); ++index) {
            total->requested[index] += batch->requested[index];
            total->dosed[index] += batch->dosed[index];
        }
        due += options_.step_seconds;
        job.steps.push_back({due, "brq", [&order = job.order, batch](double now) {
                                 batch->request_t = now;
                                 return comm::batch_request_report(order, *batch);
                             }});
        due += options_.step_seconds;
        job.steps.push_back({due, "ce",
                             [&order = job.order, batch](double now) {
                                 batch->completion_t = now;
                                 return comm::continuous_evidence_report(order, *batch);
                             },
                             true});
        // On an interruption, the closing totals are never reported.
        if (interrupt && *interrupt == truck && truck < trucks) {
            due += options_.step_seconds;
            job.steps.push_back({due, "int", [&order = job.order, trucks, truck](double now) {
                                     return comm::interruption_report(order, now, trucks, truck);
                                 }});
            return;
        }
    }
    // The closing evidences of a continuous order carry the totals of all trucks.
    due += options_.step_seconds;
    // The request time and the dosing end get the same time.
    job.steps.push_back({due, "be1", [&order = job.order, total](double now) {
                             total->request_t = now;
                             total->dosing_end_t = now;
                             return comm::batch_evidence_report(order, *total, 1);
                         }});
    due += options_.step_seconds;
    job.steps.push_back({due, "be2", [&order = job.order, total](double now) {
                             total->completion_t = now;
                             return comm::batch_evidence_report(order, *total, 2);
                         }});
}

void PlantSimulator::take_order(const std::string& file_name, double now) {
    std::optional<comm::PlantOrder> order;
    try {
        // An unreadable file is only logged. tick still moves it aside.
        order = comm::plant_order_from_ini(ini::QelConfigParser(file_name));
    } catch (const std::exception& error) {
        spdlog::error("cannot read the order file {}: {}", file_name, error.what());
        return;
    }
    // An id of 0 is treated like no order.
    if (!order || order->id() == 0) {
        spdlog::error("{} holds no order", file_name);
        return;
    }
    const long long id = order->id();
    // The first order with an id wins. Later files with the same id change nothing.
    if (jobs_.contains(id)) {
        spdlog::warn("order {} came again in {}, ignored", id, file_name);
        return;
    }
    Job& job = jobs_[id];
    job.order = std::move(*order);
    spdlog::info("order {} (number {}, {} m3{}) accepted", id, job.order.number(),
                 text::real_text(job.order.volume()), job.order.continuous() ? ", continuous" : "");
    // The acceptance is due at once, so it is written in this same tick.
    double due = now;
    job.steps.push_back(
        {due, "acc", [&order = job.order](double at) { return comm::order_report(order, at); }});
    // With the delete directive, the acceptance and the ddm report are both built by order_report
    // one step apart, and nothing is produced.
    if (directives_of(job.order).delete_before_production) {
        due += options_.step_seconds;
        job.steps.push_back({due, "ddm", [&order = job.order](double at) {
                                 return comm::order_report(order, at);
                             }});
        return;
    }
    due += options_.start_delay + options_.step_seconds;
    const bool continuous = job.order.continuous();
    const double volume = job.order.volume();
    // Counted as in plan_batches. A continuous order announces 1 in its start report, while
    // job.batch_count holds the truck count. For example, 20 m3 and 8 m3 trucks gives 3 trucks,
    // which a cancellation later reports.
    const long long batch_count =
        continuous ? 1
                   : std::max<long long>(
                         1, static_cast<long long>(std::ceil(
                                volume / (recipe_limit(job.order) > 0.0 ? recipe_limit(job.order)
                                                                        : options_.mixer_volume) -
                                1e-9)));
    job.batch_count = continuous
                          ? static_cast<long long>(std::ceil(volume / options_.truck_volume - 1e-9))
                          : batch_count;
    Step start{due, "std", [&order = job.order, batch_count](double at) {
                   return comm::production_start_report(order, at, batch_count);
               }};
    // Marks the step after which a cancel no longer counts as before production.
    start.starts_production = true;
    job.steps.push_back(std::move(start));
    if (continuous) {
        plan_trucks(job, due);
    } else {
        plan_batches(job, due);
    }
}

void PlantSimulator::take_cancel(const std::string& file_name, double now) {
    std::optional<comm::Record> section;
    try {
        section = comm::order_from_ini_f(file_name);
    } catch (const std::exception& error) {
        spdlog::error("cannot read the cancel file {}: {}", file_name, error.what());
        return;
    }
    // The cancel file names the order's record id under Number.
    std::optional<long long> id;
    if (section) {
        const auto number = section->find("Number");
        if (number != section->end() && number->is_string()) {
            id = text::parse_integer(number->get<std::string>());
        }
    }
    const auto found = id ? jobs_.find(*id) : jobs_.end();
    // The cancel is ignored when the id is unknown, the job's queue is already empty, or the job
    // was cancelled before.
    if (found == jobs_.end() || found->second.steps.empty() || found->second.cancelled) {
        spdlog::warn("cancel {} names no order in progress, ignored", file_name);
        return;
    }
    Job& job = found->second;
    job.cancelled = true;
    auto& steps = job.steps;
    // The start report is not written yet, so every queued step is dropped and dac is due at once.
    // If the order came in the same scan, its unwritten acceptance is dropped too.
    if (!job.started) {
        spdlog::info("order {} cancelled before production", *id);
        steps.clear();
        steps.push_back({now, "dac", [&order = job.order](double at) {
                             return comm::order_report(order, at);
                         }});
        return;
    }
    // The batch being made is finished, then production stops.
    double due = now;
    // A front other than brq means a batch or truck is under way. Its steps up to the first one
    // that ends a batch are kept. If no step ends a batch, the whole queue is kept and the
    // interruption follows it. A brq front means the next batch has not started, so everything is
    // dropped.
    if (!steps.empty() && steps.front().suffix != "brq") {
        const auto end = std::find_if(steps.begin(), steps.end(),
                                      [](const Step& step) { return step.ends_batch; });
        if (end != steps.end()) {
            due = end->due;
            steps.erase(end + 1, steps.end());
        }
    } else {
        steps.clear();
    }
    spdlog::info("order {} cancelled in production", *id);
    // The pointer reads completed when the report is written, after the finished batch has
    // counted. For example, a cancel during batch 2 of 3 reports 2 of 3.
    steps.push_back({due + options_.step_seconds, "int", [job_ptr = &job](double at) {
                         return comm::interruption_report(job_ptr->order, at, job_ptr->batch_count,
                                                          job_ptr->completed);
                     }});
}

void PlantSimulator::write(const Job& job, const Step& step, double now) {
    const comm::PlantOrder& order = job.order;
    char sequence[24]; // room for any long long
    // Every report takes the next number, zero-padded to six digits, such as 000042, including the
    // faulty ones. This keeps names unique within a second.
    std::snprintf(sequence, sizeof(sequence), "%06lld", ++sequence_);
    const std::string name = time::TimeZone::local().format(now, "YYYYMMDDHHmmss") + "_" +
                             std::to_string(order.number()) + "_" + sequence + "." + step.suffix;
    const std::string bytes = bytes_of(step.build(now));
    const std::string path = options_.reports_folder + "/" + name;
    ++written_;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // With probability fault_rate, the report is either half written or, with even chance,
    // accompanied by a broken copy. Each check draws from random_.
    if (options_.fault_rate > 0.0 && chance(random_) < options_.fault_rate) {
        if (chance(random_) < 0.5) {
            // Written in place, as a controller that does not use temporary names: the server
            // may see the first half before the rest follows on the next tick.
            std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
            // The full bytes are kept by path and rewritten through write_file on the next tick.
            unfinished_[path] = bytes;
            spdlog::info("wrote half of {}", name);
            return;
        }
        // A stray broken copy beside the good report: bytes that Windows-1250 does not have.
        const std::string broken =
            options_.reports_folder + "/" + name.substr(0, name.rfind('.')) + "b." + step.suffix;
        write_file(broken, "[Order]\n\x98\x98\x98\n" + bytes.substr(bytes.size() / 3));
        spdlog::info("wrote a broken copy of {}", name);
    }
    write_file(path, bytes);
    spdlog::info("wrote {}", name);
}

// The bytes go to the name plus "_" and are then renamed, so readers see only complete files. A
// renamed file replaces a half-written one. A failed write leaves the temporary in place and
// writes no report. A failed rename is only logged.
void PlantSimulator::write_file(const std::string& name, const std::string& bytes) {
    const std::string temporary = name + "_";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) {
            spdlog::error("cannot write {}", temporary);
            return;
        }
    }
    std::error_code error;
    fs::rename(temporary, name, error);
    if (error) {
        spdlog::error("cannot rename {}: {}", temporary, error.message());
    }
}

} // namespace qel::simulator
