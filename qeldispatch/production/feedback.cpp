#include "qeldispatch/production/feedback.hpp"

#include "common/comm/folder_scan.hpp"
#include "common/text/excerpt.hpp"

#include <spdlog/spdlog.h>

namespace qeldispatch::production {

void process_input_file(const std::string& file_name, double /*t*/) {
    // The name comes from the manager's folder: a line feed in it must not start a log line.
    const std::string name = qel::text::escape_controls(file_name);
    spdlog::debug("processing input file {}", name);
    spdlog::info("no matching order for {} found, ignoring. Reason: {}", name,
                 "orders are not stored by this version");
    qel::comm::archive_input_file(file_name);
}

} // namespace qeldispatch::production
