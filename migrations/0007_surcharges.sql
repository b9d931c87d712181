-- Surcharges: the catalogues of extra charges for orders and for pump orders, and the surcharge
-- lines copied from them into an order.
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

CREATE TABLE "OrderSurcharge" (
    "id" INTEGER PRIMARY KEY,
    "price_type" INTEGER NOT NULL DEFAULT 0,
    "name" TEXT NOT NULL,
    "price" REAL,
    "percentage" REAL,
    "unit_name" TEXT,
    "template" INTEGER REFERENCES "Surcharge" ("id") ON DELETE SET NULL,
    "amount" REAL,
    "order" INTEGER NOT NULL REFERENCES "Order" ("id") ON DELETE CASCADE,
    UNIQUE ("name", "order")
) STRICT;

CREATE INDEX "OrderSurcharge_order" ON "OrderSurcharge" ("order");
CREATE INDEX "OrderSurcharge_template" ON "OrderSurcharge" ("template");
