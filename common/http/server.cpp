#include "common/http/server.hpp"

#include "common/util/background_thread.hpp"
#include "common/util/exception_text.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace qel::http {

namespace {

// IPv4 clients of the dual-stack socket arrive as "::ffff:127.0.0.1"; the log shows them plain.
std::string client_address(const std::string& remote_address) {
    constexpr std::string_view MAPPED_PREFIX = "::ffff:";
    if (remote_address.starts_with(MAPPED_PREFIX) &&
        remote_address.find('.') != std::string::npos) {
        return remote_address.substr(MAPPED_PREFIX.size());
    }
    return remote_address;
}

// Fields that the server library adds to every request itself.
bool is_added_by_library(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

class SinkWriter : public StreamWriter {
public:
    explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}

    bool write(std::string_view data) override {
        if (failed_) {
            return false;
        }
        // An empty chunk would end the chunked body.
        if (data.empty()) {
            failed_ = !sink_.is_writable();
        } else {
            failed_ = !sink_.write(data.data(), data.size());
        }
        return !failed_;
    }

    bool failed() const { return failed_; }

private:
    httplib::DataSink& sink_;
    bool failed_ = false;
};

using Clock = std::chrono::steady_clock;

// One client connection as its thread serves it: the deadline of the request being received and
// what went wrong on the way. Only the connection's own thread touches it.
struct Connection {
    explicit Connection(int socket) : socket(socket) {}

    int socket;
    // Reading past it fails; none while a handler runs or the answer is written.
    std::optional<Clock::time_point> deadline;
    bool timed_out = false;
    // A write failed or the client closed: it has gone away in the middle of an answer.
    bool client_gone = false;
    // The answer went out before the body was read whole: the rest must not be taken for the
    // next request.
    bool must_close = false;
    std::string request_line;
};

// The connection that the calling thread serves; null on other threads.
thread_local Connection* current_connection = nullptr;

void set_deadline(Clock::duration from_now) {
    if (current_connection != nullptr) {
        current_connection->deadline = Clock::now() + from_now;
    }
}

void clear_deadline() {
    if (current_connection != nullptr) {
        current_connection->deadline.reset();
    }
}

bool is_peer_gone_error(int error) {
    return error == EPIPE || error == ECONNRESET || error == ECONNABORTED;
}

// Waits up to `limit` for `events` on the socket; false on a time-out or an error.
bool wait_for(int socket, short events, std::chrono::milliseconds limit) {
    pollfd entry{socket, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(limit.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & events) != 0;
}

// The socket stream of one connection, as the library's own, but every read stops at the
// request's deadline and every failed write marks the client as gone.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, std::chrono::milliseconds read_timeout,
                     std::chrono::milliseconds write_timeout)
        : connection_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    // Bytes of the next request that came with the one before.
    bool has_buffered() const { return buffer_begin_ < buffered_; }

    bool is_readable() const override {
        if (has_buffered()) {
            return true;
        }
        std::chrono::milliseconds limit = read_timeout_;
        bool limited_by_deadline = false;
        if (connection_.deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*connection_.deadline - Clock::now());
            if (left.count() <= 0) {
                connection_.timed_out = true;
                return false;
            }
            limited_by_deadline = left <= limit;
            limit = std::min(limit, left);
        }
        if (wait_for(connection_.socket, POLLIN, limit)) {
            return true;
        }
        connection_.timed_out = connection_.timed_out || limited_by_deadline;
        return false;
    }

    bool is_writable() const override {
        if (!flush_held()) {
            return false;
        }
        if (!wait_for(connection_.socket, POLLOUT, write_timeout_) || !peer_is_there()) {
            connection_.client_gone = true;
            return false;
        }
        return true;
    }

    ssize_t read(char* destination, size_t size) override {
        if (!flush_held()) {
            return -1;
        }
        if (buffer_begin_ < buffered_) {
            const size_t count = std::min(size, buffered_ - buffer_begin_);
            std::memcpy(destination, buffer_.data() + buffer_begin_, count);
            buffer_begin_ += count;
            return static_cast<ssize_t>(count);
        }
        if (!is_readable()) {
            return -1;
        }
        // The library reads the header one byte at a time: fill the buffer instead.
        if (size < buffer_.size()) {
            const ssize_t count = receive(buffer_.data(), buffer_.size());
            if (count <= 0) {
                return count;
            }
            buffered_ = static_cast<size_t>(count);
            buffer_begin_ = std::min(size, buffered_);
            std::memcpy(destination, buffer_.data(), buffer_begin_);
            return static_cast<ssize_t>(buffer_begin_);
        }
        return receive(destination, size);
    }

    // Sends at once while the socket takes the bytes; waits (up to the write time-out) only when
    // its buffer is full. The head of an answer whose body of known length follows is held back
    // and goes out with the body, in one segment: one system call here and one wake-up of the
    // client instead of two.
    ssize_t write(const char* source, size_t size) override {
        if (held_.empty() && is_head_before_body(std::string_view(source, size))) {
            held_.assign(source, size);
            return static_cast<ssize_t>(size);
        }
        if (!peer_is_there()) {
            connection_.client_gone = true;
            held_.clear();
            return -1;
        }
        return send_with_held(source, size);
    }

    // The addresses of the connection, asked of the system once: the library asks for them at
    // every request.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_once(remote_, ::getpeername, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_once(local_, ::getsockname, ip, port);
    }

    socket_t socket() const override { return connection_.socket; }

    // Sends a held answer head on its own (an answer to HEAD, whose body is never written).
    // False when the client is gone.
    bool flush_held() const { return held_.empty() || send_with_held(nullptr, 0) >= 0; }

private:
    // "HTTP/1.1 ..." up to the blank line, with a Content-Length that is not 0.
    static bool is_head_before_body(std::string_view data) {
        constexpr std::string_view LENGTH = "\r\nContent-Length: ";
        if (data.size() > 16 * 1024 || !data.starts_with("HTTP/1.1 ") ||
            !data.ends_with("\r\n\r\n")) {
            return false;
        }
        const auto found = data.find(LENGTH);
        if (found == std::string_view::npos) {
            return false;
        }
        const char first = data[found + LENGTH.size()];
        return first >= '1' && first <= '9';
    }

    // The held head (if any) and then `source`, as far as the socket takes them, waiting (up to
    // the write time-out) only while its buffer is full: the count of the bytes of `source` sent
    // (0 when only the head went out), -1 when sending failed. A failure while a head is held, a
    // full buffer that stays full and a peer gone end the connection's answers.
    ssize_t send_with_held(const char* source, size_t size) const {
        for (;;) {
            iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(source), size}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t count =
                ::sendmsg(connection_.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count >= 0) {
                const auto sent = static_cast<size_t>(count);
                if (sent < held_.size()) {
                    held_.erase(0, sent);
                    continue;
                }
                const size_t body = sent - held_.size();
                held_.clear();
                return static_cast<ssize_t>(body);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_for(connection_.socket, POLLOUT, write_timeout_)) {
                    continue;
                }
                gone();
            } else if (!held_.empty() || is_peer_gone_error(errno)) {
                gone();
            }
            return -1;
        }
    }

    bool gone() const {
        connection_.client_gone = true;
        held_.clear();
        return false;
    }

    ssize_t receive(char* destination, size_t size) {
        ssize_t count = 0;
        do {
            count = ::recv(connection_.socket, destination, size, 0);
        } while (count < 0 && errno == EINTR);
        return count;
    }

    // False once the client has closed its side (a read would give the end of the stream).
    bool peer_is_there() const {
        char byte = 0;
        const ssize_t count = ::recv(connection_.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return count != 0 && !(count < 0 && is_peer_gone_error(errno));
    }

    static void describe(const sockaddr_storage& address, std::string& ip, int& port) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
            port = ntohs(v6.sin6_port);
        } else if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
            port = ntohs(v4.sin_port);
        }
        ip = text;
    }

    struct Address {
        std::string ip;
        int port = 0;
    };

    Connection& connection_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    mutable std::optional<Address> remote_;
    mutable std::optional<Address> local_;

    // `kept`, asked of the system with `ask` (getpeername or getsockname) the first time.
    void address_once(std::optional<Address>& kept, int (*ask)(int, sockaddr*, socklen_t*),
                      std::string& ip, int& port) const {
        if (!kept) {
            sockaddr_storage address{};
            socklen_t length = sizeof(address);
            if (ask(connection_.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                return;
            }
            kept.emplace();
            describe(address, kept->ip, kept->port);
        }
        ip = kept->ip;
        port = kept->port;
    }

    mutable std::string held_;
    std::array<char, 4096> buffer_{};
    size_t buffered_ = 0;
    size_t buffer_begin_ = 0;
};

// Reads for a moment what the client still sends after the answer, so that closing does not
// reset the connection before the client has read the answer (as it would with unread data).
void close_gently(int socket, std::chrono::milliseconds linger, std::size_t most) {
    ::shutdown(socket, SHUT_WR);
    const auto until = Clock::now() + linger;
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    while (drained < most) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || !wait_for(socket, POLLIN, left)) {
            break;
        }
        const ssize_t count = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT);
        if (count <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(count);
    }
}

// The answer to a connection past the cap, written before anything is read from it.
void refuse_connection(int socket) {
    static constexpr std::string_view ANSWER =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 19\r\nConnection: close\r\nRetry-After: 1\r\n\r\nService Unavailable";
    ::send(socket, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Briefly, since the accepting thread waits meanwhile: long enough for a client on the
    // network to read the answer and close.
    close_gently(socket, std::chrono::milliseconds(100), 64 * 1024);
}

struct StreamState {
    StreamProducer producer;
    std::string client;
    std::string request_line;
    bool head = false;
    bool producer_failed = false;
};

void set_stream(httplib::Response& res, const std::string& content_type,
                std::shared_ptr<StreamState> state) {
    res.set_chunked_content_provider(
        content_type,
        [state](std::size_t /*offset*/, httplib::DataSink& sink) {
            SinkWriter writer(sink);
            try {
                state->producer(writer);
            } catch (...) {
                // The status line is out already: all that is left is to drop the connection.
                state->producer_failed = true;
                spdlog::error("{} request handler failed: {}\n{}", state->client,
                              state->request_line, format_current_exception());
                return false;
            }
            if (writer.failed()) {
                return false;
            }
            sink.done();
            return true;
        },
        [state](bool success) {
            // A client that left is logged once the connection ends; see GuardedServer.
            if (!success && !state->head && !state->producer_failed &&
                current_connection != nullptr) {
                current_connection->client_gone = true;
            }
        });
}

} // namespace

// The library's server with its connection handling replaced (ConnectionStream): requests that
// come too slowly are cut off, a client that leaves mid-answer is logged, and a connection whose
// body was not read whole is closed after its answer.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(const ServerOptions& options) : options_(options) {}

    // The library listens with a backlog of 5; Linux takes a new backlog for a listening socket.
    void raise_backlog(int backlog) const { ::listen(svr_sock_.load(), backlog); }

    // Set on the accepting thread while it turns away a connection past the cap.
    static thread_local bool refusing;

private:
    bool process_and_close_socket(socket_t socket) override;
    // Waits for the first byte of the next request, at most the keep-alive time-out.
    bool wait_for_request(const ConnectionStream& stream, int socket) const;

    ServerOptions options_;
};

thread_local bool GuardedServer::refusing = false;

bool GuardedServer::wait_for_request(const ConnectionStream& stream, int socket) const {
    if (stream.has_buffered()) {
        return true;
    }
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_.load() != INVALID_SOCKET) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Short steps, so that a stopped server ends its idle connections soon.
        if (wait_for(socket, POLLIN, std::min(left, std::chrono::milliseconds(200)))) {
            return true;
        }
    }
    return false;
}

bool GuardedServer::process_and_close_socket(socket_t socket) {
    if (refusing) {
        refuse_connection(socket);
        ::close(socket);
        return false;
    }
    using std::chrono::milliseconds;
    Connection connection(socket);
    current_connection = &connection;
    ConnectionStream stream(connection,
                            milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                            milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    std::string remote_ip;
    int remote_port = 0;
    stream.get_remote_ip_and_port(remote_ip, remote_port);
    const std::string client = client_address(remote_ip);

    bool result = false;
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
        if (!wait_for_request(stream, socket)) {
            break;
        }
        connection.deadline = Clock::now() + options_.header_timeout;
        connection.request_line.clear();
        bool connection_closed = false;
        result = process_request(stream, count == 1, connection_closed, nullptr);
        stream.flush_held();
        if (connection.client_gone) {
            spdlog::info("{} silencing broken pipe error: {}", client, connection.request_line);
        }
        if (connection.timed_out) {
            spdlog::info("{} request came too slowly and was cut off: {}", client,
                         connection.request_line.empty() ? std::string("(header incomplete)")
                                                         : connection.request_line);
        }
        if (!result || connection_closed || connection.must_close || connection.client_gone ||
            connection.timed_out) {
            break;
        }
    }
    current_connection = nullptr;
    if (connection.must_close && !connection.client_gone) {
        close_gently(socket, std::chrono::seconds(1), options_.payload_limit);
    } else {
        ::shutdown(socket, SHUT_RDWR);
    }
    ::close(socket);
    return result;
}

struct ServerState {
    ServerState(std::shared_ptr<const App> app, ServerOptions options)
        : app(std::move(app)), options(options), server(this->options) {}

    // Closes the listening socket once a stop is asked for and the accept loop runs: the
    // library's own stop does nothing before the loop has started.
    void close_if_stopping() {
        if (!stop_requested.load()) {
            return;
        }
        const std::lock_guard lock(stop_mutex);
        if (!socket_closed && server.is_running()) {
            server.stop();
            socket_closed = true;
        }
    }

    // Answers a request whose body has been read (or that has none).
    void serve(const httplib::Request& req, std::string body, httplib::Response& res) const;
    // Reads the body of a request up to the payload limit, then serves it.
    void serve_with_body(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) const;

    std::shared_ptr<const App> app;
    ServerOptions options;
    // Made, it sets SIGPIPE to be ignored for the whole process: a write to a client that has
    // gone fails with EPIPE instead of ending the program.
    GuardedServer server;
    int port = 0;
    std::atomic<bool> stop_requested{false};
    std::mutex stop_mutex;
    bool socket_closed = false;
    std::atomic<std::size_t> open_connections{0};
};

namespace {

// Every connection gets a thread of its own: event streams stay open for hours and must never
// keep other requests waiting, as they would in a fixed pool. The threads are detached and
// never waited for; each keeps the server's state alive while it runs.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

    void enqueue(std::function<void()> connection) override {
        state_->close_if_stopping();
        if (state_->open_connections.load() >= state_->options.max_connections) {
            refuse(connection);
            return;
        }
        ++state_->open_connections;
        try {
            std::thread([state = state_, connection] {
                run(connection);
                --state->open_connections;
            }).detach();
        } catch (const std::system_error& error) {
            spdlog::error("cannot start a thread for a connection ({}); serving it on the "
                          "accepting thread",
                          error.what());
            run(connection);
            --state_->open_connections;
        }
    }

    void shutdown() override {}

    void on_idle() override { state_->close_if_stopping(); }

private:
    // Past the cap the connection is answered 503 on the accepting thread, without a thread of
    // its own; the log says so once per burst.
    void refuse(const std::function<void()>& connection) {
        const auto now = Clock::now();
        if (now - last_refusal_logged_ > std::chrono::seconds(60)) {
            spdlog::warn("{} connections open, the most allowed: further connections are "
                         "answered 503 (logged at most once a minute)",
                         state_->options.max_connections);
            last_refusal_logged_ = now;
        }
        GuardedServer::refusing = true;
        run(connection);
        GuardedServer::refusing = false;
    }

    static void run(const std::function<void()>& connection) noexcept {
        try {
            connection();
        } catch (...) {
            spdlog::error("request handler failed\n{}", format_current_exception());
        }
    }

    std::shared_ptr<ServerState> state_;
    Clock::time_point last_refusal_logged_{};
};

} // namespace

void ServerState::serve_with_body(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) const {
    const std::size_t limit = options.payload_limit;
    std::string body;
    bool too_large = false;
    if (req.has_header("Content-Length") &&
        req.get_header_value<uint64_t>("Content-Length") > limit) {
        too_large = true;
    } else {
        const auto receive = [&](const char* data, std::size_t length) {
            if (length > limit - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        };
        // A form upload is read in its parts; the App takes no such bodies, so only its size
        // counts.
        std::size_t form_size = 0;
        const bool complete = req.is_multipart_form_data()
                                  ? reader([](const httplib::MultipartFormData&) { return true; },
                                           [&](const char* /*data*/, std::size_t length) {
                                               form_size += length;
                                               too_large = form_size > limit;
                                               return !too_large;
                                           })
                                  : reader(receive);
        if (!complete && !too_large) {
            // Broken framing, a client that left, or a body that came too slowly.
            if (current_connection != nullptr) {
                current_connection->must_close = true;
            }
            res.status = 400;
            return;
        }
    }
    if (too_large) {
        if (current_connection != nullptr) {
            current_connection->must_close = true;
        }
        res.status = 413;
        return;
    }
    serve(req, std::move(body), res);
}

void ServerState::serve(const httplib::Request& req, std::string body,
                        httplib::Response& res) const {
    clear_deadline();
    const std::optional<Method> method = parse_method(req.method);
    if (!method) {
        res.status = 501;
        return;
    }
    Headers headers;
    for (const auto& [name, value] : req.headers) {
        if (!is_added_by_library(name)) {
            headers.add(name, value);
        }
    }
    Request request(*method, req.target, std::move(headers), std::move(body),
                    client_address(req.remote_addr));
    Response response;
    app->handle(request, response);

    res.status = response.status();
    const std::optional<std::string> content_type = response.header("Content-Type");
    for (const auto& [name, value] : response.headers()) {
        if (strcasecmp(name.c_str(), "Content-Type") != 0) {
            res.headers.emplace(name, value);
        }
    }
    if (response.is_stream()) {
        auto state = std::make_shared<StreamState>();
        state->producer = response.stream();
        state->client = request.client_address();
        state->request_line = req.method + " " + req.target;
        state->head = *method == Method::HEAD;
        set_stream(res, content_type.value_or("application/octet-stream"), std::move(state));
    } else if (content_type || !response.body().empty()) {
        res.set_content(response.body(), content_type.value_or("application/octet-stream"));
    }
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(app), options)) {
    httplib::Server& server = state_->server;
    const std::weak_ptr<ServerState> weak_state = state_;
    server.new_task_queue = [weak_state]() -> httplib::TaskQueue* {
        return new ThreadPerConnection(weak_state.lock());
    };
    // Replacing the library's socket options drops its SO_REUSEADDR: set it again, so that a
    // restarted server binds at once.
    server.set_socket_options([](int socket) {
        const int on = 1;
        const int off = 0;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // Fails harmlessly on an IPv4 socket.
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    });
    // Without it small answers wait for the peer's delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(options.keep_alive_max_count);
    server.set_keep_alive_timeout(options.keep_alive_timeout.count());
    server.set_payload_max_length(options.payload_limit);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(options.accept_wait);
    server.set_idle_interval(static_cast<time_t>(wait.count() / 1000000),
                             static_cast<time_t>(wait.count() % 1000000));

    ServerState* const state = state_.get();
    const auto handler = [state](const httplib::Request& req, httplib::Response& res) {
        state->serve(req, req.body, res);
    };
    // Bodies are read here, chunk by chunk, so that the limit holds while they come.
    const httplib::Server::HandlerWithContentReader body_handler =
        [state](const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) { state->serve_with_body(req, res, reader); };
    server.Get(".*", handler);
    server.Post(".*", body_handler);
    server.Put(".*", body_handler);
    server.Patch(".*", body_handler);
    server.Delete(".*", body_handler);
    server.Options(".*", handler);
    // A declared body over the limit is refused before the client sends it.
    server.set_expect_100_continue_handler(
        [state](const httplib::Request& req, httplib::Response& /*res*/) {
            return req.has_header("Content-Length") &&
                           req.get_header_value<uint64_t>("Content-Length") >
                               state->options.payload_limit
                       ? 413
                       : 100;
        });

    // A request without Content-Length and without Transfer-Encoding has no body (HTTP/1.1), but
    // the library would read a POST, PUT or PATCH body until the client closes the connection
    // (a bare `curl -X POST`): such requests are answered here, before it reads.
    server.set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
        // The header is in: from now on the body's time runs.
        if (current_connection != nullptr) {
            current_connection->request_line = req.method + " " + req.target;
        }
        set_deadline(state->options.body_timeout);
        const bool may_have_body =
            req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
        if (!may_have_body || req.has_header("Content-Length") ||
            req.has_header("Transfer-Encoding")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        state->serve(req, std::string(), res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Only answers the library makes itself (413, 400 ...) come here without a content type.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& /*req*/, httplib::Response& res) {
            if (!res.has_header("Content-Type")) {
                res.set_content(std::string(reason_phrase(res.status)),
                                "text/plain; charset=utf-8");
            }
            if (!res.has_header("Access-Control-Allow-Origin")) {
                res.set_header("Access-Control-Allow-Origin", "*");
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    // The App answers every failure itself; this only keeps the library from putting the
    // exception's text into a header.
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& error) {
            spdlog::error("{} request handler failed: {} {}\n{}", client_address(req.remote_addr),
                          req.method, req.target, format_exception(error));
            res.headers.clear();
            res.status = 500;
            res.set_content(std::string(reason_phrase(500)), "text/plain; charset=utf-8");
        });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        spdlog::debug("{} \"{} {} {}\" {} {}", client_address(req.remote_addr), req.method,
                      req.target, req.version, res.status,
                      res.has_header("Content-Length") ? res.get_header_value("Content-Length")
                                                       : std::string("-"));
    });
}

Server::~Server() {
    stop();
    join();
}

int Server::start(const std::string& host, int port) {
    if (thread_) {
        throw std::logic_error("the HTTP server is already started");
    }
    httplib::Server& server = state_->server;
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port));
    }
    state_->server.raise_backlog(state_->options.listen_backlog);
    state_->port = bound;
    spdlog::debug("HTTP server listening on port {} (http://[::1]:{}/ or http://127.0.0.1:{}/)",
                  bound, bound, bound);
    thread_ = std::make_unique<BackgroundThread>("web", [state = state_] {
        state->server.listen_after_bind();
        if (!state->stop_requested.load()) {
            throw std::runtime_error("the HTTP server stopped accepting connections");
        }
    });
    return bound;
}

void Server::stop() {
    state_->stop_requested.store(true);
    state_->close_if_stopping();
}

void Server::join() {
    if (thread_) {
        thread_->join();
    }
}

int Server::port() const {
    return state_->port;
}

std::size_t Server::open_connections() const {
    return state_->open_connections.load();
}

} // namespace qel::http
