// Crash tests of order creation and cancelling: the program killed with SIGKILL at random moments
// while dispatchers create and cancel orders; after each restart every acknowledged order is
// stored with exactly one order file under its final name, every acknowledged cancel has its
// cancel file, no file names an order that is not stored, and no temporary file is left.
#include "crash_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using qel::crash::CrashContext;
using qel::crash::CrashHarness;
using qel::crash::CrashOptions;
using qel::crash::database_column;
using qel::crash::database_text;

// There are 30 kills. The loop below starts the program 31 times; the last start only checks the
// results and then stops.
constexpr int CYCLES = 30;

// The value of the first `key`= line of a plant file (the Order section comes first).
std::string first_value(const std::string& text, const std::string& key) {
    // The marker begins with a newline, so the key matches only at the start of a line other than
    // the first.
    const std::string marker = "\n" + key + "=";
    const auto start = text.find(marker);
    if (start == std::string::npos) {
        return {};
    }
    const auto begin = start + marker.size();
    // The value runs up to CR or LF. When neither follows, find_first_of gives npos and substr
    // takes the rest of the text.
    return text.substr(begin, text.find_first_of("\r\n", begin) - begin);
}

// Every thread creates orders; thread 0 cancels each order it has just created. Acknowledged:
// "order:ID" and "cancel:ID".
void drive_orders(CrashContext& ctx, int cycle) {
    for (int index = 0; !ctx.stopping(); ++index) {
        const nlohmann::json order = {
            {"volume", 1 + static_cast<int>(ctx.random()() % 9)},
            {"recipe_id", 1},
            {"vehicle_identification_number", "T" + std::to_string(ctx.thread_index())},
            {"comment", "c" + std::to_string(cycle) + "-t" + std::to_string(ctx.thread_index()) +
                            "-" + std::to_string(index)}};
        const auto created = ctx.request("POST", "/produce", order.dump());
        // No answer means the program was killed, so the order is not acknowledged.
        if (!created) {
            return;
        }
        if (created->status != 200) {
            throw std::runtime_error("/produce answered " + std::to_string(created->status) + ": " +
                                     created->body);
        }
        const std::string id =
            std::to_string(nlohmann::json::parse(created->body).at("order_id").get<long long>());
        // An order is acknowledged only after a 200 answer whose id was parsed.
        ctx.acknowledge("order:" + id);
        // Only thread 0 cancels, and it cancels the order it has just created.
        if (ctx.thread_index() != 0) {
            continue;
        }
        const auto cancelled = ctx.request("POST", "/cancel_order/" + id, "{}");
        if (!cancelled) {
            return;
        }
        if (cancelled->status != 200) {
            throw std::runtime_error("/cancel_order answered " + std::to_string(cancelled->status) +
                                     ": " + cancelled->body);
        }
        ctx.acknowledge("cancel:" + id);
    }
}

TEST(CrashOrders, EveryAcknowledgedOrderHasExactlyOneFileAcrossThirtyKills) {
    CrashOptions options;
    options.threads = 3;
    options.earliest_kill = std::chrono::milliseconds(50);
    options.latest_kill = std::chrono::milliseconds(600);
    CrashHarness harness(options);
    SCOPED_TRACE("seed " + std::to_string(harness.seed()));
    // The folder where the order files (.ord) and cancel files (.ddd) appear.
    const fs::path output = harness.root() / "comm/dis_man";

    std::set<std::string> orders;
    std::set<std::string> cancels;
    for (int cycle = 0; cycle <= CYCLES; ++cycle) {
        ASSERT_NO_THROW(harness.start()) << "restart after kill " << cycle;
        const std::string database = harness.database_file();
        // Cycle 0 stores recipe 1 with one material; the drivers' recipe_id refers to it.
        if (cycle == 0) {
            database_text(database, "INSERT INTO Material (id, type, name) VALUES "
                                    "(1, 'Cement', 'CEM I')");
            database_text(database, "INSERT INTO Recipe (id, name) VALUES (1, 'C25/30')");
            database_text(database, "INSERT INTO RecipeMaterial (recipe, material, weight) "
                                    "VALUES (1, 1, 320.0)");
        }
        EXPECT_EQ(database_text(database, "PRAGMA integrity_check"), "ok") << "kill " << cycle;

        std::map<std::string, std::string> status_of;
        // Both queries order by id, so row i of `ids` and row i of `statuses` belong to the same
        // order.
        const auto ids = database_column(database, "SELECT id FROM \"Order\" ORDER BY id");
        const auto statuses = database_column(database, "SELECT status FROM \"Order\" ORDER BY id");
        for (std::size_t row = 0; row < ids.size(); ++row) {
            status_of[ids[row]] = statuses[row];
        }
        const auto numbers = database_column(database, "SELECT number FROM \"Order\"");
        // A set smaller than the list means some order number occurs twice.
        EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size())
            << "an order number given out twice before kill " << cycle;

        std::map<std::string, int> order_files;
        std::set<std::string> cancel_files;
        for (const auto& entry : fs::directory_iterator(output)) {
            const std::string name = entry.path().filename().string();
            // A name ending in "_" is a file still under its temporary name.
            ASSERT_FALSE(name.ends_with("_")) << name << " left temporary after kill " << cycle;
            const std::string text = qel::testing::read_file(entry.path());
            if (name.ends_with(".ord")) {
                // Order files are counted by their ID value, and cancel files are collected by
                // their Number value.
                ++order_files[first_value(text, "ID")];
            } else if (name.ends_with(".ddd")) {
                cancel_files.insert(first_value(text, "Number"));
            }
        }
        for (const auto& [id, count] : order_files) {
            ASSERT_TRUE(status_of.contains(id)) << "an order file for order " << id
                                                << ", which is not stored, after kill " << cycle;
            EXPECT_EQ(count, 1) << "order " << id << " sent " << count << " times";
        }
        for (const auto& [id, status] : status_of) {
            EXPECT_TRUE(order_files.contains(id))
                << "order " << id << " is stored but was never sent, after kill " << cycle;
        }
        for (const std::string& id : cancel_files) {
            ASSERT_TRUE(status_of.contains(id)) << "a cancel file for order " << id;
            // A cancelled order must be stored with status 3.
            EXPECT_EQ(status_of[id], "3")
                << "order " << id << " has a cancel file but is not ABORTED";
        }
        // The acknowledged sets grow over all earlier cycles, so each restart checks every
        // acknowledgement again.
        for (const std::string& id : orders) {
            ASSERT_TRUE(status_of.contains(id))
                << "order " << id << " was acknowledged before kill " << cycle << " and is lost";
        }
        for (const std::string& id : cancels) {
            EXPECT_EQ(status_of[id], "3") << "the acknowledged cancel of order " << id;
            EXPECT_TRUE(cancel_files.contains(id))
                << "the acknowledged cancel of order " << id << " has no cancel file";
        }
        if (cycle == CYCLES) {
            break;
        }
        const auto acknowledged =
            harness.drive_and_kill([cycle](CrashContext& ctx) { drive_orders(ctx, cycle); });
        for (const std::string& item : acknowledged) {
            if (item.starts_with("order:")) {
                orders.insert(item.substr(6));
            } else {
                // Anything not starting with "order:" is "cancel:"; its 7-character prefix is
                // dropped.
                cancels.insert(item.substr(7));
            }
        }
    }
    // More orders than cycles means the drivers did real work before most kills.
    EXPECT_GT(orders.size(), static_cast<std::size_t>(CYCLES)) << "the drivers did no work";
    EXPECT_FALSE(cancels.empty());
    // After the last restart, the program must still stop on request with exit code 0.
    const auto result = harness.stop();
    ASSERT_TRUE(result) << "the server did not stop after the last restart";
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
}

} // namespace
