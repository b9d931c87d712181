/*
 * Exercises the controller-record module against files and in-memory text. Readers run over sample
 * files in testdata must give an exact compact JSON dump, so both value types and key order are
 * checked; inline INI text covers the derived timestamp, conversion failures and material-prefix
 * matching. Writers and order files are compared with golden files and then read back through the
 * same readers. The publishing tests each use their own TempDir and check which names remain in
 * the folder after writes, renames, refusals and destructor cleanup.
 */
#include "common/comm/records.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::comm {
namespace {

using qel::testing::read_file;
using qel::testing::TempDir;

// Sample and golden files are found from the source tree, not from the working directory.
const std::string TESTDATA = QEL_SOURCE_DIR + "/common/comm/testdata/";

// An absent record becomes "null", so a missing section or file is compared as a string in the
// same table as a present record.
std::string dumped(const std::optional<Record>& record) {
    return record ? record->dump() : "null";
}

// One row of the reader table: the file reader under test, the section it reads and the exact dump
// it must produce; because Record is ordered, the dump also fixes key order.
struct FileCase {
    const char* name;
    const char* file;
    std::optional<Record> (*reader)(const std::string&, const std::string&);
    const char* section;
    const char* expected;
};

// Gives gtest the case name to print in failure messages.
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

// The rows show that keys keep file order, "t" is appended at the end when the file has no t key
// but stays in place when it has one, and an Interruption record carries no "t" at all.
class ReadsFixture : public ::testing::TestWithParam<FileCase> {};

// A whole-dump comparison separates 8.5 from "8.5" and 1709277300.0 from an integer.
TEST_P(ReadsFixture, TypedRecord) {
    const FileCase& c = GetParam();
    EXPECT_EQ(dumped(c.reader(TESTDATA + c.file, c.section)), c.expected);
}

// In the recipe row, Aggregate01_Name matches no prefix and stays top-level text, and Aggregate10
// follows Aggregate1 by prefix rank. In the be1 row, the misspelt Water_Corection beside
// Water_Correction stays text "9". Reading an Interruption section with the order prototype leaves
// batch_count as text "3" and appends a null "t".
INSTANTIATE_TEST_SUITE_P(
    FileKinds, ReadsFixture,
    ::testing::Values(
        FileCase{"ord_order", "20240301081500_1234.ord", order_from_ini_f, "Order",
                 R"({"ID":12,"Number":"1234","Date":"01.03.2024","Time":"8:15","Volume":8.5,)"
                 R"("User":"Stavby Kolín","ContinuousMode":0,"Place":"Hala 2","t":1709277300.0})"},
        FileCase{"ord_recipe_lines_in_prefix_order", "20240301081500_1234.ord", recipe_from_ini_f,
                 "Recipe",
                 R"({"ID":3,"Number":"R-25","Name":"C 25/30 XC2","K_ratio":0.5,"Warm_Water":1,)"
                 R"("Aggregate01_Name":"stray","materials":[)"
                 R"({"Name":"0/4","Weight":850.5,"Internal_Humidity":2.5,"_k_orig":"Aggregate1",)"
                 R"("_type":"Aggregate"},)"
                 R"({"Name":"8/16","Weight":null,"_k_orig":"Aggregate10","_type":"Aggregate"},)"
                 R"({"Name":"CEM I 42,5 R","Weight":320.0,"_k_orig":"Cement1","_type":"Cement"},)"
                 R"({"Name":"Voda","Weight":165.0,"Bin":4,"_k_orig":"Water1","_type":"Water"}]})"},
        FileCase{"std_order_long_time", "20240301081530_1234.std", order_from_ini_f, "Order",
                 R"({"ID":12,"Number":"1234","Date":"01.03.2024","Time":"08:15:30",)"
                 R"("t":1709277330.0})"},
        FileCase{"std_production_start", "20240301081530_1234.std", production_start_from_ini_f,
                 "Production_Start", R"({"t":1709277330.5,"batch_count":3,"ContinuousMode":1})"},
        FileCase{"brq_empty_t_ignores_date_and_time", "20240701080509_1234.brq", order_from_ini_f,
                 "Order", R"({"ID":12,"Number":"1234","t":null,"Date":"nonsense","Time":"x"})"},
        FileCase{"brq_misspelt_key_alone_is_fixed", "20240701080509_1234.brq",
                 batch_request_from_ini_f, "Batch_Request",
                 R"({"ID":12,"Date":"01.07.2024","Time":"08:05:09","Sequence":1,"Total":3,)"
                 R"("Volume":2.5,"Water_Correction":1.5,"materials":[{"Weight":283.5,)"
                 R"("Humidity":3.1,"Bin":2,"_k_orig":"Aggregate1","_type":"Aggregate"}],)"
                 R"("t":1719813909.0})"},
        FileCase{"be1_misspelt_key_beside_the_right_one_stays_text", "20240701080609_1234.be1",
                 batch_request_from_ini_f, "Batch_Request",
                 R"({"ID":12,"t":1719813909.0,"Sequence":1,"Total":3,"Volume":2.5,)"
                 R"("Water_Corection":"9","Water_Correction":1.5,"materials":[)"
                 R"({"Weight":283.3,"_k_orig":"Aggregate1","_type":"Aggregate"},)"
                 R"({"Weight":106.7,"_k_orig":"Cement1","_type":"Cement"}]})"},
        FileCase{"be1_evidence", "20240701080609_1234.be1", batch_evidence1_from_ini_f,
                 "Batch_Evidence1",
                 R"({"ID":12,"t":1719813969.0,"Water_Correction":1.5,"ProductionMode":"AUTO",)"
                 R"("materials":[{"Weight":284.0,"Humidity":3.2,"_k_orig":"Aggregate1",)"
                 R"("_type":"Aggregate"},{"Weight":106.0,"_k_orig":"Cement1","_type":"Cement"}]})"},
        FileCase{"be2_evidence_keeps_untyped_keys_as_text", "20240701080700_1234.be2",
                 batch_evidence2_from_ini_f, "Batch_Evidence2",
                 R"({"ID":12,"Date":"01.07.2024","Time":"8:07","Total":3,"Volume":2.5,)"
                 R"("Mixing_Duration":45.0,"Consistency":null,"Moisture":"4,1",)"
                 R"("Cement_Temperature":"18.5","ProductionMode":"AUTO","t":1719814020.0})"},
        FileCase{"ce_continuous_evidence", "20240715103000_1234.ce", continuous_evidence_from_ini_f,
                 "Continuous_Evidence",
                 R"({"t":1721039400.0,"Volume":8.0,"Truck_Sequence":2,"materials":[)"
                 R"({"Weight":2561.5,"Silo_Major":1,"_k_orig":"Cement1","_type":"Cement"}]})"},
        FileCase{"int_interruption_has_no_timestamp", "20240715103000_1234.int",
                 interruption_from_ini_f, "Interruption",
                 R"({"ID":12,"batch_count":3,"batches_sent":"1,2","batches_dosed":"1",)"
                 R"("batches_completed":null})"},
        FileCase{"ddd_cancel", "20240715103000_1234.ddd", order_from_ini_f, "Order",
                 R"({"Number":"12","t":null})"},
        FileCase{"missing_section_is_null", "20240715103000_1234.ddd", recipe_from_ini_f, "Recipe",
                 "null"},
        FileCase{"missing_file_is_null", "no_such_file.be2", order_from_ini_f, "Order", "null"},
        FileCase{"other_section_name", "20240715103000_1234.int", order_from_ini_f, "Interruption",
                 R"({"ID":12,"batch_count":"3","batches_sent":"1,2","batches_dosed":"1",)"
                 R"("batches_completed":null,"t":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parses INI text in memory so the tests below need no files.
ini::QelConfigParser document(const std::string& text) {
    ini::QelConfigParser parser;
    parser.read_string(text);
    return parser;
}

// An explicit t wins over Date/Time, and an empty t gives null without looking at them. Otherwise
// Date and Time are read in the plant's zone: 01.03.2024 8:15 gives 1709277300, and 08:15:30 adds
// 30 seconds. The hour may have a leading zero or not. A missing Date or an empty Time gives null,
// not an error.
TEST(Timestamp, FromDateAndTimeInThePlantsZone) {
    const std::pair<const char*, const char*> cases[] = {
        {"t=5\nDate=01.03.2024\nTime=8:15", "5.0"},
        {"t=\nDate=01.03.2024\nTime=8:15", "null"},
        {"Date=01.03.2024\nTime=8:15", "1709277300.0"},
        {"Date=01.03.2024\nTime=08:15", "1709277300.0"},
        {"Date=01.03.2024\nTime=08:15:30", "1709277330.0"},
        {"Date=01.03.2024\nTime=8:15:30", "1709277330.0"},
        {"Date=01.07.2024\nTime=8:05:09", "1719813909.0"},
        {"Time=8:15", "null"},
        {"Date=01.03.2024\nTime=", "null"},
    };
    for (const auto& [entries, t] : cases) {
        // Each case is wrapped in an [Order] section, so the record must exist and ASSERT guards
        // the at() below.
        const auto record = order_from_ini(document(std::string("[Order]\n") + entries + "\n"));
        ASSERT_TRUE(record);
        // Even t=5 dumps as "5.0", so t is always real.
        EXPECT_EQ(record->at("t").dump(), t) << entries;
    }
}

// A value that fails conversion throws ConversionError for the whole read instead of staying text.
// Material-line fields are typed too (Aggregate1_Weight, Cement2_Bin). A day of 32, a one-digit
// day or month, one-digit seconds and a word for the time are all rejected.
TEST(Typing, ValuesThatDoNotConvertFailTheWholeRead) {
    struct Case {
        std::optional<Record> (*reader)(const ini::QelConfigParser&, const std::string&);
        const char* section;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {continuous_evidence_from_ini, "Continuous_Evidence",
         "[Continuous_Evidence]\nt=1\nTruck_Sequence=2.0\n",
         "[Continuous_Evidence] Truck_Sequence='2.0': not an integer"},
        {order_from_ini, "Order", "[Order]\nID=12.0\n", "[Order] ID='12.0': not an integer"},
        {order_from_ini, "Order", "[Order]\nVolume=8 m3\n", "[Order] Volume='8 m3'"},
        {recipe_from_ini, "Recipe", "[Recipe]\nAggregate1_Weight=abc\n",
         "[Recipe] Aggregate1_Weight='abc': not a real number"},
        {batch_request_from_ini, "Batch_Request", "[Batch_Request]\nCement2_Bin=1.5\n",
         "[Batch_Request] Cement2_Bin='1.5'"},
        {order_from_ini, "Order", "[Order]\nDate=32.01.2024\nTime=8:15\n",
         "[Order] Date='32.01.2024', Time='8:15'"},
        {order_from_ini, "Order", "[Order]\nDate=1.3.2024\nTime=8:15\n", "Date='1.3.2024'"},
        {order_from_ini, "Order", "[Order]\nDate=01.03.2024\nTime=8:15:3\n", "Time='8:15:3'"},
        {order_from_ini, "Order", "[Order]\nDate=01.03.2024\nTime=noon\n", "Time='noon'"},
    };
    for (const auto& c : cases) {
        try {
            // FAIL is reached only when the reader did not throw; any other exception type escapes
            // the catch and fails the test.
            c.reader(document(c.text), c.section);
            FAIL() << c.text;
        } catch (const ConversionError& error) {
            // Only a substring of the message is required, so the message may carry more text
            // around the section, key and value.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Five classes of 100 indices give 500 prefixes; Aggregate fills ranks 0..99, so rank 100 is
// Addition0. A leading zero, index 100, a missing underscore or index, an unknown class and lower
// case all fail to match.
TEST(MaterialPrefixes, FirstMatchWithoutLeadingZeros) {
    ASSERT_EQ(material_prefixes().size(), 500U);
    EXPECT_EQ(material_prefixes().front(), "Aggregate0");
    EXPECT_EQ(material_prefixes()[100], "Addition0");
    EXPECT_EQ(material_prefixes().back(), "Water99");
    const std::pair<const char*, const char*> cases[] = {
        {"Aggregate1_Name", "Aggregate1"},    {"Aggregate10_Name", "Aggregate10"},
        {"Aggregate0_Name", "Aggregate0"},    {"Water99_Weight", "Water99"},
        {"Admixture7_K_ratio", "Admixture7"}, {"Aggregate01_Name", nullptr},
        {"Aggregate100_Name", nullptr},       {"Aggregate1Name", nullptr},
        {"Aggregate_Name", nullptr},          {"Sand1_Name", nullptr},
        {"aggregate1_Name", nullptr},
    };
    for (const auto& [key, prefix] : cases) {
        const auto match = match_material_prefix(key);
        if (prefix == nullptr) {
            EXPECT_FALSE(match) << key;
        } else {
            ASSERT_TRUE(match) << key;
            // first is the rank and second the prefix length, e.g. 11 for "Aggregate10".
            EXPECT_EQ(material_prefixes()[static_cast<size_t>(match->first)], prefix);
            EXPECT_EQ(std::string(key).substr(0, match->second), prefix);
        }
    }
}

// true and false are written as True/False and null as an empty value. Reals keep ".0", and
// 0.00001 is written as 1e-05. The materials list expands in its place into Cement1_Name and
// Cement1_Weight, skipping the "_k_orig" and "_type" fields. The section ends with a blank line.
TEST(Writing, GenericWriterForms) {
    ini::QelConfigParser ini;
    const Record record = {
        {"Flag", true},
        {"Off", false},
        {"Nothing", nullptr},
        {"Real", 2.0},
        {"Small", 0.00001},
        {"Count", 3},
        {"materials",
         {{{"_k_orig", "Cement1"}, {"Name", "CEM I"}, {"_type", "Cement"}, {"Weight", 320.0}}}},
        {"After", "x"},
    };
    generic_to_ini(record, ini, "Batch_Request");
    EXPECT_EQ(ini.to_string(), "[Batch_Request]\nFlag=True\nOff=False\nNothing=\nReal=2.0\n"
                               "Small=1e-05\nCount=3\nCement1_Name=CEM I\nCement1_Weight=320.0\n"
                               "After=x\n\n");
}

TEST(Writing, FileFormAddsToAnExistingFileInPlace) {
    TempDir dir;
    const std::string file_name = dir / "x.ord_";
    order_to_ini_f({{"ID", 1}, {"Customer", "Kolín"}}, file_name);
    // The second writer adds its section after the first in the same file rather than replacing
    // the file.
    recipe_to_ini_f({{"ID", 2}}, file_name);
    // Non-ASCII text is written in Windows-1250, one byte per character.
    EXPECT_EQ(read_file(file_name), "[Order]\nID=1\nCustomer=Kol\xedn\n\n[Recipe]\nID=2\n\n");
    // A character Windows-1250 cannot encode throws EncodingError.
    EXPECT_THROW(order_to_ini_f({{"Customer", "☃"}}, dir / "bad.ord_"), ini::EncodingError);
}

// Materials are built positionally in field order: type, name, long_name, weight, delay, id,
// k_value, k_ratio, internal_humidity. A Cement line sits between the two Aggregate lines, so the
// class numbering is exercised.
OrderFile sample_order() {
    OrderFile order;
    order.t = 1709277900; // 08:25 in Prague on 1 March 2024
    order.customer_name = "Stavby Kolín";
    order.volume = 8.0;
    order.volume_returned = 0.5;
    order.id = 12;
    order.number = 1234;
    order.continuous_mode = true;
    order.temperature = 12.5;
    order.weather = "partly_cloudy";
    order.construction_site = "Most Na Hrázi";
    order.construction_site_number = "S-7";
    order.vehicle_identification_number = "1AB 2345";
    order.driver_name = "Jan Novák";
    order.operator_name = "dispecer";
    OrderFileRecipe& recipe = order.recipe;
    recipe.number = "R-25";
    recipe.id = 3;
    recipe.name = "C 25/30 XC2";
    recipe.recipe_class = "C25/30";
    recipe.consistency_class = "S3";
    recipe.k_ratio = 0.5;
    recipe.batch_volume_limit = 2.5;
    recipe.mixing_duration = 45;
    recipe.lift_pour_duration = 3;
    recipe.materials = {
        {"Aggregate", "0/4", "Písek 0/4", 850, std::nullopt, 5, std::nullopt, std::nullopt, 2.5},
        {"Cement", "CEM I", std::nullopt, 320, 0, 6, std::nullopt, std::nullopt, std::nullopt},
        {"Aggregate", "8/16", std::nullopt, 1000, std::nullopt, 7, std::nullopt, std::nullopt,
         std::nullopt},
        {"Addition", "Popílek", std::nullopt, 60, std::nullopt, 8, 0.4, 0.33, std::nullopt},
        {"Admixture", "SPL", std::nullopt, 2.4, 5, 9, std::nullopt, std::nullopt, std::nullopt},
        {"Water", "Voda", std::nullopt, 165, std::nullopt, 10, std::nullopt, std::nullopt,
         std::nullopt},
    };
    return order;
}

TEST(OrderFiles, OrderFileMatchesTheGoldenFile) {
    TempDir dir;
    // 1709277900 is 08:25:00 local time, so the name is 20240301082500_1234.ord.
    const std::string file_name = dir / comm_filename(1709277900, 1234, "ord");
    EXPECT_EQ(file_name, dir / "20240301082500_1234.ord");
    publish_ini_file(order_file_document(sample_order()), file_name);
    // Publishing renames the temporary file, so nothing is left under the "_" name.
    EXPECT_FALSE(std::filesystem::exists(file_name + "_"));
    EXPECT_EQ(read_file(file_name), read_file(TESTDATA + "order_file.ord"));

    // What the server writes, it reads back as the controller would see it.
    const auto order = order_from_ini_f(file_name);
    ASSERT_TRUE(order);
    // The order file writes Time without seconds (see 8:05 below), so this round trip is exact
    // only because the sample time has zero seconds.
    EXPECT_EQ(order->at("t").dump(), "1709277900.0");
    // Number comes back as text, although OrderFile holds it as an integer.
    EXPECT_EQ(order->at("Number").get<std::string>(), "1234");
    const auto recipe = recipe_from_ini_f(file_name);
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->at("materials").size(), 6U);
    // Prefix order puts both Aggregate lines first, numbered 1 and 2 within their class, ahead of
    // the Cement line given between them.
    EXPECT_EQ(recipe->at("materials")[0].at("_k_orig"), "Aggregate1");
    EXPECT_EQ(recipe->at("materials")[1].at("_k_orig"), "Aggregate2");
}

// In a default OrderFile, absent text fields are written as empty keys rather than left out, while
// an absent volume is written as 0.0. Time 08:05:09 is written as 8:05, without the leading zero
// or the seconds.
TEST(OrderFiles, OrderWithoutCustomerOrSiteKeepsTheKeysEmpty) {
    OrderFile order;
    order.t = 1719813909;
    order.id = 1;
    order.number = 1;
    const std::string text = order_file_document(order).to_string();
    EXPECT_NE(text.find("\nTime=8:05\nDate=01.07.2024\nUser=\nVolume=0.0\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nConstructionSite=\n"), std::string::npos);
    EXPECT_NE(text.find("\nTemperature=\nWeather=\n"), std::string::npos);
}

// 1721039400 is 12:30:00 local time in July, giving 20240715123000.
TEST(OrderFiles, CancelFileCarriesTheRecordId) {
    TempDir dir;
    const std::string file_name = dir / comm_filename(1721039400, 1234, "ddd");
    EXPECT_EQ(file_name, dir / "20240715123000_1234.ddd");
    publish_ini_file(cancel_file_document(12), file_name);
    EXPECT_EQ(read_file(file_name), read_file(TESTDATA + "cancel_file.ddd"));
}

// An encoding failure must leave neither the final name nor its "_" temporary behind.
TEST(OrderFiles, UnrepresentableTextLeavesNoFile) {
    TempDir dir;
    OrderFile order = sample_order();
    order.comment = "☃";
    EXPECT_THROW(publish_ini_file(order_file_document(order), dir / "x.ord"), ini::EncodingError);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// After the first half only the "_" name exists; move_into_place makes the final name appear and
// removes the temporary one.
TEST(OrderFiles, TemporaryFileWaitsForItsMoveIntoPlace) {
    TempDir dir;
    const std::string file_name = dir / "20240715123000_1234.ddd";
    write_temporary_ini_file(cancel_file_document(12), file_name);
    EXPECT_FALSE(std::filesystem::exists(file_name));
    EXPECT_EQ(read_file(file_name + "_"), read_file(TESTDATA + "cancel_file.ddd"));
    move_into_place(file_name);
    EXPECT_FALSE(std::filesystem::exists(file_name + "_"));
    EXPECT_EQ(read_file(file_name), read_file(TESTDATA + "cancel_file.ddd"));

    // A missing folder makes writing throw runtime_error; moving a file that was never written
    // throws filesystem_error from the rename.
    EXPECT_THROW(write_temporary_ini_file(cancel_file_document(12), dir / "missing/x.ddd"),
                 std::runtime_error);
    EXPECT_THROW(move_into_place(dir / "never_written.ddd"), std::filesystem::filesystem_error);
}

// Sorted so that results do not depend on directory iteration order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OrderFiles, PreparedFileEndsAsTheTemporaryFileOfItsName) {
    TempDir dir;
    PreparedPlantFile first(dir.path().string(), "ord");
    PreparedPlantFile second(dir.path().string(), "ord");
    // Each prepared file gets its own scratch name in the same folder.
    ASSERT_NE(first.path(), second.path());
    // Scratch names are temporary for every scan: they begin with "_" and end in ".ord_".
    for (const auto& name : names_in(dir.path())) {
        EXPECT_TRUE(name.starts_with("_") && name.ends_with(".ord_")) << name;
    }
    const std::string file_name = dir / "20240715123000_1234.ddd";
    // A file created with suffix "ord" may still be written under a ".ddd" name; the suffix only
    // shapes the scratch name.
    first.write(cancel_file_document(12), file_name);
    // After write, path() reports the file's new name, file_name + "_".
    EXPECT_EQ(first.path(), file_name + "_");
    EXPECT_EQ(read_file(file_name + "_"), read_file(TESTDATA + "cancel_file.ddd"));
    const auto permissions = std::filesystem::status(file_name + "_").permissions();
    // The written file must be readable by other users.
    EXPECT_NE(permissions & std::filesystem::perms::others_read, std::filesystem::perms::none);
    // A second write is refused with logic_error.
    EXPECT_THROW(first.write(cancel_file_document(12), file_name), std::logic_error);
    // Two names remain: the written file and the second file's unwritten scratch file, still alive
    // in this scope.
    EXPECT_EQ(names_in(dir.path()).size(), 2U);
}

TEST(OrderFiles, PreparedFileLeavesNothingWhenNotWrittenOrRefused) {
    TempDir dir;
    {
        PreparedPlantFile unused(dir.path().string(), "ord");
        // The scratch file exists from construction on and is removed when the unwritten object is
        // destroyed.
        EXPECT_TRUE(std::filesystem::exists(unused.path()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    {
        OrderFile order = sample_order();
        order.comment = "☃";
        PreparedPlantFile refused(dir.path().string(), "ord");
        // The encoding failure happens before the file is touched; the scratch file is then
        // removed, so the folder is empty again.
        EXPECT_THROW(refused.write(order_file_document(order), dir / "x.ord"), ini::EncodingError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Construction in a missing folder throws, so there is no object to clean up.
    EXPECT_THROW(PreparedPlantFile(dir / "missing", "ord"), std::runtime_error);
}

} // namespace
} // namespace qel::comm
