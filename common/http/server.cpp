#include "common/http/server.hpp"

#include "common/util/background_thread.hpp"
#include "common/util/exception_text.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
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
            if (!success && !state->head && !state->producer_failed) {
                spdlog::debug("{} silencing broken pipe error: {}", state->client,
                              state->request_line);
            }
        });
}

} // namespace

struct ServerState {
    ServerState(std::shared_ptr<const App> app, ServerOptions options)
        : app(std::move(app)), options(options) {}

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

    void serve(const httplib::Request& req, httplib::Response& res) const;

    std::shared_ptr<const App> app;
    ServerOptions options;
    // Made, it sets SIGPIPE to be ignored for the whole process: a write to a client that has
    // gone fails with EPIPE instead of ending the program.
    httplib::Server server;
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
    static void run(const std::function<void()>& connection) noexcept {
        try {
            connection();
        } catch (...) {
            spdlog::error("request handler failed\n{}", format_current_exception());
        }
    }

    std::shared_ptr<ServerState> state_;
};

} // namespace

void ServerState::serve(const httplib::Request& req, httplib::Response& res) const {
    const std::optional<Method> method = parse_method(req.method);
    if (!method) {
        res.status = 501;
        return;
    }
    // The library holds Content-Length to the limit, but reads a chunked body whole.
    if (req.body.size() > options.payload_limit) {
        res.status = 413;
        return;
    }
    Headers headers;
    for (const auto& [name, value] : req.headers) {
        if (!is_added_by_library(name)) {
            headers.add(name, value);
        }
    }
    Request request(*method, req.target, std::move(headers), req.body,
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
        state->serve(req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    // A request without Content-Length and without Transfer-Encoding has no body (HTTP/1.1), but
    // the library would read a POST, PUT or PATCH body until the client closes the connection
    // (a bare `curl -X POST`): such requests are answered here, before it reads.
    server.set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
        const bool may_have_body =
            req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
        if (!may_have_body || req.has_header("Content-Length") ||
            req.has_header("Transfer-Encoding")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        state->serve(req, res);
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
