#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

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

// A thread pinned to one processor (as taskset or a cpuset would pin the
// process) sees one processor, whatever the machine has.
TEST(Platform, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processor_count(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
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
