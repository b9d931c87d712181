// The statements that the database layer's query log reports while a benchmark traces them.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qeldispatch::bench {

// Collects the statements of the query log ("db").
class StatementSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> statements;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        statements.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}
};

// Collects the statements run while it lives.
class StatementTrace {
public:
    StatementTrace() : sink_(std::make_shared<StatementSink>()) {
        auto queries = std::make_shared<spdlog::logger>("db", sink_);
        queries->set_level(spdlog::level::debug);
        spdlog::register_logger(queries);
    }
    ~StatementTrace() { spdlog::drop("db"); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    const std::vector<std::string>& statements() const { return sink_->statements; }

private:
    std::shared_ptr<StatementSink> sink_;
};

} // namespace qeldispatch::bench
