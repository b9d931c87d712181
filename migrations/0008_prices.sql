-- Prices: recipe and material prices of the price lists (a null list is the default list) and
-- the customers' special prices.
CREATE TABLE "PricelistRecipe" (
    "id" INTEGER PRIMARY KEY,
    "pricelist" INTEGER REFERENCES "Pricelist" ("id") ON DELETE CASCADE,
    "recipe" INTEGER NOT NULL REFERENCES "Recipe" ("id") ON DELETE CASCADE,
    "price" REAL NOT NULL,
    "_search_string" TEXT,
    UNIQUE ("pricelist", "recipe")
) STRICT;

CREATE INDEX "PricelistRecipe_recipe" ON "PricelistRecipe" ("recipe", "pricelist");

CREATE TABLE "PricelistMaterial" (
    "id" INTEGER PRIMARY KEY,
    "pricelist" INTEGER REFERENCES "Pricelist" ("id") ON DELETE CASCADE,
    "material" INTEGER NOT NULL REFERENCES "Material" ("id") ON DELETE CASCADE,
    "price" REAL NOT NULL,
    "_search_string" TEXT,
    UNIQUE ("pricelist", "material")
) STRICT;

CREATE INDEX "PricelistMaterial_material" ON "PricelistMaterial" ("material", "pricelist");

CREATE TABLE "SpecialPrice" (
    "id" INTEGER PRIMARY KEY,
    "customer" INTEGER REFERENCES "Customer" ("id") ON DELETE CASCADE,
    "recipe" INTEGER REFERENCES "Recipe" ("id") ON DELETE CASCADE,
    "construction_site" INTEGER REFERENCES "ConstructionSite" ("id") ON DELETE CASCADE,
    "amount" REAL NOT NULL,
    "type" INTEGER NOT NULL DEFAULT 1,
    "_search_string" TEXT,
    UNIQUE ("recipe", "customer", "construction_site")
) STRICT;

CREATE INDEX "SpecialPrice_customer" ON "SpecialPrice" ("customer");
CREATE INDEX "SpecialPrice_construction_site" ON "SpecialPrice" ("construction_site");
