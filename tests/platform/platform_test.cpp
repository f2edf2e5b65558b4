/*
 * Checks, on any system, that the platform layer finds this test program and its folder, and gives
 * sane memory, program file name and error text.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace halvorn::platform {
namespace {

TEST(Platform, OwnExecutablePathNamesThisTestProgram) {
  auto p = own_executable_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename(), "halvorn_platform_tests");
  EXPECT_EQ(own_executable_dir(), p->parent_path());
}

TEST(Platform, SystemFactsAreSane) {
  EXPECT_GT(physical_memory_bytes(), 0u);
  EXPECT_EQ(program_file_name("halvorn-rawproc"), "halvorn-rawproc");
  EXPECT_FALSE(system_error_text(2).empty());
}

}  // namespace
}  // namespace halvorn::platform
