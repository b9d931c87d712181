-- Stock movements (material received, dosed into batches, sold; the stock of a material is the
-- sum of its movements) and the record of every plant report filed, which makes filing
-- idempotent: a report found again after a crash between its commit and its move into the
-- archive is recognised by its name and digest and archived without a second filing.
--
-- The link of a movement to its material sale comes with the material-sale table.
CREATE TABLE "StockMovement" (
    "id" INTEGER PRIMARY KEY,
    "material" INTEGER NOT NULL REFERENCES "Material" ("id") ON DELETE CASCADE,
    "batch" INTEGER REFERENCES "Batch" ("id") ON DELETE CASCADE,
    "weight" REAL NOT NULL,
    "sheet_number" TEXT,
    "t" INTEGER NOT NULL,
    "comment" TEXT,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "StockMovement_material" ON "StockMovement" ("material", "t");
CREATE INDEX "StockMovement_batch" ON "StockMovement" ("batch");
CREATE INDEX "StockMovement_t" ON "StockMovement" ("t");

-- One row per report filed: its base name, the SHA-256 of its bytes (lowercase hex) and the
-- turn time at which it was filed. Written in the transaction that files the report.
CREATE TABLE "FiledReport" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL,
    "digest" TEXT NOT NULL,
    "t" INTEGER NOT NULL,
    UNIQUE ("name", "digest")
) STRICT;

-- Filing looks a material up by its long name when a report names one that its order did not
-- carry.
CREATE INDEX "Material_long_name" ON "Material" ("long_name");
