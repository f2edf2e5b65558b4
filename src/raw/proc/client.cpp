#include "raw/proc/client.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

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
  Lease(RawHelperClient& client, PipedChild child, Clock::time_point deadline)
      : client_(client), child_(std::move(child)), deadline_(deadline) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (child_) child_->terminate();
  }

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
        std::chrono::duration_cast<std::chrono::seconds>(client_.time_limit_).count())));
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
    client_.give_back(std::move(*child_));
    child_.reset();
  }

 private:
  RawHelperClient& client_;
  std::optional<PipedChild> child_;
  Clock::time_point deadline_;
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

std::expected<core::Frame, RawError> RawHelperClient::decode_raw_file(const fs::path& path) {
  return guarded([&]() -> std::expected<core::Frame, RawError> {
    if (auto ok = openable(path); !ok) return std::unexpected(ok.error());
    if (!helper_) {
      auto decoded = decode_raw(path, DecodeOptions::stacker());
      if (!decoded) return std::unexpected(decoded.error());
      return std::move(decoded->frame);
    }
    return decode_with_helper(path);
  });
}

// One request to a helper from the pool, up to the payload of a success
// answer, which `read_payload` finishes with; a failure frame ends here.
template <class Answer, class ReadPayload>
std::expected<Answer, RawError> RawHelperClient::exchange(std::span<const std::string> items,
                                                          ReadPayload read_payload) {
  auto child = take_helper();
  if (!child) return std::unexpected(child.error());
  Lease helper(*this, std::move(*child), Clock::now() + time_limit_);
  if (auto sent = helper.send(encode_request(items)); !sent) return std::unexpected(sent.error());

  auto length = helper.read_u32();
  if (!length) return std::unexpected(length.error());
  if (*length == 0) return std::unexpected(helper.failure_answer());
  auto payload = helper.read_bytes(*length);
  if (!payload) return std::unexpected(payload.error());
  return read_payload(helper, *payload);
}

std::expected<core::FrameInfo, RawError> RawHelperClient::probe_with_helper(const fs::path& path) {
  const std::vector<std::string> items{"probe", path_text(path)};
  return exchange<core::FrameInfo>(items,
                                   [&](Lease& helper, std::span<const std::uint8_t> payload) {
                                     // The stream is whole again: a payload that does not parse is
                                     // this answer's fault, not the helper's state.
                                     helper.give_back();
                                     return read_probe(payload, path);
                                   });
}

std::expected<core::Frame, RawError> RawHelperClient::decode_with_helper(const fs::path& path) {
  const std::vector<std::string> items{"decode", path_text(path), "--repair",
                                       "clamp",  "--demosaic",    "mhc-clamped"};
  return exchange<core::Frame>(
      items,
      [](Lease& helper,
         std::span<const std::uint8_t> payload) -> std::expected<core::Frame, RawError> {
        auto answer = read_decode(payload);
        // The samples that follow cannot be found in a stream whose header
        // broke.
        if (!answer) return std::unexpected(helper.discard(answer.error()));

        // Straight from the pipe into the frame's own buffer.
        std::vector<std::uint16_t> samples(
            core::Frame::sample_count(answer->width, answer->height));
        if (auto r =
                helper.read({reinterpret_cast<std::uint8_t*>(samples.data()), samples.size() * 2});
            !r) {
          return std::unexpected(r.error());
        }
        auto frame =
            core::Frame::create(std::move(samples), answer->width, answer->height, answer->kind);
        // A frame without pixels is a fault of the answer; the helper that
        // sent it is not trusted again (the lease ends it).
        if (!frame) return std::unexpected(panicked());
        helper.give_back();
        return std::move(*frame);
      });
}

}  // namespace halvorn::raw::proc
