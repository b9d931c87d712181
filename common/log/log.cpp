/*
 * Sets up spdlog's default logger and a second logger, named for database queries, that share one
 * set of sinks. Every sink formats lines with a pattern that uses two custom flags: one for a
 * capitalised level name and one for a message capped in length. setup builds the sinks (standard
 * error or a discarding sink, plus an appending file), and setup_with_sink takes a single sink.
 * Both hand the sinks to install, which replaces the default logger and registers the query logger
 * again. query_log and set_query_logging find that logger by name in spdlog's registry, so they
 * only reach it after one of the setups has run.
 */
#include "common/log/log.hpp"

#include "common/text/excerpt.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <string_view>
#include <vector>

namespace qel::log {

namespace {

// Registry name of the query logger, shared by install, query_log and set_query_logging.
constexpr const char* QUERY_LOG_NAME = "db";

// The level names of the log lines, in capitals (spdlog's own are lower case).
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm& /*time*/,
                spdlog::memory_buf_t& destination) override {
        const std::string_view name = level_name(message.level);
        destination.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

private:
    // Maps spdlog's levels to the names the lines carry; off and any other value become NOTSET.
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
        }
    }
};

// The message, cut at MAX_MESSAGE_LENGTH.
class MessageFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm& /*time*/,
                spdlog::memory_buf_t& destination) override {
        const std::string_view text(message.payload.data(), message.payload.size());
        // A message of up to MAX_MESSAGE_LENGTH bytes is copied unchanged; only longer ones go
        // through excerpt.
        if (text.size() <= MAX_MESSAGE_LENGTH) {
            destination.append(text.data(), text.data() + text.size());
            return;
        }
        const std::string cut = qel::text::excerpt(text, MAX_MESSAGE_LENGTH);
        destination.append(cut.data(), cut.data() + cut.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<MessageFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The custom flags are added before set_pattern, so that '*' and '~' in LINE_PATTERN are
    // parsed as these flags.
    formatter->add_flag<LevelNameFlag>('*').add_flag<MessageFlag>('~').set_pattern(LINE_PATTERN);
    return formatter;
}

void install(std::vector<spdlog::sink_ptr> sinks) {
    for (auto& sink : sinks) {
        sink->set_level(spdlog::level::debug);
        // Each sink needs a formatter of its own, because set_formatter takes ownership of the
        // unique_ptr.
        sink->set_formatter(make_formatter());
    }
    // The empty name makes this the root logger that spdlog's free functions write to.
    auto root = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    root->set_level(spdlog::level::debug);
    // Flushing after every line at DEBUG or above puts each line in the file as soon as it is
    // logged.
    root->flush_on(spdlog::level::debug);
    spdlog::set_default_logger(root);

    // register_logger throws when the name is already taken, so the query logger from an earlier
    // setup is dropped first; tests call setup many times in one process.
    spdlog::drop(QUERY_LOG_NAME);
    auto queries = std::make_shared<spdlog::logger>(QUERY_LOG_NAME, sinks.begin(), sinks.end());
    // Every install starts the query logger at CRITICAL, so its debug lines are discarded until
    // set_query_logging(true).
    queries->set_level(spdlog::level::critical);
    queries->flush_on(spdlog::level::debug);
    spdlog::register_logger(queries);
}

bool has_standard_error() {
    // fcntl on descriptor 2 returns -1 when the process has no open standard error.
    return fcntl(2, F_GETFD) != -1;
}

} // namespace

void setup(const std::filesystem::path& log_file) {
    if (log_file.has_parent_path()) {
        std::filesystem::create_directories(log_file.parent_path());
    }
    std::vector<spdlog::sink_ptr> sinks;
    if (has_standard_error()) {
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    } else {
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    }
    // The false argument opens the file without truncating it, so lines are appended after any
    // earlier content.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false));
    install(std::move(sinks));
}

void setup_with_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    install({std::move(sink)});
}

std::shared_ptr<spdlog::logger> query_log() {
    auto logger = spdlog::get(QUERY_LOG_NAME);
    // Before any setup, query lines go to the default logger instead.
    return logger ? logger : spdlog::default_logger();
}

void set_query_logging(bool enabled) {
    // Does nothing when no query logger is registered.
    if (auto logger = spdlog::get(QUERY_LOG_NAME)) {
        logger->set_level(enabled ? spdlog::level::debug : spdlog::level::critical);
    }
}

} // namespace qel::log
