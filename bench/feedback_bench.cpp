// A backlog of the plant's reports: 2,000 orders of 5 reports each (acceptance, production
// start, batch request and both evidences of one batch, written by the controller's writers),
// filed by turns of the input-folder scan, beside the same number of raw single-row
// transactions, each followed by the rename of a file, on the same database (synchronous FULL);
// the two sides take turns in ten blocks.
// Counters: reports filed per second, raw transactions per second and their ratio; for each
// side, per report (or raw transaction): CPU milliseconds of the process (and the part of them
// spent in the kernel), database pages written to the write-ahead log by the writer connection
// and statements run on it. The page and statement figures do not depend on the load of the
// machine, the rates do. FEEDBACK_BENCH_SHOW_SQL set prints the statements and pages of each
// report of the first order.
#include "bench/statement_sink.hpp"
#include "common/comm/folder_scan.hpp"
#include "common/comm/plant_reports.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/app/main_loop.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/production/feedback.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace {

using namespace qeldispatch;
namespace fs = std::filesystem;

constexpr long long ORDERS = 2000;
constexpr long long T0 = 1719813909;
// Orders are created a minute apart, as on a busy day; the reports of each come within
// minutes of its creation, and the scan files them after the last order was created.
long long order_time(long long number) {
    return T0 + number * 60;
}
constexpr double TURN_T = static_cast<double>(T0 + ORDERS * 60 + 1000);

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the writer connection and the process did so far.
struct Work {
    double cpu_seconds = 0;
    double system_seconds = 0; // the part spent in the kernel (writes, flushes, renames)
    long long pages_written = 0;
    long long statements_run = 0;
};

sqlite3* writer_handle() {
    return db::database().with_transaction([] { return db::database().connection().handle(); });
}

// The writer's page and statement counts are read and reset, so each sample covers the work
// since the previous one; statements finalized meanwhile (beyond the cache) are not counted.
Work sample(sqlite3* writer) {
    Work work;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    work.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    work.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    int current = 0;
    int highest = 0;
    sqlite3_db_status(writer, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    work.pages_written = current;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(writer, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(writer, statement)) {
        work.statements_run += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 1);
    }
    return work;
}

void set_counters(benchmark::State& state, const std::string& side, const Work& work,
                  double count) {
    state.counters[side + "_cpu_ms"] = work.cpu_seconds * 1000 / count;
    state.counters[side + "_sys_ms"] = work.system_seconds * 1000 / count;
    state.counters[side + "_pages"] = static_cast<double>(work.pages_written) / count;
    state.counters[side + "_statements"] = static_cast<double>(work.statements_run) / count;
}

// Orders 1..ORDERS with a cement and an aggregate snapshot and one delivery each; the orders as
// the plant reads them.
std::vector<qel::comm::PlantOrder> make_orders() {
    std::vector<qel::comm::PlantOrder> orders;
    auto& database = db::database();
    database.with_transaction([&] {
        auto& connection = database.connection();
        connection.execute("INSERT INTO \"Material\" (id, type, name) VALUES (1, 'Aggregate', "
                           "'0/4'), (2, 'Cement', 'CEM I')");
        for (long long id = 1; id <= ORDERS; ++id) {
            connection.execute("INSERT INTO \"Order\" (id, number, t, recipe_name, volume) "
                               "VALUES (?, ?, ?, 'C 25/30', 2.5)",
                               {id, id, order_time(id)});
            connection.execute("INSERT INTO \"Delivery\" (\"order\", t) VALUES (?, ?)",
                               {id, order_time(id)});
            qel::comm::OrderFile file;
            file.id = id;
            file.number = id;
            file.volume = 2.5;
            for (const auto& [material, type, weight] :
                 {std::tuple{1, "Aggregate", 850.0}, std::tuple{2, "Cement", 320.0}}) {
                connection.execute("INSERT INTO \"OrderMaterial\" (\"order\", material, type, "
                                   "name, weight) SELECT ?, id, type, name, ? FROM \"Material\" "
                                   "WHERE id = ?",
                                   {id, weight, material});
                qel::comm::OrderFileMaterial line;
                line.type = type;
                line.name = material == 1 ? "0/4" : "CEM I";
                line.weight = weight;
                line.id = connection.last_insert_rowid();
                file.recipe.materials.push_back(line);
            }
            orders.push_back(
                *qel::comm::plant_order_from_ini(qel::comm::order_file_document(file)));
        }
    });
    return orders;
}

void write_backlog(const std::vector<qel::comm::PlantOrder>& orders, const std::string& folder) {
    long long sequence = 0;
    const auto drop = [&](const qel::comm::PlantOrder& order, const char* suffix,
                          const qel::ini::QelConfigParser& document) {
        // Named like the controller names them: the time (here the order's), the order's
        // number and a sequence.
        const std::time_t t = order_time(order.number());
        std::tm parts{};
        gmtime_r(&t, &parts);
        char stamp[16];
        std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &parts);
        char name[64];
        std::snprintf(name, sizeof(name), "%s_%lld_%06lld.%s", stamp, order.number(), ++sequence,
                      suffix);
        document.write_file(folder + "/" + name);
    };
    for (const auto& order : orders) {
        qel::comm::BatchFigures batch;
        batch.volume = 2.5;
        const long long t = order_time(order.number());
        batch.request_t = t + 60;
        batch.dosing_end_t = t + 120;
        batch.completion_t = t + 170;
        batch.requested = {2125, 800};
        batch.dosed = {2131.5, 798.2};
        drop(order, "acc", qel::comm::order_report(order, t));
        drop(order, "std", qel::comm::production_start_report(order, t + 30, 1));
        drop(order, "brq", qel::comm::batch_request_report(order, batch));
        drop(order, "be1", qel::comm::batch_evidence_report(order, batch, 1));
        drop(order, "be2", qel::comm::batch_evidence_report(order, batch, 2));
    }
}

// With FEEDBACK_BENCH_SHOW_SQL set: files the first order's reports one by one before the timed
// turn and prints the statements each one ran.
void trace_first_order(const std::string& input) {
    if (std::getenv("FEEDBACK_BENCH_SHOW_SQL") == nullptr) {
        return;
    }
    // The first order's reports, in the order the plant wrote them.
    std::vector<std::string> names;
    for (const std::string& path : qel::comm::list_of_files(input)) {
        if (fs::path(path).filename().string().substr(14).starts_with("_1_")) {
            names.push_back(path);
        }
    }
    std::sort(names.begin(), names.end(), [](const std::string& one, const std::string& other) {
        return fs::path(one).filename().string().substr(17) <
               fs::path(other).filename().string().substr(17);
    });
    sqlite3* writer = writer_handle();
    for (const std::string& name : names) {
        std::vector<std::string> statements;
        Work after;
        {
            const bench::StatementTrace trace;
            sample(writer);
            production::process_input_file_and_print(name, TURN_T);
            after = sample(writer);
            statements = trace.statements();
        }
        std::cout << fs::path(name).filename().string() << ": " << statements.size()
                  << " statements, " << after.pages_written << " pages written\n";
        for (const std::string& statement : statements) {
            std::cout << "  " << statement << "\n";
        }
    }
}

// The backlog and the raw transactions run in blocks that take turns (a turn of the scan over a
// block's folder, then as many raw transactions), so that both sides meet the same state of the
// disk, whose flushes take from a tenth of a millisecond to several on a shared machine.
constexpr long long BLOCKS = 10;

Work difference(const Work& from, const Work& to) {
    return {to.cpu_seconds - from.cpu_seconds, to.system_seconds - from.system_seconds,
            to.pages_written, to.statements_run};
}

void add(Work& total, const Work& part) {
    total.cpu_seconds += part.cpu_seconds;
    total.system_seconds += part.system_seconds;
    total.pages_written += part.pages_written;
    total.statements_run += part.statements_run;
}

void BM_FilingBacklogAgainstRawTransactions(benchmark::State& state) {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    for (auto _ : state) {
        qel::testing::TempDir dir;
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        const auto orders = make_orders();
        const long long per_block = ORDERS / BLOCKS;
        std::vector<std::string> inputs;
        for (long long block = 0; block < BLOCKS; ++block) {
            inputs.push_back(dir / ("man_dis_" + std::to_string(block)));
            fs::create_directories(inputs.back());
            write_backlog(
                {orders.begin() + block * per_block, orders.begin() + (block + 1) * per_block},
                inputs.back());
        }
        trace_first_order(inputs.front());
        double reports = 0;
        for (const std::string& input : inputs) {
            reports += static_cast<double>(qel::comm::list_of_files(input).size());
        }

        // The floor of any filing: one exclusive transaction with one row and one rename.
        const std::string raw = dir / "raw";
        fs::create_directories(raw + "/archive");
        for (long long index = 0; index < static_cast<long long>(reports); ++index) {
            qel::testing::write_file(raw + "/" + std::to_string(index), "");
        }
        db::database().execute("CREATE TABLE raw_row (id INTEGER PRIMARY KEY, name TEXT)");

        app::InputFolderScanner scanner(production::process_input_file_and_print);
        sqlite3* writer = writer_handle();
        Work filing;
        Work raw_work;
        double filing_seconds = 0;
        double raw_seconds = 0;
        long long raw_done = 0;
        bool unfiled = false;
        for (const std::string& input : inputs) {
            const double block_reports =
                static_cast<double>(qel::comm::list_of_files(input).size());
            Work before = sample(writer);
            auto start = std::chrono::steady_clock::now();
            scanner.process_input_folder(input, TURN_T);
            filing_seconds += seconds_since(start);
            add(filing, difference(before, sample(writer)));
            unfiled = unfiled || !qel::comm::list_of_files(input).empty();

            before = sample(writer);
            start = std::chrono::steady_clock::now();
            for (const long long end = raw_done + static_cast<long long>(block_reports);
                 raw_done < end; ++raw_done) {
                const std::string name = std::to_string(raw_done);
                db::database().with_transaction([&] {
                    db::database().execute("INSERT INTO raw_row (name) VALUES (?)", {name});
                });
                fs::rename(raw + "/" + name, raw + "/archive/" + name);
            }
            raw_seconds += seconds_since(start);
            add(raw_work, difference(before, sample(writer)));
        }
        if (unfiled) {
            state.SkipWithError("reports left unfiled");
            break;
        }

        state.counters["reports"] = reports;
        state.counters["filed_per_s"] = reports / filing_seconds;
        state.counters["raw_per_s"] = reports / raw_seconds;
        state.counters["ratio"] = raw_seconds / filing_seconds;
        set_counters(state, "filed", filing, reports);
        set_counters(state, "raw", raw_work, reports);
        db::unbind_database();
    }
}
BENCHMARK(BM_FilingBacklogAgainstRawTransactions)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
