// The record of the plant reports already filed: a report's base name and the SHA-256 of its
// bytes, written in the transaction that files it, so that a report found again after a crash
// is recognised and not filed twice.
#pragma once

#include <string>

namespace qeldispatch::model {

// Whether a report of this name and digest was filed.
bool was_filed(const std::string& name, const std::string& digest);

// Records the filing at turn time `t`; belongs in the filing's transaction.
void record_filing(const std::string& name, const std::string& digest, long long t);

} // namespace qeldispatch::model
