// The record of the plant reports already filed: a report's base name and the SHA-256 of its
// bytes, written in the transaction that files it, so that a report found again after a crash
// is recognised and not filed twice.
#pragma once

#include <string>

namespace qeldispatch::model {

// Records the filing of a report of this name and digest at turn time `t`, unless one was
// recorded before: returns false then (the report was filed already). Belongs in the filing's
// transaction, before the filing itself, so that a rolled back filing leaves no record.
bool claim_filing(const std::string& name, const std::string& digest, long long t);

} // namespace qeldispatch::model
