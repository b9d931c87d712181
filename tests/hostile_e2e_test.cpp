// Hostile input against the real program: bodies that would overflow the stack, floods, slow
// clients, requests from other sites, values that would flood the log, text the plant cannot
// read, and a communication folder that vanishes while the server runs. After each, the server
// still answers.
#include "web_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>

namespace {

using namespace qel::e2e;

// One server process serves every test of this suite, so rows and log lines left by one test are
// still there in the next. Its configuration sets the request timeout to 2 seconds and passes
// "--api"; the slow-client test and the REST API test depend on those two settings.
class Hostile : public ::testing::Test {
protected:
    // Each test stops at once when the shared server was not created, instead of using a null
    // pointer.
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        server = std::make_unique<DispatchServer>(
            ServerSetup{"{\n  http_request_timeout: 2\n}\n", {"--api"}, {}});
    }

    static void TearDownTestSuite() { stop_shared_server(server); }

    // A plain GET of /captions answering 200 is the sign that the server survived the hostile
    // input before it.
    static void expect_still_answering() {
        EXPECT_EQ(qel::http::testing::get(server->url("/captions")).status, 200);
    }

    static inline std::unique_ptr<DispatchServer> server;
};

TEST_F(Hostile, ADeeplyNestedBodyIsA400) {
    // 60000 opening brackets nest far deeper than the 64-level cap. Each of the three routes must
    // refuse the body with 400 and name that cap.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    Browser browser(*server);
    for (const char* path : {"/login", "/detail/Material", "/add/Material"}) {
        const Answer answer = browser.post(path, deep);
        EXPECT_EQ(answer.status, 400) << path << ": " << answer.text.substr(0, 200);
        EXPECT_NE(answer.text.find("deeper than 64 levels"), std::string::npos) << path;
    }
    // 1e999 lies beyond the range of a double, so the parser must refuse it as "number overflow"
    // rather than store an infinity.
    const Answer overflow = browser.post("/add/Material", R"({"name": "x", "density": 1e999})");
    EXPECT_EQ(overflow.status, 400) << overflow.text;
    EXPECT_NE(overflow.text.find("number overflow"), std::string::npos) << overflow.text;
    expect_still_answering();
}

TEST_F(Hostile, AChunkedFloodIsCutOffAtTheLimitWithoutFillingTheMemory) {
    // VmHWM is the process's peak resident memory in kB. Only the growth from this one flood is
    // measured.
    const long long peak_before = server->process_status_kb("VmHWM");
    ASSERT_GT(peak_before, 0);
    RawConnection flood(server->port());
    flood.send("POST /add/Material HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
               "application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size line "100000" is hexadecimal, so it is 0x100000 bytes of spaces (1 MiB). That
    // matches the step by which `sent` grows.
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    // Up to 1 GB, far past the 16 MB limit; sending stops when the answer comes.
    std::size_t sent = 0;
    // Sending stops as soon as the server has written an answer or has stopped accepting bytes.
    // `sent` therefore counts only the chunks that went out before the refusal.
    for (; sent < (std::size_t{1} << 30U); sent += 0x100000) {
        if (flood.answer_waiting() || !flood.try_send(chunk)) {
            break;
        }
    }
    const std::string answer = flood.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    // The refusal must come before 256 chunks (256 MiB) were sent.
    EXPECT_LT(sent, std::size_t{256} << 20U);
    const long long peak_after = server->process_status_kb("VmHWM");
    // The limit's worth of body, held once, and room for the sanitizers' bookkeeping.
    EXPECT_LT(peak_after - peak_before, 160 * 1024) << peak_before << " kB -> " << peak_after;
    expect_still_answering();
}

TEST_F(Hostile, ASlowClientIsCutOffWhileOthersAreServed) {
    RawConnection slow(server->port());
    // A request line and one header, but never the empty line that ends the headers, so the server
    // keeps waiting for more.
    slow.send("POST /login HTTP/1.1\r\nHost: localhost\r\n");
    const auto started = std::chrono::steady_clock::now();
    bool cut_off = false;
    // A header line a byte every 300 ms would take 30 s; the server allows 2 s.
    for (int byte = 0; byte < 100 && !cut_off; ++byte) {
        // Every round, other clients must still get 200 while the slow request is pending.
        EXPECT_EQ(qel::http::testing::get(server->url("/captions")).status, 200);
        std::this_thread::sleep_for(300ms);
        // The slow client counts as cut off once the server has answered it or the connection
        // refuses another byte.
        cut_off = slow.answer_waiting() || !slow.try_send("X");
    }
    EXPECT_TRUE(cut_off);
    // 100 rounds of 300 ms would take 30 s, so finishing under 15 s shows that the timeout ended
    // the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(server->wait_for_log("request came too slowly and was cut off"));
    expect_still_answering();
}

TEST_F(Hostile, ARequestFromAnotherSiteChangesNothing) {
    const Json material = {{"name", "Cement from elsewhere"}, {"type", "Cement"}};
    const auto answer = qel::http::testing::send(
        {"POST",
         server->url("/add/Material"),
         {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
         material.dump()});
    EXPECT_EQ(answer.status, 403) << answer.body;
    // The refused request must have left no row. The later POST of the same name would otherwise
    // fail as a duplicate.
    EXPECT_EQ(server->database().single("SELECT count(*) FROM Material WHERE name = ?",
                                        {"Cement from elsewhere"}),
              "0");
    EXPECT_TRUE(server->wait_for_log("WARNING: 127.0.0.1 refused POST /add/Material from "
                                     "origin http://evil.example"));
    // The browser application on the server's own origin, and clients without an origin, may.
    const auto own = qel::http::testing::send(
        {"POST",
         server->url("/add/Material"),
         {{"Content-Type", "application/json"},
          {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}},
         material.dump()});
    EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(Hostile, AHugeValueFloodsNeitherTheAnswerNorTheLog) {
    // The log size is taken first, so that only the growth caused by this request is measured.
    const auto log_before = server->log().size();
    Browser browser(*server);
    const Answer answer = browser.post(
        "/add/Material",
        Json{{"name", "x"}, {"type", "Cement"}, {"density", std::string(10 << 20, '7') + "x"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_LT(answer.text.size(), 2000U);
    EXPECT_NE(answer.error().find("(10485761 bytes)"), std::string::npos) << answer.text;
    EXPECT_TRUE(server->wait_for_log("Exception when calling"));
    EXPECT_LT(server->log().size() - log_before, 20000U);
}

TEST_F(Hostile, TextThePlantCannotReadIsRefusedNamingTheField) {
    Browser browser(*server);
    // Each case pairs the fields with the expected reason; positions count from 1. In "Beton 😀"
    // the five letters and the space take positions 1 to 6, so the emoji is at 7. In "a\rb" and
    // "a\0b" the second character is the offending one.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"name", "Beton 😀"}, {"type", "Cement"}},
         "Material.name: the character '😀' (U+1F600) at position 7"},
        {{{"name", "Cement"}, {"long_name", "a\rb"}, {"type", "Cement"}},
         "Material.long_name: a carriage return at position 2"},
        {{{"name", std::string("a\0b", 3)}, {"type", "Cement"}},
         "Material.name: a NUL character at position 2"},
    };
    for (const auto& [fields, reason] : cases) {
        const Answer answer = browser.post("/add/Material", fields);
        EXPECT_EQ(answer.status, 400) << answer.text;
        // The whole error must be the "{text_not_for_plant}" placeholder followed by exactly the
        // reason of the case.
        EXPECT_EQ(answer.error(), "{text_not_for_plant} " + reason);
    }
    EXPECT_EQ(server->database().single("SELECT count(*) FROM Material WHERE name LIKE 'Beton%'"),
              "0");
    // Czech letters with diacritics are accepted, so only characters the plant cannot read are
    // refused, not all non-ASCII text.
    EXPECT_EQ(
        browser.post("/add/Material", Json{{"name", "Štěrk 0/4"}, {"type", "Aggregate"}}).status,
        200);
}

TEST_F(Hostile, TheRestApiOptionSaysOnlyThatItIsNotAvailable) {
    // Given "--api" at start, the server must only warn and must never log that the API was
    // enabled.
    EXPECT_TRUE(server->log_contains("WARNING: the REST API is not available"));
    EXPECT_FALSE(server->log_contains("REST API enabled"));
}

TEST_F(Hostile, TheMainLoopOutlivesAVanishedInputFolder) {
    const fs::path input = server->root.path() / "comm/man_dis";
    fs::rename(input, server->root.path() / "comm/man_dis.gone");
    EXPECT_TRUE(server->wait_for_log("ERROR: the scan of the input folder failed"));
    // The folder stays missing for several more turns of the loop. The count at the end then
    // proves the failure is logged once, not on every turn.
    std::this_thread::sleep_for(1500ms);
    expect_still_answering();
    fs::create_directories(input);
    // A file that is not a report, which the loop must move into archive/ once scanning works
    // again.
    write_file(input / "notes.txt", "not a report");
    EXPECT_TRUE(server->wait_for_log("INFO: the scan of the input folder works again"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(input / "archive/notes.txt") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(fs::exists(input / "archive/notes.txt"));
    const std::string log = server->log();
    std::size_t errors = 0;
    // `++at` moves past each match, so every occurrence is counted exactly once.
    for (std::size_t at = 0;
         (at = log.find("the scan of the input folder failed", at)) != std::string::npos; ++at) {
        ++errors;
    }
    EXPECT_EQ(errors, 1U);
}

} // namespace
