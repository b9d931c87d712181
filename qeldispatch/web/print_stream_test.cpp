// The print routes over the real HTTP server: many print clients on /print_stream while jobs
// come through /print/send from several threads, and the clients that go away.
#include "common/http/server.hpp"
#include "common/testing/event_client.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/production/print_jobs.hpp"
#include "qeldispatch/web/gui_app.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qeldispatch::web {
namespace {

using namespace std::chrono_literals;
using production::print_queue;
using qel::testing::LogCapture;
using qel::testing::split_event_stream;
using qel::testing::wait_until;

// Generous: it only bounds a hang, it measures nothing.
constexpr auto PATIENCE = 30s;

// One connection to the server, read as it comes.
class Connection {
public:
    explicit Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = socket_ >= 0 && ::connect(socket_, reinterpret_cast<const sockaddr*>(&address),
                                               sizeof(address)) == 0;
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& text) {
        return connected_ && ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(text.size());
    }

    // Reads what has arrived, waiting at most `limit` for the first bytes; false once the
    // server has closed the connection.
    bool read(std::chrono::milliseconds limit) {
        pollfd entry{socket_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) {
            return true;
        }
        char buffer[16 * 1024];
        const ssize_t count = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (count <= 0) {
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    // Reads until `done` holds or the server closes; false on a time-out or a close before.
    bool read_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !read(50ms)) {
                return done();
            }
        }
        return true;
    }

    // Everything until the server closed the connection.
    std::string read_to_end() {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < deadline && read(50ms)) {
        }
        return received_;
    }

    const std::string& received() const { return received_; }

    // The head of the answer (without the blank line), empty until it is all there.
    std::string head() const {
        const std::size_t end = received_.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received_.substr(0, end);
    }

    // The chunked body received so far, decoded as far as whole chunks go.
    std::string body() const {
        std::size_t at = received_.find("\r\n\r\n");
        if (at == std::string::npos) {
            return {};
        }
        at += 4;
        std::string body;
        while (true) {
            const std::size_t line_end = received_.find("\r\n", at);
            if (line_end == std::string::npos) {
                break;
            }
            const std::size_t size = std::stoul(received_.substr(at, line_end - at), nullptr, 16);
            if (size == 0 || received_.size() < line_end + 2 + size + 2) {
                break;
            }
            body.append(received_, line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
        return body;
    }

    std::vector<std::string> events() const { return split_event_stream(body()).events; }

    void close() {
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }

private:
    int socket_;
    bool connected_ = false;
    std::string received_;
};

class PrintStream : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    nlohmann::ordered_json saved_setup = glo::setup;
    std::unique_ptr<qel::http::Server> server;
    int port = 0;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "print.sqlite3", QEL_SOURCE_DIR + "/migrations");
        glo::setup["module_login"] = false;
        // Clients that leave are noticed soon, so that no test waits for them.
        print_queue().set_options({20ms, 1000});
        qel::http::ServerOptions options;
        options.accept_wait = 20ms;
        server = std::make_unique<qel::http::Server>(
            make_gui_app({dir / "templates", dir / "static"}), options);
        port = server->start("::", 0);
    }
    void TearDown() override {
        server->stop();
        server->join();
        // Streams end at their next keep-alive once their clients have gone.
        EXPECT_TRUE(wait_until([this] { return server->open_connections() == 0; }));
        EXPECT_EQ(print_queue().count(), 0u);
        print_queue().set_options({});
        glo::setup = saved_setup;
        db::unbind_database();
    }

    std::unique_ptr<Connection> open_stream() {
        auto connection = std::make_unique<Connection>(port);
        EXPECT_TRUE(connection->send("GET /print_stream HTTP/1.1\r\nHost: plant\r\n\r\n"));
        return connection;
    }

    // The answer to a POST of /print/send on a connection of its own: status line to body.
    std::string send_to_printers(const std::string& body) {
        Connection connection(port);
        EXPECT_TRUE(connection.send("POST /print/send HTTP/1.1\r\nHost: plant\r\n"
                                    "Content-Type: application/json\r\nConnection: close\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
        return connection.read_to_end();
    }
};

TEST_F(PrintStream, TwentyStreamsGetEveryJobSentFromSeveralThreadsInOrderOnce) {
    constexpr std::size_t STREAMS = 20;
    constexpr int SENDERS = 4;
    constexpr int JOBS_EACH = 10;
    constexpr std::size_t ALL = SENDERS * JOBS_EACH;
    std::vector<std::unique_ptr<Connection>> streams;
    for (std::size_t index = 0; index < STREAMS; ++index) {
        streams.push_back(open_stream());
    }
    ASSERT_TRUE(wait_until([] { return print_queue().count() == STREAMS; }));

    // The open streams hold up none of the requests.
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int sender = 0; sender < SENDERS; ++sender) {
        senders.emplace_back([&, sender] {
            for (int job = 0; job < JOBS_EACH; ++job) {
                const std::string url =
                    "/print/delivery_sheet/" + std::to_string(sender * 100 + job);
                const std::string answer =
                    send_to_printers(nlohmann::json{{"url", url}, {"copies", 2}}.dump());
                sent += answer.starts_with("HTTP/1.1 200 OK") &&
                                answer.ends_with(R"({"message":"Sent to printers"})")
                            ? 1
                            : 0;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(sent.load(), static_cast<int>(ALL));

    // A client that connects now gets only what is sent from now on.
    const auto late = open_stream();
    ASSERT_TRUE(wait_until([] { return print_queue().count() == STREAMS + 1; }));
    EXPECT_NE(send_to_printers(R"({"url": "/print/delivery_sheet/999"})").find("200 OK"),
              std::string::npos);
    ASSERT_TRUE(late->read_until([&] { return late->events().size() == 1; }));
    EXPECT_EQ(late->events()[0], R"({"url":"/print/delivery_sheet/999","doPrint":true,)"
                                 R"("printCopies":1,"doSave":false,"saveName":null})");
    EXPECT_NE(late->head().find("Content-Type: text/event-stream"), std::string::npos)
        << late->head();

    for (const auto& stream : streams) {
        ASSERT_TRUE(stream->read_until([&] { return stream->events().size() == ALL + 1; }))
            << stream->received();
    }
    const std::vector<std::string> first = streams.front()->events();
    std::vector<int> next(SENDERS, 0);
    for (std::size_t index = 0; index < ALL; ++index) {
        const auto job = nlohmann::json::parse(first[index]);
        const int number = std::stoi(job["url"].get<std::string>().substr(22));
        EXPECT_EQ(number % 100, next[number / 100]++) << first[index];
        EXPECT_EQ(job["printCopies"], 2);
    }
    EXPECT_EQ(next, std::vector<int>(SENDERS, JOBS_EACH));
    for (const auto& stream : streams) {
        EXPECT_EQ(stream->events(), first);
        EXPECT_TRUE(split_event_stream(stream->body()).well_formed);
    }
}

TEST_F(PrintStream, AClientThatLeavesIsRemovedAtTheNextKeepAlive) {
    LogCapture log;
    auto stream = open_stream();
    ASSERT_TRUE(wait_until([] { return print_queue().count() == 1; }));
    // Idle, the stream sends keep-alives.
    ASSERT_TRUE(
        stream->read_until([&] { return split_event_stream(stream->body()).keep_alives >= 2; }));
    stream->close();
    ASSERT_TRUE(wait_until([] { return print_queue().count() == 0; }));
    EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG: Removed stream (currently: 0)"); }));

    // With no client left, a request is refused and nothing waits for the next client.
    const std::string refused = send_to_printers(R"({"url": "/print/delivery_sheet/1"})");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"error":"No printer connected"})")) << refused;
    const std::string bad = send_to_printers(R"({"url": "https://elsewhere.example/x"})");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
}

} // namespace
} // namespace qeldispatch::web
