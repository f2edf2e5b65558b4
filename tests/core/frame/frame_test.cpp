/*
 * Tests Frame construction: create checks the dimensions, then that the buffer length is width *
 * height * 3, and reports failures as error text. make throws std::logic_error on the same faults,
 * sample_count works in 64 bits, clone copies the pixels, and take_pixels moves them out.
 */
#include "core/frame/frame.h"

#include <gtest/gtest.h>

namespace halvorn::core {
namespace {

TEST(Frame, OneByOneHoldsThreeSamples) {
  auto f = Frame::create({1, 2, 3}, 1, 1, InputKind::png);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pixels().size(), 3u);
  EXPECT_EQ(f->kind(), InputKind::png);
}

TEST(Frame, WrongLengthIsRefusedWithBothCounts) {
  auto f = Frame::create({1, 2, 3, 4}, 1, 1, InputKind::jpeg);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().find("rgb buffer length must be width*height*3"), std::string::npos);
  // The message names both the given length, 4, and the expected one, 3.
  EXPECT_NE(f.error().find('4'), std::string::npos);
  EXPECT_NE(f.error().find('3'), std::string::npos);
}

TEST(Frame, ZeroSizeIsRefusedBeforeTheLengthIsLookedAt) {
  for (auto [w, h] : {std::pair{0u, 1u}, {1u, 0u}, {0u, 0u}}) {
    // An empty buffer with one zero dimension reports the dimensions, not the length.
    auto f = Frame::create({}, w, h, InputKind::jpeg);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "frame dimensions must be non-zero");
  }
}

TEST(Frame, SampleCountUsesSixtyFourBits) {
  // 30000 * 30000 * 3 = 2.7e9 exceeds 32-bit range.
  EXPECT_EQ(Frame::sample_count(30000, 30000), 2'700'000'000ull);
  EXPECT_EQ(Frame::sample_count(4294967295u, 4294967295u),
            std::uint64_t{4294967295u} * 4294967295u * 3u);
}

TEST(Frame, MakeThrowsOnAFaultAndCloneCopies) {
  EXPECT_THROW(Frame::make({1}, 1, 1, InputKind::bmp), std::logic_error);
  Frame f = Frame::make({1, 2, 3, 4, 5, 6}, 2, 1, InputKind::raw);
  Frame c = f.clone();
  EXPECT_EQ(c.pixels(), f.pixels());
  EXPECT_EQ(c.width(), 2u);
  // take_pixels is called on an rvalue, so f is not used afterwards.
  auto px = std::move(f).take_pixels();
  EXPECT_EQ(px.size(), 6u);
}

}  // namespace
}  // namespace halvorn::core
