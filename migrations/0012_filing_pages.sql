-- Filing writes fewer pages per report.
--
-- Every filed report adds a row here in the transaction that files it. Keyed by its name and
-- digest alone, the row is one entry of one tree: a record writes one page instead of a row page
-- and a page of the unique index.
CREATE TABLE "FiledReport_keyed" (
    "name" TEXT NOT NULL,
    "digest" TEXT NOT NULL,
    "t" INTEGER NOT NULL,
    PRIMARY KEY ("name", "digest")
) STRICT, WITHOUT ROWID;
INSERT INTO "FiledReport_keyed" ("name", "digest", "t")
    SELECT "name", "digest", "t" FROM "FiledReport";
DROP TABLE "FiledReport";
ALTER TABLE "FiledReport_keyed" RENAME TO "FiledReport";

-- An order's status changes at production start and at its end; an index that holds the status
-- moves an entry each time. A contract's orders are few, so the contract alone finds them (its
-- finished volume reads their rows for the volume anyway).
DROP INDEX "Order_contract";
CREATE INDEX "Order_contract" ON "Order" ("contract");
