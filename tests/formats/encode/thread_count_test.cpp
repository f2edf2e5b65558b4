/*
 * Checks that every parallel writer here (PNG at 16 and 8 bits, deflated TIFF at 16 and 8 bits,
 * and 8-bit PSD) gives byte-identical output when TBB is limited to one thread and when it is not.
 * Each writer is a lambda that returns its bytes, and the loop runs each one twice over the same
 * test picture.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <functional>

#include "formats/encode/encode_test_support.h"
#include "formats/encode/png.h"
#include "formats/encode/psd.h"
#include "formats/encode/tiff.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The parallel writers cut their work by rows, not by threads: the bytes must
// not depend on how many threads ran.
TEST(ParallelWriters, SameBytesOnOneThreadAndOnMany) {
  const std::uint32_t w = 700, h = 500;
  const auto px = encode_testing::test_picture(w, h, 4, 3000);
  const std::pair<const char*, std::function<Bytes()>> writers[] = {
      {"png 16",
       [&] {
         MemoryWriter out;
         // The block_bytes values are small next to the picture's data, so each PNG is cut into
         // many blocks that can run on different threads.
         EXPECT_TRUE(write_png(out, px, w, h, true, {.block_bytes = 100000}));
         return std::move(out).take();
       }},
      {"png 8",
       [&] {
         MemoryWriter out;
         EXPECT_TRUE(write_png(out, px, w, h, false, {.block_bytes = 30000}));
         return std::move(out).take();
       }},
      {"tiff 16", [&] { return *encode_tiff(px, w, h, true, TiffCompression::deflate); }},
      {"tiff 8", [&] { return *encode_tiff(px, w, h, false, TiffCompression::deflate); }},
      {"psd 8",
       [&] {
         MemoryWriter out;
         EXPECT_TRUE(write_psd(out, px, w, h, false, std::nullopt));
         return std::move(out).take();
       }},
  };
  for (const auto& [name, write] : writers) {
    Bytes one;
    {
      // Limits TBB to one worker while limit lives. The inner braces end it before the second,
      // unrestricted run.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      one = write();
    }
    const Bytes many = write();
    // An empty result would make the equality check below pass trivially.
    EXPECT_FALSE(one.empty()) << name;
    EXPECT_EQ(one, many) << name;
  }
}

}  // namespace
}  // namespace halvorn::formats
