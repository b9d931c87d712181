// Raw bytes from a client as the server sees them: the HTTP library reads the request line,
// the header fields and the body from a stream that holds the bytes, and the server's own layer
// turns them into a Request (method, percent-decoded path, query, cookies, JSON body) and routes
// it, the way the server's connection threads do.
#include "common/http/app.hpp"
#include "common/http/message.hpp"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// A connection whose client sent exactly these bytes and then closed its side.
class InputStream : public httplib::Stream {
public:
    explicit InputStream(std::string_view bytes) : bytes_(bytes) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* buffer, size_t size) override {
        const size_t count = std::min(size, bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* /*data*/, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "::ffff:127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "::1";
        port = 7781;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string_view bytes_;
    size_t position_ = 0;
};

// A small application with the kinds of route the server has: fixed, placeholders, integer
// placeholders and whole paths; its handlers read everything a GUI handler reads.
std::shared_ptr<qel::http::App> make_app() {
    using qel::http::Method;
    using qel::http::Request;
    using qel::http::Response;
    auto app = std::make_shared<qel::http::App>();
    auto read_all = [](Request& request, Response& response) {
        (void)request.query("page");
        (void)request.query_all("filter");
        (void)request.cookie("session");
        (void)request.url();
        for (const auto& [name, value] : request.params()) {
            (void)name;
            (void)value;
        }
        if (!request.body().empty()) {
            response.set_body(request.json().dump(), "application/json");
        }
    };
    app->route(Method::GET, "/", read_all);
    app->route({Method::GET, Method::POST}, "/select/<model>", read_all);
    app->route({Method::GET, Method::POST}, "/detail/<model>/<int:id>", read_all);
    app->route(Method::POST, "/update/<model>/<int:id>", read_all);
    app->route(Method::GET, "/static/<path:file>", read_all);
    return app;
}

// The server's side of a connection, as the server layer wires the library.
class FuzzServer : public httplib::Server {
public:
    FuzzServer() : app_(make_app()) {
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            const auto method = qel::http::parse_method(req.method);
            if (!method) {
                res.status = 501;
                return;
            }
            qel::http::Headers headers;
            for (const auto& [name, value] : req.headers) {
                headers.add(name, value);
            }
            qel::http::Request request(*method, req.target, std::move(headers), req.body,
                                       req.remote_addr);
            qel::http::Response response;
            app_->handle(request, response);
            res.status = response.status();
            res.set_content(response.body(), "application/json");
        };
        Get(".*", serve);
        Post(".*", serve);
        Put(".*", serve);
        Patch(".*", serve);
        Delete(".*", serve);
        Options(".*", serve);
        set_payload_max_length(1 << 20);
    }

    void serve_bytes(std::string_view bytes) {
        InputStream stream(bytes);
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
    }

private:
    std::shared_ptr<qel::http::App> app_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzServer server;
    server.serve_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
