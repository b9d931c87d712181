/*
 * Tests the HTTP Server and App end to end over real loopback sockets. Each fixture test registers
 * routes on a shared App, starts a Server on "::" with a free port, and drives it either with the
 * test client or with raw socket helpers that send exact bytes and read exact answers. A Gate
 * holds handlers inside a request until the test has set up its scenario, so concurrency, the
 * connection cap and stop can be tested without timing guesses. Captured log lines are checked for
 * the server's per-request, warning and error messages, and TearDown waits for every connection
 * thread to end before the next test replaces the log.
 */
#include "common/http/cookies.hpp"
#include "common/http/server.hpp"
#include "common/http/signed_cookie.hpp"
#include "common/http/static_files.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/test_support.hpp"
#include "common/util/background_thread.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using qel::http::testing::ClientRequest;
using qel::http::testing::ClientResponse;
using qel::http::testing::get;
using qel::http::testing::send;
using qel::testing::LogCapture;
using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;

// Generous: it only bounds a hang, it measures nothing.
constexpr auto PATIENCE = 30s;

// Handlers wait at the gate until the test opens it; the test can wait for them to arrive.
class Gate {
public:
    // Counts the arrival and notifies before blocking, so a test in wait_for_arrivals wakes even
    // though this handler then sleeps. Once the gate is open it stays open, and later arrivals
    // pass straight through.
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    // Arrivals add up over the gate's life, so a count reached earlier returns true at once; false
    // means fewer than `count` handlers arrived within PATIENCE.
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, PATIENCE, [&] { return arrived_ >= count; });
    }

    // Setting the flag under the lock means no waiter can miss it between its check and its wait.
    // Opening twice is harmless, which lets a GateOpener reopen a gate the test already opened.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Opens the gate when a test leaves early, before the clients waiting behind it are joined.
class GateOpener {
public:
    // Holds a reference, so the Gate must outlive the opener; the tests declare the gate first to
    // get that order.
    explicit GateOpener(Gate& gate) : gate_(gate) {}
    ~GateOpener() { gate_.open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

private:
    Gate& gate_;
};

class ServedApp : public ::testing::Test {
protected:
    void TearDown() override {
        // Null when the test never called start, as in the tests that build their own Server.
        if (server) {
            server->stop();
            server->join();
            // Connection threads log after the client has its answer; the next test's log
            // capture must not replace the log under them.
            EXPECT_TRUE(wait_until([this] { return server->open_connections() == 0; }));
        }
    }

    void start(ServerOptions options = {}) {
        // Always overrides the caller's accept_wait, so the stop in TearDown ends the accept loop
        // within about 20 ms.
        options.accept_wait = 20ms;
        server = std::make_unique<Server>(app, options);
        // Port 0 lets the system choose a free port, and "::" makes the socket take IPv4 and IPv6
        // clients alike; start returns the chosen port.
        port = server->start("::", 0);
    }

    std::string url(const std::string& target) const {
        // Always IPv4 loopback, so on the "::" socket every request here also exercises the
        // dual-stack path.
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    LogCapture log;
    // Each test adds its routes to this App before calling start.
    std::shared_ptr<App> app = std::make_shared<App>();
    std::unique_ptr<Server> server;
    int port = 0;
};

// Both are the same fixture; the two names only group the server tests apart from the routing and
// handler tests.
class HttpServer : public ServedApp {};
class HttpApp : public ServedApp {};

void answer_text(const std::string& text, App& app, const std::string& path) {
    // Captures the text by value, so the handler keeps working after the caller's string is gone.
    app.route(Method::GET, path, [text](Request&, Response& response) { response.set_text(text); });
}

TEST_F(HttpServer, AnswersIpv4AndIpv6ClientsOnOneSocketAndLogsEachRequest) {
    answer_text("hello", *app, "/hello");
    start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(server->port(), port);

    const ClientResponse over_ipv4 = get(url("/hello?x=1"));
    EXPECT_EQ(over_ipv4.status, 200);
    EXPECT_EQ(over_ipv4.body, "hello");
    const ClientResponse over_ipv6 = get("http://[::1]:" + std::to_string(port) + "/hello");
    EXPECT_EQ(over_ipv6.body, "hello");
    // HEAD on a route registered only for GET: the answer announces the GET body's length (5 for
    // "hello") but carries no body.
    const ClientResponse head = send({"HEAD", url("/hello"), {}, std::nullopt});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Content-Length"), "5");
    EXPECT_EQ(head.body, "");

    // The access line is written by the connection thread after the answer is sent, hence
    // wait_until rather than a single check; it holds the client address, the quoted request line
    // with its query, the status and the body size.
    EXPECT_TRUE(wait_until(
        [&] { return log.contains("DEBUG: 127.0.0.1 \"GET /hello?x=1 HTTP/1.1\" 200 5"); }));
    EXPECT_TRUE(
        wait_until([&] { return log.contains("DEBUG: ::1 \"GET /hello HTTP/1.1\" 200 5"); }));
}

TEST_F(HttpServer, SlowRequestsDoNotStarveAQuickOne) {
    // More than a fixed pool of eight threads would serve at once.
    constexpr int SLOW_REQUESTS = 10;
    Gate gate;
    // Each slow handler holds its connection at the gate, so while the quick request runs ten
    // requests are still open.
    app->route(Method::GET, "/slow", [&](Request&, Response& response) {
        gate.arrive_and_wait();
        response.set_text("slow");
    });
    answer_text("quick", *app, "/quick");
    start();

    std::vector<std::future<ClientResponse>> slow;
    // Declared after `slow`, so it is destroyed first: the gate opens before the futures'
    // destructors wait for their clients, and an early ASSERT exit cannot hang.
    const GateOpener opener(gate);
    for (int index = 0; index < SLOW_REQUESTS; ++index) {
        slow.push_back(std::async(std::launch::async, [this] { return get(url("/slow")); }));
    }
    // Waits until all ten handlers are inside the gate; only then does the quick request show that
    // another connection is served while they block.
    ASSERT_TRUE(gate.wait_for_arrivals(SLOW_REQUESTS));
    EXPECT_EQ(get(url("/quick")).body, "quick");
    gate.open();
    for (auto& answer : slow) {
        EXPECT_EQ(answer.get().body, "slow");
    }
}

TEST_F(HttpServer, StopEndsAcceptingWithoutWaitingForOpenRequests) {
    Gate gate;
    app->route(Method::GET, "/hold", [&](Request&, Response& response) {
        gate.arrive_and_wait();
        response.set_text("held to the end");
    });
    start();
    auto held = std::async(std::launch::async, [this] { return get(url("/hold")); });
    const GateOpener opener(gate);
    // Stop must come while the handler is really inside the request, not before the request has
    // reached the server.
    ASSERT_TRUE(gate.wait_for_arrivals(1));

    // Stop and join run on their own thread so that a join that hangs fails the test after
    // PATIENCE instead of blocking it.
    auto stopped = std::async(std::launch::async, [this] {
        server->stop();
        server->join();
    });
    ASSERT_EQ(stopped.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_FALSE(server->thread()->alive());
    // After join the listening socket no longer accepts, so a new connection fails and the test
    // client throws.
    EXPECT_THROW(get(url("/hold")), std::runtime_error);

    // The request that was open finishes with its whole answer.
    gate.open();
    EXPECT_EQ(held.get().body, "held to the end");
    // A deliberate stop must not be logged as the accept loop dying, which thread() reports at
    // CRITICAL.
    EXPECT_FALSE(log.contains("CRITICAL"));
}

TEST_F(HttpServer, StopBeforeTheAcceptLoopRunsIsNotLost) {
    ServerOptions options;
    options.accept_wait = 20ms;
    // Joins on a helper thread so a lost stop shows as a timeout after PATIENCE rather than a
    // hang.
    const auto stops_in_time = [](Server& server) {
        auto joined = std::async(std::launch::async, [&server] { server.join(); });
        return joined.wait_for(PATIENCE) == std::future_status::ready;
    };
    {
        Server server(app, options);
        // Stop before start: the server has to keep the stop, so the loop started next ends within
        // about accept_wait.
        server.stop();
        server.start("::", 0);
        EXPECT_TRUE(stops_in_time(server));
    }
    // Right after start the loop has usually not begun yet: the library would drop this stop.
    for (int round = 0; round < 3; ++round) {
        Server server(app, options);
        server.start("127.0.0.1", 0);
        server.stop();
        EXPECT_TRUE(stops_in_time(server));
    }
    EXPECT_FALSE(log.contains("CRITICAL"));
}

TEST_F(HttpServer, BindingAPortInUseFails) {
    start();
    Server second(app);
    // The fixture's server already holds this port; binding fails with runtime_error and no accept
    // thread is made, so thread() stays null.
    EXPECT_THROW(second.start("::", port), std::runtime_error);
    EXPECT_EQ(second.thread(), nullptr);
}

TEST_F(HttpServer, RefusesBodiesOverThePayloadLimit) {
    app->route(Method::POST, "/echo",
               [](Request& request, Response& response) { response.set_text(request.body()); });
    ServerOptions options;
    options.payload_limit = 1024;
    start(options);
    // A body of exactly payload_limit bytes (1024) is served; one byte more (1025) is refused, so
    // the limit itself is allowed.
    EXPECT_EQ(send({"POST", url("/echo"), {}, std::string(1024, 'a')}).status, 200);
    const ClientResponse refused = send({"POST", url("/echo"), {}, std::string(1025, 'a')});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Payload Too Large");
    // The same 1025 bytes sent chunked are refused too: the limit counts the decoded body, not the
    // framing.
    const ClientResponse chunked =
        send({"POST", url("/echo"), {{"Transfer-Encoding", "chunked"}}, std::string(1025, 'a')});
    EXPECT_EQ(chunked.status, 413);
}

// A TCP connection to the server on IPv4 loopback; -1 when it cannot be made.
int connect_loopback(int port) {
    const int socket_handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_handle < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port arrives in host order and is converted to network order; the cast keeps it to 16
    // bits.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        ::close(socket_handle);
        return -1;
    }
    return socket_handle;
}

// Sends the text whole; false when it could not.
bool send_all(int socket_handle, const std::string& text) {
    // A single send call: a short write is reported as false, not retried.
    return ::send(socket_handle, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// Appends what arrives to `received` until it holds `seen`; false when the connection ended first.
bool receive_until(int socket_handle, std::string& received, const std::string& seen) {
    char buffer[4096];
    // Searches the whole text received so far, so `seen` split across two reads is still found;
    // text from earlier steps in `exchange` counts as well.
    while (received.find(seen) == std::string::npos) {
        const ssize_t count = ::recv(socket_handle, buffer, sizeof(buffer), 0);
        // Zero means the peer closed and a negative count an error; both end the wait with false.
        if (count <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

// Sends each request on one connection after the answer to the one before has arrived (its
// `seen` text); returns everything received.
std::string exchange(int port, const std::vector<std::pair<std::string, std::string>>& steps) {
    const int socket_handle = connect_loopback(port);
    // EXPECT rather than ASSERT because the function returns a value; with a failed connect the
    // sends fail and the loop stops at once.
    EXPECT_GE(socket_handle, 0);
    std::string received;
    for (const auto& [request_text, seen] : steps) {
        EXPECT_TRUE(send_all(socket_handle, request_text));
        if (!receive_until(socket_handle, received, seen)) {
            break;
        }
    }
    ::close(socket_handle);
    return received;
}

TEST_F(HttpServer, AWriteWithoutLengthOrEncodingHasAnEmptyBody) {
    app->route({Method::POST, Method::PUT}, "/size", [](Request& request, Response& response) {
        response.set_text("[" + request.body() + "]");
    });
    start();
    // The connection stays usable for the next request.
    const std::string answers =
        exchange(port, {{"POST /size HTTP/1.1\r\nHost: x\r\n\r\n", "[]"},
                        {"PUT /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "[ab]"}});
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK")) << answers;
    // The first body is followed directly by the next status line, so the first answer ended
    // exactly where its length said and nothing was mixed into the second.
    EXPECT_NE(answers.find("\r\n\r\n[]HTTP/1.1 200 OK"), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("[ab]")) << answers;
}

// A client that reads until `seen` has arrived and then resets the connection.
void read_until_and_vanish(int port, const std::string& request_text, const std::string& seen) {
    const int socket_handle = connect_loopback(port);
    ASSERT_GE(socket_handle, 0);
    ASSERT_TRUE(send_all(socket_handle, request_text));
    std::string received;
    ASSERT_TRUE(receive_until(socket_handle, received, seen));
    // Linger on with zero time makes close reset the connection instead of ending it normally, so
    // the server's next writes fail at once rather than filling buffers.
    const linger reset_at_close{1, 0};
    setsockopt(socket_handle, SOL_SOCKET, SO_LINGER, &reset_at_close, sizeof(reset_at_close));
    ::close(socket_handle);
}

TEST_F(HttpServer, ClientLeavingAStreamIsSilenced) {
    std::atomic<bool> producer_returned{false};
    std::atomic<int> chunks_written{0};
    app->route(Method::GET, "/stream", [&](Request&, Response& response) {
        response.set_stream("text/event-stream", [&](StreamWriter& writer) {
            // Events of 16 KiB fill the socket buffers quickly, so a write fails soon after the
            // client resets.
            const std::string event = "data: " + std::string(16 * 1024, 'x') + "\n\n";
            // The loop ends only when a write reports the client gone; a producer that ignored the
            // result would run forever.
            while (writer.write(event)) {
                ++chunks_written;
            }
            // Once a write has failed, every later write on the stream also fails.
            EXPECT_FALSE(writer.write("data: after the end\n\n"));
            producer_returned = true;
        });
    });
    start();
    read_until_and_vanish(port, "GET /stream HTTP/1.1\r\nHost: test\r\n\r\n", "data: ");

    ASSERT_TRUE(wait_until([&] { return producer_returned.load(); }));
    EXPECT_GT(chunks_written.load(), 0);
    // A client leaving mid-answer is logged at INFO with method and path, never as an ERROR.
    EXPECT_TRUE(wait_until(
        [&] { return log.contains("INFO: 127.0.0.1 silencing broken pipe error: GET /stream"); }));
    EXPECT_FALSE(log.contains("ERROR"));
}

TEST_F(HttpServer, ClientLeavingAnOrdinaryAnswerIsSilenced) {
    app->route(Method::GET, "/big", [](Request&, Response& response) {
        // 64 MiB is far more than the socket buffers hold, so the server is still writing when the
        // client resets.
        response.set_text(std::string(64 * 1024 * 1024, 'x'));
    });
    start();
    read_until_and_vanish(port, "GET /big HTTP/1.1\r\nHost: test\r\n\r\n", "xxxx");
    EXPECT_TRUE(wait_until(
        [&] { return log.contains("INFO: 127.0.0.1 silencing broken pipe error: GET /big"); }));
    EXPECT_FALSE(log.contains("ERROR"));
}

// Sends `request_head`, then `piece` again and again until the server answers or closes, at
// most `most` bytes; what the server answered.
std::string send_until_answered(int port, const std::string& request_head, const std::string& piece,
                                std::size_t most, std::chrono::milliseconds pause = 0ms) {
    const int socket_handle = connect_loopback(port);
    EXPECT_GE(socket_handle, 0);
    EXPECT_TRUE(send_all(socket_handle, request_head));
    std::string received;
    char buffer[4096];
    // Before each piece, poll waits up to `pause` milliseconds: any readable data, an answer or a
    // close, ends the sending. `sent` grows by the piece size, so with piece "X", most 150 and a
    // 200 ms pause the loop sends at most 150 bytes over about 30 s.
    for (std::size_t sent = 0; sent < most; sent += piece.size()) {
        pollfd answer{socket_handle, POLLIN, 0};
        if (::poll(&answer, 1, static_cast<int>(pause.count())) > 0) {
            break;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test process.
        if (::send(socket_handle, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
            break;
        }
    }
    pollfd answer{socket_handle, POLLIN, 0};
    // Collects the answer until the server closes or stays silent for 5 s.
    while (::poll(&answer, 1, 5000) > 0) {
        const ssize_t count = ::recv(socket_handle, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(socket_handle);
    return received;
}

// Reads one answer from the socket: its head and, unless `head_only`, the body its
// Content-Length announces.
std::pair<std::string, std::string> read_answer(int socket_handle, bool head_only) {
    std::string received;
    char buffer[64 * 1024];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            // Found once, then kept: head_end is where the blank line starts, so the head
            // including it is head_end + 4 bytes.
            head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto at = received.find("Content-Length: ");
                // Looks for the header only inside the head; 16 is the length of "Content-Length:
                // ", and stoul stops at the following "\r". "Content-Length: 5" gives 5; with no
                // such header the body length is 0.
                length = at < head_end ? std::stoul(received.substr(at + 16)) : 0;
            }
        }
        // For HEAD the announced length is ignored, since no body follows; otherwise the head plus
        // exactly that many body bytes must have arrived.
        if (head_end != std::string::npos &&
            received.size() >= head_end + 4 + (head_only ? 0 : length)) {
            // Bytes past the head go into the body as received, so anything of a following answer
            // sent early would show up here.
            return {received.substr(0, head_end + 4), received.substr(head_end + 4)};
        }
        pollfd answer{socket_handle, POLLIN, 0};
        if (::poll(&answer, 1, 5000) <= 0) {
            // After 5 s without data or on close, returns what has arrived with an empty body,
            // which fails the caller's checks instead of hanging.
            return {received, ""};
        }
        const ssize_t count = ::recv(socket_handle, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            return {received, ""};
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

TEST_F(HttpServer, AnswersOnOneConnectionArriveWholeAndInOrder) {
    const std::string big(8 * 1024 * 1024, 'b');
    answer_text("small", *app, "/small");
    answer_text(big, *app, "/big");
    start();
    // One raw socket for all four requests, so every answer must come in order on the same
    // kept-alive connection.
    const int socket_handle = connect_loopback(port);
    ASSERT_GE(socket_handle, 0);
    const auto ask = [&](const std::string& method, const std::string& path) {
        EXPECT_TRUE(
            send_all(socket_handle, method + " " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"));
        return read_answer(socket_handle, method == "HEAD");
    };
    const auto first = ask("GET", "/small");
    EXPECT_TRUE(first.first.starts_with("HTTP/1.1 200")) << first.first;
    EXPECT_EQ(first.second, "small");
    // More than the socket takes at once: the rest waits until the client reads.
    const auto second = ask("GET", "/big");
    // 8 * 1024 * 1024 is 8388608, announced as one length even though the body is sent in many
    // writes.
    EXPECT_TRUE(second.first.find("Content-Length: 8388608") != std::string::npos) << second.first;
    EXPECT_TRUE(second.second == big) << second.second.size();
    const auto third = ask("HEAD", "/small");
    EXPECT_TRUE(third.first.find("Content-Length: 5") != std::string::npos) << third.first;
    EXPECT_EQ(third.second, "");
    const auto fourth = ask("GET", "/small");
    // Had the HEAD answer carried body bytes, they would be read as the start of this answer and
    // its body would not be "small".
    EXPECT_EQ(fourth.second, "small") << "nothing of the answer to HEAD was left over";
    ::close(socket_handle);
}

TEST_F(HttpServer, AChunkedFloodIsRefusedAsSoonAsItPassesTheLimit) {
    std::atomic<int> handled{0};
    app->route(Method::POST, "/echo", [&](Request& request, Response& response) {
        ++handled;
        response.set_text(std::to_string(request.body().size()));
    });
    ServerOptions options;
    options.payload_limit = 64 * 1024;
    start(options);
    // Without end: only the limit can stop it (4 GB would take the test's patience first).
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'a') + "\r\n";
    const std::string answer = send_until_answered(
        port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
        std::size_t{4} << 30U);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large")) << answer;
    // The handler never ran: the body was refused while it was still being read.
    EXPECT_EQ(handled.load(), 0);

    // A body within the limit, chunked or compressed, still arrives whole.
    EXPECT_EQ(
        send(
            {"POST", url("/echo"), {{"Transfer-Encoding", "chunked"}}, std::string(64 * 1024, 'b')})
            .body,
        "65536");
}

TEST_F(HttpServer, RequestsThatComeTooSlowlyAreCutOff) {
    app->route({Method::GET, Method::POST}, "/slow",
               [](Request&, Response& response) { response.set_text("served"); });
    ServerOptions options;
    options.header_timeout = 1s;
    options.body_timeout = 1s;
    start(options);
    // One byte every 200 ms keeps every single read well inside the read time-out; sent for
    // 30 s, it would hold the connection that long.
    const auto started = std::chrono::steady_clock::now();
    // The header never ends: no blank line is ever sent. Its 150 bytes at one every 200 ms would
    // take 30 s, while header_timeout counts 1 s from the first byte.
    std::string answer = send_until_answered(port, "GET /slow HTTP/1.1\r\n", "X", 150, 200ms);
    EXPECT_EQ(answer.find("served"), std::string::npos) << answer;
    // Well under the 30 s the client would need, so the cut-off came from the time-out and not
    // from the client running out of bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(wait_until([&] {
        return log.contains("INFO: 127.0.0.1 request came too slowly and was cut off: "
                            "(header incomplete)");
    })) << ::testing::PrintToString(log.lines())
        << answer;

    // Here the header is complete and announces 150 body bytes that trickle in; body_timeout
    // counts from the end of the header, and the log line can name the method and path because the
    // header was read.
    answer = send_until_answered(
        port, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 150\r\n\r\n", "b", 150, 200ms);
    EXPECT_EQ(answer.find("served"), std::string::npos) << answer;
    EXPECT_TRUE(wait_until([&] {
        return log.contains("INFO: 127.0.0.1 request came too slowly and was cut off: POST /slow");
    }));
    // A request that comes at an ordinary pace is served.
    EXPECT_EQ(get(url("/slow")).body, "served");
}

TEST_F(HttpServer, ConnectionsPastTheCapAreAnswered503) {
    Gate gate;
    app->route(Method::GET, "/hold", [&](Request&, Response& response) {
        gate.arrive_and_wait();
        response.set_text("held");
    });
    answer_text("quick", *app, "/quick");
    ServerOptions options;
    // Two held connections fill the cap, so the third is refused before any handler runs.
    options.max_connections = 2;
    start(options);
    const GateOpener opener(gate);
    auto first = std::async(std::launch::async, [this] { return get(url("/hold")); });
    auto second = std::async(std::launch::async, [this] { return get(url("/hold")); });
    ASSERT_TRUE(gate.wait_for_arrivals(2));

    const ClientResponse refused = get(url("/quick"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Service Unavailable");
    EXPECT_TRUE(log.contains("WARNING: 2 connections open, the most allowed"));

    gate.open();
    EXPECT_EQ(first.get().body, "held");
    EXPECT_EQ(second.get().body, "held");
    // A finished connection frees its place only when its thread ends, so the test waits for the
    // count to reach 0 before a new request can be admitted.
    ASSERT_TRUE(wait_until([this] { return server->open_connections() == 0; }));
    EXPECT_EQ(get(url("/quick")).body, "quick");
}

TEST_F(HttpServer, ListensWithALargeBacklog) {
    // ss comes from the system; where it is absent the backlog cannot be read and the test is
    // skipped.
    if (std::system("command -v ss >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ss is not installed";
    }
    start();
    // For a listening socket, ss shows the backlog in the column Send-Q.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read);
    std::istringstream columns(line);
    std::string state;
    long long receive_queue = 0;
    long long backlog = 0;
    // The columns are State, Recv-Q and Send-Q; only the third, the backlog, is checked.
    columns >> state >> receive_queue >> backlog;
    EXPECT_EQ(state, "LISTEN");
    // Compared with the default in ServerOptions, which start() in the fixture leaves unchanged.
    EXPECT_EQ(backlog, ServerOptions{}.listen_backlog);
}

TEST_F(HttpServer, StreamSendsEachWriteAndEndsWhenTheProducerReturns) {
    app->route(Method::GET, "/events", [](Request&, Response& response) {
        response.set_stream("text/event-stream", [](StreamWriter& writer) {
            // The middle write holds only a blank line; each write is sent as it is, so the body
            // is the three writes joined in order.
            for (const char* event : {"data: {\"a\":1}\n\n", "\n\n", "data: {\"b\":2}\n\n"}) {
                ASSERT_TRUE(writer.write(event));
            }
        });
    });
    start();
    const ClientResponse events = get(url("/events"));
    EXPECT_EQ(events.headers.get("Content-Type"), "text/event-stream");
    // The stream's length is unknown when the head is sent, so it is framed in chunks.
    EXPECT_EQ(events.headers.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(events.body, "data: {\"a\":1}\n\n\n\ndata: {\"b\":2}\n\n");
}

TEST_F(HttpApp, UnknownPathIs404AndWrongMethodIs405WithAllow) {
    app->route({Method::GET, Method::POST}, "/detail/<name>", [](Request&, Response&) {});
    start();
    const ClientResponse unknown = get(url("/nowhere"));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "The requested URL was not found on the server.");
    const ClientResponse wrong_method = send({"DELETE", url("/detail/Order"), {}, std::nullopt});
    EXPECT_EQ(wrong_method.status, 405);
    // The route was registered for GET and POST; Allow also lists HEAD and OPTIONS, which the App
    // adds.
    EXPECT_EQ(wrong_method.headers.get("Allow"), "GET, HEAD, POST, OPTIONS");
}

TEST_F(HttpApp, AnyOriginMayReadAnswersWithoutCredentials) {
    app->route({Method::GET, Method::POST}, "/config", [](Request&, Response& response) {
        response.set_json({{"ok", true}});
    });
    start();
    const Headers from_elsewhere{{"Origin", "http://other.example:8080"}};
    // The unknown path is checked as well: error answers carry the same CORS header.
    for (const std::string path : {"/config", "/nowhere"}) {
        const ClientResponse answer = get(url(path), from_elsewhere);
        EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin"), "*") << path;
        EXPECT_FALSE(answer.headers.contains("Access-Control-Allow-Credentials")) << path;
    }

    const ClientResponse preflight = send({"OPTIONS",
                                           url("/config"),
                                           {{"Origin", "http://other.example:8080"},
                                            {"Access-Control-Request-Method", "POST"},
                                            {"Access-Control-Request-Headers", "content-type"}},
                                           std::nullopt});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "GET, HEAD, POST, OPTIONS");
    // The preflight answer names back the headers the browser asked about.
    EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "content-type");
    EXPECT_FALSE(preflight.headers.contains("Access-Control-Allow-Credentials"));
    // A preflight for a path with no route is 404, not 204.
    EXPECT_EQ(send({"OPTIONS", url("/nowhere"), {}, std::nullopt}).status, 404);
}

TEST_F(HttpApp, HandlerFailureIsAPlain500AndALogLine) {
    app->route(Method::GET, "/boom", [](Request&, Response& response) {
        response.set_header("X-Half-Done", "yes");
        // The header set before the throw must not reach the client, nor may the message appear in
        // any header.
        throw std::runtime_error("secret detail");
    });
    // An exception that is not a std::exception is answered the same way.
    app->route(Method::GET, "/odd", [](Request&, Response&) { throw 42; });
    start();
    for (const std::string path : {"/boom", "/odd"}) {
        SCOPED_TRACE(path);
        const ClientResponse answer = get(url(path));
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Internal Server Error");
        EXPECT_FALSE(answer.headers.contains("X-Half-Done"));
        for (const auto& [name, value] : answer.headers) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
        EXPECT_TRUE(log.contains("ERROR: 127.0.0.1 request handler failed: GET " + path));
    }
    // The exception's type and message go to the log only.
    EXPECT_TRUE(log.contains("std::runtime_error: secret detail"));
}

TEST_F(HttpApp, ErrorHookAnswersEveryFailureAndItsOwnFailureIsAPlain500) {
    app->route(Method::GET, "/conflict",
               [](Request&, Response&) { throw std::runtime_error("{record_used}"); });
    app->route(Method::POST, "/only-post", [](Request&, Response&) {});
    app->route(Method::GET, "/hook-fails",
               [](Request&, Response&) { throw std::logic_error("first failure"); });
    app->set_error_hook([](const Request&, Response& response, const std::exception_ptr& error) {
        try {
            // The hook receives the failure as an exception_ptr; rethrowing it lets it pick the
            // answer by type.
            std::rethrow_exception(error);
        } catch (const HttpError& http_error) {
            response.set_status(http_error.status());
            response.set_json({{"error", http_error.what()}});
        } catch (const std::runtime_error& failure) {
            response.set_status(409);
            response.set_json({{"error", failure.what()}});
        } catch (const std::logic_error&) {
            // A hook that throws falls back to the plain 500, and both the first failure and the
            // hook's own are logged.
            throw std::runtime_error("the hook broke too");
        }
    });
    start();

    const ClientResponse conflict = get(url("/conflict"));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"error":"{record_used}"})");

    // Routing failures pass through the hook too: the 405 keeps its status and Allow header while
    // the hook supplies the JSON body.
    const ClientResponse wrong_method = get(url("/only-post"));
    EXPECT_EQ(wrong_method.status, 405);
    // Only POST was registered, so no GET and therefore no HEAD appear here.
    EXPECT_EQ(wrong_method.headers.get("Allow"), "POST, OPTIONS");
    EXPECT_EQ(wrong_method.body, R"({"error":"The method is not allowed for the requested URL."})");

    const ClientResponse hook_failed = get(url("/hook-fails"));
    EXPECT_EQ(hook_failed.status, 500);
    EXPECT_EQ(hook_failed.body, "Internal Server Error");
    EXPECT_TRUE(log.contains("request handler failed: GET /hook-fails"));
    EXPECT_TRUE(log.contains("std::logic_error: first failure"));
    EXPECT_TRUE(log.contains("the error hook failed: std::runtime_error: the hook broke too"));
}

// The per-request context the wrapper opens, as the application keeps its logged-in user.
thread_local std::string current_user;

TEST_F(HttpApp, WrapperRunsAroundEveryHandlerAndSeesErrorAnswers) {
    app->route(Method::GET, "/whoami",
               [](Request&, Response& response) { response.set_text(current_user); });
    app->route(Method::GET, "/fails",
               [](Request&, Response&) { throw std::runtime_error("failed inside"); });
    app->route(Method::GET, "/private",
               [](Request&, Response& response) { response.set_text("private"); });
    app->set_handler_wrapper(
        [](Request& request, Response& response, const std::function<void()>& handler) {
            // Returning without calling handler() answers the request in the wrapper alone; the
            // route's handler never runs.
            if (request.path() == "/private" && !request.header("X-User")) {
                response.set_status(401);
                response.set_text("log in first");
                return;
            }
            current_user = request.header("X-User").value_or("nobody");
            // For /fails this call returns normally with the 500 already set, so the clearing and
            // the X-Wrapped header below still run.
            handler();
            current_user.clear();
            response.set_header("X-Wrapped", std::to_string(response.status()));
        });
    start();

    const ClientResponse who = get(url("/whoami"), {{"X-User", "dispatcher"}});
    EXPECT_EQ(who.body, "dispatcher");
    EXPECT_EQ(who.headers.get("X-Wrapped"), "200");
    // The failure is answered inside the wrapper, which can still amend the answer.
    const ClientResponse failed = get(url("/fails"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.headers.get("X-Wrapped"), "500");
    const ClientResponse refused = get(url("/private"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "log in first");
    EXPECT_EQ(get(url("/private"), {{"X-User", "admin"}}).body, "private");
    // Routing failures have no handler to wrap.
    EXPECT_FALSE(get(url("/nowhere")).headers.contains("X-Wrapped"));
}

TEST_F(HttpApp, JsonBodiesPathAndQueryReachTheHandler) {
    app->route(Method::POST, "/update/<model>/<int:id>", [](Request& request, Response& response) {
        nlohmann::ordered_json answer = request.json();
        answer["model"] = request.param("model");
        answer["id"] = request.int_param("id");
        answer["note"] = request.query("note").value_or("");
        response.set_json(answer);
    });
    start();
    const auto post = [this](const std::string& target, std::string body) {
        return send({"POST", url(target), {{"Content-Type", "application/json"}}, std::move(body)});
    };

    const ClientResponse updated =
        post("/update/Z%C3%A1mek/12?note=a+b%26c", R"({"name": "Nov\u00e1 zak\u00e1zka"})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(updated.body,
              R"({"name":"Nov\u00e1 zak\u00e1zka","model":"Z\u00e1mek","id":12,"note":"a b&c"})");

    const ClientResponse broken = post("/update/Car/1", "{\"name\": ");
    EXPECT_EQ(broken.status, 400);
    // rfind with position 0 is a starts-with check; the rest of the parser's message is not fixed
    // here.
    EXPECT_EQ(broken.body.rfind("The request body is not valid JSON: parse error at line 1", 0), 0U)
        << broken.body;
    EXPECT_EQ(post("/update/Car/1", "").body, "The request has no JSON body.");
    // Names from the path end up in JSON answers: bytes that are no UTF-8 are refused first.
    EXPECT_EQ(post("/update/Z%E1mek/1", "{}").status, 400);
}

TEST_F(HttpApp, StaticFilesComeOnlyFromInsideTheirFolder) {
    TempDir dir;
    write_file(dir / "static/index.html", "<html></html>");
    write_file(dir / "static/css/site.css", "body {}");
    write_file(dir / "secret.txt", "outside");
    // leak.txt points outside the folder and must be refused; alias.css points inside and is
    // served.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "static/leak.txt");
    std::filesystem::create_symlink(dir / "static/css/site.css", dir / "static/alias.css");
    const StaticFolder folder(dir / "static");
    app->route(Method::GET, "/static/<path:file>", folder.handler("file"));
    start();

    struct Case {
        std::string target;
        long status;
        std::string body;
    };
    // Every way out of the folder, whether "..", encoded "..", an encoded slash, an absolute path
    // or a link outside, is 404, as are a folder, a "." segment and a missing file; only the first
    // three are served.
    const std::vector<Case> cases = {
        {"/static/index.html", 200, "<html></html>"},
        {"/static/css/site.css", 200, "body {}"},
        {"/static/alias.css", 200, "body {}"},
        {"/static/../secret.txt", 404, ""},
        {"/static/css/../../secret.txt", 404, ""},
        {"/static/%2e%2e/secret.txt", 404, ""},
        {"/static/..%2Fsecret.txt", 404, ""},
        {"/static//etc/passwd", 404, ""},
        {"/static/%2Fetc%2Fpasswd", 404, ""},
        {"/static/leak.txt", 404, ""},
        {"/static/css", 404, ""},
        {"/static/./index.html", 404, ""},
        {"/static/missing.js", 404, ""},
    };
    for (const Case& file_case : cases) {
        SCOPED_TRACE(file_case.target);
        const ClientResponse answer = get(url(file_case.target));
        EXPECT_EQ(answer.status, file_case.status);
        if (file_case.status == 200) {
            EXPECT_EQ(answer.body, file_case.body);
        } else {
            // For refused paths only the outside file's content is ruled out; the body text itself
            // is left open.
            EXPECT_EQ(answer.body.find("outside"), std::string::npos);
        }
    }
    EXPECT_EQ(get(url("/static/css/site.css")).headers.get("Content-Type"),
              "text/css; charset=utf-8");

    // Forms that a URL does not easily carry.
    for (const std::string& bad : {std::string("css\\site.css"), std::string("index.html\0x", 12),
                                   dir / "secret.txt", std::string()}) {
        Response response;
        EXPECT_THROW(folder.serve(bad, response), HttpError);
    }
}

TEST_F(HttpApp, SignedSessionCookieRoundTrip) {
    const SignedCookieCodec codec("a key made at start");
    app->route(Method::POST, "/login", [&codec](Request& request, Response& response) {
        response.set_cookie(
            {"session", codec.encode({{"user", request.json().at("username")}}), std::nullopt});
        response.set_json({{"message", "{Logged in}"}});
    });
    app->route(Method::GET, "/whoami", [&codec](Request& request, Response& response) {
        const auto session = codec.decode(request.cookie("session").value_or(""));
        response.set_text(session ? session->at("user").get<std::string>() : "nobody");
    });
    start();

    const ClientResponse login = send({"POST", url("/login"), {}, R"({"username": "dispatcher"})"});
    const std::optional<std::string> set_cookie = login.headers.get("Set-Cookie");
    ASSERT_TRUE(set_cookie);
    // 8 is the length of "session="; the value runs up to the first ";" of the attributes.
    const std::string value = set_cookie->substr(8, set_cookie->find(';') - 8);
    EXPECT_EQ(*set_cookie, "session=" + value + "; Path=/; HttpOnly; SameSite=Lax");

    // Other cookies in the same header must not disturb finding the session.
    EXPECT_EQ(get(url("/whoami"), {{"Cookie", "theme=dark; session=" + value}}).body, "dispatcher");
    std::string tampered = value;
    // The character at index 2 is swapped for one that surely differs, so the signature no longer
    // matches and decode yields no session.
    tampered[2] = tampered[2] == 'x' ? 'y' : 'x';
    EXPECT_EQ(get(url("/whoami"), {{"Cookie", "session=" + tampered}}).body, "nobody");
    // With no cookie at all, an empty value is decoded and the handler answers "nobody".
    EXPECT_EQ(get(url("/whoami")).body, "nobody");
}

} // namespace
} // namespace qel::http
