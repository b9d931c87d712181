// The material list: its bytes, the numbering per type, and the failures that leave the old
// list in place.
#include "common/ini/ini.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/production/material_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qeldispatch::production {
namespace {

namespace fs = std::filesystem;
using model::Record;
using model::Value;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

class MaterialList : public ::testing::Test {
protected:
    TempDir dir;
    std::string list = dir / "material.ini";

    void SetUp() override {
        db::mount_and_migrate_db(dir / "list.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    void TearDown() override { db::unbind_database(); }

    static Record add(const std::string& type, const std::string& name,
                      const Value& long_name = nullptr, bool hidden = false) {
        Record record = model::material_model().new_record();
        record.set(model::material::type.name, type);
        record.set(model::material::name.name, name);
        record.set(model::material::long_name.name, long_name);
        record.set(model::HIDDEN, hidden);
        model::material_model().save(record);
        return record;
    }

    // The section names of the written list, in file order.
    std::vector<std::string> sections() const { return qel::ini::QelConfigParser(list).sections(); }

    // Nothing but the list itself: no temporary file left behind.
    void expect_only_the_list() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (!entry.path().filename().string().starts_with("list.sqlite3")) {
                names.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(names, std::vector<std::string>({"material.ini"}));
    }
};

TEST_F(MaterialList, WritesEveryMaterialInWindows1250NumberedPerTypeInIdOrder) {
    add("Cement", "CEM I 42,5 R", "Portlandský cement");
    add("Aggregate", "Kamenivo 0/4", "Těžené kamenivo");
    add("Cement", "CEM II", nullptr, true); // hidden materials are listed too
    add("Water", "Voda", "");
    add("Admixture", "Plastifikátor", "Přísada č. 1 – zpožďovač");
    write_file(list, "[Old0]\nid=99\n");

    qel::testing::LogCapture log;
    write_material_list(list);

    EXPECT_EQ(read_file(list), read_file(QEL_SOURCE_DIR + "/qeldispatch/production/testdata/"
                                                          "material_list.ini"));
    EXPECT_TRUE(log.contains("will save 5 materials to " + list));
    expect_only_the_list();
}

TEST_F(MaterialList, DeletingTheFirstOfATypeRenumbersTheLaterOnes) {
    const Record first = add("Cement", "CEM I");
    add("Aggregate", "Sand");
    add("Cement", "CEM II");
    add("Cement", "CEM III");
    write_material_list(list);
    EXPECT_EQ(sections(),
              std::vector<std::string>({"Cement0", "Aggregate0", "Cement1", "Cement2"}));

    model::material_model().delete_instance(first);
    write_material_list(list);
    EXPECT_EQ(sections(), std::vector<std::string>({"Aggregate0", "Cement0", "Cement1"}));
    const qel::ini::QelConfigParser written(list);
    EXPECT_EQ(written.get("Cement0", "Name"), "CEM II");
    EXPECT_EQ(written.get("Cement1", "Name"), "CEM III");
}

TEST_F(MaterialList, WithoutMaterialsTheListIsEmpty) {
    write_file(list, "[Cement0]\nid=1\n");
    write_material_list(list);
    EXPECT_EQ(read_file(list), "");
}

TEST_F(MaterialList, AFailedWriteLeavesTheOldListAndNoTemporaryFile) {
    const std::string old_list = "[Cement0]\nid=1\nType=Cement\nName=CEM I\nLongName=\n\n";
    const auto expect_old_list_kept = [&](const std::vector<Record>& materials) {
        write_file(list, old_list);
        EXPECT_ANY_THROW(save_materials_to_ini(
            materials, {model::ALLOWED_TYPES.begin(), model::ALLOWED_TYPES.end()}, list));
        EXPECT_EQ(read_file(list), old_list);
        expect_only_the_list();
    };

    // A name that Windows-1250 cannot write (the save rule refuses it now; a database of an
    // older version may still hold one).
    Record unwritable(model::material_model());
    unwritable.load(
        {8, "Admixture", "减水剂", nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr});
    expect_old_list_kept({add("Cement", "CEM I"), unwritable});

    // A type that the list does not admit (the field refuses it; a record read around the field
    // is the only way to get one).
    Record odd(model::material_model());
    odd.load({7, "Sand", "Sand", nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr});
    EXPECT_THROW(save_materials_to_ini({odd}, {"Cement"}, list), MaterialTypeError);
    expect_old_list_kept({add("Water", "Voda"), odd});
}

TEST_F(MaterialList, AMissingFolderFailsTheWrite) {
    add("Cement", "CEM I");
    EXPECT_ANY_THROW(write_material_list(dir / "missing/material.ini"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace
} // namespace qeldispatch::production
