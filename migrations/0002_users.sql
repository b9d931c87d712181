-- The users of the GUI and the tables each of them may not write into. A password digest is
-- either the salted PBKDF2 form or, in databases of older versions, an unsalted SHA-256 digest.
CREATE TABLE "User" (
    "id" INTEGER PRIMARY KEY,
    "username" TEXT NOT NULL UNIQUE,
    "password_hash_sha256" TEXT NOT NULL,
    "can_edit_users" INTEGER DEFAULT 0,
    "can_produce" INTEGER DEFAULT 1,
    "phone" TEXT,
    "_search_string" TEXT
) STRICT;

CREATE TABLE "LockedTable" (
    "id" INTEGER PRIMARY KEY,
    "user" INTEGER NOT NULL REFERENCES "User" ("id") ON DELETE CASCADE,
    "table_name" TEXT NOT NULL,
    "_search_string" TEXT,
    UNIQUE ("user", "table_name")
) STRICT;
