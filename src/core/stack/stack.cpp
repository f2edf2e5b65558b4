/*
 * Runs a stack: loader threads decode frames in a fold order and pass them through a bounded
 * channel to the calling thread, which folds them inside a TBB arena sized to leave the loaders
 * their cores. Run holds what the folding side owns: accumulator, calm state, counts, used and
 * skipped indices, and the pacing of progress, previews and state pictures. Loaders and folder
 * share only the channel, the next position to claim, the consumed count and a halt flag. stack()
 * returns a raw result that can be passed back in to resume, and finish() turns it into a 16-bit
 * picture.
 */
#include "core/stack/stack.h"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/frame/buffer.h"
#include "core/stack/channel.h"
#include "core/stack/render.h"
#include "platform/platform.h"

namespace halvorn::core {
namespace {

using Clock = std::chrono::steady_clock;
using LoadResult = std::expected<Frame, std::string>;

constexpr auto kWindowPoll = std::chrono::milliseconds(2);
constexpr auto kPausePoll = std::chrono::milliseconds(50);
constexpr auto kPreviewInterval = std::chrono::milliseconds(250);
constexpr const char* kLoaderPanicked = "frame loader panicked";

// position is the place in the fold order, used to restore that order, while index is the frame in
// the source.
struct Message {
  std::size_t position;
  std::size_t index;
  LoadResult result;
};

enum class Answer { go_on, stop };

// With n = 3, javelin gives 0 1 2 0 1 2, reversed comet gives 2 1 0, and every other case gives 0
// 1 2.
std::vector<std::size_t> fold_order(const StackSettings& settings, std::size_t n) {
  std::vector<std::size_t> order;
  if (settings.mode == BlendMode::javelin) {
    order.reserve(2 * n);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    }
  } else if (settings.mode == BlendMode::comet && settings.reverse) {
    for (std::size_t i = n; i-- > 0;) order.push_back(i);
  } else {
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  }
  return order;
}

// Any exception from the source becomes a failed load with a fixed text, so the frame is skipped
// with that reason.
LoadResult guarded_load(const FrameSource& source, std::size_t index) {
  try {
    return source.load(index);
  } catch (...) {
    return std::unexpected(std::string(kLoaderPanicked));
  }
}

// A clock reading that stands still or goes back gives 0, and longer gaps are clamped to
// UINT32_MAX milliseconds.
std::uint32_t millis_since(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
}

// One run: everything the calling thread keeps while it folds.
class Run {
 public:
  Run(const StackSettings& settings, std::size_t frame_count, std::size_t order_length,
      FrameSize reference, ProgressSink& sink, const StackControl& control, StateSink* state_sink,
      Clock::time_point started, bool previews)
      : settings_(settings),
        n_(frame_count),
        order_length_(order_length),
        reference_(reference),
        sink_(sink),
        control_(control),
        state_sink_(state_sink),
        last_progress_(started),
        previews_(previews) {}

  std::optional<Accumulator> acc;
  std::optional<CalmState> calm;
  std::uint64_t frames_stacked = 0;
  std::vector<std::size_t> used;
  std::vector<std::pair<std::size_t, SkipReason>> skipped;
  bool cancelled = false;

  // A pause blocks before the frame is counted, and a cancel raised meanwhile is seen at once.
  // seen_ counts every position, skipped or not, so javelin with n = 3 starts its second pass on
  // the fourth message. The accumulator is made on the first frame that passes the size check.
  Answer fold(std::size_t index, LoadResult&& result) {
    while (control_.pause.load() && !control_.cancel.load())
      std::this_thread::sleep_for(kPausePoll);
    if (control_.cancel.load()) {
      cancelled = true;
      return Answer::stop;
    }
    ++seen_;
    if (!result) {
      skip(index, LoadFailed{std::move(result.error())});
      return Answer::go_on;
    }
    const Frame& frame = *result;
    const FrameSize got{frame.width(), frame.height()};
    if (got != reference_) {
      skip(index, DimensionMismatch{reference_, got});
      return Answer::go_on;
    }
    if (!acc) acc = Accumulator::create(settings_, n_, reference_.width, reference_.height);
    if (settings_.mode == BlendMode::javelin && !acc->in_second_pass() && seen_ > n_) {
      acc->begin_second_pass();
      sink_.pass(2, 2);
    }
    acc->fold(frame.pixels(), index);
    if (calm) calm->add(frame);
    // The next decode of this size writes into it, unzeroed.
    recycle_frame_buffer(std::move(*result).take_pixels());
    // Only first-pass folds count, so a javelin frame folded twice is stacked once.
    if (!acc->in_second_pass()) {
      ++frames_stacked;
      used.push_back(index);
    }
    const auto now = Clock::now();
    sink_.progress(index, order_length_, millis_since(last_progress_, now));
    last_progress_ = now;

    // The state sink gets the full 8-bit picture after every fold. A false answer stops the run
    // without marking it cancelled.
    if (state_sink_ != nullptr) {
      render_full8(*acc, calm ? &*calm : nullptr, state_buffer_);
      if (!state_sink_->receive(state_buffer_, reference_.width, reference_.height,
                                frames_stacked)) {
        return Answer::stop;
      }
    }
    if (previews_ && (!preview_sent_ || Clock::now() - last_preview_ >= kPreviewInterval)) {
      sink_.preview(make_preview(*acc, calm ? &*calm : nullptr, frames_stacked));
      // Stamped after the call, so that however long a preview takes to
      // build, the sink never sees two closer than the interval.
      last_preview_ = Clock::now();
      preview_sent_ = true;
    }
    return Answer::go_on;
  }

 private:
  void skip(std::size_t index, SkipReason reason) {
    // Javelin meets every frame twice. A frame the first pass already
    // reported is not listed again; one that fails only in the second pass
    // is reported now, and no longer counts as stacked, since its trail is
    // missing from the picture.
    if (settings_.mode == BlendMode::javelin && index < n_) {
      if (reported_.empty()) reported_.assign(n_, false);
      if (reported_[index]) return;
      reported_[index] = true;
      const bool second_pass = seen_ > n_ || (acc && acc->in_second_pass());
      if (second_pass) {
        // For example, with n = 3, if frame 1 loads in the first pass but fails in the second,
        // used goes from 0 1 2 to 0 2 and frames_stacked from 3 to 2.
        if (const auto it = std::find(used.begin(), used.end(), index); it != used.end()) {
          used.erase(it);
          --frames_stacked;
        }
      }
    }
    sink_.skipped(index, reason);
    skipped.emplace_back(index, std::move(reason));
  }

  const StackSettings& settings_;
  std::size_t n_;
  std::size_t order_length_;
  FrameSize reference_;
  ProgressSink& sink_;
  const StackControl& control_;
  StateSink* state_sink_;
  std::uint64_t seen_ = 0;
  Clock::time_point last_progress_;
  Clock::time_point last_preview_{};
  bool previews_;
  bool preview_sent_ = false;
  std::vector<std::uint8_t> state_buffer_;
  std::vector<bool> reported_;  // javelin: frames already reported skipped
};

}  // namespace

std::string to_string(const StackError& error) {
  switch (error.kind) {
    case StackError::Kind::empty_source:
      return "nothing to stack: the frame source is empty";
    case StackError::Kind::zero_reference:
      return "reference frame reports zero dimensions";
    case StackError::Kind::all_skipped:
      return fmt::format("all {} frames were skipped, nothing was stacked", error.frame_count);
    case StackError::Kind::cancelled:
      return "cancelled before any frame was stacked";
  }
  return {};
}

// Zero processors gives 3 loaders, one processor gives 1, and otherwise there is one fewer than
// the processors, at most 4. The count never exceeds the frames, so 8 processors with 2 frames
// give 2, and an empty source gives 0.
std::size_t loader_count(unsigned processors, std::size_t frames) {
  std::size_t loaders = 3;
  if (processors == 1) {
    loaders = 1;
  } else if (processors > 1) {
    loaders = std::min<std::size_t>(processors - 1, 4);
  }
  return std::min(loaders, frames);
}

// Zero-sized probes are left out. The most common size wins, and ties go to the larger area, then
// the wider, then the taller size. With no usable probe the answer is none, which stack() reports
// as a zero reference.
std::optional<FrameSize> reference_size(const FrameSource& source) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> census;
  const std::size_t n = source.count();
  for (std::size_t i = 0; i < n; ++i) {
    const FrameSize s = source.probed_size(i);
    if (s.width != 0 && s.height != 0) ++census[{s.width, s.height}];
  }
  std::optional<FrameSize> best;
  std::size_t best_count = 0;
  for (const auto& [size, count] : census) {
    const FrameSize candidate{size.first, size.second};
    const auto key = [](FrameSize s, std::size_t c) {
      return std::tuple(c, std::uint64_t{s.width} * s.height, s.width, s.height);
    };
    if (!best || key(candidate, count) > key(*best, best_count)) {
      best = candidate;
      best_count = count;
    }
  }
  return best;
}

std::expected<StackResult, StackError> stack(StackRequest request) {
  static const StackControl kNeverRaised;
  const FrameSource& source = request.source;
  const StackSettings& settings = request.settings;
  ProgressSink& sink = request.sink;
  const StackControl& control = request.control != nullptr ? *request.control : kNeverRaised;
  std::optional<StackResult>& earlier = request.earlier;
  StateSink* const state_sink = request.state_sink;
  const CalmSettings& calm_settings = request.calm;
  const PipelineTuning& tuning = request.tuning;
  const auto started = Clock::now();
  const std::size_t n = source.count();
  if (n == 0) return std::unexpected(StackError{StackError::Kind::empty_source, 0});
  if (control.cancel.load()) return std::unexpected(StackError{StackError::Kind::cancelled, 0});

  const std::vector<std::size_t> order = fold_order(settings, n);

  FrameSize reference;
  // A resumed run keeps the earlier size, since the accumulator resumes buffers of that size.
  if (earlier) {
    reference = {earlier->width, earlier->height};
  } else if (auto census = reference_size(source)) {
    reference = *census;
  }
  if (reference.width == 0 || reference.height == 0) {
    return std::unexpected(StackError{StackError::Kind::zero_reference, 0});
  }

  Run run(settings, n, order.size(), reference, sink, control, state_sink, started,
          tuning.previews);
  if (earlier && earlier->calm) {
    run.calm = std::move(earlier->calm);
  } else {
    run.calm = CalmState::build(calm_settings, reference.width, reference.height);
  }
  // The earlier result's frame count carries on and its final picture becomes the accumulator,
  // after which the optional is emptied.
  if (earlier) {
    run.frames_stacked = earlier->frames_stacked;
    run.acc = Accumulator::resume(settings, n, std::move(earlier->final_picture), reference.width,
                                  reference.height);
    earlier.reset();
  }

  const unsigned processors = tuning.processors.value_or(platform::processor_count());
  const std::size_t loaders = loader_count(processors, n);
  // Loaders keep their cores busy decoding and the folds get the rest, so a
  // fold never takes a core from a loader: on two processors the calling
  // thread folds alone while the one loader decodes on the other.
  const int fold_threads = processors == 0        ? tbb::task_arena::automatic
                           : processors > loaders ? static_cast<int>(processors - loaders)
                                                  : 1;
  tbb::task_arena fold_arena(fold_threads);
  // For example, with 4 loaders the window is 8, so with 3 positions consumed, position 11 waits
  // until a fourth is consumed.
  const std::size_t window = 2 * loaders;
  // Comet and javelin depend on fold order, and so does any run with a state sink, so these fold
  // by position. Lighten's maximum and average's sums give the same result in any order, so those
  // runs fold in arrival order.
  const bool ordered = settings.mode == BlendMode::comet || settings.mode == BlendMode::javelin ||
                       state_sink != nullptr;

  if (settings.mode == BlendMode::javelin) sink.pass(1, 2);

  // The sender count equals the loaders, so receive() answers none once each loader has called
  // sender_done.
  BoundedChannel<Message> channel(loaders, loaders);
  std::atomic<std::size_t> next_position{0};
  std::atomic<std::size_t> consumed{0};
  // Raised when receiving ends early, so that loaders waiting on the window
  // or about to start a load let go.
  std::atomic<bool> halt{false};
  const auto should_stop = [&] { return control.cancel.load() || halt.load(); };

  // Each loader starts k staggers late, then claims positions one at a time. A claim past the end,
  // a stop or a closed channel ends it, and sender_done follows in every case.
  const auto loader = [&](std::size_t k) {
    try {
      const auto start = Clock::now() + k * tuning.loader_stagger;
      while (Clock::now() < start && !should_stop()) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(start - Clock::now(), std::chrono::milliseconds(10)));
      }
      while (!should_stop()) {
        const std::size_t pos = next_position.fetch_add(1);
        if (pos >= order.size()) break;
        bool released = false;
        while (pos >= consumed.load() + window) {
          if (should_stop()) {
            released = true;
            break;
          }
          std::this_thread::sleep_for(kWindowPoll);
        }
        if (released) break;
        const std::size_t index = order[pos];
        if (!channel.send(Message{pos, index, guarded_load(source, index)})) break;
      }
    } catch (...) {
      // Nothing but the load can fault in here, and that is caught above;
      // a loader that fails anyway ends quietly rather than end the process.
    }
    channel.sender_done();
  };

  std::size_t positions_done = 0;
  {
    std::vector<std::jthread> threads;
    // Whatever ends receiving, loaders must be released before they are
    // joined; declared after the threads, so it runs before their joins.
    struct Release {
      std::atomic<bool>& halt;
      BoundedChannel<Message>& channel;
      ~Release() {
        halt.store(true);
        channel.close_receiver();
      }
    } release{halt, channel};
    threads.reserve(loaders);
    for (std::size_t k = 0; k < loaders; ++k) threads.emplace_back(loader, k);

    fold_arena.execute([&] {
      if (!ordered) {
        while (auto message = channel.receive()) {
          consumed.fetch_add(1);
          ++positions_done;
          if (run.fold(message->index, std::move(message->result)) == Answer::stop) break;
        }
      } else {
        // Messages ahead of the expected position wait in the map, and each arrival folds every
        // position that is now complete. Because consumed tracks the next position to fold,
        // loaders never claim more than window positions past it, which bounds the map.
        std::map<std::size_t, Message> waiting;
        std::size_t expected = 0;
        bool stopped = false;
        while (!stopped) {
          auto message = channel.receive();
          if (!message) break;
          const std::size_t pos = message->position;
          waiting.emplace(pos, std::move(*message));
          for (auto it = waiting.find(expected); it != waiting.end(); it = waiting.find(expected)) {
            Message entry = std::move(it->second);
            waiting.erase(it);
            consumed.store(expected + 1);
            ++expected;
            ++positions_done;
            if (run.fold(entry.index, std::move(entry.result)) == Answer::stop) {
              stopped = true;
              break;
            }
          }
        }
      }
    });
  }  // loaders released and joined here

  // Loaders that saw the cancel flag stop without sending, so receiving can
  // end quietly before the order is done: that is a cancelled run too.
  if (!run.cancelled && control.cancel.load() && positions_done < order.size()) {
    run.cancelled = true;
  }

  // A resumed run carries its earlier count and so returns a result even if nothing new folded. An
  // empty fresh run is an error, reported as cancelled when a cancel ended it.
  if (run.frames_stacked == 0 || !run.acc) {
    release_recycled_buffers();  // no finish() will follow
    if (run.cancelled) return std::unexpected(StackError{StackError::Kind::cancelled, 0});
    return std::unexpected(StackError{StackError::Kind::all_skipped, n});
  }

  const CalmState* calm = run.calm ? &*run.calm : nullptr;
  // Sent regardless of the interval, so the sink's last preview includes every fold.
  if (tuning.previews) sink.preview(make_preview(*run.acc, calm, run.frames_stacked));

  StackResult result;
  result.used_indices = std::move(run.used);
  result.skipped = std::move(run.skipped);
  result.calm = std::move(run.calm);
  result.final_picture = std::move(*run.acc).into_final();
  result.frames_stacked = run.frames_stacked;
  result.width = reference.width;
  result.height = reference.height;
  result.cancelled = run.cancelled;
  return result;
}

// Lighten's 16-bit samples move in as they are, while the other modes are converted first. Calm
// blending then runs at 16 bits.
Picture finish(StackResult result) {
  Picture picture;
  picture.width = result.width;
  picture.height = result.height;
  if (auto* s = std::get_if<std::vector<std::uint16_t>>(&result.final_picture)) {
    picture.samples = std::move(*s);
  } else {
    picture.samples = to_samples16(result.final_picture);
  }
  if (result.calm) result.calm->blend16(picture.samples);
  // The spent frames' buffers kept for the next decode (one of them became
  // the picture above, unzeroed) are freed for writing.
  release_recycled_buffers();
  return picture;
}

}  // namespace halvorn::core
