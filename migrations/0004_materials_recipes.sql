-- Materials, recipes with their material lines, the named sets of recipe defaults, the running
-- production total of each recipe and the laboratory samples taken of it.
CREATE TABLE "Material" (
    "id" INTEGER PRIMARY KEY,
    "type" TEXT NOT NULL,
    "name" TEXT NOT NULL UNIQUE,
    "long_name" TEXT,
    "name_for_print" TEXT,
    "density" REAL,
    "internal_moisture" REAL,
    "comment" TEXT,
    "hidden" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "Defaults" (
    "id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL,
    "batch_volume_limit" REAL,
    "lift_pour_duration" REAL,
    "lift_semi_pour_duration" REAL,
    "k_value" REAL,
    "k_ratio" REAL,
    "mixing_duration" REAL,
    "mixer_semi_opening_duration" REAL,
    "mixer_semi_opening2_duration" REAL,
    "mixer_opening_duration" REAL,
    "consistency_class" TEXT,
    "workability_time" INTEGER,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "Recipe" (
    "id" INTEGER PRIMARY KEY,
    "number" TEXT UNIQUE,
    "name" TEXT NOT NULL,
    "recipe_class" TEXT,
    "exposure_classes" TEXT,
    "description" TEXT,
    "comment" TEXT,
    "consistency_class" TEXT,
    "batch_volume_limit" REAL,
    "lift_pour_duration" REAL,
    "lift_semi_pour_duration" REAL,
    "mixer_semi_opening_duration" REAL,
    "mixer_semi_opening2_duration" REAL,
    "mixer_opening_duration" REAL,
    "mixing_duration" REAL,
    "workability_time" INTEGER,
    "k_value" REAL,
    "k_ratio" REAL,
    "ufi_code" TEXT,
    "d_max" INTEGER,
    "cl_content" REAL,
    "air_content" REAL,
    "vc" REAL,
    "cement_min" REAL,
    "suppress_print" INTEGER NOT NULL DEFAULT 0,
    "defaults" INTEGER REFERENCES "Defaults" ("id") ON DELETE SET NULL,
    "_search_string" TEXT
) STRICT;

CREATE INDEX "Recipe_defaults" ON "Recipe" ("defaults");

CREATE TABLE "RecipeMaterial" (
    "sequence_number" INTEGER PRIMARY KEY,
    "recipe" INTEGER NOT NULL REFERENCES "Recipe" ("id") ON DELETE CASCADE,
    "material" INTEGER NOT NULL REFERENCES "Material" ("id") ON DELETE RESTRICT,
    "weight" REAL DEFAULT 0.0,
    "delay" REAL,
    "declared_type" TEXT,
    "k_value" REAL,
    "k_ratio" REAL
) STRICT;

CREATE INDEX "RecipeMaterial_recipe" ON "RecipeMaterial" ("recipe");
CREATE INDEX "RecipeMaterial_material" ON "RecipeMaterial" ("material");

CREATE TABLE "RecipeProduction" (
    "id" INTEGER PRIMARY KEY,
    "recipe" INTEGER NOT NULL UNIQUE REFERENCES "Recipe" ("id") ON DELETE CASCADE,
    "volume_total" REAL NOT NULL DEFAULT 0.0,
    "sample_period_volume" REAL,
    "sample_period_days" INTEGER,
    "sample_last_volume" REAL NOT NULL DEFAULT 0.0,
    "sample_last_t" INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE TABLE "Sample" (
    "id" INTEGER PRIMARY KEY,
    "recipe" INTEGER NOT NULL REFERENCES "Recipe" ("id") ON DELETE RESTRICT,
    "t" INTEGER NOT NULL,
    "volume_total" REAL NOT NULL DEFAULT 0.0,
    "comment" TEXT,
    "_search_string" TEXT,
    "audit_created_by" TEXT,
    "audit_created_at" INTEGER NOT NULL DEFAULT 0,
    "audit_changed_by" TEXT,
    "audit_changed_at" INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE INDEX "Sample_recipe" ON "Sample" ("recipe");
