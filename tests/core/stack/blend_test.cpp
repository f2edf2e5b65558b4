/*
 * Checks the blend arithmetic of the stacking accumulator. Each mode is folded frame by frame
 * through Accumulator, then read back three ways: as a float value, as rounded preview levels, and
 * as the finished 16-bit picture. Each readout is compared with worked numbers. The comet and
 * javelin weight helpers are checked bit for bit in single precision, and the vector kernels are
 * checked against their scalar formulas on random data. Resume is tried from each kind of earlier
 * FinalPicture, and average sums are driven past 32 bits to show that levels and finish stay
 * exact.
 */
#include "core/stack/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace halvorn::core {
namespace {

// A 1 x 1 accumulator: three samples, all fed the same value per frame.
struct OnePixel {
  // `frames` goes to create as the series length; the index later given to fold is a position
  // within that series.
  explicit OnePixel(StackSettings settings, std::size_t frames = 1)
      : acc(Accumulator::create(settings, frames, 1, 1)) {}
  // Feeds one frame whose three samples all equal v; index is the frame's place in the series.
  void fold(std::uint16_t v, std::size_t index = 0) {
    const std::vector<std::uint16_t> f(3, v);
    acc.fold(f, index);
  }
  // Reads the rounded 16-bit levels of samples 0 to 2 and returns the first; fold sets all three
  // alike, so they match.
  std::uint16_t level() const {
    std::uint16_t out[3];
    acc.levels(0, 3, out);
    return out[0];
  }
  // Rvalue-qualified because into_final consumes the accumulator, so callers write
  // std::move(p).finished() and must not touch p after it.
  std::vector<std::uint16_t> finished() && { return to_samples16(std::move(acc).into_final()); }
  Accumulator acc;
};

// The middle field is the reverse flag, left off here.
StackSettings mode(BlendMode m, std::uint32_t tail = 0) { return {m, false, tail}; }

TEST(Blend, ArithmeticExamples) {
  struct Case {
    const char* name;
    StackSettings settings;
    std::vector<std::uint16_t> frames;
    float value;             // what previews read
    std::uint16_t level;     // what previews draw
    std::uint16_t finished;  // what finish() gives
  };
  // Worked traces: average of 100 and 300 gives the value (400 + 2/2) / 2 = 200.5, the preview
  // level rounds that to 201, and finish divides the integer sums and gives 200. Comet with tail 1
  // keeps a tenth of the excess, so 0 after 1000 gives 0 + 1000 * 0.1 = 100. A brighter new frame
  // has no excess, so it is kept exactly.
  const Case cases[] = {
      {"lighten", mode(BlendMode::lighten), {100, 300}, 300.0f, 300, 300},
      {"lighten keeps the brightest", mode(BlendMode::lighten), {300, 100}, 300.0f, 300, 300},
      {"average rounds half up", mode(BlendMode::average), {100, 300}, 200.5f, 201, 200},
      {"average", mode(BlendMode::average), {100, 301}, 201.0f, 201, 201},
      {"comet tail 1", mode(BlendMode::comet, 1), {1000, 0}, 100.0f, 100, 100},
      {"comet tail 0 counts as 1", mode(BlendMode::comet, 0), {1000, 0}, 100.0f, 100, 100},
      {"comet brighter frame wins exactly",
       mode(BlendMode::comet, 7),
       {1000, 12345},
       12345.0f,
       12345,
       12345},
      {"javelin first pass is a lighten stack",
       mode(BlendMode::javelin),
       {100, 300, 200},
       300.0f,
       300,
       300},
  };
  for (const auto& c : cases) {
    OnePixel p(c.settings, c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) p.fold(c.frames[i], i);
    // The three readouts are checked in this order because finished moves the accumulator out and
    // must come last.
    EXPECT_FLOAT_EQ(p.acc.value(0), c.value) << c.name;
    EXPECT_EQ(p.level(), c.level) << c.name;
    EXPECT_EQ(std::move(p).finished(), std::vector<std::uint16_t>(3, c.finished)) << c.name;
  }
}

// The expected 1000 * 0.1^(k/10) means each dark frame scales the remaining excess by 0.1^(1/10),
// so after the full tail of 10 frames it is 100.
TEST(Blend, CometExcessFadesToATenthOverTheTail) {
  OnePixel p(mode(BlendMode::comet, 10));
  p.fold(1000);
  for (int k = 1; k <= 10; ++k) {
    p.fold(0);
    EXPECT_NEAR(p.acc.value(0), 1000.0 * std::pow(0.1, k / 10.0), 1e-2) << "after " << k;
  }
  EXPECT_EQ(p.level(), 100);
}

// Exact equality, not a tolerance: the helpers must give the same float bits as these
// single-precision expressions.
TEST(Blend, SinglePrecisionConstants) {
  EXPECT_EQ(comet_decay(0), 0.1f);
  EXPECT_EQ(comet_decay(1), 0.1f);
  EXPECT_EQ(comet_decay(4), std::pow(0.1f, 0.25f));
  EXPECT_EQ(javelin_centre(0), 0.0f);
  EXPECT_EQ(javelin_centre(1), 0.0f);
  EXPECT_EQ(javelin_centre(2), 0.5f);
  EXPECT_EQ(javelin_centre(5), 2.0f);

  // With five frames the centre is 2 and the weights run 0.1, 0.1^0.5, 1, 0.1^0.5, 0.1. The middle
  // frame gets full weight and the ends fall to a tenth.
  const float c5 = javelin_centre(5);
  const float expected5[] = {0.1f, std::pow(0.1f, 0.5f), 1.0f, std::pow(0.1f, 0.5f), 0.1f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(javelin_weight(i, c5), expected5[i]) << i;
  // With two frames the centre 0.5 lies between them, so both get 0.1^0.5; a single frame, centre
  // 0, gets weight 1.
  EXPECT_EQ(javelin_weight(0, javelin_centre(2)), std::pow(0.1f, 0.5f));
  EXPECT_EQ(javelin_weight(1, javelin_centre(2)), std::pow(0.1f, 0.5f));
  EXPECT_EQ(javelin_weight(0, javelin_centre(1)), 1.0f);
}

// Javelin as the pipeline drives it: every frame once, the switch, every
// frame again.
std::vector<float> javelin(const std::vector<std::vector<std::uint16_t>>& frames) {
  // Each frame is one row of width * 3 samples, so width is the sample count over 3.
  const std::uint32_t width = static_cast<std::uint32_t>(frames[0].size() / 3);
  auto acc = Accumulator::create(mode(BlendMode::javelin), frames.size(), width, 1);
  for (std::size_t i = 0; i < frames.size(); ++i) acc.fold(frames[i], i);
  // The pass flag must not flip just because every frame was folded; only begin_second_pass
  // switches it.
  EXPECT_FALSE(acc.in_second_pass());
  acc.begin_second_pass();
  EXPECT_TRUE(acc.in_second_pass());
  for (std::size_t i = 0; i < frames.size(); ++i) acc.fold(frames[i], i);
  // Javelin finishes as a float picture; std::get throws if the variant holds another alternative.
  return std::get<std::vector<float>>(std::move(acc).into_final());
}

TEST(Blend, JavelinAddsTheLargestWeightedExcessToTheMinimum) {
  // Sample 0: the peak sits on frame 3 (weight 0.1^0.5); sample 1 on the
  // middle frame (weight 1); sample 2 on the first frame (weight 0.1).
  const std::vector<std::vector<std::uint16_t>> frames = {
      {100, 50, 1100}, {500, 50, 100}, {300, 1050, 100}, {900, 50, 100}, {100, 50, 100}};
  const auto out = javelin(frames);
  const float w1 = std::pow(0.1f, 0.5f);
  // Sample 0 has minimum 100. Frame 3 (900) gives 800 * 0.1^0.5 ≈ 253, which beats frame 2 (200 *
  // 1 = 200) and frame 1 (400 * 0.1^0.5 ≈ 126).
  EXPECT_FLOAT_EQ(out[0], 100.0f + 800.0f * w1);
  EXPECT_FLOAT_EQ(out[1], 1050.0f);
  EXPECT_FLOAT_EQ(out[2], 100.0f + 1000.0f * 0.1f);
}

// With identical frames the minimum equals every frame, so every excess is zero and the result is
// the frame itself, 0 and 65535 included.
TEST(Blend, JavelinOfIdenticalFramesIsThatFrame) {
  const std::vector<std::uint16_t> f = {0, 1, 777, 40000, 65535, 12};
  const auto out = javelin({f, f, f, f});
  EXPECT_EQ(out, std::vector<float>(f.begin(), f.end()));
}

TEST(Blend, FinishConversions) {
  EXPECT_EQ(to_samples16(FinalPicture{std::vector<std::uint16_t>{1, 65535}}),
            (std::vector<std::uint16_t>{1, 65535}));
  EXPECT_EQ(to_samples16(FinalPicture{
                std::vector<float>{-3.2f, 0.49f, 0.5f, 1.5f, 2.4999f, 65534.5f, 65535.6f, 1e9f}}),
            (std::vector<std::uint16_t>{0, 0, 1, 2, 2, 65535, 65535, 65535}));
  EXPECT_EQ(to_samples16(FinalPicture{AverageSums{{401, 400, 0, 4294967295u}, 2}}),
            (std::vector<std::uint16_t>{201, 200, 0, 65535}));
  // A count of 0 counts as 1.
  EXPECT_EQ(to_samples16(FinalPicture{AverageSums{{7}, 0}}), (std::vector<std::uint16_t>{7}));
}

// Resume rebuilds an accumulator from a finished picture. Lighten rounds and clamps the floats
// (200.5 to 201, 70000 to 65535). Comet takes the rounded averages of the sums (401 over 2 gives
// 201). Average keeps the raw sums and count, so later folds extend them.
TEST(Blend, ResumeConvertsTheEarlierPictureToTheMode) {
  const auto sums = FinalPicture{AverageSums{{401, 0, 9}, 2}};
  const auto floats = FinalPicture{std::vector<float>{200.5f, 0.2f, 70000.0f}};

  auto lighten = Accumulator::resume(mode(BlendMode::lighten), 1, floats, 1, 1);
  EXPECT_EQ(lighten.value(0), 201.0f);
  EXPECT_EQ(lighten.value(2), 65535.0f);

  auto comet = Accumulator::resume(mode(BlendMode::comet), 1, sums, 1, 1);
  EXPECT_EQ(comet.value(0), 201.0f);
  EXPECT_EQ(comet.value(2), 5.0f);  // (9 + 1) / 2

  auto average = Accumulator::resume(mode(BlendMode::average), 1, sums, 1, 1);
  const std::vector<std::uint16_t> f = {99, 0, 0};
  average.fold(f, 0);  // (401 + 99) / 3
  EXPECT_EQ(std::get<AverageSums>(std::move(average).into_final()), (AverageSums{{500, 0, 9}, 3}));

  // Plain 16-bit samples become sums with a count of 1.
  auto from16 = Accumulator::resume(mode(BlendMode::average), 1,
                                    FinalPicture{std::vector<std::uint16_t>{10, 20, 30}}, 1, 1);
  EXPECT_EQ(std::get<AverageSums>(std::move(from16).into_final()), (AverageSums{{10, 20, 30}, 1}));

  // Javelin keeps the picture as its trail and starts its minimum at white.
  auto jav = Accumulator::resume(mode(BlendMode::javelin), 3, floats, 1, 1);
  jav.begin_second_pass();
  EXPECT_EQ(jav.value(0), 65535.0f);
}

// The vector clones must compute exactly what the plain formulas give, over
// lengths that leave scalar tails and at unaligned starts.
TEST(BlendKernels, MatchScalarFormulas) {
  // Fixed seed, so any mismatch reproduces.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(0, 65535);
  const std::size_t n = 1037;
  // Every buffer has one spare leading element. The kernels run on data() + 1, so they start one
  // element past the allocation, and element 0 must stay untouched.
  std::vector<std::uint16_t> frame(n + 1), min(n + 1), acc16(n + 1);
  std::vector<float> accf(n + 1), trail(n + 1);
  std::vector<std::uint64_t> sums(n + 1);
  std::vector<std::uint32_t> sums32(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    frame[k] = static_cast<std::uint16_t>(sample(rng));
    min[k] = static_cast<std::uint16_t>(sample(rng));
    acc16[k] = static_cast<std::uint16_t>(sample(rng));
    // Scaled to non-integer floats so comet's subtraction and multiply work on fractions.
    accf[k] = static_cast<float>(sample(rng)) * 1.37f;
    trail[k] = static_cast<float>(sample(rng)) * 0.91f;
    // Past 32 bits, where a long average lives.
    sums[k] = static_cast<std::uint64_t>(sample(rng)) * 1000000u;
    // At most 65535 * 1000, which leaves room in 32 bits to add one 16-bit sample without
    // wrapping.
    sums32[k] = static_cast<std::uint32_t>(sample(rng)) * 1000u;
  }
  const float d = comet_decay(13);
  const float w = javelin_weight(3, javelin_centre(11));

  auto l = acc16;
  kernels::lighten(l.data() + 1, frame.data() + 1, n);
  auto c = accf;
  kernels::comet(c.data() + 1, frame.data() + 1, n, d);
  auto s = sums;
  kernels::average(s.data() + 1, frame.data() + 1, n);
  auto s32 = sums32;
  kernels::add_levels(s32.data() + 1, frame.data() + 1, n);
  // javelin_first updates a copy of both min and trail.
  auto m1 = min;
  auto t1 = trail;
  kernels::javelin_first(m1.data() + 1, t1.data() + 1, frame.data() + 1, n);
  // javelin_second gets min itself, not a copy. The reference below reads min afterwards, so this
  // also requires the second pass to leave the minimum unchanged.
  auto t2 = trail;
  kernels::javelin_second(min.data() + 1, t2.data() + 1, frame.data() + 1, n, w);

  for (std::size_t k = 1; k <= n; ++k) {
    // ASSERT_EQ on floats is exact: the vector clones must perform the same single-precision
    // operations as these expressions.
    const float f = frame[k];
    ASSERT_EQ(l[k], std::max(acc16[k], frame[k])) << k;
    ASSERT_EQ(c[k], f + std::max(accf[k] - f, 0.0f) * d) << k;
    ASSERT_EQ(s[k], sums[k] + frame[k]) << k;
    ASSERT_EQ(s32[k], sums32[k] + frame[k]) << k;
    ASSERT_EQ(m1[k], std::min(min[k], frame[k])) << k;
    ASSERT_EQ(t1[k], std::max(trail[k], f)) << k;
    const float mk = min[k];
    ASSERT_EQ(t2[k], std::max(trail[k], mk + std::max(f - mk, 0.0f) * w)) << k;
  }
  // The untouched first element proves the kernels stay inside their range.
  EXPECT_EQ(l[0], acc16[0]);
  EXPECT_EQ(t2[0], trail[0]);
  EXPECT_EQ(s[0], sums[0]);
}

// 65538 full-scale frames overflow 32-bit sums; the average must stay white,
// in the final picture and in the preview levels alike.
TEST(Blend, AverageOfMoreFramesThan32BitSumsHoldStaysExact) {
  auto acc = Accumulator::create(mode(BlendMode::average), 1, 1, 1);
  const std::vector<std::uint16_t> white = {65535, 65535, 65535};
  const std::vector<std::uint16_t> mixed = {65535, 1, 0};
  // Alternating from frame 0 over 65545 frames gives 32773 white and 32772 mixed ones. Sample 0
  // then sums to 65545 * 65535, which is past 2^32.
  constexpr std::size_t kFrames = 65538 + 7;
  for (std::size_t i = 0; i < kFrames; ++i) acc.fold(i % 2 == 0 ? white : mixed, i);
  std::uint16_t levels[3] = {};
  acc.levels(0, 3, levels);
  // The level for (sum + n/2) / n ≈ 65535.5 is clamped to 65535 rather than rounded to 65536.
  EXPECT_EQ(levels[0], 65535);
  // Sample 2 sums 32773 * 65535; with the half-count added and divided by 65545 that gives about
  // 32768.5 - 0.0001, so it rounds to 32768.
  EXPECT_EQ(levels[2], 32768);
  EXPECT_NEAR(acc.value(0), 65535.5f, 0.01f);  // (sum + n/2) / n, not yet rounded
  const auto out = to_samples16(std::move(acc).into_final());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{65535, 32768, 32768}));
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

TEST(BlendKernels, LevelsRoundHalvesAwayFromZeroAndClamp) {
  std::vector<float> values = {
      0.0f,      0.49999997f, 0.5f,     1.5f, 2.5f,       -0.5f,    -7.0f,
      65534.49f, 65534.5f,    65535.4f, 1e9f, 8388607.5f, 1234.75f, std::nextafter(0.5f, 0.0f)};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> any(-10.0f, 70000.0f);
  // Random values reaching below 0 and above 65535 hit the clamp at both ends.
  for (int k = 0; k < 2000; ++k) values.push_back(any(rng));
  std::vector<std::uint16_t> out(values.size());
  kernels::levels_from_floats(values.data(), out.data(), values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Halves away from zero worked out in double, where v + 0.5 is exact:
    // some C runtimes' roundf take 0.49999997 up to 1.
    const double v = values[k];
    const double r = std::clamp(std::trunc(v + (v < 0 ? -0.5 : 0.5)), 0.0, 65535.0);
    ASSERT_EQ(out[k], static_cast<std::uint16_t>(r)) << values[k];
  }

  // Average levels: (sum + count/2) / count, then rounded.
  struct Case {
    std::uint64_t sum, count;
    std::uint16_t level;
  };
  // {400, 2}: (400 + 1) / 2 = 200.5 rounds to 201. {4, 4}: (4 + 2) / 4 = 1.5 rounds to 2. A count
  // of 0 acts as 1, so 9 stays 9. 4294901895 is 65535 * 65537, and the 65538-frame sum exceeds 32
  // bits; both must give 65535.
  const Case cases[] = {{400, 2, 201},
                        {401, 2, 201},
                        {0, 0, 0},
                        {9, 0, 9},
                        {5, 3, 2},
                        {4, 4, 2},
                        {7, 4, 2},
                        {4294901895u, 65537, 65535},
                        {131069, 2, 65535},
                        {65538ull * 65535, 65538, 65535},
                        {100000ull * 30000 - 50000, 100000, 30000}};
  for (const auto& c : cases) {
    std::uint16_t level = 0;
    // One count serves the whole run of n sums.
    kernels::levels_from_sums(&c.sum, &level, 1, c.count);
    EXPECT_EQ(level, c.level) << c.sum << " / " << c.count;
  }
}

}  // namespace
}  // namespace halvorn::core
