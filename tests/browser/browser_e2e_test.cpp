// The browser application in headless Chromium against the real server: each test starts the
// program on a temporary root with the shipped captions, puts a user beside it where the
// scenario logs in, and runs one scenario of app_test.mjs (Node.js driving Chromium through
// playwright-core). Screenshots of the main screens are left in the build folder's
// tests/browser-artefacts/<scenario>/.
#include "../web_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

namespace {

using namespace qel::e2e;

enum class Plant { ABSENT, SIMULATED };

void run_scenario(const std::string& scenario, const std::string& configuration, bool with_user,
                  Plant plant = Plant::ABSENT) {
    ServerSetup setup;
    setup.configuration = configuration;
    setup.arguments = {"--captions-json", QEL_SOURCE_DIR + "/conf/captions.json"};
    DispatchServer server(setup);
    if (with_user) {
        server.insert_user("dispatcher", true);
    }
    // The batching controller, played by the plant simulator on the server's root.
    std::unique_ptr<ChildProcess> simulator;
    if (plant == Plant::SIMULATED) {
        simulator = std::make_unique<ChildProcess>(
            qel::testing::plant_simulator_executable(),
            std::vector<std::string>{"--root", server.root.path().string(), "--step", "0.05"},
            server.root.path().string(), std::map<std::string, std::string>{});
    }
    const fs::path artefacts = fs::path(QEL_BROWSER_ARTEFACTS) / scenario;
    fs::remove_all(artefacts);
    fs::create_directories(artefacts);
    fs::create_directories(server.root.path() / "comm/material");
    ChildProcess node(QEL_NODE_EXECUTABLE,
                      {QEL_SOURCE_DIR + "/tests/browser/app_test.mjs", server.url("/"),
                       artefacts.string(), scenario},
                      QEL_SOURCE_DIR, {});
    const auto result = node.wait(std::chrono::minutes(8));
    ASSERT_TRUE(result) << "the browser scenario did not end within eight minutes";
    EXPECT_EQ(result->exit_code, 0)
        << result->standard_output << result->standard_error << "\nserver log:\n"
        << server.log().substr(server.log().size() > 6000 ? server.log().size() - 6000 : 0);
    if (simulator) {
        simulator->send_signal(SIGTERM);
        simulator->wait(std::chrono::seconds(10));
    }
    const auto stopped = server.stop();
    ASSERT_TRUE(stopped) << "the server did not stop";
    EXPECT_EQ(stopped->exit_code, 0) << stopped->standard_error;
}

TEST(BrowserApplication, DispatcherWorksThroughEveryScreenWithLogin) {
    run_scenario("login", "{module_login: true, module_samples: true, module_stock: true}", true);
}

TEST(BrowserApplication, WorksWithoutLoginModule) {
    run_scenario("plain", "{}", false);
}

TEST(BrowserApplication, AnOrderSentFromTheExpeditionFormIsMadeByThePlant) {
    run_scenario("expedition", "{}", false, Plant::SIMULATED);
}

} // namespace
