// The print event stream of the running program with the login module: print clients and jobs
// need a session, the jobs carry signed links, and the shutdown ends the open streams before it
// stops the server.
#include "web_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qel::e2e;

// The decoded chunks of a chunked answer as far as they have arrived; `ended` once the last
// (empty) chunk is there.
std::string chunked_body(const std::string& answer, bool& ended) {
    ended = false;
    std::size_t at = answer.find("\r\n\r\n");
    std::string body;
    if (at == std::string::npos) {
        return body;
    }
    at += 4;
    while (true) {
        const std::size_t line_end = answer.find("\r\n", at);
        if (line_end == std::string::npos) {
            return body;
        }
        const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
            ended = true;
            return body;
        }
        if (answer.size() < line_end + 2 + size + 2) {
            return body;
        }
        body.append(answer, line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

// Reads the connection until `done` holds for what arrived, or it closes, or 20 s pass.
std::string read_until(int socket_handle, const std::function<bool(const std::string&)>& done) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    while (!done(received) && std::chrono::steady_clock::now() < until) {
        pollfd entry{socket_handle, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t count = ::recv(socket_handle, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

// A print client's connection: the request sent, read as the test needs.
class PrintClient {
public:
    explicit PrintClient(int port, const std::string& session = {})
        : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("cannot connect");
        }
        const std::string request = "GET /print_stream HTTP/1.1\r\nHost: plant\r\n" +
                                    (session.empty() ? "" : "Cookie: session=" + session + "\r\n") +
                                    "\r\n";
        ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~PrintClient() { ::close(socket_); }
    PrintClient(const PrintClient&) = delete;
    PrintClient& operator=(const PrintClient&) = delete;

    // Reads on until `done` holds for the decoded body (or the answer's end).
    void read(const std::function<bool(const std::string& body, bool ended)>& done) {
        const std::string more = read_until(socket_, [&](const std::string& received) {
            bool ended = false;
            const std::string body = chunked_body(received_ + received, ended);
            return done(body, ended);
        });
        received_ += more;
    }

    std::string body(bool& ended) const { return chunked_body(received_, ended); }
    const std::string& received() const { return received_; }

private:
    int socket_;
    std::string received_;
};

TEST(PrintStream, WithLoginClientsAndJobsNeedASessionAndJobsCarrySignedLinks) {
    DispatchServer server({"{\n  module_login: true\n}\n", {}, {}});
    server.insert_user("clerk", false);
    server.insert_user("printer", false);
    Browser printer(server);
    ASSERT_EQ(printer.login("printer", SECRET).status, 200);

    Browser anonymous(server);
    EXPECT_EQ(anonymous.get("/print_stream").status, 401);

    PrintClient first(server.port(), printer.session());
    PrintClient second(server.port(), printer.session());
    ASSERT_TRUE(server.wait_for_log("DEBUG: Added stream (currently: 2)")) << server.log();

    Browser browser(server);
    const Json job = {{"url", "/print/delivery_sheet/5"}, {"copies", 2}, {"filename", "ds_5"}};
    const Answer refused_anonymous = browser.post("/print/send", job);
    EXPECT_EQ(refused_anonymous.status, 401) << refused_anonymous.text;
    ASSERT_EQ(browser.login("clerk", SECRET).status, 200);
    const Answer refused = browser.post("/print/send", Json{{"url", "//elsewhere.example/x"}});
    EXPECT_EQ(refused.status, 400) << refused.text;
    const Answer sent = browser.post("/print/send", job);
    EXPECT_EQ(sent.status, 200) << sent.text;
    EXPECT_EQ(sent.body, Json({{"message", "Sent to printers"}}));

    const std::string start = "data: {\"url\":\"/print/delivery_sheet/5?expires=";
    const std::string end = "\"doPrint\":true,\"printCopies\":2,\"doSave\":false,"
                            "\"saveName\":\"ds_5\"}\n\n";
    std::string url;
    for (PrintClient* client : {&first, &second}) {
        client->read([&](const std::string& body, bool) { return body.ends_with(end); });
        EXPECT_NE(client->received().find("Content-Type: text/event-stream"), std::string::npos)
            << client->received();
        bool ended = false;
        const std::string body = client->body(ended);
        EXPECT_TRUE(body.starts_with(start) && body.ends_with(end)) << body;
        const Json event = Json::parse(body.substr(6), nullptr, false);
        ASSERT_TRUE(event.is_object()) << body;
        url = event.value("url", "");
    }
    // The signed link opens the page without a session (delivery 5 does not exist: the
    // template error); the bare path does not.
    Browser stranger(server);
    EXPECT_EQ(stranger.get(url).status, 500);
    EXPECT_EQ(stranger.get("/print/delivery_sheet/5").status, 401);

    const auto result = server.stop();
    ASSERT_TRUE(result) << "the server did not stop with streams open";
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
    // Each stream ended properly, with the last chunk, and no connection was left open.
    for (PrintClient* client : {&first, &second}) {
        client->read([](const std::string&, bool ended) { return ended; });
        bool ended = false;
        client->body(ended);
        EXPECT_TRUE(ended) << client->received();
    }
    EXPECT_TRUE(server.log_contains("DEBUG: Removed stream (currently: 0)")) << server.log();
    EXPECT_FALSE(server.log_contains("HTTP connections still open at exit")) << server.log();
    EXPECT_TRUE(server.log_contains("INFO: Database backed up to "));
}

} // namespace
