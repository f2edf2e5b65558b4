/*
 * Tests build_input_list against real files in a fresh folder. It covers how file and folder
 * arguments expand, what is kept, and how the output path is kept out of the inputs.
 */
#include "cli/inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace halvorn::cli {
namespace {

namespace fs = std::filesystem;

// Each test gets a new directory. touch makes parent folders and a one-byte file, dir makes
// folders only, and both return the full path.
class InputList : public ::testing::Test {
 protected:
  void SetUp() override { root_ = halvorn::testing::fresh_test_dir("inputs"); }
  std::string touch(const std::string& rel) {
    const auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  fs::path root_;
};

// Folder contents are sorted by raw bytes, so upper case comes first and IMG_10 precedes IMG_2.
// Subfolders are not entered, so deep.jpg is absent. Each folder's files take the folder's place
// in argument order.
TEST_F(InputList, FilesAndFoldersInArgumentOrderFoldersByByteOrder) {
  const auto b = touch("b.jpg");
  touch("night/IMG_2.jpg");
  touch("night/IMG_10.jpg");
  touch("night/img_1.jpg");
  dir("night/sub");
  touch("night/sub/deep.jpg");
  const auto a = touch("a.jpg");
  const auto night = (root_ / "night").string();
  auto list = build_input_list({b, night, a});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{b, night + "/IMG_10.jpg", night + "/IMG_2.jpg",
                                             night + "/img_1.jpg", a}));
}

// A file named outright and also found in its folder appears twice. A trailing slash changes
// nothing, and a missing path is kept as given.
TEST_F(InputList, DuplicatesAndMissingPathsAreKept) {
  const auto one = touch("f/one.jpg");
  const auto f = (root_ / "f").string();
  const auto missing = (root_ / "nope.jpg").string();
  auto list = build_input_list({f, one, missing, f + "/"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{one, one, missing, one}));
}

TEST_F(InputList, TheOutputIsNeverAnInput) {
  const auto one = touch("night/one.jpg");
  const auto out = touch("night/trails.jpg");
  const auto night = (root_ / "night").string();
  // The previous run's picture in the listed folder is left out, by identity
  // and not by name.
  auto list = build_input_list({night}, out);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{one}));
  // Spelled with ./, the output is still recognised and left out.
  list = build_input_list({night}, night + "/./trails.jpg");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{one}));
  // Named outright it would be overwritten by the stack it is part of.
  const auto link = (root_ / "link.jpg").string();
  std::error_code linked;
  fs::create_symlink(one, link, linked);
  // Windows lets only some accounts make links, and Wine none.
  if (linked) GTEST_SKIP() << "symbolic links cannot be made here: " << linked.message();
  // Here the output, reached through a link, is itself an argument, so the whole list fails
  // instead of dropping it.
  list = build_input_list({out, link}, link);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "не пишу поверх входного файла: " + link);
  // An output that does not exist yet takes nothing away.
  list = build_input_list({night}, (root_ / "new.jpg").string());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

// A single folder with no files leaves the list empty, which is an error.
TEST_F(InputList, EmptyFolderAloneIsFatal) {
  auto list = build_input_list({dir("empty")});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "в списке нет ни одного файла");
}

}  // namespace
}  // namespace halvorn::cli
