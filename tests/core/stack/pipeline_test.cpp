/*
 * Tests the stacking pipeline end to end. TestSource serves synthetic frames with per-frame delays
 * and scripted failures or exceptions. RecordingSink records each progress, pass, preview and skip
 * callback and flags any made off the calling thread. run() wires both into stack() with four
 * loaders. Pictures are compared with folded(), which replays the same frames through an
 * Accumulator directly in a chosen order, so a match proves fold order. Further tests cover
 * reference-size voting, loader count, errors, cancel and pause, the state sink, calm blending,
 * continuing an earlier result, and preview sizing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "core/stack/render.h"
#include "core/stack/stack.h"

namespace halvorn::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ok returns a frame, fail returns an error string, fault throws from load.
enum class Outcome { ok, fail, fault };

// Sample k of frame i: a pattern that differs per frame, so order-dependent
// modes give order-dependent results.
std::uint16_t sample(std::size_t i, std::size_t k) {
  // The modulus keeps the base at most 4098, so a sample is at most 4098 * 15 = 61470 and fits 16
  // bits.
  return static_cast<std::uint16_t>(((i * 7919 + k * 31) % 4099) * 15);
}

// An in-memory series whose loads take a pseudo-random few milliseconds, so
// that several loaders finish out of order, and can fail or throw.
class TestSource : public FrameSource {
 public:
  // probed and decoded start equal; tests change decoded entries to make a frame load at a size
  // its probe did not report.
  TestSource(std::size_t n, FrameSize size)
      : probed(n, size), decoded(n, size), attempts_(n), jitter_(true) {
    for (auto& a : attempts_) a = 0;
  }

  std::vector<FrameSize> probed;
  std::vector<FrameSize> decoded;
  // Outcome of load attempt `attempt` (0 = first) of frame i.
  std::function<Outcome(std::size_t i, unsigned attempt)> outcome = [](std::size_t, unsigned) {
    return Outcome::ok;
  };
  // Runs at the start of every load on the loader thread, before the outcome is chosen; tests use
  // it to stall loads or record timing.
  std::function<void(std::size_t i)> on_load = [](std::size_t) {};
  bool jitter() const { return jitter_; }
  void set_jitter(bool on) { jitter_ = on; }

  std::size_t count() const override { return probed.size(); }
  FrameSize probed_size(std::size_t i) const override { return probed[i]; }
  // Called concurrently from loader threads through a const reference, hence the mutable atomics.
  // Order: count the load, run the hook, take the attempt number, sleep, then apply the scripted
  // outcome.
  [[nodiscard]] std::expected<Frame, std::string> load(std::size_t i) const override {
    loads.fetch_add(1);
    on_load(i);
    const unsigned attempt = attempts_[i].fetch_add(1);
    // The delay is a fixed function of i below 3 ms, so loads of different frames finish out of
    // order.
    if (jitter_) std::this_thread::sleep_for(std::chrono::microseconds((i * 2654435761u) % 3000));
    switch (outcome(i, attempt)) {
      case Outcome::fail:
        return std::unexpected("broken " + std::to_string(i));
      case Outcome::fault:
        // The pipeline must turn this exception into a skip; the ordered-modes test expects it as
        // LoadFailed with a fixed message.
        throw std::runtime_error("boom");
      case Outcome::ok:
        break;
    }
    return make_frame(i, decoded[i]);
  }

  // Static so folded() can rebuild exactly the frames a source serves, without going through load.
  static Frame make_frame(std::size_t i, FrameSize s) {
    std::vector<std::uint16_t> px(Frame::sample_count(s.width, s.height));
    for (std::size_t k = 0; k < px.size(); ++k) px[k] = sample(i, k);
    return Frame::make(std::move(px), s.width, s.height, InputKind::png);
  }

  // Counts every call to load, failing and throwing ones included.
  mutable std::atomic<int> loads{0};

 private:
  // One counter per frame, so frame i's attempts are counted apart from any other frame's.
  mutable std::vector<std::atomic<unsigned>> attempts_;
  bool jitter_;
};

// a and b depend on kind: frame index and total for progress, k and n for pass, width and height
// for preview, frame index and 0 for skipped.
struct Event {
  enum Kind { progress, pass, preview, skipped } kind;
  std::size_t a = 0;
  std::size_t b = 0;
  bool operator==(const Event&) const = default;
};

// Keeps every callback in arrival order so tests can check sequence, timing and thread.
class RecordingSink : public ProgressSink {
 public:
  std::vector<Event> events;
  std::vector<std::uint32_t> millis;
  std::vector<Preview> previews;
  std::vector<std::chrono::steady_clock::time_point> preview_times;
  std::vector<std::pair<std::size_t, SkipReason>> skips;
  std::function<void(std::size_t progress_calls)> on_progress = [](std::size_t) {};
  // Captured when the sink is built on the test thread, the thread that calls stack(). The vectors
  // have no lock, so callbacks must all come on that thread.
  std::thread::id caller = std::this_thread::get_id();
  bool wrong_thread = false;

  void progress(std::size_t i, std::size_t total, std::uint32_t ms) override {
    check_thread();
    events.push_back({Event::progress, i, total});
    millis.push_back(ms);
    // Counted after the push, so the hook sees 1 on the first progress call.
    on_progress(progress_indices().size());
  }
  void pass(unsigned k, unsigned n) override {
    check_thread();
    events.push_back({Event::pass, k, n});
  }
  void preview(const Preview& p) override {
    check_thread();
    events.push_back({Event::preview, p.width, p.height});
    previews.push_back(p);
    preview_times.push_back(std::chrono::steady_clock::now());
  }
  void skipped(std::size_t i, const SkipReason& r) override {
    check_thread();
    events.push_back({Event::skipped, i, 0});
    skips.emplace_back(i, r);
  }

  std::vector<std::size_t> progress_indices() const {
    std::vector<std::size_t> out;
    for (const auto& e : events) {
      if (e.kind == Event::progress) out.push_back(e.a);
    }
    return out;
  }

 private:
  void check_thread() {
    if (std::this_thread::get_id() != caller) wrong_thread = true;
  }
};

// Four loaders, started together.
PipelineTuning four_loaders() {
  // Five processors yield four loaders by loader_count (see LoaderCount); zero stagger starts them
  // all at once.
  PipelineTuning t;
  t.loader_stagger = 0ms;
  t.processors = 5;
  return t;
}

// Keeps the bytes of the latest delivery; answer receives the frames stacked so far, and its
// result is what receive returns to the pipeline.
struct Collector : StateSink {
  std::function<bool(std::uint64_t)> answer = [](std::uint64_t) { return true; };
  std::vector<std::uint8_t> last;
  int calls = 0;
  bool receive(std::span<const std::uint8_t> rgb, std::uint32_t, std::uint32_t,
               std::uint64_t frames_stacked) override {
    ++calls;
    last.assign(rgb.begin(), rgb.end());
    return answer(frames_stacked);
  }
};

[[nodiscard]] std::expected<StackResult, StackError> run(
    const TestSource& source, StackSettings settings, RecordingSink& sink,
    const StackControl& control = {}, StateSink* state = nullptr, const CalmSettings& calm = {},
    std::optional<StackResult> earlier = std::nullopt) {
  // Control, earlier result and state sink default to none; previews keep the tuning's default.
  return stack({.source = source,
                .settings = settings,
                .sink = sink,
                .control = &control,
                .earlier = std::move(earlier),
                .state_sink = state,
                .calm = calm,
                .tuning = four_loaders()});
}

// The picture a mode gives when the frames are folded one by one in `order`.
std::vector<std::uint16_t> folded(StackSettings settings, std::size_t n, FrameSize size,
                                  const std::vector<std::size_t>& order, bool javelin_switch_at_n) {
  // With javelin_switch_at_n, order lists the series twice, and its second half is folded after
  // begin_second_pass.
  auto acc = Accumulator::create(settings, n, size.width, size.height);
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (javelin_switch_at_n && p == order.size() / 2) acc.begin_second_pass();
    const Frame f = TestSource::make_frame(order[p], size);
    acc.fold(f.pixels(), order[p]);
  }
  return to_samples16(std::move(acc).into_final());
}

constexpr FrameSize kSmall{5, 3};

TEST(Pipeline, OrderedModesFoldInSeriesOrderAndReportEachSkipOnce) {
  struct Case {
    const char* name;
    StackSettings settings;
    bool state_sink;
  };
  // Reversed comet checks that the fold order flips with the series.
  const Case cases[] = {
      {"comet", {BlendMode::comet, false, 4}, false},
      {"comet reversed", {BlendMode::comet, true, 3}, false},
      {"javelin", {BlendMode::javelin, false, 0}, false},
      {"lighten with a state sink", {BlendMode::lighten, false, 0}, true},
  };
  const std::size_t n = 24;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSource source(n, kSmall);
    // 5 always fails, 9 always faults, 14 comes out the wrong size.
    source.outcome = [](std::size_t i, unsigned) {
      return i == 5 ? Outcome::fail : i == 9 ? Outcome::fault : Outcome::ok;
    };
    // Frame 14 probes 5 x 3 but decodes 3 x 5, so its mismatch shows only once loaded.
    source.decoded[14] = {3, 5};
    RecordingSink sink;
    Collector state;
    auto result = run(source, c.settings, sink, {}, c.state_sink ? &state : nullptr);
    ASSERT_TRUE(result) << to_string(result.error());

    std::vector<std::size_t> series;
    // Series order: reversed runs go from n - 1 down to 0.
    for (std::size_t i = 0; i < n; ++i) series.push_back(c.settings.reverse ? n - 1 - i : i);
    std::vector<std::size_t> good;
    for (std::size_t i : series) {
      if (i != 5 && i != 9 && i != 14) good.push_back(i);
    }
    EXPECT_EQ(result->used_indices, good);
    EXPECT_EQ(result->frames_stacked, good.size());

    const bool javelin = c.settings.mode == BlendMode::javelin;
    std::vector<std::size_t> progress = good;
    // Javelin reports progress for each good frame once per pass.
    if (javelin) progress.insert(progress.end(), good.begin(), good.end());
    EXPECT_EQ(sink.progress_indices(), progress);

    // Each bad frame once, in fold order, even though javelin meets it twice.
    ASSERT_EQ(sink.skips.size(), 3u);
    // A reversed run meets 14 first and 5 last; 9 sits in the middle either way.
    const std::size_t first = c.settings.reverse ? 14 : 5, last = c.settings.reverse ? 5 : 14;
    EXPECT_EQ(sink.skips[0].first, first);
    EXPECT_EQ(sink.skips[1].first, 9u);
    EXPECT_EQ(sink.skips[2].first, last);
    const auto reason = [&](std::size_t i) {
      for (const auto& [index, r] : sink.skips) {
        if (index == i) return r;
      }
      return SkipReason{};
    };
    EXPECT_EQ(reason(5), SkipReason(LoadFailed{"broken 5"}));
    // The thrown exception reaches the sink as this fixed message, not as its own text.
    EXPECT_EQ(reason(9), SkipReason(LoadFailed{"frame loader panicked"}));
    EXPECT_EQ(reason(14), SkipReason(DimensionMismatch{kSmall, {3, 5}}));
    EXPECT_EQ(result->skipped.size(), 3u);

    // Matching the direct fold proves the fold order and, for javelin, where the second pass
    // starts.
    EXPECT_EQ(finish(std::move(*result)).samples,
              folded(c.settings, n, kSmall, javelin ? progress : good, javelin));
    EXPECT_FALSE(sink.wrong_thread);
  }
}

TEST(Pipeline, JavelinReportsBothPassesAndTwiceTheProgress) {
  const std::size_t n = 6;
  TestSource source(n, kSmall);
  RecordingSink sink;
  auto result = run(source, {BlendMode::javelin, false, 0}, sink);
  ASSERT_TRUE(result);
  std::vector<Event> passes_and_progress;
  for (const auto& e : sink.events) {
    if (e.kind != Event::preview) passes_and_progress.push_back(e);
  }
  // One pass event before each pass's n progress events: 2n + 2 in all.
  ASSERT_EQ(passes_and_progress.size(), 2 * n + 2);
  EXPECT_EQ(passes_and_progress[0], (Event{Event::pass, 1, 2}));
  EXPECT_EQ(passes_and_progress[n + 1], (Event{Event::pass, 2, 2}));
  // The second pass starts its indices again at 0 and reports a total of 2n, counting both passes.
  EXPECT_EQ(passes_and_progress[n + 2], (Event{Event::progress, 0, 2 * n}));
  EXPECT_EQ(result->frames_stacked, n);
  EXPECT_EQ(result->used_indices.size(), n);
}

TEST(Pipeline, JavelinFrameFailingOnlyInTheSecondPassIsReportedOnce) {
  const std::size_t n = 5;
  TestSource source(n, kSmall);
  // Frame 0 breaks on its second load, before the second pass has begun;
  // frame 3 breaks on its second load, after it has; frame 2 breaks on both.
  source.outcome = [](std::size_t i, unsigned attempt) {
    if (i == 2) return Outcome::fail;
    return (i == 0 || i == 3) && attempt == 1 ? Outcome::fail : Outcome::ok;
  };
  RecordingSink sink;
  auto result = run(source, {BlendMode::javelin, false, 0}, sink);
  ASSERT_TRUE(result);
  std::vector<std::size_t> skipped;
  for (const auto& s : sink.skips) skipped.push_back(s.first);
  EXPECT_THAT(skipped, ElementsAre(2, 0, 3));
  EXPECT_EQ(result->skipped.size(), 3u);
  // Their trails are missing from the picture, so they do not count as stacked.
  EXPECT_THAT(result->used_indices, ElementsAre(1, 4));
  EXPECT_EQ(result->frames_stacked, 2u);
  // First-pass progress includes 0 and 3, whose first loads succeed; the second pass reports only
  // 1 and 4.
  EXPECT_THAT(sink.progress_indices(), ElementsAre(0, 1, 3, 4, 1, 4));
}

TEST(Pipeline, ArrivalOrderDoesNotChangeLightenOrAverage) {
  for (BlendMode m : {BlendMode::lighten, BlendMode::average}) {
    TestSource source(16, kSmall);
    RecordingSink sink;
    // reverse is set, yet the picture must equal a forward fold; with four delayed loaders,
    // arrival order also differs from series order.
    auto result = run(source, {m, true, 0}, sink);
    ASSERT_TRUE(result);
    std::vector<std::size_t> used = result->used_indices;
    std::sort(used.begin(), used.end());
    std::vector<std::size_t> all(16);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(used, all);
    EXPECT_EQ(finish(std::move(*result)).samples, folded({m, false, 0}, 16, kSmall, all, false));
  }
}

TEST(Pipeline, LoadsStayWithinTheWindowWhileAnEarlyFrameIsSlow) {
  // Frame 0 takes long; the others are instant. Ordered folding cannot move
  // past frame 0, so loaders must not run more than 2L positions ahead.
  const std::size_t n = 60;
  TestSource source(n, kSmall);
  // Jitter off, so frame 0's 150 ms stall is the only delay.
  source.set_jitter(false);
  std::atomic<bool> first_done{false};
  std::mutex mutex;
  std::set<std::size_t> started_early;
  // Frame 0's hook sleeps 150 ms; any other frame whose load begins before that ends is recorded.
  source.on_load = [&](std::size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(150ms);
      first_done = true;
    } else if (!first_done) {
      std::lock_guard lock(mutex);
      started_early.insert(i);
    }
  };
  RecordingSink sink;
  auto result = run(source, {BlendMode::comet, false, 0}, sink);
  ASSERT_TRUE(result);
  // Some frames must have started early, or the bound below would hold trivially.
  ASSERT_FALSE(started_early.empty());
  EXPECT_LT(*started_early.rbegin(), 8u);  // W = 2 * 4
  EXPECT_EQ(result->frames_stacked, n);
}

TEST(Pipeline, ReferenceSizeIsTheMostCommonWithTies) {
  struct Case {
    const char* name;
    std::vector<FrameSize> probed;
    std::optional<FrameSize> reference;
  };
  // Ties go to the larger area, then the larger width, then the larger height. A size with either
  // side 0 gets no vote, and with no votes there is no reference.
  const Case cases[] = {
      {"majority",
       {{6000, 4000}, {4000, 6000}, {6000, 4000}, {4000, 6000}, {6000, 4000}},
       FrameSize{6000, 4000}},
      {"tie: equal area, larger width",
       {{4000, 6000}, {4000, 6000}, {6000, 4000}, {6000, 4000}},
       FrameSize{6000, 4000}},
      {"tie: larger area",
       {{6000, 4000}, {5000, 5000}, {6000, 4000}, {5000, 5000}},
       FrameSize{5000, 5000}},
      {"tie: same width, larger height", {{10, 20}, {10, 30}}, FrameSize{10, 30}},
      {"unknown sizes are not counted", {{0, 0}, {0, 0}, {7, 0}, {8, 9}}, FrameSize{8, 9}},
      {"nothing known", {{0, 0}, {0, 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The {1, 1} size is replaced at once; count() follows probed, so the source has as many
    // frames as the case.
    TestSource source(c.probed.size(), {1, 1});
    source.probed = c.probed;
    EXPECT_EQ(reference_size(source), c.reference) << c.name;
  }
}

TEST(Pipeline, FramesOfAnotherSizeAreSkippedAndUnknownProbesStillFold) {
  TestSource source(6, {6, 4});
  // Three 6 x 4 votes beat two 4 x 6 ones, and frame 5's {0, 0} probe does not vote. Frame 5 still
  // decodes at 6 x 4 and folds.
  source.probed = {{6, 4}, {4, 6}, {6, 4}, {4, 6}, {6, 4}, {0, 0}};
  source.decoded = {{6, 4}, {4, 6}, {6, 4}, {4, 6}, {6, 4}, {6, 4}};
  RecordingSink sink;
  auto result = run(source, {BlendMode::comet, false, 0}, sink);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->used_indices, ElementsAre(0, 2, 4, 5));
  ASSERT_EQ(result->skipped.size(), 2u);
  // Only the first skip's reason is checked; frame 3 is skipped the same way.
  EXPECT_EQ(result->skipped[0].first, 1u);
  EXPECT_EQ(result->skipped[0].second, SkipReason(DimensionMismatch{{6, 4}, {4, 6}}));
  EXPECT_EQ(result->width, 6u);
  EXPECT_EQ(result->height, 4u);
}

TEST(Pipeline, LoaderCount) {
  struct Case {
    unsigned processors;
    std::size_t frames;
    std::size_t loaders;
  };
  // The cases read as one loader fewer than the processors, at least 1 and at most 4, with 0
  // processors giving 3, and never more loaders than frames.
  const Case cases[] = {{0, 100, 3}, {1, 100, 1},  {2, 100, 1}, {3, 100, 2}, {4, 100, 3},
                        {5, 100, 4}, {16, 100, 4}, {16, 1, 1},  {0, 2, 2},   {16, 3, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(loader_count(c.processors, c.frames), c.loaders)
        << c.processors << " processors, " << c.frames << " frames";
  }
}

TEST(Pipeline, Errors) {
  // One sink is shared by every block below, so its events pile up across them.
  RecordingSink sink;
  {
    TestSource empty(0, kSmall);
    auto r = run(empty, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "nothing to stack: the frame source is empty");
  }
  {
    TestSource source(3, kSmall);
    StackControl control;
    // With cancel set before the call, stack must fail without a single load.
    control.cancel = true;
    auto r = run(source, {}, sink, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "cancelled before any frame was stacked");
    EXPECT_EQ(source.loads, 0);
  }
  {
    // Every frame probes 0 x 0, and the run must stop before any load.
    TestSource source(3, {0, 0});
    auto r = run(source, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "reference frame reports zero dimensions");
    EXPECT_EQ(source.loads, 0);
  }
  for (BlendMode m : {BlendMode::lighten, BlendMode::javelin}) {
    TestSource source(7, kSmall);
    // Every load fails; both modes must give the all-skipped error naming the frame count.
    source.outcome = [](std::size_t, unsigned) { return Outcome::fail; };
    auto r = run(source, {m, false, 0}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "all 7 frames were skipped, nothing was stacked");
  }
  EXPECT_TRUE(sink.events.size() > 0);  // skip reports made before the failure stand
}

TEST(Pipeline, CancelMidRunKeepsWhatWasFolded) {
  TestSource source(40, kSmall);
  RecordingSink sink;
  StackControl control;
  sink.on_progress = [&](std::size_t calls) {
    // Cancel on the third progress call: frames 0 to 2 are folded and come back as a cancelled
    // result, not an error.
    if (calls == 3) control.cancel = true;
  };
  auto result = run(source, {BlendMode::comet, false, 2}, sink, control);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->frames_stacked, 3u);
  EXPECT_THAT(result->used_indices, ElementsAre(0, 1, 2));
  // Fewer loads than frames shows the loaders stop after the cancel.
  EXPECT_LT(source.loads, 40);
}

TEST(Pipeline, CancelBeforeTheFirstFoldIsAnError) {
  TestSource source(20, kSmall);
  StackControl control;
  // Cancel is raised inside frame 2's load. Every load fails, so nothing is ever folded and the
  // run must end in the cancelled error rather than the all-skipped one.
  source.outcome = [&](std::size_t i, unsigned) {
    if (i == 2) control.cancel = true;
    return Outcome::fail;
  };
  RecordingSink sink;
  auto result = run(source, {BlendMode::lighten, false, 0}, sink, control);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StackError::Kind::cancelled);
}

TEST(Pipeline, StateSinkAnsweringFalseReleasesTheLoaders) {
  TestSource source(200, kSmall);
  source.set_jitter(false);
  RecordingSink sink;
  Collector state;
  // The first delivery, at 1 stacked, answers true; the second, at 2, answers false and ends the
  // run.
  state.answer = [](std::uint64_t stacked) { return stacked < 2; };
  // Would hang on joining the loaders if they were left waiting.
  auto result = run(source, {BlendMode::lighten, false, 0}, sink, {}, &state);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->cancelled);
  // A stop from the state sink is not a cancel, and the result keeps both folded frames.
  EXPECT_EQ(result->frames_stacked, 2u);
  EXPECT_EQ(state.calls, 2);
  // Bound: the two folded frames, the eight positions of the load window, and one more load.
  EXPECT_LE(source.loads, 2 + 8 + 1);
}

TEST(Pipeline, StateSinkGetsTheFullPictureWithCalmRegionsBlended) {
  // One pixel wide and four high gives twelve samples; the state sink gets one 8-bit byte per
  // sample.
  TestSource source(2, {1, 4});
  source.set_jitter(false);
  RecordingSink sink;
  Collector state;
  CalmSettings calm;
  calm.horizon = 0.5f;  // 4 rows, all in the band
  auto result = run(source, {BlendMode::lighten, false, 0}, sink, {}, &state, calm);
  ASSERT_TRUE(result);
  ASSERT_EQ(state.last.size(), 12u);
  for (std::size_t k = 0; k < 12; ++k) {
    // Expected byte: the lighten and the rounded average, each shifted to 8 bits, mixed by the
    // row's weight a out of 255 with rounding.
    const std::uint32_t lighten = std::max(sample(0, k), sample(1, k)) >> 8;
    const std::uint32_t avg = ((sample(0, k) + sample(1, k) + 1) / 2) >> 8;
    // k / 3 is the row, since each pixel holds three samples.
    const std::uint32_t a = std::array<std::uint32_t, 4>{32, 96, 159, 223}[k / 3];
    EXPECT_EQ(state.last[k], (lighten * (255 - a) + avg * a + 127) / 255) << k;
  }
}

TEST(Pipeline, PreviewsComeFirstAfterTheFirstFoldThenAtMostEvery250ms) {
  TestSource source(30, kSmall);
  RecordingSink sink;
  // Each progress call sleeps 20 ms, so 30 folds take at least 600 ms and only a few 250 ms
  // intervals fit.
  sink.on_progress = [](std::size_t) { std::this_thread::sleep_for(20ms); };
  auto result = run(source, {BlendMode::comet, false, 0}, sink);
  ASSERT_TRUE(result);
  ASSERT_GE(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].kind, Event::progress);
  // The first preview comes right after the first fold, at the full 5 x 3 size.
  EXPECT_EQ(sink.events[1], (Event{Event::preview, 5, 3}));
  EXPECT_EQ(sink.previews.front().frames_stacked, 1u);
  EXPECT_EQ(sink.events.back().kind, Event::preview);  // the final one
  EXPECT_EQ(sink.previews.back().frames_stacked, 30u);
  // 30 folds of at least 20 ms: a few previews, far fewer than folds.
  EXPECT_GE(sink.previews.size(), 3u);
  EXPECT_LT(sink.previews.size(), 20u);
  // The final preview is left out of the spacing check, since it closes the run whatever the
  // interval.
  for (std::size_t p = 1; p + 1 < sink.previews.size(); ++p) {
    EXPECT_GE(sink.preview_times[p] - sink.preview_times[p - 1], 250ms);
  }
}

TEST(Pipeline, PreviewsCanBeTurnedOff) {
  TestSource source(4, kSmall);
  PipelineTuning tuning = four_loaders();
  tuning.previews = false;
  RecordingSink sink;
  // Called directly to pass the tuning with previews off; progress must still arrive for all four
  // frames.
  auto result = stack(
      {.source = source, .settings = {BlendMode::comet, false, 0}, .sink = sink, .tuning = tuning});
  ASSERT_TRUE(result);
  EXPECT_TRUE(sink.previews.empty());
  EXPECT_EQ(sink.progress_indices().size(), 4u);
}

TEST(Pipeline, PauseHoldsFoldingUntilReleased) {
  TestSource source(3, kSmall);
  source.set_jitter(false);
  RecordingSink sink;
  StackControl control;
  // Declared after control, so it is joined before control is destroyed; its thread writes to
  // control.
  std::jthread releaser;
  sink.on_progress = [&](std::size_t calls) {
    // On the first progress call, pause and start a thread that clears the pause 120 ms later.
    if (calls == 1) {
      control.pause = true;
      releaser = std::jthread([&] {
        std::this_thread::sleep_for(120ms);
        control.pause = false;
      });
    }
  };
  auto result = run(source, {BlendMode::comet, false, 0}, sink, control);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frames_stacked, 3u);
  ASSERT_EQ(sink.millis.size(), 3u);
  // The time reported for the second fold includes the pause, so it is at least 100 ms.
  EXPECT_GE(sink.millis[1], 100u);
}

TEST(Pipeline, CancelWhilePausedEndsTheRun) {
  TestSource source(3, kSmall);
  RecordingSink sink;
  StackControl control;
  // Paused from the start, so nothing folds before the canceller sets cancel after 60 ms. With
  // nothing folded, the result is the cancelled error.
  control.pause = true;
  // Declared after control, so it is joined before control is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(60ms);
    control.cancel = true;
  });
  auto result = run(source, {BlendMode::lighten, false, 0}, sink, control);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StackError::Kind::cancelled);
  EXPECT_TRUE(sink.progress_indices().empty());
}

TEST(Pipeline, LoadersStartStaggered) {
  // Loader k waits k steps before its first load, so at most k loaders can
  // have begun before k steps have passed.
  const auto step = 40ms;
  TestSource source(40, kSmall);
  source.set_jitter(false);
  std::mutex mutex;
  std::map<std::thread::id, std::chrono::steady_clock::time_point> first_load;
  source.on_load = [&](std::size_t) {
    std::lock_guard lock(mutex);
    // emplace keeps the earliest entry per thread, mapping each loader thread to its first load.
    first_load.emplace(std::this_thread::get_id(), std::chrono::steady_clock::now());
    std::this_thread::sleep_for(5ms);
  };
  PipelineTuning tuning = four_loaders();
  tuning.loader_stagger = step;
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto result = stack({.source = source,
                       .settings = {BlendMode::average, false, 0},
                       .sink = sink,
                       .tuning = tuning});
  ASSERT_TRUE(result);
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const auto& [id, t] : first_load) starts.push_back(t);
  std::sort(starts.begin(), starts.end());
  ASSERT_GE(starts.size(), 2u);
  // The k-th earliest first load must come at least k steps after the start; the earliest is not
  // checked.
  for (std::size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - start, k * step) << "loader " << k;
  }
}

TEST(Pipeline, ContinuingFromAnEarlierResult) {
  CalmSettings calm;
  // Shared by the first run and the single five-frame run. The continuation passes no calm
  // settings, yet its result must carry a calm state with five frames, taken over from the earlier
  // result.
  calm.horizon = 0.5f;
  for (BlendMode m : {BlendMode::lighten, BlendMode::average}) {
    SCOPED_TRACE(static_cast<int>(m));
    TestSource first(3, kSmall);
    RecordingSink sink;
    auto earlier = run(first, {m, false, 0}, sink, {}, nullptr, calm);
    ASSERT_TRUE(earlier);
    earlier->used_indices.clear();

    // The second series has other frames (shift the pattern by 3) and
    // probes as unknown: the size comes from the earlier result.
    class Shifted : public TestSource {
     public:
      using TestSource::TestSource;
      [[nodiscard]] std::expected<Frame, std::string> load(std::size_t i) const override {
        // Frame i of this series is pattern frame i + 3, so both runs together cover frames 0 to
        // 4. Jitter, hook and outcome are bypassed.
        return make_frame(i + 3, kSmall);
      }
    } second(2, {0, 0});
    // The second source probes 0 x 0, so the size must come from the earlier result.
    auto result = run(second, {m, false, 0}, sink, {}, nullptr, {}, std::move(*earlier));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->frames_stacked, 5u);
    ASSERT_TRUE(result->calm);
    EXPECT_EQ(result->calm->frames, 5u);

    // Same as one run over all five frames.
    TestSource all(5, kSmall);
    auto whole = run(all, {m, false, 0}, sink, {}, nullptr, calm);
    ASSERT_TRUE(whole);
    EXPECT_EQ(finish(std::move(*result)).samples, finish(std::move(*whole)).samples);
  }
}

TEST(Pipeline, FinishBlendsTheGroundAverage) {
  // Two frames, one flat at 100 and one at 301, below a horizon at the top.
  class Flat : public TestSource {
   public:
    using TestSource::TestSource;
    [[nodiscard]] std::expected<Frame, std::string> load(std::size_t i) const override {
      // Frame 0 is flat 100 and frame 1 flat 301, over 6 x 100 pixels of three samples each.
      return Frame::make(std::vector<std::uint16_t>(6 * 100 * 3, i == 0 ? 100 : 301), 6, 100,
                         InputKind::tiff);
    }
  } source(2, {6, 100});
  CalmSettings calm;
  calm.horizon = 0.5f;
  RecordingSink sink;
  auto result = run(source, {BlendMode::lighten, false, 0}, sink, {}, nullptr, calm);
  ASSERT_TRUE(result);
  const Picture picture = finish(std::move(*result));
  ASSERT_EQ(picture.samples.size(), 6u * 100 * 3);
  EXPECT_EQ(picture.width, 6u);
  // A row holds 6 pixels of 3 samples, 18 values, so this reads the first sample of row y.
  const auto row = [&](std::size_t y) { return picture.samples[y * 18]; };
  // Above the calm band the picture is the lighten result 301. From row 52 down it is the average,
  // (401 + 1) / 2 = 201. Row 48 mixes them with weights 223 and 32 out of 255.
  EXPECT_EQ(row(0), 301);
  EXPECT_EQ(row(47), 301);
  EXPECT_EQ(row(48), (223 * 301 + 32 * 201 + 127) / 255);
  EXPECT_EQ(row(52), 201);
  EXPECT_EQ(row(99), 201);
}

TEST(Preview, StepsAndSizes) {
  struct Case {
    std::uint32_t width, height, step;
  };
  // 1600 wide still gives step 1, while 1601 wide gives 2.
  const Case cases[] = {{7000, 5000, 5}, {3200, 2000, 2}, {1600, 1067, 1},
                        {1601, 10, 2},   {10, 4801, 4},   {1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(preview_step(c.width, c.height), c.step) << c.width << "x" << c.height;
  }
}

TEST(Preview, BlocksAverageTheRoundedLevels) {
  // 1601 x 3 average stack: step 2, preview 801 x 2 with a one-column last
  // block and a one-row last block row.
  const std::uint32_t w = 1601, h = 3;
  // An average of two frames over 1601 x 3, so the last block column and block row are partial.
  auto acc = Accumulator::create({BlendMode::average, false, 0}, 2, w, h);
  std::vector<std::uint16_t> a(std::size_t{w} * h * 3), b(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    a[k] = static_cast<std::uint16_t>(k * 97 % 65536);
    b[k] = static_cast<std::uint16_t>(k * 13 % 60000);
  }
  acc.fold(a, 0);
  acc.fold(b, 1);
  // Step 2 is passed explicitly, with no calm state.
  const Preview p = make_preview(acc, nullptr, 2);
  ASSERT_EQ(p.width, 801u);
  ASSERT_EQ(p.height, 2u);
  EXPECT_EQ(p.frames_stacked, 2u);
  const auto q = [&](std::uint32_t x, std::uint32_t y, int c) {
    const std::size_t k = (std::size_t{y} * w + x) * 3 + c;
    // (a + b + 1) / 2 in floating point, drawn rounded: a half goes up.
    return (std::uint64_t{a[k]} + b[k] + 2) / 2;
  };
  for (std::uint32_t by = 0; by < 2; ++by) {
    for (std::uint32_t bx = 0; bx < 801; ++bx) {
      for (int c = 0; c < 3; ++c) {
        std::uint64_t sum = 0, count = 0;
        // Block bounds are cut at the picture's edge, so a block holds 4 values inside, 2 in the
        // last column or row, and 1 in the corner.
        for (std::uint32_t y = by * 2; y < std::min(by * 2 + 2, h); ++y) {
          for (std::uint32_t x = bx * 2; x < std::min(bx * 2 + 2, w); ++x, ++count) {
            sum += q(x, y, c);
          }
        }
        // Block mean of the rounded levels, rounded half up in integers, then shifted to 8 bits.
        ASSERT_EQ(p.rgb[(by * 801 + bx) * 3 + c], ((sum + count / 2) / count) >> 8)
            << bx << "," << by;
      }
    }
  }
}

TEST(Preview, CalmPixelsAreBlendedIntoThePreview) {
  // A fully calmed bottom row, full size and down-scaled.
  for (std::uint32_t width : {4u, 3201u}) {
    SCOPED_TRACE(width);
    const std::uint32_t h = 2;
    auto acc = Accumulator::create({BlendMode::lighten, false, 0}, 1, width, h);
    CalmSettings settings;
    // The stroke's points run from (0, 1) to (width, 1). With softness 0 the top row keeps the
    // folded value, as the first check shows.
    settings.strokes.push_back({{{0.0f, 1.0f}, {static_cast<float>(width), 1.0f}}, 1.0f});
    settings.softness = {0.0f};
    auto calm = CalmState::build(settings, width, h);
    ASSERT_TRUE(calm);
    std::vector<std::uint16_t> bright(std::size_t{width} * h * 3, 60000);
    std::vector<std::uint16_t> dark(bright.size(), 1000);
    acc.fold(bright, 0);
    // Calm holds a dark frame of 1000 and the accumulator a bright 60000, so the output shows
    // which source each pixel took.
    calm->add(std::span<const std::uint16_t>(dark), width, h);
    const Preview p = make_preview(acc, &*calm, 1);
    const std::size_t row = std::size_t{p.width} * 3;
    if (width == 4) {
      ASSERT_EQ(p.height, 2u);
      EXPECT_EQ(p.rgb[0], 60000 >> 8);
      // The bottom pixel is all calm: 1000 scaled to 8 bits with rounding, at weight 0 for the
      // folded value.
      EXPECT_EQ(p.rgb[row], (60000 * 0 + 1000 * 255 + 127) / 65280);
    } else {
      // Width 3201 gives step 2, so the two rows collapse into one preview row.
      ASSERT_EQ(p.height, 1u);
      // Each block has two sky pixels and two calm ones.
      EXPECT_EQ(p.rgb[0], ((60000 * 2 + 1000 * 2 + 2) / 4) >> 8);
    }
  }
}

}  // namespace
}  // namespace halvorn::core
