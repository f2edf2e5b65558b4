// Finding and checking the decoder library, and turning its statuses into
// RawError values, with a stand-in library steered per test.
#include "raw/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "raw/raw_printers.h"
#include "raw/stand_in.h"

namespace halvorn::raw {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  // The name pointer is kept, not copied, so the string must outlive the object; every caller here
  // passes a string literal. The 1 lets the value replace one already set.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The explicit path comes first, then the given folder, then its parent, then the bare name.
TEST(DecoderCandidates, ComeInOrderEnvironmentFolderParentBareName) {
  const fs::path dir = "/opt/halvorn/bin";
  EXPECT_EQ(decoder_candidates("/x/mine.so", dir),
            (std::vector<fs::path>{"/x/mine.so", "/opt/halvorn/bin/halvorn_rawdec.so",
                                   "/opt/halvorn/halvorn_rawdec.so", "halvorn_rawdec.so"}));
  // Without an explicit path only the three library-name candidates remain, in the same order.
  EXPECT_EQ(decoder_candidates(std::nullopt, dir),
            (std::vector<fs::path>{"/opt/halvorn/bin/halvorn_rawdec.so",
                                   "/opt/halvorn/halvorn_rawdec.so", "halvorn_rawdec.so"}));
  // An empty variable names no file (loading "" would give the program itself).
  EXPECT_EQ(decoder_candidates("", {}), (std::vector<fs::path>{"halvorn_rawdec.so"}));
}

// An empty candidate list fails with its own text rather than a loader message.
TEST(DecoderLoad, NoCandidatesAndFailuresSayWhy) {
  auto none = DecoderLibrary::load({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no candidates");

  const std::vector<fs::path> absent = {"/nonexistent/a/halvorn_rawdec.so",
                                        "/nonexistent/b/halvorn_rawdec.so"};
  // Both paths fail; only the second one's message is kept, with the path not repeated before the
  // loader's own text.
  auto failed = DecoderLibrary::load(absent);
  ASSERT_FALSE(failed);
  // The last failure, "{path}: {system text}", the path said once.
  EXPECT_EQ(failed.error(),
            "/nonexistent/b/halvorn_rawdec.so: cannot open shared object file: "
            "No such file or directory");
}

TEST(DecoderLoad, TakesTheFirstCandidateThatLoads) {
  const std::vector<fs::path> c = {"/nonexistent/halvorn_rawdec.so", double_path(),
                                   fs::path(HALVORN_BIN_DIR) / "halvorn_rawdec.so"};
  auto lib = DecoderLibrary::load(c);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ((*lib)->path(), double_path());
}

TEST(DecoderLoad, TheRealLibraryHasEveryExport) {
  const std::vector<fs::path> c = {fs::path(HALVORN_BIN_DIR) / "halvorn_rawdec.so"};
  auto lib = DecoderLibrary::load(c);
  ASSERT_TRUE(lib) << lib.error();
  // And the dynamic loader sees each by name, as any other caller would.
  void* h = dlopen(c[0].c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name :
       {"rd_abi", "rd_meta_size", "rd_info_size", "rd_last_error", "rd_probe", "rd_orientation",
        "rd_layout", "rd_open", "rd_mosaic", "rd_scale", "rd_develop", "rd_preview", "rd_clip_srgb",
        "rd_close", "rd_free16", "rd_free8"}) {
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  }
  dlclose(h);
}

struct Refusal {
  std::string name;
  std::string variant;
  const char* env_name;  // nullptr: none
  const char* env_value;
  std::string text;  // after "{path}: "
};

class DecoderValidation : public ::testing::TestWithParam<Refusal> {};

TEST_P(DecoderValidation, RefusesWithItsText) {
  const Refusal& r = GetParam();
  std::optional<ScopedEnv> env;
  // The optional sets the variable only when a case names one, and unsets it when the test ends,
  // after the load.
  if (r.env_name) env.emplace(r.env_name, r.env_value);
  // A library that fails its checks ends the search: the good one after it
  // is not tried.
  const std::vector<fs::path> c = {double_path(r.variant), double_path()};
  auto lib = DecoderLibrary::load(c);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), double_path(r.variant).string() + ": " + r.text);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, DecoderValidation,
    ::testing::Values(
        Refusal{"no_abi", "no_abi", nullptr, nullptr, "rd_abi: undefined symbol: rd_abi"},
        Refusal{"abi_2", "full", "DOUBLE_ABI", "2", "abi 2 != 1"},
        Refusal{"no_meta_size", "no_meta_size", nullptr, nullptr,
                "rd_meta_size: undefined symbol: rd_meta_size"},
        Refusal{"no_info_size", "no_info_size", nullptr, nullptr,
                "rd_info_size: undefined symbol: rd_info_size"},
        Refusal{"meta_63", "full", "DOUBLE_META_SIZE", "63", "struct layout differs"},
        Refusal{"info_317", "full", "DOUBLE_INFO_SIZE", "317", "struct layout differs"},
        Refusal{"no_develop", "no_develop", nullptr, nullptr,
                "rd_develop: undefined symbol: rd_develop"}),
    [](const auto& info) { return info.param.name; });

// Skipped when HALVORN_RAWDEC is set, because the found library would then not be the one in the
// program folder.
TEST(DecoderLibraryOnce, EveryThreadGetsTheSameLibraryFromTheProgramFolder) {
  if (std::getenv("HALVORN_RAWDEC")) GTEST_SKIP() << "HALVORN_RAWDEC points elsewhere";
  std::vector<const DecoderLibrary*> seen(4, nullptr);
  {
    // The jthreads join when this block ends, so seen is read only after all four have written.
    // Each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&seen, i] {
        auto lib = decoder_library();
        if (lib) seen[static_cast<std::size_t>(i)] = *lib;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->path(), fs::path(HALVORN_BIN_DIR) / "halvorn_rawdec.so");
}

struct StatusCase {
  std::string name;  // file name word
  RawError error;
  std::string display;
};

class DecoderStatus : public ::testing::TestWithParam<StatusCase> {};

// Every call that takes a path turns a status into the same error.
TEST_P(DecoderStatus, BecomesItsKindAndText) {
  const auto& c = GetParam();
  const fs::path file = "/photos/" + c.name + ".raw";
  const DecoderLibrary& lib = fake();
  auto probe = lib.probe(file);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), c.error);
  EXPECT_EQ(probe.error().display(), c.display);
  EXPECT_EQ(lib.orientation(file).error(), c.error);
  EXPECT_EQ(lib.layout(file).error(), c.error);
  EXPECT_EQ(lib.open(file).error(), c.error);
  EXPECT_EQ(lib.preview(file).error(), c.error);
  EXPECT_EQ(fake_count("double_open_handles"), 0);
}

// Status -2 keeps its message after "raw decoder panicked: ", and -3 keeps it after "bad call into
// the raw decoder: ". For -4 the message is dropped. Other statuses keep the message as it is. In
// badutf8, \xff and \xfe each become U+FFFD, and the cut \xe2\x82 becomes one. The 600-character
// message comes back as 512.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DecoderStatus,
    ::testing::Values(
        StatusCase{"status-2", RawError::raw("raw decoder panicked: std::bad_alloc"),
                   "raw: raw decoder panicked: std::bad_alloc"},
        StatusCase{"status-3",
                   RawError::unavailable("bad call into the raw decoder: null meta record"),
                   "raw decoder library is not available: bad call into the raw decoder: null "
                   "meta record"},
        StatusCase{"status-4", RawError::unsupported(), "raw: unsupported image structure"},
        StatusCase{"status-7", RawError::raw("Corrupted data or unexpected EOF"),
                   "raw: Corrupted data or unexpected EOF"},
        StatusCase{"badutf8", RawError::raw("bad \uFFFD\uFFFD data \uFFFD"),
                   "raw: bad \uFFFD\uFFFD data \uFFFD"},
        StatusCase{"longmessage", RawError::raw(std::string(512, 'x')),
                   "raw: " + std::string(512, 'x')}),
    [](const auto& info) {
      // gtest parameter names allow only letters, digits and underscores, so "status-2" becomes
      // "status_2".
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST(DecoderCalls, PathThatIsNotUtf8IsRefusedBeforeAnyCall) {
  const fs::path file = std::string("/photos/abort\xff.raw");  // the call would abort
  EXPECT_EQ(fake().probe(file).error(), RawError::unavailable("path is not utf-8"));
  EXPECT_EQ(fake().open(file).error(), RawError::unavailable("path is not utf-8"));
}

TEST(DecoderCalls, OpenWithHandleZeroIsNoImage) {
  EXPECT_EQ(fake().open("/photos/zerohandle.raw").error(),
            RawError::unavailable("decoder returned no image"));
}

TEST(DecoderCalls, ReadsTheRecordsAndClosesTheHandle) {
  auto meta = fake().probe("/photos/a.raw");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->width, 6u);
  EXPECT_EQ(meta->exposure_den, 30u);
  EXPECT_EQ(meta->capture_time_bytes(), "2026:08:12 22:30:00");
  {
    // sixbysix has a 6 x 6 colour pattern, so it is a colour mosaic but not Bayer. The frame stays
    // 6 x 4, giving 24 mosaic samples. Developed sample i is i x 100, so index 5 is 500.
    auto h = fake().open("/photos/sixbysix.raw");
    ASSERT_TRUE(h);
    EXPECT_EQ(fake_count("double_open_handles"), 1);
    EXPECT_TRUE(h->layout().is_colour_mosaic());
    EXPECT_FALSE(h->layout().is_bayer());
    auto mosaic = h->mosaic();
    ASSERT_TRUE(mosaic);
    EXPECT_EQ(mosaic->size(), 24u);
    auto developed = h->develop();
    ASSERT_TRUE(developed);
    EXPECT_EQ(developed->samples().size(), 6u * 4u * 3u);
    EXPECT_EQ(developed->samples()[5], 500);
  }
  // Leaving the block must close the handle and free the developed image.
  EXPECT_EQ(fake_count("double_open_handles"), 0);
  EXPECT_EQ(fake_count("double_live_images"), 0);
}

TEST(DecoderCalls, ShortOrMissingResultsAreUnsupportedAndStillFreed) {
  // shortdevelop returns one sample fewer than 6 x 4 x 3, and nodevelop returns an empty image;
  // both are refused as unsupported.
  for (const char* name : {"shortdevelop", "nodevelop"}) {
    auto h = fake().open(fs::path("/photos") / (std::string(name) + ".raw"));
    ASSERT_TRUE(h) << name;
    EXPECT_EQ(h->develop().error(), RawError::unsupported()) << name;
  }
  {
    // wrongcount reports one sample fewer than 24 from both the mosaic and the scale calls.
    auto h = fake().open("/photos/wrongcount.raw");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->mosaic().error(), RawError::unsupported());
    EXPECT_EQ(h->scale().error(), RawError::unsupported());
  }
  // shortpreview gives 21 bytes where 4 x 2 x 3 = 24 are needed. A live count of 0 shows the
  // refused images were still freed.
  EXPECT_EQ(fake().preview("/photos/shortpreview.raw").error(), RawError::unsupported());
  EXPECT_EQ(fake_count("double_live_images"), 0);
  EXPECT_EQ(fake_count("double_open_handles"), 0);
}

TEST(DecoderCalls, PreviewIsCopiedWithItsOrientation) {
  auto none = fake().preview("/photos/nopreview.raw");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto p = fake().preview("/photos/a.raw");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->width, 4u);
  EXPECT_EQ((*p)->height, 2u);
  EXPECT_EQ((*p)->orientation, 8u);
  ASSERT_EQ((*p)->rgb.size(), 24u);
  EXPECT_EQ((*p)->rgb[23], 23);
  EXPECT_EQ(fake_count("double_live_images"), 0);
}

TEST(DecoderCallsDeathTest, AnAbortInsideTheLibraryEndsTheProcess) {
  // With the threadsafe style, the child process runs the test again from the start, so the abort
  // happens there alone. The empty pattern accepts any output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)fake().probe("/photos/abort.raw"), "");
}

}  // namespace
}  // namespace halvorn::raw
