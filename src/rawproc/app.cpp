#include "rawproc/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/frame/buffer.h"
#include "formats/text/utf8.h"
#include "platform/platform.h"
#include "raw/proc/protocol.h"
#include "rawproc/keys.h"
#include "rawproc/streams.h"
#include "rawproc/texts.h"

namespace halvorn::rawproc {

namespace {

namespace proto = raw::proc;

struct Answer {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint16_t> samples;  // after the payload, outside any frame
};
// A failure is the text to show or send.
using Outcome = std::expected<Answer, std::string>;

template <typename T>
Outcome failed(const std::expected<T, raw::RawError>& r) {
  return std::unexpected(r.error().display());
}

Outcome decode(Backend& backend, const std::filesystem::path& file,
               std::span<const std::string> key_items) {
  auto keys = parse_decode_keys(key_items);
  if (!keys) return std::unexpected(keys.error());
  auto calibration = read_calibration(*keys);
  if (!calibration) return std::unexpected(calibration.error());
  auto decoded = backend.decode(file, decode_options(*keys, *calibration));
  if (!decoded) return failed(decoded);
  Answer a;
  a.payload =
      proto::encode_decode(decoded->frame.width(), decoded->frame.height(), decoded->sparks);
  a.samples = std::move(decoded->frame).take_pixels();
  return a;
}

// The answer of a command that names a file; none when the command is not
// known in this mode.
std::optional<Outcome> file_command(Backend& backend, std::string_view command,
                                    const std::filesystem::path& file,
                                    std::span<const std::string> keys, bool serving) {
  if (command == "probe") {
    auto r = backend.probe(file);
    if (!r) return failed(r);
    return Answer{proto::encode_probe(*r), {}};
  }
  if (command == "orientation") {
    auto r = backend.orientation(file);
    if (!r) return failed(r);
    return Answer{proto::encode_orientation(*r), {}};
  }
  if (command == "preview") {
    auto r = backend.preview(file);
    if (!r) return failed(r);
    return Answer{proto::encode_preview(*r), {}};
  }
  if (command == "decode") return decode(backend, file, keys);
  if (!serving) return std::nullopt;
  if (command == "layout") {
    auto r = backend.layout(file);
    if (!r) return failed(r);
    return Answer{proto::encode_layout(r->width, r->height, r->bayer), {}};
  }
  if (command == "mosaic") {
    auto r = backend.mosaic(file);
    if (!r) return failed(r);
    Answer a{proto::encode_mosaic(r->width, r->height, r->white_levels), {}};
    a.samples = std::move(r->samples);
    return a;
  }
  return std::nullopt;
}

// Ends the process as a crash inside the decoder library would: no answer,
// a line on standard error, death by signal.
[[noreturn]] void crash_test(int err) {
  const std::string_view line = texts::kCrashTest;
  [[maybe_unused]] const ssize_t n = ::write(err, line.data(), line.size());
  platform::end_process_abruptly();
}

void message(int err, std::string_view text) {
  const std::string line = std::string(text) + "\n";
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(line.data()),
                                            line.size()};
  // Nothing is left to tell anyone when standard error is gone too.
  [[maybe_unused]] const bool written = write_pieces(err, {bytes});
}

// The samples of `a` are handed over by reference when `out` is a pipe, so
// the caller keeps `a` until the next request has arrived.
bool write_success_frame(int out, const Answer& a) {
  std::uint8_t length[4];
  const auto n = static_cast<std::uint32_t>(a.payload.size());
  std::memcpy(length, &n, 4);
  return write_pieces(out, {length, a.payload}) &&
         write_held_bytes(out, as_bytes_of<std::uint16_t>(a.samples));
}

bool write_failure_frame(int out, std::string_view text) {
  return write_pieces(out, {proto::failure_frame(text)});
}

std::string shown(std::string_view arg) { return formats::lossy_utf8(arg); }

// Keeps `answers` for the life of the process.
void park_until_exit(std::vector<Outcome>&& answers) {
  // Never destroyed: static teardown would free them before the process is gone.
  static auto* const parked = new std::vector<Outcome>;
  static std::mutex lock;
  const std::lock_guard guard(lock);
  for (Outcome& a : answers) parked->push_back(std::move(a));
}

}  // namespace

int serve(Backend& backend, Streams streams) {
  BufferedInput input(streams.in);
  const proto::ReadExact read = [&input](std::span<std::uint8_t> out) {
    return input.read_exact(out);
  };
  // The last answer's samples may still lie in the pipe by reference: they
  // stay untouched until the stacker has read them all. Answers whose pages
  // were still in the pipe when the next request came (nothing in the
  // protocol stops a client from asking ahead of its reading) wait here;
  // freeing them would let the allocator hand their pages to the next
  // picture.
  std::optional<Outcome> held;
  std::vector<Outcome> unread;
  for (;;) {
    auto request = proto::read_request(read);
    if (nothing_unread(streams.out)) {
      unread.clear();
      // The next decode writes a picture of the same size over the spent
      // answer's samples instead of faulting in fresh pages.
      if (held && *held) core::recycle_frame_buffer(std::move((*held)->samples));
    } else if (held) {
      unread.push_back(std::move(*held));
    }
    held.reset();
    if (!request) {
      // The client may still be reading what the pipe holds by reference: freeing it here
      // would let the allocator write over samples not yet delivered. The process ends right
      // after the loop, so the answers are parked until then.
      if (!unread.empty()) park_until_exit(std::move(unread));
      return kExitOk;
    }
    const std::vector<std::string>& items = *request;
    bool written = false;
    if (items.empty()) {
      written = write_failure_frame(streams.out, texts::kEmptyRequest);
    } else if (items[0] == "alive") {
      written = write_success_frame(streams.out, {proto::encode_alive(backend.alive()), {}});
    } else if (items[0] == "crash-test") {
      crash_test(streams.err);
    } else if (items[0] == "decode" && items.size() < 2) {
      written = write_failure_frame(streams.out, fmt::format(texts::kNoFile, items[0]));
    } else {
      const std::string path = items.size() > 1 ? items[1] : std::string();
      const auto keys =
          items.size() > 2 ? std::span(items).subspan(2) : std::span<const std::string>{};
      held = file_command(backend, items[0], platform::path_from_utf8(path), keys, true);
      if (!held) {
        written = write_failure_frame(streams.out, fmt::format(texts::kUnknownCommand, items[0]));
      } else if (*held) {
        written = write_success_frame(streams.out, **held);
      } else {
        written = write_failure_frame(streams.out, held->error());
      }
    }
    if (!written) return kExitOutputFailed;
  }
}

int run(std::span<const std::string> args, Backend& backend, Streams streams) {
  if (!args.empty() && args[0] == "serve") return serve(backend, streams);
  if (args.empty()) {
    message(streams.err, texts::kUsage);
    return kExitMessage;
  }
  if (args[0] == "crash-test") crash_test(streams.err);
  if (args.size() == 1) {
    message(streams.err, fmt::format(texts::kNoFile, shown(args[0])));
    return kExitMessage;
  }
  // Paths are taken as the bytes given; the library refuses what is not UTF-8.
  const std::filesystem::path file = platform::path_from_utf8(args[1]);
  const auto outcome = file_command(backend, args[0], file, args.subspan(2), false);
  if (!outcome) {
    message(streams.err, fmt::format(texts::kUnknownCommand, shown(args[0])));
    return kExitMessage;
  }
  if (!*outcome) {
    message(streams.err, outcome->error());
    return kExitMessage;
  }
  const Answer& a = **outcome;
  if (!write_pieces(streams.out, {a.payload, as_bytes_of<std::uint16_t>(a.samples)})) {
    return kExitOutputFailed;
  }
  return kExitOk;
}

}  // namespace halvorn::rawproc
