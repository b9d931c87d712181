#include "common/testing/stand_in_server.hpp"

#include "common/http/server.hpp"

#include <chrono>
#include <thread>

namespace qel::testing {

using namespace std::chrono_literals;

StandInServer::StandInServer() : app_(std::make_shared<qel::http::App>()) {}

StandInServer::~StandInServer() {
    {
        const std::lock_guard lock(mutex_);
        releasing_ = true;
    }
    released_.notify_all();
    if (server_) {
        server_->stop();
        server_->join();
        // The connection threads reach into this object (hold) and log after their answer.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
}

void StandInServer::start() {
    qel::http::ServerOptions options;
    options.accept_wait = 20ms;
    // Kept-alive connections would otherwise keep their threads until this time-out.
    options.keep_alive_timeout = 1s;
    server_ = std::make_unique<qel::http::Server>(app_, options);
    server_->start("127.0.0.1", 0);
}

std::string StandInServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
}

void StandInServer::hold() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return releasing_; });
}

} // namespace qel::testing
