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

TEST(Platform, DynamicLibrariesLoadFindAndSayWhyNot) {
  auto missing = open_library("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing);
  // The system's reason, without the path that callers put in front.
  EXPECT_EQ(missing.error(), "cannot open shared object file: No such file or directory");

  auto libc = open_library("libc.so.6");  // a bare name: the system's search
  ASSERT_TRUE(libc) << libc.error();
  auto strlen_fn = find_symbol(*libc, "strlen");
  ASSERT_TRUE(strlen_fn) << strlen_fn.error();
  EXPECT_NE(*strlen_fn, nullptr);
  auto absent = find_symbol(*libc, "halvorn_no_such_symbol");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "undefined symbol: halvorn_no_such_symbol");
  close_library(*libc);
  close_library(nullptr);
}

}  // namespace
}  // namespace halvorn::platform
