// The schema that the migrations create must be the one the tables declare: columns, storage
// classes, nullability, defaults, uniqueness, foreign keys with their on-delete rules, STRICT.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qeldispatch::model {
namespace {

// Spells an on-delete rule the way SQLite's foreign_key_list reports it; every rule other than
// CASCADE and SET_NULL is expected as RESTRICT.
const char* on_delete_text(OnDelete rule) {
    switch (rule) {
    case OnDelete::CASCADE:
        return "CASCADE";
    case OnDelete::SET_NULL:
        return "SET NULL";
    default:
        return "RESTRICT";
    }
}

// The default as SQLite reports it in table_info.
std::string default_literal(const Value& value) {
    // A null default and a null dflt_value both become the text "null", so fields with no default
    // compare equal. Booleans are expected as 1 or 0.
    if (value.is_null()) {
        return "null";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_string()) {
        return "'" + value.get<std::string>() + "'";
    }
    return value.dump();
}

// Each test gets a fresh database file in its own temporary directory, migrated from the source
// tree's migrations, and unbinds it afterwards.
class Schema : public ::testing::Test {
protected:
    qel::testing::TempDir dir;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "schema.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    void TearDown() override { db::unbind_database(); }

    std::vector<db::Row> pragma(const std::string& name, const std::string& argument) {
        return db::database().query("SELECT * FROM pragma_" + name + "(?)", {argument});
    }
};

TEST_F(Schema, MigrationsCreateEveryDeclaredTableAsDeclared) {
    ASSERT_FALSE(TABLES().empty());
    for (const Model* model : TABLES()) {
        const TableSpec& table = model->table();
        SCOPED_TRACE(table.name());

        const auto strict = db::database().query(
            "SELECT strict FROM pragma_table_list WHERE name = ?", {table.name()});
        // Exactly one row means the table exists, and its strict column must be 1.
        ASSERT_EQ(strict.size(), 1U) << "table missing";
        EXPECT_EQ(strict[0][0], 1) << "not STRICT";

        // table_info: cid, name, type, notnull, dflt_value, pk
        const auto columns = pragma("table_info", table.name());
        // Columns are compared by position, so the declared field order must match the order in
        // which the migrations create them.
        ASSERT_EQ(columns.size(), table.fields().size());
        for (size_t index = 0; index < columns.size(); ++index) {
            const FieldSpec& field = table.fields()[index];
            const auto& column = columns[index];
            SCOPED_TRACE(field.name);
            EXPECT_EQ(column[1], field.name);
            EXPECT_EQ(column[2], field.storage_class());
            // For the primary key only the pk flag is checked; its nullability is not compared,
            // because TableSpec declares id nullable.
            if (field.name == ID) {
                EXPECT_EQ(column[5], 1) << "id is the primary key";
                continue;
            }
            EXPECT_EQ(column[3], field.nullable ? 0 : 1) << "nullability";
            const std::string stored_default =
                column[4].is_null() ? "null" : column[4].get<std::string>();
            EXPECT_EQ(stored_default, default_literal(field.default_value)) << "default";
        }

        // Unique constraints: each declared unique field and each unique group.
        std::set<std::set<std::string>> declared;
        for (const auto& field : table.fields()) {
            if (field.unique) {
                declared.insert({field.name});
            }
        }
        for (const auto& group : table.unique_together()) {
            declared.insert({group.begin(), group.end()});
        }
        std::set<std::set<std::string>> stored;
        for (const auto& index : pragma("index_list", table.name())) {
            // index_list: seq, name, unique, origin, partial
            if (index[2] == 1 && index[3] != "pk") {
                std::set<std::string> names;
                for (const auto& column : pragma("index_info", index[1].get<std::string>())) {
                    names.insert(column[2].get<std::string>());
                }
                stored.insert(names);
            }
        }
        EXPECT_EQ(stored, declared) << "unique constraints";

        // foreign_key_list: id, seq, table, from, to, on_update, on_delete, match
        std::set<std::vector<std::string>> declared_keys;
        for (const auto& field : table.fields()) {
            if (field.is_foreign_key()) {
                declared_keys.insert(
                    {field.name, field.references, "id", on_delete_text(field.on_delete)});
            }
        }
        std::set<std::vector<std::string>> stored_keys;
        for (const auto& key : pragma("foreign_key_list", table.name())) {
            // A null target column means the key refers to the parent's primary key; it is
            // recorded here as id to match the declared side.
            stored_keys.insert({key[3].get<std::string>(), key[2].get<std::string>(),
                                key[4].is_null() ? "id" : key[4].get<std::string>(),
                                key[6].get<std::string>()});
        }
        EXPECT_EQ(stored_keys, declared_keys) << "foreign keys";
    }
}

} // namespace
} // namespace qeldispatch::model
