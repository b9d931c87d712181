// Filing the manager's reports (production started, batches, interruptions) against orders.
#pragma once

#include <string>

namespace qeldispatch::production {

// Files one communication file of the input folder and moves it into its "archive" subfolder.
// Throws qel::comm::FileNotFoundError when the file has disappeared; any other exception means
// the file could not be filed and stays where it is.
//
// Orders are not stored yet, so every file is one without a matching order: it is logged and
// archived untouched.
void process_input_file(const std::string& file_name, double t);

} // namespace qeldispatch::production
