#include "qeldispatch/model/filed_report.hpp"

#include "qeldispatch/model/db/database.hpp"

namespace qeldispatch::model {

bool was_filed(const std::string& name, const std::string& digest) {
    return !db::database()
                .scalar(R"(SELECT 1 FROM "FiledReport" WHERE "name" = ? AND "digest" = ?)",
                        {name, digest})
                .is_null();
}

void record_filing(const std::string& name, const std::string& digest, long long t) {
    db::database().execute(
        R"(INSERT OR IGNORE INTO "FiledReport" ("name", "digest", "t") VALUES (?, ?, ?))",
        {name, digest, t});
}

} // namespace qeldispatch::model
