// The HTTP server: serves an App on a dual-stack socket, one thread per connection, the accept
// loop on a background thread named "web" that the main loop watches. It holds out against
// hostile clients: the open connections are capped, a request whose header or body comes too
// slowly is cut off, and a body is never read past the payload limit.
#pragma once

#include "common/http/app.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qel {
class BackgroundThread;
}

namespace qel::http {

// The state shared by the server, its accept loop and its connection threads.
struct ServerState;

struct ServerOptions {
    // Larger request bodies are refused with 413 as soon as the limit is passed, also when
    // they come in chunks or compressed (the limit counts the bytes as the App would get them).
    std::size_t payload_limit = 16 * 1024 * 1024;
    // Connections served at once; a connection past the cap is answered 503 and closed.
    std::size_t max_connections = 200;
    // Time for a request's header from its first byte, and again for its body from the end of
    // the header; a client that sends more slowly is cut off. Answers are not limited (event
    // streams run for hours).
    std::chrono::seconds header_timeout{30};
    std::chrono::seconds body_timeout{30};
    // Connections the system keeps waiting for the accept loop.
    int listen_backlog = 512;
    // Requests served on one kept-alive connection before it is closed.
    std::size_t keep_alive_max_count = 100000;
    std::chrono::seconds keep_alive_timeout{5};
    // How long the accept loop waits for a connection before it looks at the stop flag again;
    // it bounds how late a stop that came before the loop started is noticed.
    std::chrono::milliseconds accept_wait{1000};
};

class Server {
public:
    explicit Server(std::shared_ptr<const App> app, ServerOptions options = {});
    // Stops accepting and waits for the accept loop, never for open requests.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `host` and `port` (0: any free port) and starts serving on the "web" thread. On
    // "::" the socket also takes IPv4 clients. Returns the bound port. Throws
    // std::runtime_error when the address cannot be bound, std::logic_error when started twice.
    int start(const std::string& host, int port);

    // Ends accepting within about accept_wait, also when called before the loop has started.
    // Returns at once; requests in progress and open streams run on.
    void stop();

    // Waits until the accept loop has ended (after stop, or when it failed).
    void join();

    // The bound port; 0 before start.
    int port() const;

    // The accept loop's thread, for the main loop's watch; null before start. When the loop
    // ends without a stop, the thread ends with an error logged at CRITICAL.
    const BackgroundThread* thread() const { return thread_.get(); }

    // Connections whose threads are still running (streams, kept-alive connections).
    std::size_t open_connections() const;

private:
    std::shared_ptr<ServerState> state_;
    std::unique_ptr<BackgroundThread> thread_;
};

} // namespace qel::http
