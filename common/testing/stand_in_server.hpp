// A local stand-in for an outside HTTP service: routes answered on a loopback port for the time
// of a test, so that tests never leave the machine.
#pragma once

#include "common/http/app.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace qel::http {
class Server;
}

namespace qel::testing {

class StandInServer {
public:
    StandInServer();
    // Lets held handlers go, stops the server and waits until its connections are closed.
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // Register the routes before start().
    qel::http::App& app() { return *app_; }

    // Serves on 127.0.0.1, any free port.
    void start();
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;

    // Called by a handler: waits until the stand-in is torn down (a service that never answers).
    void hold();

private:
    std::shared_ptr<qel::http::App> app_;
    std::unique_ptr<qel::http::Server> server_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool releasing_ = false;
};

} // namespace qel::testing
