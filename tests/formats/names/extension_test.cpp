/*
 * Tests the path and text helpers: lowercase_extension and parent_folder on the last path
 * component, is_raw_path, the table that maps extensions to FileType, and lossy UTF-8 decoding and
 * white-space trimming. Backslashes as separators are checked only on Windows builds.
 */
#include "formats/names/extension.h"

#include <gtest/gtest.h>

namespace halvorn::formats {
namespace {

// The cases expect: only the last dot counts; a name that is only a leading dot plus extension has
// none, yet "..jpg" has "jpg"; a trailing dot gives ""; a trailing "/" or "/." is skipped; invalid
// UTF-8 gives none; and only ASCII letters are lowered, as "ÄB" becomes "Äb".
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

// The last component and the separators before it are dropped: "a//out.jpg" gives "a", "/out.jpg"
// keeps "/", a trailing slash is skipped, and a bare name or "/" gives "".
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

#ifdef _WIN32
// Names typed the Windows way, or made by std::filesystem there.
TEST(Extension, BackslashesSeparateOnWindows) {
  // Backslash and slash both separate here, so the second path's parent keeps its inner backslash.
  EXPECT_EQ(parent_folder("C:\\night\\out.jpg"), "C:\\night");
  EXPECT_EQ(parent_folder("/work/tmp\\plain.txt\\out.jpg"), "/work/tmp\\plain.txt");
  EXPECT_EQ(lowercase_extension("C:\\dir.d\\out"), std::nullopt);
  EXPECT_EQ(lowercase_extension("C:\\night\\IMG_1.CR2"), "cr2");
  EXPECT_EQ(last_component("C:\\night\\IMG_1.CR2\\"), "IMG_1.CR2");
}
#endif

}  // namespace
}  // namespace halvorn::formats

namespace halvorn::formats {
namespace {

// Only the extension decides: "a.dng/" is raw because the trailing slash is skipped, while ".cr2"
// and "dng" have no extension, and "crx" and "cr" are expected not to count as raw.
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

// One table serves the input reader, the output chooser and the generator:
// every name maps to one type, both spellings of a type agree, and only the
// path form ignores letter case.
TEST(ExtensionTable, TypesOfNamesAndPaths) {
  struct C {
    std::string_view path;
    std::optional<FileType> type;
  };
  const C cases[] = {
      {"a.jpg", FileType::jpeg},  {"a.JPEG", FileType::jpeg}, {"b.Tif", FileType::tiff},
      {"b.tiff", FileType::tiff}, {"c.png", FileType::png},   {"d.BMP", FileType::bmp},
      {"e.psd", FileType::psd},   {"f.DNG", FileType::raw},   {"g.cr3", FileType::raw},
      {"h.webp", std::nullopt},   {"noext", std::nullopt},    {".jpg", std::nullopt},
  };
  // The path form lowers letter case first, but file_type_of_extension matches exactly, so "JPG"
  // finds nothing; all raw extensions share FileType::raw.
  for (const auto& c : cases) EXPECT_EQ(file_type_of_path(c.path), c.type) << c.path;
  EXPECT_EQ(file_type_of_extension("jpg"), FileType::jpeg);
  EXPECT_EQ(file_type_of_extension("JPG"), std::nullopt);
  // Pairwise comparison of every entry, so no extension can appear twice in kExtensionNames.
  for (std::size_t i = 0; i < kExtensionNames.size(); ++i) {
    for (std::size_t j = i + 1; j < kExtensionNames.size(); ++j) {
      EXPECT_NE(kExtensionNames[i].extension, kExtensionNames[j].extension);
    }
  }
}

}  // namespace
}  // namespace halvorn::formats

#include "formats/text/utf8.h"

namespace halvorn::formats {
namespace {

// Besides the exact replacements, the output of lossy_utf8 must pass is_valid_utf8 for each case,
// while a truncated sequence on its own is expected to fail it.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
  struct C {
    std::string in;
    std::string out;
  };
  const C cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one
      {"\xe2\x82x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));
}

// Only the ends are trimmed: an inner space stays, all white space gives "", and a trailing space
// after a two-byte letter goes without cutting the letter.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t2026:08:12\n"), "2026:08:12");
  EXPECT_EQ(trim_white_space("\xe3\x80\x80"
                             "Canon\xc2\xa0"),
            "Canon");  // ideographic, no-break
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xd0\xaf "), "\xd0\xaf");
}

}  // namespace
}  // namespace halvorn::formats
