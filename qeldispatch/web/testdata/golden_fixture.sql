-- The database behind the golden answers of the GUI routes: rows of every table of this build,
-- with hidden, used and unused rows, a followed defaults set, locks and remembered orderings.
INSERT INTO "Setup" ("id", "company_name", "company_city", "facility_name", "facility_code",
    "currency_symbol", "vat_rate", "enable_auto_print", "company_legal")
VALUES (1, 'Betonárna Kolín s.r.o.', 'Kolín', 'Provozovna Kolín', 'KO1', 'Kč', 21, 1,
    'Zapsáno u KS Praha');
INSERT INTO "State" ("id", "order_num_counter", "taxdocument_num_counter",
    "temperature_air_by_user", "weather_by_user")
VALUES (1, 41, 7, 12.5, 2);

INSERT INTO "User" ("id", "username", "password_hash_sha256", "can_edit_users", "can_produce",
    "phone")
VALUES (1, 'admin', '56b1db8133d9eb398aabd376f07bf8ab5fc584ea0b8bd6a1770200cb613ca005', 1, 1,
        NULL),
       (2, 'clerk', '56b1db8133d9eb398aabd376f07bf8ab5fc584ea0b8bd6a1770200cb613ca005', 0, 1,
        '777 123 456'),
       (3, 'dispečer', '56b1db8133d9eb398aabd376f07bf8ab5fc584ea0b8bd6a1770200cb613ca005', NULL,
        NULL, NULL);
INSERT INTO "LockedTable" ("id", "user", "table_name")
VALUES (1, 2, 'Material'), (2, 2, 'Recipe');

INSERT INTO "Material" ("id", "type", "name", "long_name", "name_for_print", "density",
    "internal_moisture", "comment", "hidden")
VALUES (1, 'Cement', 'CEM I', 'CEM I 42,5 R', 'Cement CEM I', 3.1, NULL, 'Lafarge', 0),
       (2, 'Aggregate', 'Kamenivo 0-4', NULL, NULL, 2.6, 3.5, NULL, 0),
       (3, 'Water', 'Voda', 'Voda', NULL, 1.0, NULL, NULL, 0),
       (4, 'Addition', 'Popílek', 'Popílek Chvaletice', NULL, 2.2, NULL, NULL, 0),
       (5, 'Admixture', 'Plastifikátor', NULL, NULL, NULL, NULL, 'nepoužívat', 1),
       (6, 'Aggregate', 'Štěrk 8-16', NULL, NULL, 2.7, 2.0, NULL, 0);

INSERT INTO "Defaults" ("id", "name", "batch_volume_limit", "mixing_duration",
    "mixer_semi_opening_duration", "mixer_opening_duration", "consistency_class",
    "workability_time", "k_value")
VALUES (1, 'Standard', 1.5, 90.0, 5.0, 10.0, 'S3', 90, NULL),
       (2, 'Zima', 1.0, 120.0, NULL, NULL, 'S2', 60, 0.4);

INSERT INTO "Recipe" ("id", "number", "name", "recipe_class", "exposure_classes", "description",
    "comment", "consistency_class", "batch_volume_limit", "mixing_duration",
    "mixer_semi_opening_duration", "mixer_opening_duration", "workability_time", "ufi_code",
    "d_max", "vc", "suppress_print", "defaults")
VALUES (1, 'C25', 'C 25/30 XC2', 'C25/30', 'XC2', 'základy', NULL, 'S3', 1.0, 90.0, 5.0, 10.0,
        90, 'ABCD-EFGH-IJKL-MNOP', 16, 0.55, 0, 1),
       (2, 'C16', 'C 16/20', 'C16/20', NULL, NULL, 'bez přísad', NULL, NULL, NULL, NULL, NULL,
        NULL, NULL, NULL, NULL, 1, NULL),
       (3, NULL, 'Potěr', NULL, NULL, 'podlahový', NULL, 'S4', 2.0, 60.0, 4.0, 8.0, NULL, NULL,
        8, NULL, 0, 2);
INSERT INTO "RecipeMaterial" ("sequence_number", "recipe", "material", "weight", "delay",
    "declared_type", "k_value", "k_ratio")
VALUES (1, 1, 1, 300.0, NULL, NULL, NULL, NULL),
       (2, 1, 2, 1800.0, 2.5, NULL, NULL, NULL),
       (3, 1, 3, 160.0, NULL, NULL, NULL, NULL),
       (4, 1, 4, 40.0, NULL, NULL, 0.4, 0.3),
       (5, 2, 2, 1900.0, NULL, 'Aggregate', NULL, NULL);
INSERT INTO "RecipeProduction" ("id", "recipe", "volume_total", "sample_period_volume",
    "sample_period_days", "sample_last_volume", "sample_last_t")
VALUES (1, 1, 120.5, 50.0, 7, 100.0, 1700000000),
       (2, 2, 0.0, NULL, NULL, 0.0, 0),
       (3, 3, 8.0, 100.0, NULL, 0.0, 0);
INSERT INTO "Sample" ("id", "recipe", "t", "volume_total", "comment", "audit_created_by",
    "audit_created_at", "audit_changed_by", "audit_changed_at")
VALUES (1, 1, 1700000000, 100.0, 'krychle 3 ks', 'admin', 1700000000, 'admin', 1700000000),
       (2, 1, 1700600000, 120.5, NULL, NULL, 1700600000, NULL, 1700600000),
       (3, 3, 1690000000, 8.0, 'potěr', 'clerk', 1690000000, 'clerk', 1690000000);

INSERT INTO "PreferredOrdering" ("id", "table_name", "order_by", "user")
VALUES (1, 'Defaults', '!name', NULL), (2, 'Material', 'density', 2);

INSERT INTO "Surcharge" ("id", "price_type", "name", "price", "percentage", "unit_name",
    "auto_apply")
VALUES (1, 0, 'Hadice', 150.0, NULL, NULL, 0),
       (2, 2, 'Čekání', 600.0, NULL, 'h', 0),
       (3, 3, 'Zimní příplatek', NULL, 5.0, NULL, 1),
       (4, 1, 'Čerpání po m³', 20.5, NULL, NULL, 0);
INSERT INTO "PumpSurcharge" ("id", "price_type", "name", "price", "percentage", "unit_name",
    "auto_apply", "export_name")
VALUES (1, 0, 'Přistavení', 1500.0, NULL, NULL, 1, 'Přistavení čerpadla'),
       (2, 2, 'Hodina navíc', 1200.0, NULL, 'h', 0, NULL);

INSERT INTO "Customer" ("id", "name", "company_idnum", "pricelist")
VALUES (1, 'Stavby a.s.', '12345678', NULL);
INSERT INTO "ConstructionSite" ("id", "name", "distance") VALUES (1, 'Most', 12.0);
INSERT INTO "Pricelist" ("id", "name") VALUES (1, 'Stálí zákazníci');
INSERT INTO "PricelistRecipe" ("id", "pricelist", "recipe", "price")
VALUES (1, NULL, 1, 2000.0), (2, 1, 1, 1900.0), (3, NULL, 2, 1500.0);
INSERT INTO "PricelistMaterial" ("id", "pricelist", "material", "price")
VALUES (1, NULL, 1, 2.5);
INSERT INTO "SpecialPrice" ("id", "customer", "recipe", "construction_site", "amount", "type")
VALUES (1, 1, 1, 1, -100.0, 2), (2, 1, NULL, NULL, 5.0, 4);
