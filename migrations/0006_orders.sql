-- Orders with their snapshots, deliveries (truck loads), the order's copies of its recipe lines,
-- the batches the plant mixed and the material dosed in each, the transport zones deliveries are
-- charged by, and the tax documents that bill orders (their numbering and rules come with the
-- tax-document tables).
--
-- The ids of orders, deliveries, batches and tax documents leave the database (order files, the
-- plant's reports, print jobs, printouts, the REST API), so they are AUTOINCREMENT: the id of a
-- deleted row is never given to a new one.
CREATE TABLE "TransportZone" (
    "id" INTEGER PRIMARY KEY,
    "distance_km_min" INTEGER NOT NULL DEFAULT 0,
    "distance_min_inclusive" INTEGER NOT NULL DEFAULT 0,
    "distance_km_max" INTEGER NOT NULL,
    "distance_max_inclusive" INTEGER NOT NULL DEFAULT 0,
    "price_per_m3" REAL NOT NULL,
    "price_is_per_m3" INTEGER NOT NULL DEFAULT 1,
    "minimal_volume" REAL,
    "transport_type" INTEGER REFERENCES "TransportType" ("id") ON DELETE SET NULL,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "TransportZone_transport_type" ON "TransportZone" ("transport_type");

CREATE TABLE "TaxDocument" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "t" INTEGER NOT NULL,
    "number" INTEGER NOT NULL UNIQUE,
    "number_prefix" TEXT NOT NULL DEFAULT '',
    "customer" INTEGER REFERENCES "Customer" ("id") ON DELETE RESTRICT,
    "t_issue" INTEGER NOT NULL,
    "t_tax" INTEGER NOT NULL,
    "payment_type" INTEGER NOT NULL,
    "vat_rate" REAL,
    "currency" TEXT,
    "rounding_policy" INTEGER,
    "note" TEXT DEFAULT '',
    "audit_created_by" TEXT,
    "audit_created_at" INTEGER NOT NULL DEFAULT 0,
    "audit_changed_by" TEXT,
    "audit_changed_at" INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE INDEX "TaxDocument_customer" ON "TaxDocument" ("customer");

CREATE TABLE "Order" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "number" INTEGER NOT NULL,
    "number_prefix" TEXT NOT NULL DEFAULT '',
    "t" INTEGER NOT NULL,
    "status" INTEGER NOT NULL DEFAULT 0,
    "continuous_mode" INTEGER NOT NULL DEFAULT 0,
    "comment" TEXT,
    "customer" INTEGER REFERENCES "Customer" ("id") ON DELETE SET NULL,
    "customer_name" TEXT,
    "construction_site" INTEGER REFERENCES "ConstructionSite" ("id") ON DELETE SET NULL,
    "construction_site_name" TEXT,
    "construction_site_number" TEXT,
    "construction_site_distance" REAL,
    "contract" INTEGER REFERENCES "Contract" ("id") ON DELETE SET NULL,
    "contract_name" TEXT,
    "taxdocument" INTEGER REFERENCES "TaxDocument" ("id") ON DELETE SET NULL,
    "recipe" INTEGER REFERENCES "Recipe" ("id") ON DELETE SET NULL,
    "recipe_name" TEXT NOT NULL,
    "recipe_number" TEXT,
    "recipe_recipe_class" TEXT,
    "recipe_description" TEXT,
    "recipe_comment" TEXT,
    "recipe_consistency_class" TEXT,
    "recipe_exposure_classes" TEXT,
    "recipe_batch_volume_limit" REAL,
    "recipe_lift_pour_duration" REAL,
    "recipe_lift_semi_pour_duration" REAL,
    "recipe_mixer_semi_opening_duration" REAL,
    "recipe_mixer_semi_opening2_duration" REAL,
    "recipe_mixer_opening_duration" REAL,
    "recipe_mixing_duration" REAL,
    "recipe_k_value" REAL,
    "recipe_k_ratio" REAL,
    "recipe_ufi_code" TEXT,
    "recipe_d_max" INTEGER,
    "recipe_cl_content" REAL,
    "recipe_air_content" REAL,
    "recipe_vc" REAL,
    "recipe_cement_min" REAL,
    "recipe_workability_time" INTEGER,
    "recipe_price" REAL,
    "volume" REAL,
    "volume_returned" REAL,
    "without_water" INTEGER NOT NULL DEFAULT 0,
    "temperature_air" REAL,
    "temperature_concrete" REAL,
    "weather" INTEGER,
    "auto_print_to_printer_event" INTEGER,
    "distance_driven" REAL,
    "distance_driven_modified" REAL,
    "price_transport_modified" REAL,
    "price_surcharges_modified" REAL,
    "pricelist" INTEGER REFERENCES "Pricelist" ("id") ON DELETE SET NULL,
    "pricelist_name" TEXT,
    "best_price" REAL,
    "best_price_modifier" TEXT,
    "best_price_note" TEXT,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT,
    "audit_created_by" TEXT,
    "audit_created_at" INTEGER NOT NULL DEFAULT 0,
    "audit_changed_by" TEXT,
    "audit_changed_at" INTEGER NOT NULL DEFAULT 0
) STRICT;

-- The foreign keys (joins, the on-delete rules, a customer's orders), the list's default ordering
-- and the columns the lists filter and order by most.
CREATE INDEX "Order_customer" ON "Order" ("customer");
CREATE INDEX "Order_construction_site" ON "Order" ("construction_site");
CREATE INDEX "Order_contract" ON "Order" ("contract", "status");
CREATE INDEX "Order_taxdocument" ON "Order" ("taxdocument");
CREATE INDEX "Order_recipe" ON "Order" ("recipe");
CREATE INDEX "Order_pricelist" ON "Order" ("pricelist");
CREATE INDEX "Order_t" ON "Order" ("t");
CREATE INDEX "Order_status" ON "Order" ("status");
CREATE INDEX "Order_number" ON "Order" ("number");

CREATE TABLE "Delivery" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "order" INTEGER NOT NULL REFERENCES "Order" ("id") ON DELETE CASCADE,
    "t" INTEGER NOT NULL,
    "construction_site_arrival_t" INTEGER,
    "unload_start_t" INTEGER,
    "unload_end_t" INTEGER,
    "vehicle" INTEGER REFERENCES "Car" ("id") ON DELETE SET NULL,
    "car_registration_number" TEXT,
    "car_operator" TEXT,
    "car_car_type" TEXT,
    "car_price_per_km" REAL,
    "price_per_km_modified" REAL,
    "driver" INTEGER REFERENCES "Driver" ("id") ON DELETE SET NULL,
    "driver_name" TEXT,
    "driver_contact" TEXT,
    "transport_zone" INTEGER REFERENCES "TransportZone" ("id") ON DELETE RESTRICT,
    "transport_zone_price_per_m3" REAL,
    "transport_zone_price_is_per_m3" REAL,
    "transport_zone_minimal_volume" REAL,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "Delivery_order" ON "Delivery" ("order");
CREATE INDEX "Delivery_vehicle" ON "Delivery" ("vehicle");
CREATE INDEX "Delivery_driver" ON "Delivery" ("driver");
CREATE INDEX "Delivery_transport_zone" ON "Delivery" ("transport_zone");
CREATE INDEX "Delivery_t" ON "Delivery" ("t");

CREATE TABLE "OrderMaterial" (
    "id" INTEGER PRIMARY KEY,
    "order" INTEGER NOT NULL REFERENCES "Order" ("id") ON DELETE CASCADE,
    "material" INTEGER REFERENCES "Material" ("id") ON DELETE SET NULL,
    "type" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "long_name" TEXT,
    "name_for_print" TEXT,
    "density" REAL,
    "internal_moisture" REAL,
    "comment" TEXT,
    "weight" REAL NOT NULL,
    "delay" REAL,
    "k_value" REAL,
    "k_ratio" REAL
) STRICT;

CREATE INDEX "OrderMaterial_order" ON "OrderMaterial" ("order");
CREATE INDEX "OrderMaterial_material" ON "OrderMaterial" ("material");
CREATE INDEX "OrderMaterial_name" ON "OrderMaterial" ("name");

CREATE TABLE "Batch" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "delivery" INTEGER NOT NULL REFERENCES "Delivery" ("id") ON DELETE CASCADE,
    "batch_number" INTEGER,
    "batch_count" INTEGER,
    "filename" TEXT,
    "volume" REAL,
    "production_start_t" INTEGER,
    "dosing_end_t" INTEGER,
    "production_end_t" INTEGER,
    "mixing_duration" REAL,
    "consistency" REAL,
    "additional_water" REAL,
    "water_correction_rq" REAL,
    "water_correction_e1" REAL,
    "water_temperature_calculated" REAL,
    "water_temperature" REAL,
    "moisture_rq" REAL,
    "moisture_e2" REAL,
    "production_mode_e1" TEXT,
    "production_mode_e2" TEXT,
    "cement_temperature" REAL,
    "continuous_mode" INTEGER,
    "_search_string" TEXT,
    UNIQUE ("delivery", "batch_number")
) STRICT;

CREATE TABLE "BatchMaterial" (
    "id" INTEGER PRIMARY KEY,
    "batch" INTEGER NOT NULL REFERENCES "Batch" ("id") ON DELETE CASCADE,
    "material" INTEGER NOT NULL REFERENCES "OrderMaterial" ("id") ON DELETE CASCADE,
    "weight_recipe" REAL,
    "weight_rq" REAL,
    "weight_e1" REAL,
    "silo_major_rq" INTEGER,
    "silo_minor_rq" INTEGER,
    "silo_major_e1" INTEGER,
    "silo_minor_e1" INTEGER,
    "humidity_rq" REAL,
    "humidity_e1" REAL,
    "internal_humidity_rq" REAL,
    "density_rq" REAL,
    "temperature_rq" REAL,
    "bin_rq" INTEGER,
    "delay_rq" REAL,
    UNIQUE ("batch", "material")
) STRICT;

CREATE INDEX "BatchMaterial_material" ON "BatchMaterial" ("material");
