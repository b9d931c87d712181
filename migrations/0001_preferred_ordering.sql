-- The ordering that a user last chose for a list. "User" arrives with the users' tables; a
-- reference to a table that does not exist yet is allowed by SQLite and checked once it does.
CREATE TABLE "PreferredOrdering" (
    "id" INTEGER PRIMARY KEY,
    "table_name" TEXT NOT NULL,
    "order_by" TEXT NOT NULL DEFAULT '',
    "user" INTEGER REFERENCES "User" ("id") ON DELETE CASCADE,
    UNIQUE ("table_name", "user")
) STRICT;
