/*
 * Checks the folder rules through their public functions: temporary names, the sort key, folder
 * listing, archiving and modification times. Each filesystem test works inside its own TempDir.
 */
#include "common/comm/folder_scan.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qel::comm {
namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

// Each rule of TMP_FN_RE is tried: a leading "_", a trailing "_", a ".wrk" suffix and a last
// suffix that begins with "_". Only the base name counts, so "/in/_x/y.ord" is not temporary while
// "/in/x/_y.ord" is.
TEST(TemporaryNames, FollowTheFourRules) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // "x._ord.be1" stays false because the part after "._" may hold no further dot, and
    // "x.wrk.ord" because ".wrk" must end the name. A "\r" before the "_" keeps "\r_x.ord" from
    // starting with "_".
    const Case cases[] = {
        {"x.ord", false},
        {"x.ord_", true},
        {"_x.ord", true},
        {"x.wrk", true},
        {"x._ord", true},
        {"x._ord.be1", false},
        {"20240101_5.be2", false},
        {"/in/_x/y.ord", false},
        {"/in/x/_y.ord", true},
        {"notes.txt", false},
        {"x.wrk.ord", false},
        {"x._", true},
        // Line breaks anywhere in the name change nothing.
        {"c\rd.ord_", true},
        {"a\nb.wrk", true},
        {"x\n._ord", true},
        {"\r_x.ord", false},
        {"_\r.ord", true},
        {"x\r.ord", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_fn_temporary(c.name), c.temporary) << c.name;
    }
}

// Unknown, missing, dot-leading and upper-case suffixes all rank 11, after "dac" at 10. "a.b.be1"
// ranks by its last suffix, 6.
TEST(SortKey, RanksKindsThenNames) {
    EXPECT_EQ(comm_file_sort_key("/in/a.ord").first, 0);
    EXPECT_EQ(comm_file_sort_key("/in/a.dac").first, 10);
    EXPECT_EQ(comm_file_sort_key("/in/a.txt").first, 11);
    EXPECT_EQ(comm_file_sort_key("/in/ord").first, 11);
    EXPECT_EQ(comm_file_sort_key("/in/.ord").first, 11);
    EXPECT_EQ(comm_file_sort_key("/in/a.ORD").first, 11);
    EXPECT_EQ(comm_file_sort_key("/in/a.b.be1").first, 6);

    std::vector<std::string> files = {"/in/20240101120000_5.be2", "/in/notes.txt",
                                      "/in/20240101115900_5.std", "/in/20240101120100_6.ord",
                                      "/in/20240101120500_7.be1", "/in/20240101120400_8.be1"};
    // Equal ranks fall back to the whole name, so "...120400_8.be1" sorts before
    // "...120500_7.be1".
    std::sort(files.begin(), files.end(), [](const auto& left, const auto& right) {
        return comm_file_sort_key(left) < comm_file_sort_key(right);
    });
    EXPECT_EQ(files,
              (std::vector<std::string>{"/in/20240101120100_6.ord", "/in/20240101115900_5.std",
                                        "/in/20240101120400_8.be1", "/in/20240101120500_7.be1",
                                        "/in/20240101120000_5.be2", "/in/notes.txt"}));
}

// A subfolder and a symbolic link to it are both left out. A folder that does not exist throws
// rather than giving an empty list.
TEST(ListOfFiles, ListsRegularFilesOnly) {
    TempDir dir;
    write_file(dir / "a.ord", "");
    write_file(dir / "archive/old.ord", "");
    std::filesystem::create_symlink(dir / "archive", dir / "link_to_folder");
    auto files = list_of_files(dir.str());
    EXPECT_EQ(files, std::vector<std::string>{dir.str() + "/a.ord"});
    EXPECT_THROW(list_of_files(dir / "missing"), std::filesystem::filesystem_error);
}

TEST(Archive, MovesIntoSubfolderAndReplaces) {
    TempDir dir;
    write_file(dir / "a.ord", "new");
    write_file(dir / "archive/a.ord", "old");
    const std::string moved = archive_input_file(dir / "a.ord");
    EXPECT_EQ(moved, dir.str() + "/archive/a.ord");
    EXPECT_EQ(read_file(moved), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.ord"));
}

TEST(Archive, WritesTraceBesideTheFile) {
    TempDir dir;
    write_file(dir / "a.std", "x");
    // The trace is stored with a newline appended.
    const std::string moved = archive_input_file(dir / "a.std", "broken", "boom\ntrace");
    EXPECT_EQ(moved, dir.str() + "/broken/a.std");
    EXPECT_EQ(read_file(moved + ".traceback"), "boom\ntrace\n");
}

TEST(Archive, MissingFileOrFolderIsNotFound) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    EXPECT_THROW(archive_input_file(dir / "none.ord"), FileNotFoundError);
    // A folder is not a regular file, so archiving it fails like a missing name.
    EXPECT_THROW(archive_input_file(dir / "sub"), FileNotFoundError);
}

TEST(Mtime, KnownForFilesNoneForMissing) {
    TempDir dir;
    write_file(dir / "m.ini", "");
    // The modification time is set to a whole number of Unix seconds through the file clock, so
    // _get_mtime must return exactly that number.
    std::filesystem::last_write_time(
        dir / "m.ini", std::filesystem::file_time_type::clock::from_sys(
                           std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    ASSERT_TRUE(_get_mtime(dir / "m.ini").has_value());
    EXPECT_DOUBLE_EQ(*_get_mtime(dir / "m.ini"), 1700000000.0);
    EXPECT_FALSE(_get_mtime(dir / "none.ini").has_value());
}

} // namespace
} // namespace qel::comm
