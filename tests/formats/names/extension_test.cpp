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

#include "formats/names/raw_names.h"

namespace halvorn::formats {
namespace {

TEST(RawNames, ByExtensionOnly) {
  struct C {
    const char* path;
    bool raw;
  };
  const C cases[] = {
      {"shot.CR2", true},  {"shot.Nef", true},   {"a.tar.nef", true}, {"x/IMG_1.3fr", true},
      {"shot.crx", false}, {"shot.tiff", false}, {"a.cr", false},     {".cr2", false},
      {"dng", false},      {"a.dng/", true},     {"a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_raw_path(c.path), c.raw) << c.path;
}

}  // namespace
}  // namespace halvorn::formats
