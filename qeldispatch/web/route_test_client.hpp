// Requests handed to the GUI application in memory, for the route tests: no socket, the answer's
// status and its body read as JSON (null when it is not JSON).
#pragma once

#include "common/http/app.hpp"
#include "common/http/message.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qeldispatch::web::route_testing {

struct Answer {
    int status;
    nlohmann::ordered_json body;
};

class RouteClient {
public:
    explicit RouteClient(std::shared_ptr<qel::http::App> app) : app_(std::move(app)) {}

    Answer send(qel::http::Method method, const std::string& target,
                const std::string& body = {}) const {
        qel::http::Request request(method, target, qel::http::Headers{{"Host", "plant"}}, body);
        qel::http::Response response;
        app_->handle(request, response);
        return {response.status(), nlohmann::ordered_json::parse(response.body(), nullptr, false)};
    }
    Answer get(const std::string& target) const { return send(qel::http::Method::GET, target); }
    Answer post(const std::string& target, const nlohmann::ordered_json& body) const {
        return send(qel::http::Method::POST, target, body.dump());
    }

private:
    std::shared_ptr<qel::http::App> app_;
};

// The keys of form field records or list columns: "k", else the title, else the text (a heading
// or an info box).
inline std::vector<std::string> record_keys(const nlohmann::ordered_json& records) {
    std::vector<std::string> found;
    for (const auto& record : records) {
        found.push_back(record.value("k", record.value("title", record.value("text", ""))));
    }
    return found;
}

} // namespace qeldispatch::web::route_testing
