#include "core/frame/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvorn::core {
namespace {

constexpr std::size_t kFrame = std::size_t{3} << 22;  // 24 MiB of samples

TEST(FrameBuffers, LargeBuffersStartZeroed) {
  const auto a = large_buffer16(kFrame);
  ASSERT_EQ(a.size(), kFrame);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint16_t v) { return v == 0; }));
  EXPECT_EQ(large_buffer8(100).size(), 100u);
}

// A spent frame's storage comes back for the next frame of its size, values
// and all (nobody pays to zero what is about to be overwritten); another size
// or a released pool gets fresh zeroed memory.
TEST(FrameBuffers, SpentFramesAreReusedBySizeUntilReleased) {
  release_recycled_buffers();
  auto spent = overwritable_buffer16(kFrame);
  ASSERT_EQ(spent.size(), kFrame);
  spent[7] = 1234;
  const std::uint16_t* storage = spent.data();
  recycle_frame_buffer(std::move(spent));

  auto other = overwritable_buffer16(kFrame + 3);
  EXPECT_NE(other.data(), storage);
  EXPECT_EQ(other[7], 0);

  auto again = overwritable_buffer16(kFrame);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again[7], 1234);

  recycle_frame_buffer(std::move(again));
  release_recycled_buffers();
  auto fresh = overwritable_buffer16(kFrame);
  EXPECT_EQ(fresh[7], 0);
}

TEST(FrameBuffers, KeepsOnlyAFewLargeBuffers) {
  release_recycled_buffers();
  // Small buffers are never kept.
  std::vector<std::uint16_t> small(16, 5);
  recycle_frame_buffer(std::move(small));
  EXPECT_EQ(overwritable_buffer16(16)[0], 0);

  // Three frames spent at once: two are kept, the third is freed.
  auto a = overwritable_buffer16(kFrame), b = large_buffer16(kFrame), c = large_buffer16(kFrame);
  const std::uint16_t* pa = a.data();
  const std::uint16_t* pb = b.data();
  recycle_frame_buffer(std::move(a));
  recycle_frame_buffer(std::move(b));
  recycle_frame_buffer(std::move(c));
  auto x = overwritable_buffer16(kFrame), y = overwritable_buffer16(kFrame);
  EXPECT_TRUE((x.data() == pa && y.data() == pb) || (x.data() == pb && y.data() == pa));
  release_recycled_buffers();
}

}  // namespace
}  // namespace halvorn::core
