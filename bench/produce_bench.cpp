// Order creation under load: orders posted to /produce over HTTP by concurrent clients (one
// kept-alive connection each) against a database of 200,000 orders, beside the rate of
// single-row commits on the same database in the same run. Both commit with synchronous=FULL,
// so the comparison shows what an order costs beyond its commit (its reads, rows, order file
// with its two flushes, and the HTTP exchange). Aims: at least 20 % of the commit rate, and a
// p99 latency under 50 ms.
//
// Not a Google Benchmark program (it measures latency percentiles of concurrent clients); run by
// `make bench` like the others. Settings (environment): PRODUCE_BENCH_SECONDS (default 10) for
// each measurement, PRODUCE_BENCH_CLIENTS (default 4), PRODUCE_BENCH_ORDERS (default 200000);
// PRODUCE_BENCH_ORDERS_ONLY (any value) leaves the single-row commits out, to profile the orders.
// The server's log is quiet (errors only): the program's own log, flushed at every line, would
// add its cost to both measurements alike.
#include "bench/statement_sink.hpp"
#include "common/http/server.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qeldispatch;
using Clock = std::chrono::steady_clock;

constexpr long long FIRST_T = 1420070400; // 2015-01-01
// Order id n is dated FIRST_T + n × EVERY, so id 1 lands 1577 s after FIRST_T and the default
// 200,000 orders span 315,400,000 seconds.
constexpr long long EVERY = 1577;         // seconds between orders: ten years of them
// Number of material rows, and of material copies per order: fill writes MATERIALS × orders
// OrderMaterial rows, 1.6 million with the default count.
constexpr int MATERIALS = 8;
// Each measurement is split into this many alternating slices; with the default 10 s, each slice
// lasts 2 s.
constexpr int ROUNDS = 5;

// Reads a positive whole number from the environment. Unset or empty gives fallback. Anything
// atoll reads as zero or less throws, including text that starts with no digit. Trailing
// characters after the digits are ignored, so "10s" gives 10.
long long setting(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const long long value = std::atoll(text);
    if (value <= 0) {
        throw std::runtime_error(std::string(name) + " must be a positive whole number");
    }
    return value;
}

// The master data of one order form and the plant's history of `orders` orders, each with its
// delivery and material copies, in one transaction.
void fill(long long orders) {
    db::Database& database = db::database();
    database.with_transaction([&] {
        db::Connection& connection = database.connection();
        // Master rows with id 1, which every generated and every posted order refers to.
        // BenchCommit is the table commit_rate writes, created here so it exists before any
        // measurement.
        connection.execute_script(R"(
            INSERT INTO "Customer" ("id", "name") VALUES (1, 'Stavby Brno');
            INSERT INTO "ConstructionSite" ("id", "name", "number", "distance")
                VALUES (1, 'Most', 'S-7', 12.5);
            INSERT INTO "Car" ("id", "registration_number") VALUES (1, '1A2 3456');
            INSERT INTO "Driver" ("id", "name") VALUES (1, 'Jan');
            INSERT INTO "Recipe" ("id", "number", "name", "recipe_class")
                VALUES (1, 'R15', 'C25/30', 'C25/30');
            CREATE TABLE "BenchCommit" ("id" INTEGER PRIMARY KEY, "t" REAL NOT NULL);
        )");
        // Material 1 is the cement and the rest are aggregates. Each gets a recipe line of 100 ×
        // index, so the weights run from 100 to 800.
        for (int index = 1; index <= MATERIALS; ++index) {
            connection.execute(
                "INSERT INTO \"Material\" (id, type, name) VALUES (?, ?, ?)",
                {index, index == 1 ? "Cement" : "Aggregate", "M" + std::to_string(index)});
            connection.execute(
                "INSERT INTO \"RecipeMaterial\" (recipe, material, weight) VALUES (1, ?, ?)",
                {index, 100.0 * index});
        }
        // The three statements are prepared once and reset after each step, so the same statement
        // is rebound for every row. All orders share status 2, volume 8.0 and the master rows
        // above.
        auto& order = connection.prepare(
            "INSERT INTO \"Order\" (id, number, t, status, customer, customer_name, recipe, "
            "recipe_name, volume) VALUES (?, ?, ?, 2, 1, 'Stavby Brno', 1, 'C25/30', 8.0)");
        auto& load = connection.prepare(
            "INSERT INTO \"Delivery\" (id, \"order\", t, vehicle, car_registration_number) "
            "VALUES (?, ?, ?, 1, '1A2 3456')");
        auto& copy = connection.prepare(
            "INSERT INTO \"OrderMaterial\" (\"order\", material, type, name, weight) VALUES (?, "
            "?, 'Aggregate', ?, 100.0)");
        // Each order takes its loop index as id and number. It gets one delivery with the same id
        // and time, then one copy per material.
        for (long long id = 1; id <= orders; ++id) {
            const long long t = FIRST_T + id * EVERY;
            order.bind_all({id, id, t});
            order.step();
            order.reset();
            load.bind_all({id, id, t});
            load.step();
            load.reset();
            for (int material = 1; material <= MATERIALS; ++material) {
                copy.bind_all({id, material, "M" + std::to_string(material)});
                copy.step();
                copy.reset();
            }
        }
        // The single State row records orders as order_num_counter, matching the highest order
        // number given above.
        connection.execute("INSERT INTO \"State\" (id, order_num_counter) VALUES (1, ?)", {orders});
    });
}

// Single-row commits, one after another, for `seconds`: commits per second.
double commit_rate(double seconds) {
    db::Database& database = db::database();
    long long commits = 0;
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Each pass is its own transaction with one insert, so commits counts whole commits. The last
    // one may end after until, so the rate divides by the actual elapsed time rather than by
    // seconds.
    while (Clock::now() < until) {
        database.with_transaction([&] {
            database.execute("INSERT INTO \"BenchCommit\" (t) VALUES (?)",
                             {static_cast<double>(commits)});
        });
        ++commits;
    }
    return static_cast<double>(commits) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

// libcurl write callback. It appends each chunk to the std::string given as WRITEDATA and returns
// the full byte count, since returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Outcome of one client: latencies of successful requests only, the count of failures, and the
// text of the first failure.
struct ClientResult {
    std::vector<double> latencies_ms;
    long long failures = 0;
    std::string first_failure;
};

// One dispatcher: posts orders over one kept-alive connection until `until`, or `limit` orders.
ClientResult run_client(int port, int client, Clock::time_point until,
                        long long limit = std::numeric_limits<long long>::max()) {
    ClientResult result;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        throw std::runtime_error("curl_easy_init failed");
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/produce";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which several client threads at
    // once require. The 30 s timeout bounds a stuck request.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // Stops after limit requests or once until has passed. A request begun just before until still
    // finishes, so a slice can run a little long. Reusing the one handle keeps its connection
    // alive between requests.
    for (long long index = 0; index < limit && Clock::now() < until; ++index) {
        // The volume cycles through 4, 5, 6, 7 and 8 with index % 5, and the comment names the
        // client.
        const nlohmann::json body = {{"volume", 4 + index % 5},
                                     {"recipe_id", 1},
                                     {"vehicle_id", 1},
                                     {"driver_id", 1},
                                     {"customer_id", 1},
                                     {"construction_site_id", 1},
                                     {"temperature_air", 18.5},
                                     {"weather", 1},
                                     {"comment", "client " + std::to_string(client)}};
        const std::string text = body.dump();
        // POSTFIELDS does not copy the body, so text must live until curl_easy_perform returns,
        // which it does within this iteration.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        // collect appends, so the previous request's answer is cleared first.
        answer.clear();
        const auto sent = Clock::now();
        const CURLcode code = curl_easy_perform(curl);
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        // status stays 0 when no response arrived, so transport errors and non-200 answers both
        // count as failures.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200) {
            // Only the first failure's text is kept: the curl error message, or the status and the
            // body. Failed requests add no latency.
            if (result.failures++ == 0) {
                result.first_failure = code != CURLE_OK ? curl_easy_strerror(code)
                                                        : std::to_string(status) + " " + answer;
            }
            continue;
        }
        result.latencies_ms.push_back(elapsed);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// Processor time of the whole process so far, user and system, in seconds.
double process_cpu_seconds() {
    // RUSAGE_SELF covers every thread of the process, so this includes the client threads and the
    // server's threads alike.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The statements that one order through /produce runs (with QEL_BENCH_SHOW_SQL set, printed).
void trace_one_order(int port) {
    std::vector<std::string> statements;
    ClientResult one;
    {
        // The trace registers the "db" logger only within this block. The statements are copied
        // out before the trace is destroyed, because statements() returns a reference into the
        // sink it owns.
        const bench::StatementTrace trace;
        // One order with no time limit. It is a real order and stays in the database before the
        // measurements.
        one = run_client(port, 0, Clock::time_point::max(), 1);
        statements = trace.statements();
    }
    if (one.failures > 0) {
        throw std::runtime_error("the traced order failed: " + one.first_failure);
    }
    std::cout << "statements per order: " << statements.size() << std::endl;
    if (std::getenv("PRODUCE_BENCH_SHOW_SQL") != nullptr) {
        for (const std::string& statement : statements) {
            std::cout << "  " << statement << "\n";
        }
    }
}

// Nearest rank on an ascending vector: the index is round(share × (n − 1)). With 1,000 latencies
// and share 0.99 that is round(989.01) = 989. An empty vector gives 0.0.
double percentile(std::vector<double>& sorted, double share) {
    if (sorted.empty()) {
        return 0.0;
    }
    const auto rank = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

int run() {
    const double seconds = static_cast<double>(setting("PRODUCE_BENCH_SECONDS", 10));
    const int clients = static_cast<int>(setting("PRODUCE_BENCH_CLIENTS", 4));
    const long long orders = setting("PRODUCE_BENCH_ORDERS", 200000);
    // For profiling the orders alone: no single-row commits are measured (and no ratio given).
    const bool orders_only = std::getenv("PRODUCE_BENCH_ORDERS_ONLY") != nullptr;

    spdlog::default_logger()->set_level(spdlog::level::err);
    qel::testing::TempDir root;
    // The output folder is created and set in glo::cfg before the application is built.
    const std::filesystem::path output = root.path() / "dis_man";
    std::filesystem::create_directories(output);
    glo::cfg.output_path = output.string();
    glo::setup["module_login"] = false;
    // The migrations create the schema before the user rules are installed and before fill inserts
    // into it.
    db::mount_and_migrate_db(root / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
    model::install_user_rules();

    std::cout << "filling " << orders << " orders ..." << std::endl;
    const auto fill_start = Clock::now();
    fill(orders);
    std::cout << "filled in " << std::fixed << std::setprecision(1)
              << std::chrono::duration<double>(Clock::now() - fill_start).count() << " s"
              << std::endl;
    std::cout << "synchronous=" << db::database().connection().scalar("PRAGMA synchronous").dump()
              << " (2 = FULL), journal_mode="
              << db::database().connection().scalar("PRAGMA journal_mode").get<std::string>()
              << std::endl;

    // The two measurements alternate in ROUNDS slices, so that both meet the same load of the
    // machine (a shared disk's flush time drifts).
    auto app = web::make_gui_app({QEL_SOURCE_DIR + "/templates", QEL_SOURCE_DIR + "/static"});
    ClientResult total;
    double elapsed = 0.0;
    double commit_seconds = 0.0;
    double commits = 0.0;
    double commit_cpu = 0.0;
    double order_cpu = 0.0;
    {
        // The server lives in this block, so it is destroyed before the results are printed and
        // before the database is unbound.
        qel::http::Server server(app, web::server_options(glo::setup));
        // Port 0 lets the system choose a free port, which start returns.
        const int port = server.start("127.0.0.1", 0);
        trace_one_order(port);
        // Each round runs slice seconds of commits, then slice seconds of orders. With 10 s and 5
        // rounds, each part gets 2 s per round and 10 s in all.
        const double slice = seconds / ROUNDS;
        for (int round = 0; round < ROUNDS; ++round) {
            const double before_commits = process_cpu_seconds();
            if (!orders_only) {
                // commit_rate returns a rate over its actual time, so rate × slice approximates
                // that slice's commits. commit_seconds grows even when commits are skipped.
                commits += commit_rate(slice) * slice;
            }
            commit_seconds += slice;
            const double before_orders = process_cpu_seconds();
            // CPU spent during the commit slice. The order slice's CPU is taken the same way after
            // the joins.
            commit_cpu += before_orders - before_commits;
            std::vector<ClientResult> results(static_cast<size_t>(clients));
            std::vector<std::thread> threads;
            const auto start = Clock::now();
            const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(slice));
            for (int client = 0; client < clients; ++client) {
                // Each thread writes only its own element of results, so no lock is needed. client
                // is captured by value because the loop variable changes.
                threads.emplace_back([&, client] {
                    results[static_cast<size_t>(client)] = run_client(port, client, until);
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            // Time from start until the last client returns, including requests that ran past
            // until.
            elapsed += std::chrono::duration<double>(Clock::now() - start).count();
            order_cpu += process_cpu_seconds() - before_orders;
            for (auto& result : results) {
                total.latencies_ms.insert(total.latencies_ms.end(), result.latencies_ms.begin(),
                                          result.latencies_ms.end());
                total.failures += result.failures;
                // The first non-empty failure text, in client order, is kept across all rounds.
                if (total.first_failure.empty()) {
                    total.first_failure = result.first_failure;
                }
            }
        }
        // Stop and join, then wait up to 10 s, in 20 ms steps, for open connections to close
        // before the server is destroyed at the end of the block.
        server.stop();
        server.join();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (server.open_connections() != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const double commits_per_second = commits / commit_seconds;
    // Sorted once, so percentile and back() can read ranks directly.
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    // Only successful orders count toward the rate.
    const double orders_per_second = static_cast<double>(total.latencies_ms.size()) / elapsed;
    const double share = orders_per_second / commits_per_second;
    const double p99 = percentile(total.latencies_ms, 0.99);
    // The percentiles read the sorted latencies. The maximum is the last element, or 0.0 when no
    // order succeeded. The CPU per order divides by at least 1.
    std::cout << std::setprecision(1) << "single-row commits:   " << commits_per_second << " /s\n"
              << "orders via /produce:  " << orders_per_second << " /s with " << clients
              << " clients (" << total.latencies_ms.size() << " orders, " << total.failures
              << " failed)\n"
              << "ratio:                " << 100.0 * share
              << " % of the commit rate (aim >= 20 %)\n"
              << std::setprecision(2) << "latency ms: p50 " << percentile(total.latencies_ms, 0.5)
              << ", p90 " << percentile(total.latencies_ms, 0.9) << ", p99 " << p99 << " (aim < 50)"
              << ", max " << (total.latencies_ms.empty() ? 0.0 : total.latencies_ms.back())
              << "\nprocess CPU (user + system, clients included): "
              << 1000.0 * commit_cpu / commits << " ms per commit, "
              << 1000.0 * order_cpu /
                     static_cast<double>(std::max<size_t>(1, total.latencies_ms.size()))
              << " ms per order" << std::endl;
    if (total.failures > 0) {
        std::cerr << "failed requests, the first: " << total.first_failure << std::endl;
    }
    // The database is unbound after the server is gone and before root goes out of scope.
    db::unbind_database();
    // Any failed request makes the exit code 1.
    return total.failures > 0 ? 1 : 0;
}

} // namespace

int main() {
    // curl_global_init runs before any client thread starts, and curl_global_cleanup runs after
    // run returns. code stays 1 if run throws.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = 1;
    try {
        code = run();
    } catch (const std::exception& error) {
        std::cerr << "bench_produce: " << error.what() << std::endl;
    }
    curl_global_cleanup();
    return code;
}
