#include "raw/proc/client.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/frame/buffer.h"
#include "formats/text/utf8.h"
#include "platform/platform.h"
#include "raw/decode.h"
#include "raw/proc/protocol.h"

namespace halvorn::raw::proc {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::PipedChild;

RawError panicked() { return RawError::raw("raw decoder panicked"); }

// Runs `work`; an exception escaping it is an internal fault and costs only
// this file.
template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    return std::unexpected(panicked());
  }
}

// Text from the helper (a failure frame or its standard error): bad bytes
// replaced, white space trimmed at both ends.
std::string helper_text(std::string_view bytes) {
  return std::string(formats::trim_white_space(formats::lossy_utf8(bytes)));
}

std::string path_text(const fs::path& path) {
  return formats::lossy_utf8(platform::utf8_from_path(path));
}

std::uint32_t little_u32(const std::array<std::uint8_t, 4>& b) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return v;
}

}  // namespace

// One helper taken from the pool for one request. It goes back only through
// give_back(); any other way out (an error answer that breaks the stream, an
// exception) ends the process and waits for it, so no zombie is left.
class RawHelperClient::Lease {
 public:
  Lease(RawHelperClient& client, PipedChild child) : client_(&client), child_(std::move(child)) {}
  Lease(Lease&& other) noexcept
      : client_(other.client_),
        child_(std::exchange(other.child_, std::nullopt)),
        deadline_(other.deadline_) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (child_) child_->terminate();
  }

  // The time limit runs from now: the answer is awaited.
  void start_clock() { deadline_ = Clock::now() + client_->time_limit_; }

  [[nodiscard]] std::expected<void, RawError> send(std::span<const std::uint8_t> bytes) {
    if (child_->write_all(bytes)) return {};
    return std::unexpected(discard(RawError::io(platform::system_error_text(child_->error()))));
  }

  // Fills `out` from the helper's answer, or discards the helper.
  [[nodiscard]] std::expected<void, RawError> read(std::span<std::uint8_t> out) {
    switch (child_->read_exact(out, deadline_)) {
      case PipedChild::ReadEnd::ok:
        return {};
      case PipedChild::ReadEnd::ended:
        return std::unexpected(
            discard(RawError::io("decoder process ended before its answer was complete")));
      case PipedChild::ReadEnd::failed:
        return std::unexpected(discard(RawError::io(platform::system_error_text(child_->error()))));
      case PipedChild::ReadEnd::timed_out:
        break;
    }
    // Whatever it wrote to standard error, the reason is that it hung.
    child_->terminate();
    child_.reset();
    return std::unexpected(RawError::raw(fmt::format(
        "decoder process did not answer within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(client_->time_limit_).count())));
  }

  [[nodiscard]] std::expected<std::uint32_t, RawError> read_u32() {
    std::array<std::uint8_t, 4> b{};
    if (auto r = read(b); !r) return std::unexpected(r.error());
    return little_u32(b);
  }

  [[nodiscard]] std::expected<std::vector<std::uint8_t>, RawError> read_bytes(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (auto r = read(bytes); !r) return std::unexpected(r.error());
    return bytes;
  }

  // Ends the helper after a broken answer. What it wrote to standard error
  // (typically a crash report) explains more than `cause` does.
  RawError discard(RawError cause) {
    std::string text = helper_text(child_->terminate());
    child_.reset();
    return text.empty() ? std::move(cause) : RawError::raw(std::move(text));
  }

  // The rest of a failure frame, after its zero: the helper's own report of
  // why the file failed. The helper stays healthy and goes back.
  RawError failure_answer() {
    auto text_length = read_u32();
    if (!text_length) return text_length.error();
    auto text = read_bytes(*text_length);
    if (!text) return text.error();
    give_back();
    return RawError::raw(helper_text({reinterpret_cast<const char*>(text->data()), text->size()}));
  }

  void give_back() {
    client_->give_back(std::move(*child_));
    child_.reset();
  }

  int pid() const { return child_ ? child_->pid() : -1; }

 private:
  RawHelperClient* client_;
  std::optional<PipedChild> child_;
  Clock::time_point deadline_{};
};

// A decode sent ahead to a helper of its own, its answer not yet read.
struct RawHelperClient::Asked {
  fs::path path;
  Lease helper;
};

RawHelperClient& RawHelperClient::instance() {
  static RawHelperClient* const client = new RawHelperClient(find_helper());
  return *client;
}

std::optional<fs::path> RawHelperClient::find_helper() {
  const fs::path dir = platform::own_executable_dir();
  if (dir.empty()) return std::nullopt;
  fs::path helper = dir / platform::program_file_name("halvorn-rawproc");
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) return std::nullopt;
  return helper;
}

RawHelperClient::RawHelperClient(std::optional<fs::path> helper,
                                 std::chrono::milliseconds time_limit)
    : helper_(std::move(helper)), time_limit_(time_limit) {
  // A helper that dies while we write to it must give an error, not a signal.
  if (helper_) platform::ignore_broken_pipe_signal();
}

RawHelperClient::~RawHelperClient() {
  ahead_.reset();
  // Close every input first so the helpers leave together, then reap them.
  for (PipedChild& child : idle_) child.close_input();
  for (PipedChild& child : idle_) child.terminate();
}

std::vector<int> RawHelperClient::idle_helper_ids() const {
  std::lock_guard lock(pool_lock_);
  std::vector<int> ids;
  for (const PipedChild& child : idle_) ids.push_back(child.pid());
  return ids;
}

std::optional<int> RawHelperClient::ahead_helper_id() const {
  const std::lock_guard guard(ahead_lock_);
  if (!ahead_) return std::nullopt;
  return ahead_->helper.pid();
}

std::expected<PipedChild, RawError> RawHelperClient::take_helper() {
  {
    std::lock_guard lock(pool_lock_);
    if (!idle_.empty()) {
      PipedChild child = std::move(idle_.back());
      idle_.pop_back();
      return child;
    }
  }
  auto started = PipedChild::start(*helper_, {"serve"});
  if (!started) {
    return std::unexpected(
        RawError::unavailable(fmt::format("{}: {}", path_text(*helper_), started.error())));
  }
  return std::move(*started);
}

void RawHelperClient::give_back(PipedChild child) {
  std::lock_guard lock(pool_lock_);
  idle_.push_back(std::move(child));
}

namespace {

// A pipe or a device named like a RAW file would block the decoder or feed it
// without end; only a regular file is opened. A missing file is left to the
// decoder, which names it.
[[nodiscard]] std::expected<void, RawError> openable(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    return std::unexpected(RawError::io("not a regular file"));
  }
  return {};
}

}  // namespace

std::expected<core::FrameInfo, RawError> RawHelperClient::probe_raw_file(const fs::path& path) {
  return guarded([&]() -> std::expected<core::FrameInfo, RawError> {
    if (auto ok = openable(path); !ok) return std::unexpected(ok.error());
    if (!helper_) return probe_raw(path);
    return probe_with_helper(path);
  });
}

std::expected<core::Frame, RawError> RawHelperClient::decode_raw_file(
    const fs::path& path, const std::optional<fs::path>& next) {
  return guarded([&]() -> std::expected<core::Frame, RawError> {
    // A file that cannot be opened is not asked ahead; it fails in its turn.
    const std::optional<fs::path> ahead = next && openable(*next) ? next : std::nullopt;
    if (auto ok = openable(path); !ok) {
      if (ahead && helper_) ask_ahead(*ahead);
      return std::unexpected(ok.error());
    }
    if (!helper_) return decode_raw_for_stacker(path, ahead);
    return decode_with_helper(path, ahead);
  });
}

void RawHelperClient::drop_ahead() {
  if (!helper_) {
    drop_raw_opened_ahead();
    return;
  }
  std::unique_ptr<Asked> dropped;
  const std::lock_guard guard(ahead_lock_);
  dropped.swap(ahead_);  // its helper is ended once the lock is let go
}

std::expected<RawHelperClient::Lease, RawError> RawHelperClient::ask(
    std::span<const std::string> items) {
  auto child = take_helper();
  if (!child) return std::unexpected(child.error());
  Lease helper(*this, std::move(*child));
  if (auto sent = helper.send(encode_request(items)); !sent) return std::unexpected(sent.error());
  return helper;
}

std::optional<RawHelperClient::Lease> RawHelperClient::take_asked(const fs::path& path) {
  std::unique_ptr<Asked> asked;
  {
    const std::lock_guard guard(ahead_lock_);
    if (!ahead_ || ahead_->path != path) return std::nullopt;
    asked.swap(ahead_);
  }
  return std::move(asked->helper);
}

template <class Answer, class ReadPayload>
std::expected<Answer, RawError> RawHelperClient::answer(Lease& helper, ReadPayload read_payload) {
  helper.start_clock();
  auto length = helper.read_u32();
  if (!length) return std::unexpected(length.error());
  if (*length == 0) return std::unexpected(helper.failure_answer());
  auto payload = helper.read_bytes(*length);
  if (!payload) return std::unexpected(payload.error());
  return read_payload(helper, *payload);
}

std::expected<core::FrameInfo, RawError> RawHelperClient::probe_with_helper(const fs::path& path) {
  const std::vector<std::string> items{"probe", path_text(path)};
  auto helper = ask(items);
  if (!helper) return std::unexpected(helper.error());
  return answer<core::FrameInfo>(*helper, [&](Lease& h, std::span<const std::uint8_t> payload) {
    // The stream is whole again: a payload that does not parse is
    // this answer's fault, not the helper's state.
    h.give_back();
    return read_probe(payload, path);
  });
}

namespace {

std::vector<std::string> decode_items(const fs::path& path) {
  return {"decode", path_text(path), "--repair", "clamp", "--demosaic", "mhc-clamped"};
}

}  // namespace

void RawHelperClient::ask_ahead(const fs::path& path) {
  // A helper that cannot be asked now leaves nothing ahead; the file is
  // asked for again in its turn, and fails or decodes then.
  auto helper = ask(decode_items(path));
  std::unique_ptr<Asked> asked =
      helper ? std::make_unique<Asked>(Asked{path, std::move(*helper)}) : nullptr;
  const std::lock_guard guard(ahead_lock_);
  // One replaced unread is ended once the lock is let go.
  asked.swap(ahead_);
}

std::expected<core::Frame, RawError> RawHelperClient::decode_with_helper(
    const fs::path& path, const std::optional<fs::path>& next) {
  std::optional<Lease> helper = take_asked(path);
  if (!helper) {
    auto asked = ask(decode_items(path));
    if (!asked) return std::unexpected(asked.error());
    helper.emplace(std::move(*asked));
  }
  // While this answer is read, a second helper decodes the next file.
  if (next) ask_ahead(*next);
  return answer<core::Frame>(
      *helper,
      [](Lease& h, std::span<const std::uint8_t> payload) -> std::expected<core::Frame, RawError> {
        auto header = read_decode(payload);
        // The samples that follow cannot be found in a stream whose header
        // broke.
        if (!header) return std::unexpected(h.discard(header.error()));

        // Straight from the pipe into the frame's own buffer: a spent frame's,
        // unzeroed, since the answer overwrites every sample or is refused.
        std::vector<std::uint16_t> samples =
            core::overwritable_buffer16(core::Frame::sample_count(header->width, header->height));
        if (auto r = h.read({reinterpret_cast<std::uint8_t*>(samples.data()), samples.size() * 2});
            !r) {
          return std::unexpected(r.error());
        }
        auto frame =
            core::Frame::create(std::move(samples), header->width, header->height, header->kind);
        // A frame without pixels is a fault of the answer; the helper that
        // sent it is not trusted again (the lease ends it).
        if (!frame) return std::unexpected(panicked());
        h.give_back();
        return std::move(*frame);
      });
}

}  // namespace halvorn::raw::proc
