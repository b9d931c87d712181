#include "qeldispatch/model/filed_report.hpp"

#include "qeldispatch/model/db/database.hpp"

namespace qeldispatch::model {

bool claim_filing(const std::string& name, const std::string& digest, long long t) {
    // One statement for the look-up and the record: the key (name, digest) decides. The table
    // has no rowid, so its row is counted by hand.
    auto& database = db::database();
    return database.in_a_transaction([&] {
        const long long written = database.execute(
            R"(INSERT OR IGNORE INTO "FiledReport" ("name", "digest", "t") VALUES (?, ?, ?))",
            {name, digest, t});
        database.note_rows_written("FiledReport", written);
        return written == 1;
    });
}

} // namespace qeldispatch::model
