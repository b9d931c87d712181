#include "qeldispatch/production/feedback.hpp"

#include "common/comm/folder_scan.hpp"

#include <spdlog/spdlog.h>

namespace qeldispatch::production {

void process_input_file(const std::string& file_name, double /*t*/) {
    spdlog::debug("processing input file {}", file_name);
    spdlog::info("no matching order for {} found, ignoring. Reason: {}", file_name,
                 "orders are not stored by this version");
    qel::comm::archive_input_file(file_name);
}

} // namespace qeldispatch::production
