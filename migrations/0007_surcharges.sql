-- Surcharges: the catalogues of extra charges for orders and for pump orders, from which the
-- surcharge lines of an order are copied.
CREATE TABLE "Surcharge" (
    "id" INTEGER PRIMARY KEY,
    "price_type" INTEGER NOT NULL DEFAULT 0,
    "name" TEXT NOT NULL UNIQUE,
    "price" REAL,
    "percentage" REAL,
    "unit_name" TEXT,
    "auto_apply" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "PumpSurcharge" (
    "id" INTEGER PRIMARY KEY,
    "price_type" INTEGER NOT NULL DEFAULT 0,
    "name" TEXT NOT NULL UNIQUE,
    "price" REAL,
    "percentage" REAL,
    "unit_name" TEXT,
    "auto_apply" INTEGER NOT NULL DEFAULT 0,
    "export_name" TEXT,
    "_search_string" TEXT
) STRICT;
