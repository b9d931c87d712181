#include "qeldispatch/model/filed_report.hpp"

#include "qeldispatch/model/db/database.hpp"

namespace qeldispatch::model {

bool claim_filing(const std::string& name, const std::string& digest, long long t) {
    // One statement for the look-up and the record: the unique (name, digest) decides.
    return db::database().execute(
               R"(INSERT OR IGNORE INTO "FiledReport" ("name", "digest", "t") VALUES (?, ?, ?))",
               {name, digest, t}) == 1;
}

} // namespace qeldispatch::model
