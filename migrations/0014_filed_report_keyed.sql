-- Every filed report adds a row here in the transaction that files it. Keyed by its name and
-- digest alone, the row is one entry of one tree: a filing writes one page for it instead of a
-- row page and a page of the unique index. The writer's update hook does not report rows of a
-- table without rowid, so the code that writes it counts its rows itself.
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
