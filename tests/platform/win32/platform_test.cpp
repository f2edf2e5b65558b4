/*
 * Windows forms of the platform checks: the program name carries .exe, the text for ENOENT is the
 * C library's wording, a failed library load gives one line without the path, and arguments come
 * back as UTF-8.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace halvorn::platform {
namespace {

TEST(Platform, OwnExecutablePathNamesThisTestProgram) {
  auto p = own_executable_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename(), "halvorn_platform_tests.exe");
  EXPECT_EQ(own_executable_dir(), p->parent_path());
}

TEST(Platform, SystemFactsAreSane) {
  EXPECT_GT(physical_memory_bytes(), 0u);
  EXPECT_GT(processor_count(), 0u);
  EXPECT_EQ(program_file_name("halvorn-rawproc"), "halvorn-rawproc.exe");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

TEST(Platform, DynamicLibrariesLoadFindAndSayWhyNot) {
  auto missing = open_library("C:\\nonexistent\\nothing.dll");
  ASSERT_FALSE(missing);
  // The system's reason, one line, without the path that callers put in front.
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(missing.error().find('\n'), std::string::npos);
  EXPECT_EQ(missing.error().find("nothing.dll"), std::string::npos);

  auto kernel = open_library("kernel32.dll");  // a bare name: the system's search
  ASSERT_TRUE(kernel) << kernel.error();
  auto fn = find_symbol(*kernel, "GetTickCount");
  ASSERT_TRUE(fn) << fn.error();
  EXPECT_NE(*fn, nullptr);
  auto absent = find_symbol(*kernel, "halvorn_no_such_symbol");
  ASSERT_FALSE(absent);
  EXPECT_FALSE(absent.error().empty());
  close_library(*kernel);
  // A null handle is passed too; the test only needs the call to return.
  close_library(nullptr);
}

TEST(Platform, ArgumentsComeAsUtf8) {
  // Even with no argc and argv given, the list is not empty and its first entry names this
  // program.
  const auto args = utf8_arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("halvorn_platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace halvorn::platform
