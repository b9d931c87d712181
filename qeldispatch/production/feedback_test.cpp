// Filing the plant's reports: statuses, batches with their dosed weights, stock movements,
// continuous orders truck by truck, each report filed exactly once, the reports that fail and
// leave nothing behind, the print offers, and finding the order of a report.
#include "common/comm/folder_scan.hpp"
#include "common/comm/plant_reports.hpp"
#include "common/testing/event_client.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/stock_movement.hpp"
#include "qeldispatch/production/feedback.hpp"
#include "qeldispatch/production/print_jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qeldispatch::production {
namespace {

namespace fs = std::filesystem;
using model::OrderStatus;
using model::Record;
using model::Value;
using qel::comm::BatchFigures;
using qel::comm::PlantOrder;
using qel::testing::LogCapture;

// The base turn time every report's times are laid out from; batch times are offsets of it, such
// as T0 + 100 for batch 1's request.
constexpr double T0 = 1719813909; // 2024-07-01 08:05:09 in Prague
// Recipe weight per m³ of the cement snapshot; with 2.5 m³ the recipe asks 320 × 2.5 = 800 and the
// dosed weight is 808.
constexpr double CEMENT_PER_M3 = 320;
// Recipe weight per m³ of the aggregate snapshot; 2.5 m³ dosed at 1 % above the request gives 850
// × 2.5 × 1.01 = 2146.25.
constexpr double AGGREGATE_PER_M3 = 850;

// Each case starts on a fresh migrated database in its own temporary folder, with an empty input
// folder "in" and two known materials that make_order copies onto every order.
class Filing : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    std::string input;
    Record cement{model::material_model()};
    Record aggregate{model::material_model()};

    void SetUp() override {
        // The database lives in the case's temporary folder, so no filing of one case is seen by
        // another.
        db::mount_and_migrate_db(dir / "filing.sqlite3", QEL_SOURCE_DIR + "/migrations");
        input = dir / "in";
        fs::create_directories(input);
        cement = material("Cement", "CEM I", "CEM I 42,5 R");
        aggregate = material("Aggregate", "0/4", "");
    }
    void TearDown() override {
        // Resets the setup values, since the print case turns module_delivery_sheets on and a
        // later case must not inherit it.
        glo::setup = Value::object();
        db::unbind_database();
    }

    // Saves a material and returns it with its id, which make_order needs to point the order's
    // snapshots at it.
    static Record material(const char* type, const char* name, const char* long_name) {
        Record record = model::material_model().new_record();
        record.set(model::material::type.name, type);
        record.set(model::material::name.name, name);
        // An empty long name leaves the field unset; the aggregate is saved that way and only the
        // cement can be matched by its long name.
        if (*long_name != '\0') {
            record.set(model::material::long_name.name, long_name);
        }
        model::material_model().save(record);
        return record;
    }

    // A SENT order of `volume` m³ numbered `number` with its cement and aggregate snapshots and
    // one delivery; the order as the plant read it from its order file.
    PlantOrder make_order(double volume, bool continuous = false, long long number = 17,
                          const Value& fields = Value::object()) {
        // The order is saved before its snapshots and delivery so that their order field can take
        // its id.
        Record order = model::order_model().new_record();
        order.set(model::order::number.name, number);
        order.set(model::order::t.name, static_cast<long long>(T0));
        order.set(model::order::recipe_name.name, "C 25/30");
        order.set(model::order::volume.name, volume);
        order.set(model::order::continuous_mode.name, continuous);
        // Extra fields such as status, volume_returned or the print event overwrite the defaults
        // set above; each key is a field name of the order.
        for (const auto& [key, value] : fields.items()) {
            order.set(key, value);
        }
        model::order_model().save(order);
        qel::comm::OrderFile file;
        file.id = *order.id();
        file.number = number;
        file.volume = volume;
        file.continuous_mode = continuous;
        // Cement is copied first, so the order's snapshots are cement then aggregate, while the
        // order file's recipe lines follow the same loop order.
        for (const Record* source : {&cement, &aggregate}) {
            Record copy = model::order_material_model().new_record();
            copy.set(model::order_material::order.name, *order.id());
            copy.set(model::order_material::material.name, *source->id());
            copy.set(model::order_material::type.name, source->get(model::material::type.name));
            copy.set(model::order_material::name.name, source->get(model::material::name.name));
            const double weight = source == &cement ? CEMENT_PER_M3 : AGGREGATE_PER_M3;
            copy.set(model::order_material::weight.name, weight);
            model::order_material_model().save(copy);
            qel::comm::OrderFileMaterial line;
            line.type = source->get(model::material::type).value_or("");
            line.name = source->get(model::material::name);
            line.weight = weight;
            // The order-file line carries the snapshot's id, not the material's, which is what
            // find_materials looks up first.
            line.id = *copy.id();
            file.recipe.materials.push_back(line);
        }
        Record load = model::delivery_model().new_record();
        load.set(model::delivery::order.name, *order.id());
        load.set(model::delivery::t.name, static_cast<long long>(T0));
        model::delivery_model().save(load);
        // The order is read back from its own order-file document, giving the same PlantOrder the
        // plant would build; the dereference expects that document to parse.
        return *qel::comm::plant_order_from_ini(qel::comm::order_file_document(file));
    }

    // A batch of `volume` m³ whose dosed weights are 1 % above the request, in the order of the
    // recipe lines (aggregates come before cements).
    static BatchFigures batch(long long sequence, long long total, double volume) {
        BatchFigures figures;
        figures.sequence = sequence;
        figures.total = total;
        figures.volume = volume;
        // Batches are spaced 100 s apart by sequence, so batch 2 is requested at T0 + 200 and
        // completes at T0 + 310.
        figures.request_t = T0 + 100.0 * static_cast<double>(sequence);
        figures.dosing_end_t = figures.request_t + 60.5;
        figures.completion_t = figures.request_t + 110;
        // Requested and dosed weights are listed aggregate first, matching the report's recipe
        // lines, so index 0 is the aggregate and index 1 the cement.
        figures.requested = {AGGREGATE_PER_M3 * volume, CEMENT_PER_M3 * volume};
        figures.dosed = {AGGREGATE_PER_M3 * volume * 1.01, CEMENT_PER_M3 * volume * 1.01};
        return figures;
    }

    std::string drop(const std::string& name, const qel::ini::QelConfigParser& document) {
        // The report is published into the input folder under `name`, and the full path is
        // returned so a case can call process_input_file on it directly.
        const std::string file = input + "/" + name;
        qel::comm::publish_ini_file(document, file);
        return file;
    }
    // Drops the report and files it as the scan does.
    void file(const std::string& name, const qel::ini::QelConfigParser& document) {
        // The turn time T0 + 1000 is what a production start stamps on the order's deliveries, as
        // the first case checks.
        process_input_file_and_print(drop(name, document), T0 + 1000);
    }

    static Record order_of(const PlantOrder& plant) { return model::order_model().get(plant.id()); }
    static OrderStatus status(const PlantOrder& plant) {
        // The stored status is an integer and is read back as OrderStatus; the dereference expects
        // every order to have one.
        return static_cast<OrderStatus>(*order_of(plant).get(model::order::status));
    }
    static std::vector<Record> deliveries(const PlantOrder& plant) {
        return model::order_model().deliveries(order_of(plant));
    }
    static std::vector<Record> batches(const PlantOrder& plant) {
        // Batches are gathered delivery by delivery in the order the models return them, so index
        // 1 is the second delivery's batch for a continuous order.
        std::vector<Record> all;
        for (const auto& load : deliveries(plant)) {
            for (auto& mixed : model::delivery_model().batches(load)) {
                all.push_back(std::move(mixed));
            }
        }
        return all;
    }
    static std::vector<db::Row> rows(const std::string& sql, const db::Row& values = {}) {
        return db::database().query(sql, values);
    }
    static long long count(const std::string& table) {
        // The table name is quoted so names such as "Batch" are used as identifiers in the COUNT
        // query.
        return db::database().scalar("SELECT COUNT(*) FROM \"" + table + "\"").get<long long>();
    }
    // The dosed weights of a batch by material name: (weight_recipe, weight_rq, weight_e1).
    static std::map<std::string, std::vector<double>> dosed(const Record& mixed) {
        // Keyed by the snapshot's name, so two recipe lines of one material name would collapse
        // into one entry.
        std::map<std::string, std::vector<double>> weights;
        for (const auto& row :
             rows("SELECT c.name, m.weight_recipe, m.weight_rq, m.weight_e1 FROM BatchMaterial m "
                  "JOIN OrderMaterial c ON c.id = m.material WHERE m.batch = ?",
                  {*mixed.id()})) {
            weights[row[0].get<std::string>()] = {row[1].get<double>(), row[2].get<double>(),
                                                  row[3].get<double>()};
        }
        return weights;
    }
    // The stock movements of a material, by weight.
    static std::vector<double> movements(const Record& of_material) {
        std::vector<double> weights;
        // Sorted by batch then id, so the movements of the first batch come first.
        for (const auto& row : rows("SELECT weight FROM StockMovement WHERE material = ? "
                                    "ORDER BY batch, id",
                                    {*of_material.id()})) {
            weights.push_back(row[0].get<double>());
        }
        return weights;
    }
};

TEST_F(Filing, TwoBatchOrderRunsFromSentToFinishedWithBatchesWeightsAndStock) {
    // Order 17 of 5 m³ in two batches of 2.5 m³ walks acc, std, then be1 and be2 of each batch.
    const PlantOrder order = make_order(5.0);
    // Table change counts are taken before any filing so the writes of the six reports can be
    // compared.
    const auto counts_before = db::database().change_counts();
    file("a.acc", qel::comm::order_report(order, T0));
    // An order report (acc) is filed but moves a SENT order nowhere.
    EXPECT_EQ(status(order), OrderStatus::SENT);
    file("a.std", qel::comm::production_start_report(order, T0 + 50, 2));
    EXPECT_EQ(status(order), OrderStatus::PRODUCTION);
    // The production start stamps the delivery with the turn time handed to filing (T0 + 1000),
    // not with the report's own time.
    EXPECT_EQ(deliveries(order).at(0).get(model::delivery::t), static_cast<long long>(T0 + 1000));

    file("1.be1", qel::comm::batch_evidence_report(order, batch(1, 2, 2.5), 1));
    ASSERT_EQ(batches(order).size(), 1U);
    Record first = batches(order)[0];
    // The be1 sets the dosing end at request T0 + 100 plus 60.5 s; the stored integer is T0 + 160,
    // the half second dropped.
    EXPECT_EQ(first.get(model::batch::dosing_end_t), static_cast<long long>(T0 + 160));
    // Completion comes only with the be2, so after the be1 the production end is still empty.
    EXPECT_FALSE(first.get(model::batch::production_end_t));
    file("1.be2", qel::comm::batch_evidence_report(order, batch(1, 2, 2.5), 2));
    first = batches(order).at(0);
    // The be2 adds completion at T0 + 100 + 110 and makes its own name the batch's file name.
    EXPECT_EQ(first.get(model::batch::production_end_t), static_cast<long long>(T0 + 210));
    EXPECT_EQ(first.get(model::batch::filename), "1.be2");
    EXPECT_EQ(first.get(model::batch::moisture_e2), 3.5);
    EXPECT_EQ(status(order), OrderStatus::PRODUCTION);

    file("2.be1", qel::comm::batch_evidence_report(order, batch(2, 2, 2.5), 1));
    file("2.be2", qel::comm::batch_evidence_report(order, batch(2, 2, 2.5), 2));
    // The be2 of batch 2 of 2 is the last batch's completion and finishes the order.
    EXPECT_EQ(status(order), OrderStatus::FINISHED);
    ASSERT_EQ(batches(order).size(), 2U);
    for (const Record& mixed : batches(order)) {
        EXPECT_EQ(mixed.get(model::batch::volume), 2.5);
        const auto weights = dosed(mixed);
        ASSERT_EQ(weights.size(), 2U);
        // Recipe weight: 320 per m³ × 2.5 m³ = 800.
        EXPECT_DOUBLE_EQ(weights.at("CEM I")[0], 800);
        EXPECT_DOUBLE_EQ(weights.at("CEM I")[1], 800);
        // Dosed weight from the evidence: 800 × 1.01 = 808.
        EXPECT_DOUBLE_EQ(weights.at("CEM I")[2], 808);
        EXPECT_DOUBLE_EQ(weights.at("0/4")[2], 2146.25);
    }
    // One movement per batch and material: the be2 replaced those of its be1.
    EXPECT_EQ(movements(cement), (std::vector<double>{-808, -808}));
    EXPECT_EQ(movements(aggregate), (std::vector<double>{-2146.25, -2146.25}));
    const auto comment = rows("SELECT comment FROM StockMovement ORDER BY id LIMIT 1")[0][0];
    EXPECT_EQ(comment, "Used to produce order " + std::to_string(order.id()) + ", batch " +
                           std::to_string(*batches(order)[0].id()));
    // The movements are found by their material's name.
    for (const auto& row : rows("SELECT _search_string FROM StockMovement")) {
        const std::string text = row[0].get<std::string>();
        EXPECT_TRUE(text.find("cem i") != std::string::npos ||
                    text.find("0/4") != std::string::npos)
            << text;
    }
    // acc, std and four evidence reports make six recorded reports.
    EXPECT_EQ(count("FiledReport"), 6);
    // Filing's writes count as changes of the tables written, which values kept between
    // requests (option lists) look at, not as changes of every table.
    const auto counts_after = db::database().change_counts();
    // No write of filing is counted against tables it did not write, such as Customer below.
    EXPECT_EQ(counts_after.elsewhere, counts_before.elsewhere);
    EXPECT_EQ(counts_after.of("FiledReport"), counts_before.of("FiledReport") + 6);
    EXPECT_EQ(counts_after.of("Customer"), counts_before.of("Customer"));
    // The last report was moved into the archive subfolder after its commit and is gone from the
    // input folder.
    EXPECT_TRUE(fs::exists(input + "/archive/2.be2"));
    EXPECT_FALSE(fs::exists(input + "/2.be2"));
}

TEST_F(Filing, BatchVolumeAndRequestedWeightFollowTheEvidenceAndTheRequest) {
    // A single batch of 4 m³ whose be2 says 3.5 m³ were made and whose request asks 1200 of
    // cement.
    const PlantOrder order = make_order(4.0);
    BatchFigures figures = batch(1, 1, 4.0);
    auto document = qel::comm::batch_evidence_report(order, figures, 2);
    document.set("Batch_Evidence2", "Volume", 3.5);
    document.set("Batch_Request", "Cement1_Weight", 1200.0);
    // The report's second recipe line is the cement, so Cement1 is the key whose request weight is
    // changed.
    ASSERT_EQ(order.materials()[1]["_k_orig"], "Cement1");
    file("1.be2", document);
    const Record mixed = batches(order).at(0);
    EXPECT_EQ(mixed.get(model::batch::volume), 3.5);
    // The requested weight is scaled to the evidence volume: 1200 × 3.5 / 4.0 = 1050.
    EXPECT_DOUBLE_EQ(dosed(mixed).at("CEM I")[1], 1050);
    // The recipe weight also follows the evidence volume: 320 × 3.5 = 1120.
    EXPECT_DOUBLE_EQ(dosed(mixed).at("CEM I")[0], CEMENT_PER_M3 * 3.5);

    // Without an evidence Volume the request's; a request Volume of 0 requests nothing and is
    // the placeholder that changes no status.
    const PlantOrder other = make_order(4.0, false, 18);
    // Order 18 gets a be2 with no evidence Volume and a request Volume of 0, the placeholder
    // report.
    auto placeholder = qel::comm::batch_evidence_report(other, figures, 2);
    placeholder.set("Batch_Evidence2", "Volume", nullptr);
    placeholder.set("Batch_Request", "Volume", 0.0);
    LogCapture log;
    file("2.be2", placeholder);
    // The placeholder leaves the order SENT although it is a last be2, and filing logs the message
    // checked below.
    EXPECT_EQ(status(other), OrderStatus::SENT);
    EXPECT_TRUE(log.contains("this is a fake .be2 file made just to make rnq happy"));
    // The batch is still recorded, with volume 0 and nothing requested.
    EXPECT_EQ(batches(other).at(0).get(model::batch::volume), 0.0);
    EXPECT_DOUBLE_EQ(dosed(batches(other).at(0)).at("CEM I")[1], 0);
}

TEST_F(Filing, StatusMovesOfEveryReportKind) {
    using S = OrderStatus;
    // Each case files one report kind on an order set to `before` and expects `after`, covering
    // moves allowed, moves taken from the plant's report, and moves refused with the status left
    // as it was.
    const struct {
        const char* suffix;
        S before;
        S after;
    } cases[] = {
        {"std", S::SENT, S::PRODUCTION},
        {"std", S::PRODUCTION, S::PRODUCTION},
        {"std", S::ABORTED, S::ABORTED}, // cancelled as production started: the answer follows
        {"std", S::FINISHED, S::FINISHED},
        {"ddd", S::SENT, S::ABORTED_BEFORE_PRODUCTION},
        {"ddd", S::ABORTED, S::ABORTED_BEFORE_PRODUCTION},
        {"dac", S::ABORTED_BEFORE_PRODUCTION, S::ABORTED_BEFORE_PRODUCTION},
        {"ddm", S::PRODUCTION, S::ABORTED_IN_PRODUCTION}, // deleted by the plant while producing
        {"ddd", S::FINISHED, S::FINISHED},
        {"int", S::SENT, S::ABORTED_IN_PRODUCTION},
        {"int", S::PRODUCTION, S::ABORTED_IN_PRODUCTION},
        {"int", S::ABORTED, S::ABORTED_IN_PRODUCTION}, // cancelled as production started
        {"int", S::ABORTED_IN_PRODUCTION, S::ABORTED_IN_PRODUCTION},
        {"int", S::FINISHED, S::FINISHED},
        {"int", S::ABORTED_BEFORE_PRODUCTION, S::ABORTED_BEFORE_PRODUCTION},
        {"acc", S::PRODUCTION, S::PRODUCTION},
        {"brq", S::SENT, S::SENT},
        {"be2", S::ABORTED, S::FINISHED},
        {"be2", S::ABORTED_IN_PRODUCTION, S::ABORTED_IN_PRODUCTION},
    };
    // Each case gets its own order number above 100, so order 17 of other cases never matches and
    // each report names one order.
    long long number = 100;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.suffix) + " on status " +
                     std::to_string(static_cast<int>(test_case.before)));
        const PlantOrder order =
            make_order(5.0, false, ++number, {{"status", static_cast<int>(test_case.before)}});
        const std::string name = std::to_string(number) + "." + test_case.suffix;
        // be2 and brq need batch reports; every other suffix is filed from an order report whose
        // name gives its kind.
        if (std::string(test_case.suffix) == "be2") {
            file(name, qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2));
        } else if (std::string(test_case.suffix) == "brq") {
            file(name, qel::comm::batch_request_report(order, batch(1, 1, 2.0)));
        } else {
            file(name, qel::comm::order_report(order, T0));
        }
        EXPECT_EQ(status(order), test_case.after);
        // Every report is archived whether or not its status moved, so a refused move never leaves
        // a report in the folder.
        EXPECT_TRUE(fs::exists(input + "/archive/" + name));
    }
}

TEST_F(Filing, InterruptionRecalculatesTheVolumeFromWhatWasProduced) {
    // 7.5 m³ in three batches, with 0.5 m³ already recorded as returned.
    const PlantOrder order = make_order(7.5, false, 17, {{"volume_returned", 0.5}});
    file("a.std", qel::comm::production_start_report(order, T0, 3));
    file("1.be2", qel::comm::batch_evidence_report(order, batch(1, 3, 2.5), 2));
    file("a.int", qel::comm::interruption_report(order, T0 + 300, 3, 1));
    EXPECT_EQ(status(order), OrderStatus::ABORTED_IN_PRODUCTION);
    // After one produced batch of 2.5 m³ the interruption sets the volume to 3.0, which is 2.5
    // plus the 0.5 returned.
    EXPECT_EQ(order_of(order).get(model::order::volume), 3.0);
}

TEST_F(Filing, ContinuousOrderTakesATruckPerDeliveryAndFinishesOnTheLastBe2) {
    // Created without continuous mode: the manager's Production_Start has the last word.
    const PlantOrder created = make_order(20.0);
    // The first production start carries no ContinuousMode, so the order stays non-continuous.
    file("a.std", qel::comm::production_start_report(created, T0, 1));
    EXPECT_FALSE(order_of(created).get(model::order::continuous_mode).value_or(false));
    PlantOrder order = created;
    order.order["ContinuousMode"] = 1;
    // The same order started again with ContinuousMode 1 becomes continuous, since the manager's
    // report decides the mode.
    file("b.std", qel::comm::production_start_report(order, T0, 1));
    EXPECT_TRUE(order_of(order).get(model::order::continuous_mode).value_or(false));

    // Each truck's ce fills the newest delivery and leaves one more, empty, for the next truck:
    // after truck 3 there are four deliveries and the last has no batch.
    for (long long truck = 1; truck <= 3; ++truck) {
        file(std::to_string(truck) + ".ce",
             qel::comm::continuous_evidence_report(order, batch(truck, 0, 8.0)));
        ASSERT_EQ(deliveries(order).size(), static_cast<std::size_t>(truck + 1));
        EXPECT_TRUE(model::delivery_model().batches(deliveries(order).back()).empty());
    }
    // The second truck reported again (another name): its batch is updated where it is.
    BatchFigures again = batch(2, 0, 7.5);
    // Same truck sequence under another file name: the truck's batch is found and updated, adding
    // neither a delivery nor a batch.
    file("2-again.ce", qel::comm::continuous_evidence_report(order, again));
    EXPECT_EQ(deliveries(order).size(), 4U);
    ASSERT_EQ(batches(order).size(), 3U);
    EXPECT_EQ(batches(order)[1].get(model::batch::volume), 7.5);
    EXPECT_EQ(movements(cement).size(), 3U);
    // The cement movement of truck 2 follows the new volume: −320 × 7.5 × 1.01 = −2424.
    EXPECT_DOUBLE_EQ(movements(cement)[1], -CEMENT_PER_M3 * 7.5 * 1.01);

    // The final report carries the totals: the placeholder goes, the volume is the plant's.
    BatchFigures total = batch(3, 3, 23.5);
    LogCapture log;
    file("3.be1", qel::comm::batch_evidence_report(order, total, 1));
    file("3.be2", qel::comm::batch_evidence_report(order, total, 2));
    EXPECT_EQ(status(order), OrderStatus::FINISHED);
    // The last be2 removes the empty delivery left for a next truck, leaving the three trucks'
    // deliveries.
    EXPECT_EQ(deliveries(order).size(), 3U);
    EXPECT_EQ(batches(order).size(), 3U);
    // The order's volume becomes the be2's Volume of 23.5, the plant's total of 8 + 7.5 + 8.
    EXPECT_EQ(order_of(order).get(model::order::volume), 23.5);
    // The be1 totals match the three trucks' batches, so the dosing check writes no warning.
    EXPECT_FALSE(log.contains("not what expected")) << "the dosing checks agree";
    EXPECT_FALSE(log.contains(".ce files"));

    // A truck reported after the final be2 gets a delivery of its own and no placeholder.
    file("4.ce", qel::comm::continuous_evidence_report(order, batch(4, 0, 2.0)));
    ASSERT_EQ(deliveries(order).size(), 4U);
    for (const auto& load : deliveries(order)) {
        EXPECT_EQ(model::delivery_model().batches(load).size(), 1U);
    }
}

TEST_F(Filing, DosingCheckWarnsWhenTheTotalsDisagree) {
    // A continuous order of 16 m³ in trucks of 8 m³ whose be1 totals count one truck of 8 m³.
    PlantOrder order = make_order(16.0, true);
    file("1.ce", qel::comm::continuous_evidence_report(order, batch(1, 0, 8.0)));
    // Cement in such a total is 320 × 8 × 1.01 = 2585.6.
    BatchFigures total = batch(2, 2, 8.0); // the plant's total counts one truck only
    LogCapture log;
    file("2.be1", qel::comm::batch_evidence_report(order, total, 1));
    // With one truck filed the batches sum to 2585.6 and agree with the total, so nothing is
    // logged.
    EXPECT_FALSE(log.contains("Batch.weight_e1")) << "only the first truck was dosed";
    file("2.ce", qel::comm::continuous_evidence_report(order, batch(2, 0, 8.0)));
    file("3.be1", qel::comm::batch_evidence_report(order, total, 1));
    // Two trucks sum to 5171.2 against the be1's 2585.6, and the warning names the material, the
    // field and the order.
    EXPECT_TRUE(log.contains("WARNING: Value of Material[CEM I] Batch.weight_e1 (5171.2) not what "
                             "expected (2585.6) for Order[" +
                             std::to_string(order.id()) + "]"));
}

TEST_F(Filing, AReportSeenAgainIsArchivedWithoutASecondFiling) {
    const PlantOrder order = make_order(2.0);
    const auto document = qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2);
    // The first filing records the report and archives it.
    file("1.be2", document);
    // A crash after the commit left the report in the folder.
    LogCapture log;
    // The same bytes are dropped again under the same name, as after a crash between commit and
    // move.
    file("1.be2", document);
    EXPECT_TRUE(log.contains("INFO: " + input + "/1.be2 was filed already"));
    // The recorded report is only archived: no second movement and no second FiledReport row.
    EXPECT_EQ(movements(cement).size(), 1U);
    EXPECT_EQ(count("FiledReport"), 1);
    EXPECT_FALSE(fs::exists(input + "/1.be2"));
}

TEST_F(Filing, AFailingReportStoresNothingAndStays) {
    const PlantOrder order = make_order(2.0);
    auto comma = qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2);
    // A decimal comma is not parsed as a number, so the whole filing fails.
    comma.set("Batch_Evidence2", "Moisture", "4,1");
    // A batch request report filed under a be1 name has no Batch_Evidence1 section.
    auto no_evidence = qel::comm::batch_request_report(order, batch(1, 1, 2.0));
    auto empty_weight = qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 1);
    empty_weight.set("Batch_Evidence1", "Cement1_Weight", "");
    auto truck = qel::comm::continuous_evidence_report(order, batch(1, 0, 2.0));
    // A truck sequence written as "2.0" is not taken as an integer.
    truck.set("Continuous_Evidence", "Truck_Sequence", "2.0");
    const struct {
        const char* name;
        qel::ini::QelConfigParser document;
        const char* error;
    } cases[] = {
        {"comma.be2", comma, "could not convert string to float: '4,1'"},
        {"no-evidence.be1", no_evidence, "Batch_Evidence1 not found in "},
        {"empty-weight.be1", empty_weight, "evidence line Cement1 has an empty Weight"},
        {"truck.ce", truck, "Truck_Sequence='2.0'"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const std::string path = drop(test_case.name, test_case.document);
        try {
            // Filed without the print step so the exception reaches the case and its message can
            // be checked.
            process_input_file(path, T0);
            ADD_FAILURE() << "filed";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(test_case.error), std::string::npos)
                << error.what();
        }
        // The failed report stays in the input folder for the next turn.
        EXPECT_TRUE(fs::exists(path));
        // The transaction was rolled back: no batch, batch material, movement or recorded report
        // remains.
        EXPECT_EQ(count("Batch") + count("BatchMaterial") + count("StockMovement") +
                      count("FiledReport"),
                  0);
        // No status move survives the failure either.
        EXPECT_EQ(status(order), OrderStatus::SENT);
    }
}

TEST_F(Filing, EvidenceWithOtherWeightsReplacesTheBatchsMovements) {
    const PlantOrder order = make_order(2.0);
    file("1.be1", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 1));
    // The be2 carries corrected dosing figures: other weights, a later dosing end.
    BatchFigures corrected = batch(1, 1, 2.0);
    // Aggregate then cement, in the recipe-line order of batch().
    corrected.dosed = {1700, 650};
    // A dosing end 7 s later, T0 + 167.5, which the replaced movements must take as their time.
    corrected.dosing_end_t += 7;
    file("1.be2", qel::comm::batch_evidence_report(order, corrected, 2));
    EXPECT_EQ(movements(aggregate), (std::vector<double>{-1700}));
    EXPECT_EQ(movements(cement), (std::vector<double>{-650}));
    const Record mixed = batches(order).at(0);
    // Both new movements carry the be2's dosing end, stored as an integer, and the same comment
    // naming the order and batch.
    EXPECT_EQ(rows("SELECT DISTINCT t, comment FROM StockMovement"),
              (std::vector<db::Row>{{static_cast<long long>(corrected.dosing_end_t),
                                     "Used to produce order " + std::to_string(order.id()) +
                                         ", batch " + std::to_string(*mixed.id())}}));
    EXPECT_DOUBLE_EQ(dosed(mixed).at("CEM I")[2], 650);
    // The be2 updated the be1's two BatchMaterial rows in place rather than adding two more.
    EXPECT_EQ(count("BatchMaterial"), 2);
}

TEST_F(Filing, ABe1AfterItsBe2LeavesTheCompletedBatchAsItWas) {
    const PlantOrder order = make_order(2.0);
    auto completed = qel::comm::batch_evidence_report(order, batch(1, 2, 2.0), 2);
    // The be2 comes first, with 1.8 m³ made instead of 2.0.
    completed.set("Batch_Evidence2", "Volume", 1.8);
    file("1.be2", completed);
    file("1.be1", qel::comm::batch_evidence_report(order, batch(1, 2, 2.0), 1));
    const Record mixed = batches(order).at(0);
    // The late be1 keeps the be2's volume, production end and file name.
    EXPECT_EQ(mixed.get(model::batch::volume), 1.8);
    EXPECT_EQ(mixed.get(model::batch::filename), "1.be2");
    EXPECT_EQ(mixed.get(model::batch::production_end_t), static_cast<long long>(T0 + 210));
    // The recipe weight stays at the be2's volume: 320 × 1.8 = 576.
    EXPECT_DOUBLE_EQ(dosed(mixed).at("CEM I")[0], CEMENT_PER_M3 * 1.8);
}

TEST_F(Filing, ARecipeLineWithoutIdIsMatchedByNameOrCreatesTheMaterial) {
    PlantOrder order = make_order(2.0);
    auto& lines = order.recipe["materials"];
    lines[1].erase("ID");
    lines[1]["Long_Name"] = "CEM I 42,5 R"; // the cement by its long name
    lines[1].erase("Name");
    lines[0].erase("ID");
    lines[0]["Name"] = "0/8 new";
    file("1.be2", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2));
    const auto created = model::material_model().select().where("name", "=", "0/8 new").first();
    ASSERT_TRUE(created);
    // The created material is marked by its comment and takes the line's type.
    EXPECT_EQ(created->get(model::material::comment), "Created while processing evidence file");
    EXPECT_EQ(created->get(model::material::type), "Aggregate");
    const auto weights = dosed(batches(order).at(0));
    EXPECT_EQ(weights.size(), 2U);
    EXPECT_TRUE(weights.contains("CEM I"));
    EXPECT_TRUE(weights.contains("0/8 new"));
    // The created material gets its own stock movement like a known one.
    EXPECT_EQ(movements(*created).size(), 1U);
}

TEST_F(Filing, OrderOfACommunicationFile) {
    const PlantOrder older = make_order(2.0, false, 17);
    // A second order with number 17 is saved later and so has the higher id.
    const PlantOrder newer = make_order(2.0, false, 17); // the counter was set back
    const auto write = [&](const std::string& name, const std::string& order_section) {
        const std::string path = input + "/" + name;
        qel::testing::write_file(path, "[Order]\n" + order_section);
        return order_from_communication_file(path);
    };
    // An ID naming an order wins over any Number; an ID of 0 or an unknown one falls back to
    // Number 17, which picks the newer of the two orders; a non-integer Number matches nothing;
    // and an ID of 1.5 gives the reason of a file that cannot be read.
    const struct {
        std::string section;
        long long order;
        std::string reason;
    } cases[] = {
        {"ID=" + std::to_string(older.id()) + "\nNumber=5\n", older.id(), ""},
        {"ID=0\nNumber=17\n", newer.id(), ""},
        {"ID=999\nNumber=17\n", newer.id(), ""},
        {"Number=17.0\n", 0, "ID not present in data, nonexistent Order for Number 17.0"},
        {"ID=999\nNumber=x\n", 0, "nonexistent Order for ID 999, nonexistent Order for Number x"},
        {"Volume=1\n", 0, "ID not present in data, Number not present in data"},
        {"ID=1.5\n", 0, "file seems broken or nonexistent"},
    };
    int index = 0;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.section);
        // Each section is written to its own numbered .acc file.
        const auto match = write(std::to_string(++index) + ".acc", test_case.section);
        EXPECT_EQ(match.order ? *match.order->id() : 0, test_case.order);
        EXPECT_EQ(match.reason, test_case.reason);
    }
    // A missing file gives the same reason as an unreadable one.
    EXPECT_EQ(order_from_communication_file(input + "/none.acc").reason,
              "file seems broken or nonexistent");
}

TEST_F(Filing, AReportOfNoOrderIsArchivedUntouched) {
    LogCapture log;
    qel::testing::write_file(input + "/notes.txt", "hello");
    // A file of no order is archived untouched and logged at INFO with the reason the order search
    // gave.
    process_input_file_and_print(input + "/notes.txt", T0);
    EXPECT_TRUE(fs::exists(input + "/archive/notes.txt"));
    EXPECT_TRUE(log.contains("INFO: no matching order for " + input +
                             "/notes.txt found, ignoring. Reason: file seems broken or "
                             "nonexistent"));
}

TEST_F(Filing, OnlyAProductionStartAndTheBatchesGiveADeliveryToPrint) {
    const PlantOrder order = make_order(2.0, false, 1);
    // The order has exactly one delivery, which every offer must name.
    const long long delivery = *deliveries(order).at(0).id();
    const struct {
        const char* name;
        qel::ini::QelConfigParser document;
        bool offers;
    } cases[] = {
        {"a.acc", qel::comm::order_report(order, T0), false},
        {"a.std", qel::comm::production_start_report(order, T0, 1), true},
        {"1.brq", qel::comm::batch_request_report(order, batch(1, 1, 2.0)), false},
        {"1.be1", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 1), true},
        {"1.be2", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2), true},
        {"a.int", qel::comm::interruption_report(order, T0 + 500, 1, 1), false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The archived name is reused only once per report, so each case reads a fresh file.
        const auto result = process_input_file(drop(test_case.name, test_case.document), T0);
        // Only std, be1 and be2 return a result; acc, brq and int return nothing.
        ASSERT_EQ(result.has_value(), test_case.offers);
        if (result) {
            EXPECT_EQ(result->delivery.id(), delivery);
        }
    }
    // be1 and be2 of batch 1 share one batch.
    EXPECT_EQ(batches(order).size(), 1U);
}

TEST_F(Filing, PrintOffersFollowTheOrdersEvent) {
    using model::PrintEvent;
    // Turns the delivery sheets module on, so filing offers print jobs.
    glo::setup["module_delivery_sheets"] = true;
    print_queue().set_options({std::chrono::milliseconds(10), 1000});
    // A client listening on the print queue's event stream; once connected the queue counts it,
    // and the wait keeps offers from going out before that.
    auto client = std::make_unique<qel::testing::EventClient>(print_queue().event_stream());
    // Waits until the queue has registered the client, so no offer is sent before anyone listens.
    ASSERT_TRUE(qel::testing::wait_until([] { return print_queue().count() == 1; }));
    LogCapture log;
    // A single-batch order offers both events of each evidence; this one prints on the last
    // batch's completion only.
    const PlantOrder order = make_order(
        2.0, false, 17,
        {{"auto_print_to_printer_event", static_cast<int>(PrintEvent::LAST_BATCH_COMPLETED)}});
    file("a.std", qel::comm::production_start_report(order, T0, 1));
    file("1.be1", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 1));
    file("1.be2", qel::comm::batch_evidence_report(order, batch(1, 1, 2.0), 2));
    // Of all offers only the last batch's completion matches the order's event, so exactly one
    // print event arrives.
    ASSERT_TRUE(client->wait_for_events(1));
    const std::string delivery = std::to_string(*deliveries(order).at(0).id());
    EXPECT_NE(client->text().find("/print/delivery_sheet/" + delivery), std::string::npos);
    std::vector<std::string> offered;
    for (const auto& line : log.lines()) {
        if (const auto at = line.find("requested_event_name='"); at != std::string::npos) {
            // Takes what follows the 22-character prefix requested_event_name=' up to the line's
            // last character, the closing quote.
            offered.push_back(line.substr(at + 22, line.size() - at - 23));
        }
    }
    // A single-batch order offers both first and last of each evidence: one std, two for the be1
    // and two for the be2.
    EXPECT_EQ(offered.size(), 5U) << "PRODUCTION_STARTED, FIRST/LAST_BATCH_DOSED, "
                                     "FIRST/LAST_BATCH_COMPLETED";
    client.reset();
    // Disconnects the client and resets the queue's options, so later cases start with the
    // defaults.
    print_queue().set_options({});
}

} // namespace
} // namespace qeldispatch::production
