// Whole orders driven by the plant simulator against the running server: a normal order, a
// continuous one, one the plant interrupts, and orders cancelled before and during production.
// Each checks the statuses, the batches, the dosed weights and the stock movements.
#include "common/comm/folder_scan.hpp"
#include "common/comm/plant_reports.hpp"
#include "common/comm/records.hpp"
#include "common/text/number_text.hpp"
#include "crash_harness.hpp"
#include "web_fixture.hpp"

#include <cmath>
#include <set>

namespace qel::e2e {
namespace {

// Status codes of the orders table.
constexpr const char* SENT = "0";
constexpr const char* FINISHED = "2";
constexpr const char* ABORTED = "3";
constexpr const char* ABORTED_BEFORE_PRODUCTION = "4";
constexpr const char* ABORTED_IN_PRODUCTION = "5";

// Recipe weights per cubic metre. batches() expects each batch's recipe weight to be these times
// its volume, e.g. a 2.5 batch must show 800 cement and 2125 aggregate.
constexpr double CEMENT_PER_M3 = 320;
constexpr double AGGREGATE_PER_M3 = 850;

// An order as order creation stores it (snapshots of cement and aggregate, one delivery) and its
// order file in `orders_folder`; the order as the plant reads it.
qel::comm::PlantOrder store_order(Database& db, const fs::path& orders_folder, long long number,
                                  double volume, bool continuous = false,
                                  const std::string& comment = "") {
    // Materials are inserted only into an empty table, so repeated orders reuse the same "CEM I"
    // and "0/4" rows that OrderMaterial selects by name below.
    if (db.single("SELECT COUNT(*) FROM Material") == "0") {
        db.query("INSERT INTO Material (type, name) VALUES ('Cement', 'CEM I'), "
                 "('Aggregate', '0/4')");
    }
    db.query(
        "INSERT INTO \"Order\" (number, t, recipe_name, volume, continuous_mode, comment) "
        "VALUES (?, 1719813909, 'C 25/30', ?, ?, ?)",
        {std::to_string(number), qel::text::real_text(volume), continuous ? "1" : "0", comment});
    // Reads the new id back by number. MAX(id) picks the newest row should the number already
    // exist.
    const long long id = std::stoll(
        db.single("SELECT MAX(id) FROM \"Order\" WHERE number = ?", {std::to_string(number)}));
    // The order file repeats the row's fields so that the plant's view and the database agree.
    qel::comm::OrderFile file;
    file.t = 1719813909;
    file.id = id;
    file.number = number;
    file.volume = volume;
    file.continuous_mode = continuous;
    file.comment = comment;
    // Aggregate is stored before cement, so the file's material lines and their OrderMaterial ids
    // come in that order. Each line's id is the OrderMaterial row just inserted, and batches()
    // later joins BatchMaterial.material to that id.
    for (const auto& [type, name, weight] : {std::tuple{"Aggregate", "0/4", AGGREGATE_PER_M3},
                                             std::tuple{"Cement", "CEM I", CEMENT_PER_M3}}) {
        db.query("INSERT INTO OrderMaterial (\"order\", material, type, name, weight) "
                 "SELECT ?, id, type, name, ? FROM Material WHERE name = ?",
                 {std::to_string(id), qel::text::real_text(weight), name});
        qel::comm::OrderFileMaterial line;
        line.type = type;
        line.name = name;
        line.weight = weight;
        line.id = std::stoll(db.single("SELECT MAX(id) FROM OrderMaterial"));
        file.recipe.materials.push_back(line);
    }
    // batches() and deliveries() find the order's batches and delivery count through this Delivery
    // row.
    db.query("INSERT INTO Delivery (\"order\", t) VALUES (?, 1719813909)", {std::to_string(id)});
    const auto document = qel::comm::order_file_document(file);
    // The file is named from a fixed prefix and the order number.
    // NormalOrderIsProducedBatchByBatchToFinished later looks for "20240701080509_101.ord" in the
    // archive.
    qel::comm::publish_ini_file(
        document, (orders_folder / ("20240701080509_" + std::to_string(number) + ".ord")).string());
    // Reading the published document back gives the caller exactly the order the plant will parse
    // from the file.
    return *qel::comm::plant_order_from_ini(document);
}

// Gives each test its own server and, when started, a simulator child process. next_number is
// pre-incremented, so the first order a test creates is number 101.
class PlantRun : public ::testing::Test {
protected:
    std::unique_ptr<DispatchServer> server;
    std::unique_ptr<ChildProcess> simulator;
    long long next_number = 100;

    void SetUp() override { server = std::make_unique<DispatchServer>(ServerSetup{}); }
    // The simulator is sent SIGTERM and waited for up to 10 s before the server is stopped, so it
    // is no longer writing into the server's folders.
    void TearDown() override {
        if (simulator) {
            simulator->send_signal(SIGTERM);
            simulator->wait(10s);
        }
        stop_shared_server(server);
    }

    fs::path root() const { return server->root.path(); }

    void start_simulator(std::vector<std::string> options) {
        // The root and seed 7 are put in front of the test's options. A test that passes --seed
        // again, as the broken-reports test does with 3, leaves both seeds on the command line.
        options.insert(options.begin(), {"--root", root().string(), "--seed", "7"});
        simulator =
            std::make_unique<ChildProcess>(qel::testing::plant_simulator_executable(), options,
                                           root().string(), std::map<std::string, std::string>{});
    }

    // Bypasses /produce: the order goes straight into the database and the plant's order folder
    // through store_order, and its id is returned.
    long long create_order(double volume, bool continuous = false,
                           const std::string& comment = "") {
        auto db = server->database();
        return store_order(db, root() / "comm/dis_man", ++next_number, volume, continuous, comment)
            .id();
    }

    // An order posted to /produce as the expedition form posts it, of a recipe of cement and
    // aggregate; its id.
    long long produce(double volume, const std::string& comment = "") {
        auto db = server->database();
        // The recipe is set up only once per server. The cross join gives the single recipe one
        // line per material: 320 for "CEM I" and 850 for any other, the same figures as
        // CEMENT_PER_M3 and AGGREGATE_PER_M3.
        if (db.single("SELECT COUNT(*) FROM Recipe") == "0") {
            db.query("INSERT INTO Material (type, name) VALUES ('Cement', 'CEM I'), "
                     "('Aggregate', '0/4')");
            db.query("INSERT INTO Recipe (name) VALUES ('C 25/30')");
            db.query("INSERT INTO RecipeMaterial (recipe, material, weight) SELECT r.id, m.id, "
                     "CASE m.name WHEN 'CEM I' THEN 320 ELSE 850 END FROM Recipe r, Material m");
        }
        Browser dispatcher(*server);
        const auto answer = dispatcher.post(
            "/produce", Json{{"volume", volume},
                             {"recipe_id", std::stoll(db.single("SELECT id FROM Recipe"))},
                             {"vehicle_identification_number", "1AB 2345"},
                             {"comment", comment}});
        EXPECT_EQ(answer.status, 200) << answer.text;
        // Returns 0 when the answer carries no order_id, and the EXPECT above has already recorded
        // the failure.
        return answer.body.value("order_id", 0LL);
    }

    // The dispatcher's cancel as order creation's cancel does it: ABORTED and a cancel file.
    void cancel(long long id) {
        // 3 is ABORTED. The cancel file is named by the order's id, not its number, and ends in
        // ".ddd".
        server->database().query("UPDATE \"Order\" SET status = 3 WHERE id = ?",
                                 {std::to_string(id)});
        qel::comm::publish_ini_file(
            qel::comm::cancel_file_document(id),
            (root() / "comm/dis_man" / ("20240701080510_" + std::to_string(id) + ".ddd")).string());
    }

    std::string order_field(long long id, const std::string& field) {
        // The field name is pasted into the SQL between quotes, so only column names written in
        // this file are passed in.
        return server->database().single("SELECT \"" + field + "\" FROM \"Order\" WHERE id = ?",
                                         {std::to_string(id)});
    }

    bool wait_for_status(long long id, const std::string& status) {
        // Polls the order's status column until it equals the wanted code. The tests treat false
        // as a failure and print the server log.
        return qel::testing::wait_until([&] { return order_field(id, "status") == status; });
    }

    // Files of a folder whose names end with `suffix`.
    static std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
        std::vector<fs::path> found;
        // A folder that does not exist yet gives an empty list rather than an error.
        if (fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.is_regular_file() && entry.path().string().ends_with(suffix)) {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    }

    // Waits until the server has taken every report out of its input folder.
    bool wait_until_input_empty() {
        return qel::testing::wait_until([&] {
            // Any regular file still in the input folder means the server is not done. Subfolders
            // such as archive do not count.
            for (const auto& entry : fs::directory_iterator(root() / "comm/man_dis")) {
                if (entry.is_regular_file()) {
                    return false;
                }
            }
            return true;
        });
    }

    // Every report the simulator wrote has been filed and archived, each once.
    void expect_every_report_filed_once() {
        ASSERT_TRUE(wait_until_input_empty()) << "reports left unfiled";
        // An empty suffix matches every file. The archive's file count must equal the number of
        // FiledReport rows, so no report was filed twice or archived without a record.
        const auto archived = files_ending(root() / "comm/man_dis/archive", "");
        EXPECT_EQ(server->database().single("SELECT COUNT(*) FROM FiledReport"),
                  std::to_string(archived.size()));
    }

    // Per batch of the order: (volume, dosed cement, dosed aggregate); and checks that each
    // dosed weight is within the simulator's deviation of the recipe and that the stock
    // movements are the dosed weights taken out.
    std::vector<std::vector<double>> batches(long long id) {
        auto db = server->database();
        std::vector<std::vector<double>> found;
        for (const auto& row :
             db.query("SELECT b.id, b.volume FROM Batch b JOIN Delivery d ON d.id = b.delivery "
                      "WHERE d.\"order\" = ? ORDER BY b.id",
                      {std::to_string(id)})) {
            const double volume = std::stod(row[1]);
            std::vector<double> figures{volume};
            for (const auto& [name, per_m3] :
                 {std::pair{"CEM I", CEMENT_PER_M3}, std::pair{"0/4", AGGREGATE_PER_M3}}) {
                const auto dosed = db.query(
                    "SELECT m.weight_e1, m.weight_recipe FROM BatchMaterial m JOIN OrderMaterial "
                    "c ON c.id = m.material WHERE m.batch = ? AND c.name = ?",
                    {row[0], name});
                EXPECT_EQ(dosed.size(), 1U) << "batch " << row[0] << " " << name;
                if (dosed.empty()) {
                    continue;
                }
                const double weight = std::stod(dosed[0][0]);
                // The recipe weight must be exact, e.g. 320 × 2.5 = 800 for cement.
                EXPECT_DOUBLE_EQ(std::stod(dosed[0][1]), per_m3 * volume);
                // The dosed weight may deviate by up to 2.1 %, e.g. 800 ± 16.8 for a 2.5 batch of
                // cement.
                EXPECT_NEAR(weight, per_m3 * volume, per_m3 * volume * 0.021) << name;
                const auto moved =
                    db.single("SELECT SUM(s.weight) FROM StockMovement s JOIN Material m "
                              "ON m.id = s.material WHERE s.batch = ? AND m.name = ?",
                              {row[0], name});
                // Stock movements take stock out, so their sum for a batch and material must be
                // minus the dosed weight.
                EXPECT_DOUBLE_EQ(std::stod(moved), -weight);
                figures.push_back(weight);
            }
            found.push_back(figures);
        }
        return found;
    }

    std::string deliveries(long long id) {
        return server->database().single("SELECT COUNT(*) FROM Delivery WHERE \"order\" = ?",
                                         {std::to_string(id)});
    }
};

// Goes through /produce instead of create_order. 5.0 is expected as two batches, the second of
// 2.5.
TEST_F(PlantRun, OrderFromTheDispatcherIsProducedToFinished) {
    start_simulator({"--step", "0.05"});
    const long long id = produce(5.0);
    ASSERT_TRUE(wait_for_status(id, FINISHED)) << server->log();
    const auto made = batches(id);
    ASSERT_EQ(made.size(), 2U);
    EXPECT_DOUBLE_EQ(made[1][0], 2.5);
    expect_every_report_filed_once();
}

TEST_F(PlantRun, NormalOrderIsProducedBatchByBatchToFinished) {
    start_simulator({"--step", "0.05"});
    const long long id = create_order(5.0);
    ASSERT_TRUE(wait_for_status(id, FINISHED)) << server->log();
    const auto made = batches(id);
    // 5.0 with no truck volume given is expected as two batches of 2.5 on the single delivery.
    ASSERT_EQ(made.size(), 2U);
    for (const auto& batch : made) {
        EXPECT_DOUBLE_EQ(batch[0], 2.5);
    }
    EXPECT_EQ(deliveries(id), "1");
    expect_every_report_filed_once();
    EXPECT_TRUE(fs::exists(root() / "comm/dis_man/archive/20240701080509_101.ord"))
        << "the plant took the order file";
}

TEST_F(PlantRun, ContinuousOrderFillsATruckPerDelivery) {
    // With an 8 truck volume a 20.0 continuous order is expected as three trucks: 8, 8 and 4, one
    // batch and one delivery each.
    start_simulator({"--step", "0.05", "--truck-volume", "8"});
    const long long id = create_order(20.0, true);
    ASSERT_TRUE(wait_for_status(id, FINISHED)) << server->log();
    const auto trucks = batches(id);
    ASSERT_EQ(trucks.size(), 3U);
    EXPECT_DOUBLE_EQ(trucks[0][0], 8);
    EXPECT_DOUBLE_EQ(trucks[2][0], 4);
    EXPECT_EQ(deliveries(id), "3") << "the empty delivery for a next truck is gone";
    // The order's volume stays 20, the sum of 8 + 8 + 4.
    EXPECT_DOUBLE_EQ(std::stod(order_field(id, "volume")), 20);
    expect_every_report_filed_once();
    EXPECT_FALSE(server->log_contains("not what expected")) << "the dosing checks agree";
}

TEST_F(PlantRun, InterruptedOrderKeepsWhatWasProduced) {
    start_simulator({"--step", "0.05"});
    // The simulator reads this comment. The test expects one 2.5 batch out of 7.5, after which the
    // order's volume shrinks to 2.5.
    const long long id = create_order(7.5, false, "sim:interrupt=1");
    ASSERT_TRUE(wait_for_status(id, ABORTED_IN_PRODUCTION)) << server->log();
    expect_every_report_filed_once();
    ASSERT_EQ(batches(id).size(), 1U);
    EXPECT_DOUBLE_EQ(std::stod(order_field(id, "volume")), 2.5);
}

TEST_F(PlantRun, OrderCancelledBeforeProductionIsDeletedByThePlant) {
    // The start delay lets the plant accept the order without beginning it, which leaves room to
    // cancel before production.
    start_simulator({"--step", "0.05", "--start-delay", "600"});
    const long long id = produce(5.0);
    // The plant accepted it and waits to start.
    ASSERT_TRUE(qel::testing::wait_until(
        [&] { return !files_ending(root() / "comm/man_dis/archive", ".acc").empty(); }));
    Browser dispatcher(*server);
    // This time the cancel goes through the dispatcher's route rather than the cancel() helper.
    const auto cancelled = dispatcher.post("/cancel_order/" + std::to_string(id));
    ASSERT_EQ(cancelled.status, 200) << cancelled.text;
    ASSERT_TRUE(wait_for_status(id, ABORTED_BEFORE_PRODUCTION)) << server->log();
    expect_every_report_filed_once();
    EXPECT_TRUE(batches(id).empty());
    // The plant answers the cancel with exactly one ".dac" report and no batches.
    EXPECT_EQ(files_ending(root() / "comm/man_dis/archive", ".dac").size(), 1U);
}

TEST_F(PlantRun, OrderCancelledAsProductionStartedIsAbortedInProduction) {
    // The plant's reports wait in a staging folder, as on a slow share: the dispatcher cancels
    // while the server still sees the order as sent, and the plant has begun its first batch.
    const fs::path staging = root() / "staging";
    fs::create_directories(staging);
    // Steps of 0.3 instead of 0.05 slow the plant enough for the cancel to land during its first
    // batch. --reports sends every report to the staging folder.
    start_simulator({"--step", "0.3", "--reports", staging.string()});
    const long long id = create_order(7.5);
    // A ".be1" in staging means the plant has begun. Nothing has reached the server yet, so it
    // still shows SENT.
    ASSERT_TRUE(qel::testing::wait_until([&] { return !files_ending(staging, ".be1").empty(); }));
    ASSERT_EQ(order_field(id, "status"), SENT);
    // cancel() sets ABORTED and publishes a cancel file, which the plant answers with an ".int"
    // report written into staging.
    cancel(id);
    ASSERT_TRUE(qel::testing::wait_until([&] { return !files_ending(staging, ".int").empty(); }));
    EXPECT_EQ(order_field(id, "status"), ABORTED);
    // Moves the staged reports into the server's input folder all at once, skipping temporary
    // files that are still being written.
    for (const auto& entry : fs::directory_iterator(staging)) {
        if (!qel::comm::is_fn_temporary(entry.path().string())) {
            fs::rename(entry.path(), root() / "comm/man_dis" / entry.path().filename());
        }
    }
    // The server reaches ABORTED_IN_PRODUCTION only after filing the delayed reports against an
    // order that is already ABORTED.
    ASSERT_TRUE(wait_for_status(id, ABORTED_IN_PRODUCTION)) << server->log();
    expect_every_report_filed_once();
    // The batch in the mixer was finished; the order's volume is what was made.
    ASSERT_EQ(batches(id).size(), 1U);
    EXPECT_DOUBLE_EQ(std::stod(order_field(id, "volume")), 2.5);
    EXPECT_TRUE(server->log_contains("cannot move to"));
}

TEST_F(PlantRun, BrokenAndHalfWrittenReportsDoNotSpoilTheOrders) {
    // Half the reports are faulty; the later --seed 3 follows the fixture's default --seed 7.
    start_simulator({"--step", "0.05", "--fault-rate", "0.5", "--seed", "3"});
    std::vector<long long> ids;
    for (int count = 0; count < 3; ++count) {
        ids.push_back(create_order(5.0));
    }
    for (const long long id : ids) {
        ASSERT_TRUE(wait_for_status(id, FINISHED)) << server->log();
    }
    // A half-written report is filed again once whole; a broken copy ends in the archive as
    // a file of no order.
    ASSERT_TRUE(wait_until_input_empty());
    for (const long long id : ids) {
        // Every order must end with exactly its two batches, so no faulty report added or lost
        // one.
        EXPECT_EQ(batches(id).size(), 2U);
    }
}

// The server killed with SIGKILL at random points while it files batch evidences; after each
// restart every report dropped is filed exactly once: archived, recorded once, one batch with
// its two dosed materials and two stock movements, nothing left in the folder.
TEST(CrashFiling, EveryReportIsFiledExactlyOnceAcrossKills) {
    // Cycle 0 only checks the fresh state. Each of the next 20 cycles restarts the server, checks
    // it, then drives reports and kills it. The final pass only checks.
    constexpr int CYCLES = 20;
    qel::crash::CrashOptions options;
    options.threads = 2;
    options.earliest_kill = 200ms;
    options.latest_kill = 1500ms;
    qel::crash::CrashHarness harness(options);
    SCOPED_TRACE("seed " + std::to_string(harness.seed()));
    const fs::path input = harness.root() / "comm/man_dis";
    ASSERT_NO_THROW(harness.start());
    std::vector<qel::comm::PlantOrder> orders;
    {
        // The database is opened directly while the server runs. A volume of 1000.0 keeps the
        // orders open for every batch dropped.
        Database db(harness.database_file());
        for (long long number = 1; number <= 2; ++number) {
            orders.push_back(store_order(db, harness.root() / "comm/dis_man", number, 1000.0));
        }
    }
    // Holds only names the driver threads acknowledged, i.e. reports fully dropped before a kill.
    std::set<std::string> dropped;
    for (int cycle = 0; cycle <= CYCLES; ++cycle) {
        if (cycle > 0) {
            ASSERT_NO_THROW(harness.start()) << "restart after kill " << cycle;
        }
        // Waits until every non-temporary file in the input folder is gone; a temporary file left
        // by a kill mid-write does not hold the wait.
        ASSERT_TRUE(qel::testing::wait_until([&] {
            for (const auto& entry : fs::directory_iterator(input)) {
                if (entry.is_regular_file() && !qel::comm::is_fn_temporary(entry.path().string())) {
                    return false;
                }
            }
            return true;
        })) << "reports left unfiled after kill "
            << cycle;
        Database db(harness.database_file());
        // Each report dropped in any earlier cycle must still be in the archive and recorded
        // exactly once, despite all later kills.
        for (const std::string& name : dropped) {
            ASSERT_TRUE(fs::exists(input / "archive" / name))
                << name << " lost after kill " << cycle;
            ASSERT_EQ(db.single("SELECT COUNT(*) FROM FiledReport WHERE name = ?", {name}), "1")
                << name << " after kill " << cycle;
        }
        EXPECT_EQ(db.single("SELECT COUNT(*) FROM FiledReport"),
                  db.single("SELECT COUNT(*) FROM Batch"))
            << "one batch per report after kill " << cycle;
        // Counts batches without exactly two stock movements and two dosed materials; any such
        // batch means one was recorded twice or not at all.
        EXPECT_EQ(db.single("SELECT COUNT(*) FROM Batch b WHERE (SELECT COUNT(*) FROM "
                            "StockMovement s WHERE s.batch = b.id) != 2 OR (SELECT COUNT(*) "
                            "FROM BatchMaterial m WHERE m.batch = b.id) != 2"),
                  "0")
            << "a batch's material recorded twice or not at all after kill " << cycle;
        if (cycle == CYCLES) {
            break;
        }
        // Runs the lambda on each of the two threads until the kill. The returned names feed the
        // per-report checks on the next pass.
        const auto acknowledged = harness.drive_and_kill([&](qel::crash::CrashContext& ctx) {
            // The thread index picks the order: thread 0 uses order 1 and thread 1 uses order 2.
            const qel::comm::PlantOrder& order =
                orders[static_cast<std::size_t>(ctx.thread_index()) % orders.size()];
            for (long long index = 0; !ctx.stopping(); ++index) {
                qel::comm::BatchFigures batch;
                // Keeps sequences unique across cycles and threads while index stays below 10000.
                // For example, cycle 3, thread 1, index 4 gives 300000 + 10000 + 4 + 1 = 310005.
                batch.sequence = cycle * 100000LL + ctx.thread_index() * 10000LL + index + 1;
                batch.total = 10000000; // never the last batch
                batch.volume = 2.0;
                batch.requested = {1700, 640};
                batch.dosed = {1712.5, 638.1};
                const std::string name = "c" + std::to_string(cycle) + "-t" +
                                         std::to_string(ctx.thread_index()) + "-" +
                                         std::to_string(index) + ".be2";
                ctx.drop_file("comm/man_dis", name,
                              qel::comm::batch_evidence_report(order, batch, 2).to_string());
                // Acknowledged only after drop_file returns, so a report cut off by the kill is
                // never in the checked set.
                ctx.acknowledge(name);
                // Sleeps 20 to 49 ms between reports.
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + ctx.random()() % 30));
            }
        });
        dropped.insert(acknowledged.begin(), acknowledged.end());
    }
    // More than 100 reports in all must have been acknowledged across the 20 cycles.
    EXPECT_GT(dropped.size(), static_cast<std::size_t>(CYCLES * 5)) << "the drivers did no work";
    const auto result = harness.stop();
    ASSERT_TRUE(result) << "the server did not stop after the last restart";
    // After the final check the server must stop when asked and exit with code 0.
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
}

} // namespace
} // namespace qel::e2e
