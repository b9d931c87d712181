// The process log: every line is "2024-01-31 12:00:00.123456: LEVEL: message", written to the
// standard error stream and appended to one log file. Call sites use spdlog's free functions.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>

namespace qel::log {

// "%~" is the message, cut to MAX_MESSAGE_LENGTH.
inline constexpr const char* LINE_PATTERN = "%Y-%m-%d %H:%M:%S.%f: %*: %~";

// The longest message a log line carries; a longer one is cut and its length said. Call sites
// cut outside values much shorter (qel::text::loggable); this only keeps one line from filling
// the disk.
inline constexpr std::size_t MAX_MESSAGE_LENGTH = 64 * 1024;

// Installs the root log at DEBUG: standard error (a discarding output when the process has no
// standard error) and `log_file`, appended to, whose folder is created first.
void setup(const std::filesystem::path& log_file);

// Sends the root log to the given sink only (for tests).
void setup_with_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// The database layer's query log; silenced (CRITICAL only) unless switched on.
std::shared_ptr<spdlog::logger> query_log();
void set_query_logging(bool enabled);

} // namespace qel::log
