/*
 * Pins the exact strings Installation::at builds. With the default root "/vantor/", every path
 * built by plain concatenation keeps a doubled slash. The quit and production files come out with
 * one slash, because they add a slash only when the root lacks one. A root without a trailing
 * slash gives single separators everywhere.
 */
#include "qeldispatch/base/installation.hpp"

#include <gtest/gtest.h>

namespace qeldispatch {
namespace {

TEST(Installation, DefaultRootGivesDoubledSeparators) {
    const Installation paths = Installation::at(QEL_ROOT_PATH);
    EXPECT_EQ(paths.input_path, "/vantor//comm/man_dis/");
    EXPECT_EQ(paths.output_path, "/vantor//comm/dis_man/");
    EXPECT_EQ(paths.material_ini_file, "/vantor//comm/material/material.ini");
    EXPECT_EQ(paths.thermometer_ini_file, "/vantor//conf/thermometer.ini");
    EXPECT_EQ(paths.db_backup_path, "/vantor//history/dispatch/");
    EXPECT_EQ(paths.log_file, "/vantor//log/dispatch.log");
    EXPECT_EQ(paths.default_db_file, "/vantor//data/dispatch.sqlite3");
    EXPECT_EQ(paths.config_file, "/vantor//conf/dispatch.hjson");
    EXPECT_EQ(paths.state_file, "/vantor//state/dispatch.json");
    // These two pass through the joined root, so they alone lose the doubled slash.
    EXPECT_EQ(paths.root_quit_file, "/vantor/dispatch/quit");
    EXPECT_EQ(paths.enable_production_file, "/vantor/comm/ENABLE_PRODUCTION");
    EXPECT_EQ(paths.default_lunevard_paths[0], "/vantor//lunevard/data/cs");
    EXPECT_EQ(paths.default_lunevard_paths[1], "/vantor//lunevard/data/sk");
}

TEST(Installation, MovedRootKeepsTheSameShape) {
    // With no trailing slash, the concatenated and the joined paths both meet at one separator.
    const Installation paths = Installation::at("/tmp/plant");
    EXPECT_EQ(paths.input_path, "/tmp/plant/comm/man_dis/");
    EXPECT_EQ(paths.root_quit_file, "/tmp/plant/dispatch/quit");
}

} // namespace
} // namespace qeldispatch
