/*
 * Tests reading the configuration: rounding defaults and the older rounding key, shallow merging
 * of top-level keys, refusal of broken or non-object files, the switch rule, captions, path
 * probing and the master password digest check. Each test writes its files into a fresh TempDir,
 * so the cases do not see each other's files.
 */
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/config.hpp"

#include <gtest/gtest.h>

namespace qeldispatch {
namespace {

using Json = nlohmann::ordered_json;
using qel::testing::TempDir;
using qel::testing::write_file;

// One row of the rounding table: the file text to write, the four precisions expected after
// loading, and whether the older rounding_precision key should remain in the result.
struct RoundingCase {
    const char* name;
    const char* file; // nullptr: no file at all
    int currency;
    int tonnes;
    int volume;
    int distance;
    bool keeps_old_key;
};

// Prints a case by its name, so a gtest failure names the row instead of dumping the struct's
// bytes.
void PrintTo(const RoundingCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadConfigRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(LoadConfigRounding, AppliesDefaultsAndTheOlderKey) {
    const RoundingCase& c = GetParam();
    TempDir dir;
    const std::string file_name = dir / "dispatch.hjson";
    // A null file text leaves the path absent, which exercises the missing-file branch of
    // load_config.
    if (c.file != nullptr) {
        write_file(file_name, c.file);
    }
    const Json config = load_config(file_name);
    EXPECT_EQ(config["currency_rounding_precision"], c.currency);
    EXPECT_EQ(config["tonnes_rounding_precision"], c.tonnes);
    EXPECT_EQ(config["volume_rounding_precision"], c.volume);
    EXPECT_EQ(config["distance_rounding_precision"], c.distance);
    EXPECT_EQ(config.contains("rounding_precision"), c.keeps_old_key);
}

// The naming lambda gives each instantiation its row's name, e.g. ending in /both_keys. In
// both_keys the newer key wins with 1 and the older one is kept, because load_config erases it
// only when it used it. In zero_is_kept, an explicit 0 replaces the default 2 instead of being
// read as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigRounding,
    ::testing::Values(
        RoundingCase{"missing_file", nullptr, 2, 2, 2, 0, false},
        RoundingCase{"empty_file", "", 2, 2, 2, 0, false},
        RoundingCase{"older_key_alone", "rounding_precision: 3", 3, 2, 2, 0, false},
        RoundingCase{"both_keys", "rounding_precision: 3\ncurrency_rounding_precision: 1", 1, 2, 2,
                     0, true},
        RoundingCase{"zero_is_kept", "currency_rounding_precision: 0", 0, 2, 2, 0, false},
        RoundingCase{"others_replaced",
                     "{tonnes_rounding_precision: 3, volume_rounding_precision: 1, "
                     "distance_rounding_precision: 2}",
                     2, 3, 1, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The nested browser object and the text value come through exactly as written. load_config does
// no deep merge with the defaults.
TEST(LoadConfig, LaysTopLevelKeysOverDefaultsWithoutDeepMerge) {
    TempDir dir;
    write_file(
        dir / "dispatch.hjson",
        "# plant settings\nmodule_prices: true\nbrowser: {theme: \"dark\"}\nlogo: my logo\n");
    const Json config = load_config(dir / "dispatch.hjson");
    EXPECT_EQ(config["module_prices"], true);
    EXPECT_EQ(config["browser"], Json({{"theme", "dark"}}));
    EXPECT_EQ(config["logo"], "my logo");
}

TEST(LoadConfig, RefusesTextThatDoesNotParseOrIsNoObject) {
    TempDir dir;
    write_file(dir / "bad.hjson", "{\n module_prices: true\n");
    try {
        load_config(dir / "bad.hjson");
        FAIL();
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(dir / "bad.hjson"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("line 3, column 1"), std::string::npos);
    }
    // Valid HJSON whose top level is a list is refused as well.
    write_file(dir / "list.hjson", "[1, 2]");
    EXPECT_THROW(load_config(dir / "list.hjson"), ConfigError);
}

TEST(Switches, OnForAnyValueButTheEmptyOnes) {
    // Covers each JSON kind with an empty and a non-empty value. "text_false" shows that only the
    // emptiness of a string matters, not its wording.
    const Json settings = Json::parse(R"({
        "t": true, "f": false, "n": null, "zero": 0, "zero_real": 0.0, "one": 1,
        "empty_text": "", "text_false": "false", "empty_list": [], "list": [0],
        "empty_object": {}, "object": {"a": 1}})");
    const std::pair<const char*, bool> cases[] = {
        {"t", true},
        {"f", false},
        {"n", false},
        {"zero", false},
        {"zero_real", false},
        {"one", true},
        {"empty_text", false},
        {"text_false", true},
        {"empty_list", false},
        {"list", true},
        {"empty_object", false},
        {"object", true},
        {"absent", false},
    };
    for (const auto& [key, on] : cases) {
        EXPECT_EQ(is_switch_on(settings, key), on) << key;
    }
}

TEST(Captions, MissingFileIsEmptyAndBadFileIsRefused) {
    TempDir dir;
    EXPECT_EQ(load_captions(dir / "none.json"), Json::object());
    write_file(dir / "captions.json", R"({"Order": {"cs": "Zakázka", "en": "Order"}})");
    EXPECT_EQ(load_captions(dir / "captions.json")["Order"]["cs"], "Zakázka");
    write_file(dir / "broken.json", R"({"Order": )");
    EXPECT_THROW(load_captions(dir / "broken.json"), ConfigError);
}

TEST(TryPaths, FirstExistingFileOrFolder) {
    TempDir dir;
    write_file(dir / "b.json", "");
    std::filesystem::create_directory(dir / "folder");
    // a.json is missing and folder is a directory, so b.json is the first regular file.
    EXPECT_EQ(try_file({dir / "a.json", dir / "folder", dir / "b.json"}), dir / "b.json");
    EXPECT_EQ(try_dir({dir / "b.json", dir / "folder"}), dir / "folder");
    EXPECT_FALSE(try_file({dir / "a.json"}));
    // An empty list of candidates yields nothing.
    EXPECT_FALSE(try_dir({}));
}

TEST(MasterPassword, ReadFromItsOwnFileAndChecked) {
    TempDir dir;
    EXPECT_FALSE(load_master_password_hash(dir / "none"));
    const std::string digest(64, 'a');
    write_file(dir / "ok", digest + "\n");
    EXPECT_EQ(load_master_password_hash(dir / "ok"), digest);
    // Uppercase letters, one character too few, and far too short must each be refused.
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string("x")}) {
        write_file(dir / "bad", bad);
        EXPECT_THROW(load_master_password_hash(dir / "bad"), ConfigError) << bad;
    }
}

} // namespace
} // namespace qeldispatch
