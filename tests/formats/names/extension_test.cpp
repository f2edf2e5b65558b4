#include "formats/names/extension.h"

#include <gtest/gtest.h>

namespace halvorn::formats {
namespace {

TEST(Extension, LastComponentRules) {
  struct C {
    const char* path;
    std::optional<std::string> ext;
  };
  const C cases[] = {
      {"out.jpg", "jpg"},
      {"OUT.JPEG", "jpeg"},
      {"dir.d/out", {}},
      {".jpg", {}},
      {"..jpg", "jpg"},
      {"a.", ""},
      {"a.tar.NEF", "nef"},
      {"..", {}},
      {"/", {}},
      {"", {}},
      {"dir/x.Tif/", "tif"},
      {"x.png/.", "png"},
      {"a.\xff", {}},
      {"a.\xc3\xa9", "\xc3\xa9"},
      {"a.ÄB", "Äb"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_extension(c.path), c.ext) << c.path;
}

TEST(Extension, ParentFolder) {
  struct C {
    const char* path;
    const char* parent;
  };
  const C cases[] = {
      {"out.jpg", ""},   {"a/out.jpg", "a"},  {"a/b/out.jpg", "a/b"},
      {"/out.jpg", "/"}, {"a//out.jpg", "a"}, {"a/b/", "a"},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace halvorn::formats
