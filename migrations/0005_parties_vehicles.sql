-- Who receives the concrete and who carries it: customers with their price lists, construction
-- sites, contracts, transport types, trucks, pumps, drivers and the memory of which driver last
-- drove which truck or pump. Price lists, transport types and pumps get their further columns
-- and rules with the price and pump tables.
CREATE TABLE "Pricelist" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "TransportType" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL UNIQUE,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "Customer" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL,
    "company_idnum" TEXT,
    "vat_idnum" TEXT,
    "address" TEXT,
    "city" TEXT,
    "zip" TEXT,
    "phone" TEXT,
    "fax" TEXT,
    "email" TEXT,
    "payment_type" INTEGER DEFAULT 0,
    "pricelist" INTEGER REFERENCES "Pricelist" ("id") ON DELETE SET NULL,
    "comment" TEXT,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT,
    UNIQUE ("name", "company_idnum")
) STRICT;

CREATE INDEX "Customer_pricelist" ON "Customer" ("pricelist");

CREATE TABLE "ConstructionSite" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL UNIQUE,
    "number" TEXT UNIQUE,
    "address" TEXT,
    "city" TEXT,
    "zip" TEXT,
    "email" TEXT,
    "distance" REAL,
    "comment" TEXT,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "Car" (
    "id" INTEGER PRIMARY KEY,
    "registration_number" TEXT NOT NULL UNIQUE,
    "volume" REAL,
    "price_per_km" REAL,
    "comment" TEXT,
    "operator" TEXT,
    "car_type" TEXT,
    "transport_type" INTEGER REFERENCES "TransportType" ("id") ON DELETE SET NULL,
    "charge_transport_automatically" INTEGER NOT NULL DEFAULT 0,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "Car_transport_type" ON "Car" ("transport_type");

CREATE TABLE "Pump" (
    "id" INTEGER PRIMARY KEY,
    "registration_number" TEXT NOT NULL UNIQUE,
    "volume" REAL,
    "price_per_km" REAL,
    "comment" TEXT,
    "pump_type" TEXT,
    "price_per_hour" REAL,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "Driver" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL UNIQUE,
    "contact" TEXT,
    "comment" TEXT,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "CarDriver" (
    "id" INTEGER PRIMARY KEY,
    "vehicle" INTEGER NOT NULL REFERENCES "Car" ("id") ON DELETE CASCADE,
    "driver" INTEGER NOT NULL REFERENCES "Driver" ("id") ON DELETE CASCADE,
    "t" INTEGER NOT NULL,
    UNIQUE ("vehicle", "driver")
) STRICT;

CREATE INDEX "CarDriver_driver" ON "CarDriver" ("driver");

CREATE TABLE "PumpDriver" (
    "id" INTEGER PRIMARY KEY,
    "vehicle" INTEGER NOT NULL REFERENCES "Pump" ("id") ON DELETE CASCADE,
    "driver" INTEGER NOT NULL REFERENCES "Driver" ("id") ON DELETE CASCADE,
    "t" INTEGER NOT NULL,
    UNIQUE ("vehicle", "driver")
) STRICT;

CREATE INDEX "PumpDriver_driver" ON "PumpDriver" ("driver");

CREATE TABLE "Contract" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL,
    "customer" INTEGER NOT NULL REFERENCES "Customer" ("id") ON DELETE RESTRICT,
    "construction_site" INTEGER NOT NULL REFERENCES "ConstructionSite" ("id") ON DELETE RESTRICT,
    "recipe" INTEGER REFERENCES "Recipe" ("id") ON DELETE RESTRICT,
    "vehicle" INTEGER REFERENCES "Car" ("id") ON DELETE RESTRICT,
    "default_volume" REAL,
    "total_volume_to_produce" REAL,
    "continuous_mode" INTEGER NOT NULL DEFAULT 0,
    "comment" TEXT,
    "create_taxdocument" INTEGER NOT NULL DEFAULT 1,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "Contract_customer" ON "Contract" ("customer");
CREATE INDEX "Contract_construction_site" ON "Contract" ("construction_site");
CREATE INDEX "Contract_recipe" ON "Contract" ("recipe");
CREATE INDEX "Contract_vehicle" ON "Contract" ("vehicle");
