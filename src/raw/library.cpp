/*
 * Finds, loads and checks the RAW decoder shared library, then wraps its exports in typed calls.
 * Candidates are tried in order, and the first that opens must report the expected ABI version and
 * record sizes and export every bound symbol before a DecoderLibrary owns it. Each wrapper passes
 * the file path as UTF-8 bytes, turns a nonzero status into a RawError through the thread's last
 * message, and returns library-owned memory through free8, free16 or close. decoder_library()
 * loads once per process. DecoderHandle and Developed call back through their DecoderLibrary
 * pointer, so the library must outlive them.
 */
#include "raw/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "formats/text/utf8.h"
#include "platform/platform.h"

namespace halvorn::raw {

// "halvorn_rawdec.so", or "halvorn_rawdec.dll" on Windows: set by the build.
const char* const kDecoderFileName = HALVORN_DECODER_FILE_NAME;

namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;

constexpr std::size_t kMessageCapacity = 512;

// Symbol lookup yields a void*, and casting that straight to a function pointer is not portable
// C++, so the bits are copied instead; the static_assert refuses any platform where the two
// pointer sizes differ.
template <class Fn>
Fn as_function(void* p) {
  Fn f;
  static_assert(sizeof f == sizeof p);
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// The file name as the bytes the library takes.
std::expected<std::string, RawError> path_bytes(const fs::path& file) {
  std::string bytes = platform::utf8_from_path(file);
  // Invalid UTF-8 is refused rather than repaired, since a replaced byte would name a different
  // file.
  if (!formats::is_valid_utf8(bytes))
    return std::unexpected(RawError::unavailable("path is not utf-8"));
  return bytes;
}

const std::uint8_t* data_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Checks the library that loaded from `path` and finds its exports; on any
// failure the library is unloaded again.
std::expected<DecoderExports, std::string> check_exports(platform::LibraryHandle h,
                                                         const std::string& path) {
  auto abi = platform::find_symbol(h, "rd_abi");
  if (!abi) return Unexpected(fmt::format("{}: rd_abi: {}", path, abi.error()));
  // The version is checked before any other export is touched, so a mismatched library never has
  // its other functions called.
  const int32_t version = as_function<int32_t (*)()>(*abi)();
  if (version != RD_ABI_VERSION) {
    return Unexpected(fmt::format("{}: abi {} != {}", path, version, RD_ABI_VERSION));
  }
  auto meta = platform::find_symbol(h, "rd_meta_size");
  if (!meta) return Unexpected(fmt::format("{}: rd_meta_size: {}", path, meta.error()));
  auto info = platform::find_symbol(h, "rd_info_size");
  if (!info) return Unexpected(fmt::format("{}: rd_info_size: {}", path, info.error()));
  // The record sizes must match exactly, because probe, layout and open write straight into
  // fixed-size byte arrays of kRawMetaSize and kRawLayoutSize.
  if (as_function<uint64_t (*)()>(*meta)() != kRawMetaSize ||
      as_function<uint64_t (*)()>(*info)() != kRawLayoutSize) {
    return Unexpected(fmt::format("{}: struct layout differs", path));
  }
  DecoderExports x{};
  x.abi = as_function<decltype(x.abi)>(*abi);
  x.meta_size = as_function<decltype(x.meta_size)>(*meta);
  x.info_size = as_function<decltype(x.info_size)>(*info);
  std::string missing;
  // Once one symbol is missing, every later bind returns at once, so the error names only the
  // first missing export.
  auto bind = [&](auto& slot, const char* name) {
    if (!missing.empty()) return;
    auto sym = platform::find_symbol(h, name);
    if (!sym) {
      missing = fmt::format("{}: {}: {}", path, name, sym.error());
      return;
    }
    slot = as_function<std::remove_reference_t<decltype(slot)>>(*sym);
  };
  bind(x.last_error, "rd_last_error");
  bind(x.probe, "rd_probe");
  bind(x.orientation, "rd_orientation");
  bind(x.layout, "rd_layout");
  bind(x.open, "rd_open");
  bind(x.mosaic, "rd_mosaic");
  bind(x.scale, "rd_scale");
  bind(x.develop, "rd_develop");
  bind(x.preview, "rd_preview");
  bind(x.clip_srgb, "rd_clip_srgb");
  bind(x.close, "rd_close");
  bind(x.free16, "rd_free16");
  bind(x.free8, "rd_free8");
  if (!missing.empty()) return Unexpected(missing);
  return x;
}

}  // namespace

std::vector<fs::path> decoder_candidates(std::optional<std::string> env_value,
                                         const fs::path& program_dir) {
  std::vector<fs::path> out;
  // An empty variable counts as unset. For program_dir /opt/h/bin the list is the variable,
  // /opt/h/bin/NAME, /opt/h/NAME, then the bare NAME.
  if (env_value && !env_value->empty()) out.emplace_back(*env_value);
  if (!program_dir.empty()) {
    out.push_back(program_dir / kDecoderFileName);
    out.push_back(program_dir.parent_path() / kDecoderFileName);
  }
  out.emplace_back(kDecoderFileName);
  return out;
}

std::expected<std::unique_ptr<DecoderLibrary>, std::string> DecoderLibrary::load(
    std::span<const fs::path> candidates) {
  // Only the most recent open failure survives, so the error text names just the last candidate
  // tried.
  std::string last = "no candidates";
  for (const fs::path& candidate : candidates) {
    auto h = platform::open_library(candidate);
    if (!h) {
      last = fmt::format("{}: {}", candidate.string(), h.error());
      continue;
    }
    // The first library that loads is the one: a bad one is not passed over.
    auto x = check_exports(*h, candidate.string());
    if (!x) {
      platform::close_library(*h);
      return Unexpected(x.error());
    }
    // The DecoderLibrary now owns the OS handle, and its destructor closes it.
    return std::unique_ptr<DecoderLibrary>(new DecoderLibrary(*h, candidate, *x));
  }
  return Unexpected(last);
}

DecoderLibrary::~DecoderLibrary() { platform::close_library(handle_); }

std::expected<const DecoderLibrary*, RawError> decoder_library() {
  // A function-local static is initialized once even under concurrent first calls, so later
  // callers reuse the result, including a failed load.
  static const auto loaded = [] {
    const char* env = std::getenv("HALVORN_RAWDEC");
    auto candidates = decoder_candidates(env ? std::optional<std::string>(env) : std::nullopt,
                                         platform::own_executable_dir());
    return DecoderLibrary::load(candidates);
  }();
  if (!loaded) return std::unexpected(RawError::unavailable(loaded.error()));
  // The pointer stays valid for the whole process because the static unique_ptr is never reset.
  return loaded->get();
}

RawError DecoderLibrary::status_error(int32_t status) const {
  std::array<std::uint8_t, kMessageCapacity> buf{};
  // The export returns its full message length, which may exceed the buffer, so the count is
  // clamped to keep the view inside buf.
  const std::size_t n =
      std::min<std::uint64_t>(x_.last_error(buf.data(), buf.size()), kMessageCapacity);
  const std::string message =
      formats::lossy_utf8(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
  switch (status) {
    case RD_UNSUPPORTED:
      return RawError::unsupported();
    case RD_BAD_CALL:
      return RawError::unavailable(fmt::format("bad call into the raw decoder: {}", message));
    case RD_PANIC:
      return RawError::raw(fmt::format("raw decoder panicked: {}", message));
    default:
      return RawError::raw(message);
  }
}

std::expected<RawMeta, RawError> DecoderLibrary::probe(const fs::path& file) const {
  auto p = path_bytes(file);
  if (!p) return std::unexpected(p.error());
  RawMetaBytes bytes{};
  // Zero is success; any other status goes through status_error.
  if (int32_t s = x_.probe(data_of(*p), p->size(), bytes.data()); s != 0) {
    return std::unexpected(status_error(s));
  }
  return RawMeta::from_bytes(bytes);
}

std::expected<std::uint32_t, RawError> DecoderLibrary::orientation(const fs::path& file) const {
  auto p = path_bytes(file);
  if (!p) return std::unexpected(p.error());
  // Preset to 1, so an export that succeeds without writing it yields 1.
  std::uint32_t o = 1;
  if (int32_t s = x_.orientation(data_of(*p), p->size(), &o); s != 0) {
    return std::unexpected(status_error(s));
  }
  return o;
}

std::expected<RawLayout, RawError> DecoderLibrary::layout(const fs::path& file) const {
  auto p = path_bytes(file);
  if (!p) return std::unexpected(p.error());
  // The record is prefilled from the preset, so any field the library leaves unwritten keeps its
  // preset value.
  RawLayoutBytes bytes = RawLayout::preset().to_bytes();
  if (int32_t s = x_.layout(data_of(*p), p->size(), bytes.data()); s != 0) {
    return std::unexpected(status_error(s));
  }
  return RawLayout::from_bytes(bytes);
}

std::expected<DecoderHandle, RawError> DecoderLibrary::open(const fs::path& file) const {
  auto p = path_bytes(file);
  if (!p) return std::unexpected(p.error());
  RawLayoutBytes bytes = RawLayout::preset().to_bytes();
  std::uint64_t handle = 0;
  if (int32_t s = x_.open(data_of(*p), p->size(), &handle, bytes.data()); s != 0) {
    return std::unexpected(status_error(s));
  }
  // A zero handle is refused even on success, because zero is the value DecoderHandle treats as
  // nothing to close.
  if (handle == 0) return std::unexpected(RawError::unavailable("decoder returned no image"));
  return DecoderHandle(this, handle, RawLayout::from_bytes(bytes));
}

std::expected<std::optional<Preview>, RawError> DecoderLibrary::preview(
    const fs::path& file) const {
  auto p = path_bytes(file);
  if (!p) return std::unexpected(p.error());
  rd_image8 image{};
  std::uint32_t orientation = 1;
  if (int32_t s = x_.preview(data_of(*p), p->size(), &image, &orientation); s != 0) {
    return std::unexpected(status_error(s));
  }
  // Success with no bytes means the file has no preview; there is nothing to free.
  if (image.bytes == nullptr) return std::optional<Preview>();
  // The product is taken in 64 bits: 6000 × 4000 × 3 = 72,000,000 bytes. A longer buffer is
  // accepted, and only the first need bytes are copied.
  const std::uint64_t need = std::uint64_t{image.width} * image.height * 3;
  if (need == 0 || image.length < need) {
    x_.free8(&image);
    return std::unexpected(RawError::unsupported());
  }
  Preview out;
  out.rgb.assign(image.bytes, image.bytes + need);
  out.width = image.width;
  out.height = image.height;
  out.orientation = orientation;
  x_.free8(&image);
  return std::optional<Preview>(std::move(out));
}

DecoderHandle::~DecoderHandle() {
  // A moved-from handle holds 0, so each decoder handle is closed once.
  if (handle_ != 0) lib_->exports().close(handle_);
}

std::expected<std::size_t, RawError> DecoderHandle::expect_count(std::uint64_t got) const {
  // For example, a 6000 × 4000 layout wants exactly 24,000,000 values, and any other count, or an
  // empty layout, is Unsupported.
  const std::uint64_t want = std::uint64_t{layout_.width} * layout_.height;
  if (want == 0 || got != want) return std::unexpected(RawError::unsupported());
  return static_cast<std::size_t>(want);
}

template <class T>
std::expected<std::span<T>, RawError> DecoderHandle::owned_span(
    int32_t (*call)(std::uint64_t, T**, std::uint64_t*)) const {
  T* values = nullptr;
  std::uint64_t count = 0;
  if (int32_t s = call(handle_, &values, &count); s != 0) {
    return std::unexpected(lib_->status_error(s));
  }
  auto n = expect_count(count);
  if (!n) return std::unexpected(n.error());
  if (values == nullptr) return std::unexpected(RawError::unsupported());
  // The span points into library memory that the decoder handle owns. It stays usable only while
  // this DecoderHandle is open.
  return std::span<T>(values, *n);
}

std::expected<std::span<std::uint16_t>, RawError> DecoderHandle::mosaic() const {
  return owned_span(lib_->exports().mosaic);
}

std::expected<std::span<const float>, RawError> DecoderHandle::scale() const {
  auto values = owned_span(lib_->exports().scale);
  if (!values) return std::unexpected(values.error());
  // The float buffer is handed out read-only, although the export gives a writable pointer.
  return std::span<const float>(*values);
}

std::expected<Developed, RawError> DecoderHandle::develop() const {
  rd_image16 image{};
  if (int32_t s = lib_->exports().develop(handle_, &image); s != 0) {
    return std::unexpected(lib_->status_error(s));
  }
  // Built before the checks so each early return below still frees the picture through the
  // destructor.
  Developed out(lib_, image);  // frees the picture on every path from here
  if (image.samples == nullptr) return std::unexpected(RawError::unsupported());
  const std::uint64_t need = std::uint64_t{image.width} * image.height * 3;
  if (need == 0 || image.count < need) return std::unexpected(RawError::unsupported());
  return out;
}

Developed::~Developed() {
  // A moved-from Developed holds a value-initialized image with null samples, so the picture is
  // freed once.
  if (image_.samples != nullptr) lib_->exports().free16(&image_);
}

}  // namespace halvorn::raw
