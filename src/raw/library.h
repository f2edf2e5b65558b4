#pragma once

// Finding, loading and checking the RAW decoder library, and a typed face
// over its exports that turns its statuses into RawError values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raw/records.h"
#include "rawdec/rawdec.h"

namespace halvorn::raw {

// File name of the decoder library on this system.
extern const char* const kDecoderFileName;

// The places to try, in order: `env_value` (the HALVORN_RAWDEC variable)
// when set and not empty, the program's folder, its parent, and the bare
// name for the system's own search. An empty `program_dir` skips the two
// folders.
std::vector<std::filesystem::path> decoder_candidates(std::optional<std::string> env_value,
                                                      const std::filesystem::path& program_dir);

// The exports of a loaded and checked decoder library.
struct DecoderExports {
  int32_t (*abi)();
  uint64_t (*meta_size)();
  uint64_t (*info_size)();
  uint64_t (*last_error)(uint8_t*, uint64_t);
  int32_t (*probe)(const uint8_t*, uint64_t, uint8_t*);
  int32_t (*orientation)(const uint8_t*, uint64_t, uint32_t*);
  int32_t (*layout)(const uint8_t*, uint64_t, uint8_t*);
  int32_t (*open)(const uint8_t*, uint64_t, uint64_t*, uint8_t*);
  int32_t (*mosaic)(uint64_t, uint16_t**, uint64_t*);
  int32_t (*scale)(uint64_t, float**, uint64_t*);
  int32_t (*develop)(uint64_t, rd_image16*);
  int32_t (*preview)(const uint8_t*, uint64_t, rd_image8*, uint32_t*);
  void (*clip_srgb)(float*, uint64_t);
  void (*close)(uint64_t);
  void (*free16)(rd_image16*);
  void (*free8)(rd_image8*);
};

class DecoderHandle;
class Developed;
class Preview;

// A loaded, checked decoder library. Calls may come from any thread.
class DecoderLibrary {
 public:
  // Tries each candidate in order and checks the first that loads. The
  // error is the load error text: "{path}: {why}" of the last failure,
  // "no candidates" when there were none, or the failed check.
  [[nodiscard]] static std::expected<std::unique_ptr<DecoderLibrary>, std::string> load(
      std::span<const std::filesystem::path> candidates);

  DecoderLibrary(const DecoderLibrary&) = delete;
  DecoderLibrary& operator=(const DecoderLibrary&) = delete;
  ~DecoderLibrary();

  const std::filesystem::path& path() const { return path_; }
  const DecoderExports& exports() const { return x_; }

  [[nodiscard]] std::expected<RawMeta, RawError> probe(const std::filesystem::path& file) const;
  // EXIF orientation as the library gives it (not yet limited to 1..8).
  [[nodiscard]] std::expected<std::uint32_t, RawError> orientation(
      const std::filesystem::path& file) const;
  [[nodiscard]] std::expected<RawLayout, RawError> layout(const std::filesystem::path& file) const;
  // Opens and unpacks the file; the handle closes itself.
  [[nodiscard]] std::expected<DecoderHandle, RawError> open(
      const std::filesystem::path& file) const;
  // The largest embedded preview, none when the file holds none.
  [[nodiscard]] std::expected<std::optional<Preview>, RawError> preview(
      const std::filesystem::path& file) const;
  // Clips a row of linear RGB triples into [0, 1] (hue-preserving).
  void clip_srgb(std::span<float> rgb) const { x_.clip_srgb(rgb.data(), rgb.size() / 3); }

  // The RawError of a nonzero status, with the thread's message from the
  // library.
  RawError status_error(int32_t status) const;

 private:
  DecoderLibrary(void* handle, std::filesystem::path path, const DecoderExports& x)
      : handle_(handle), path_(std::move(path)), x_(x) {}
  void* handle_;
  std::filesystem::path path_;
  DecoderExports x_;
};

// The once-per-process library: loaded from decoder_candidates() by the
// first caller on any thread; a failure stays for the life of the process
// and comes back as Unavailable with the load error.
[[nodiscard]] std::expected<const DecoderLibrary*, RawError> decoder_library();

// An open file in the library. Closing happens on destruction.
class DecoderHandle {
 public:
  DecoderHandle(DecoderHandle&& o) noexcept
      : lib_(o.lib_), handle_(std::exchange(o.handle_, 0)), layout_(o.layout_) {}
  DecoderHandle& operator=(DecoderHandle&&) = delete;
  DecoderHandle(const DecoderHandle&) = delete;
  ~DecoderHandle();

  // The layout the library filled when the file was opened.
  const RawLayout& layout() const { return layout_; }
  // The sensor samples, W * H, owned by the library and writable.
  [[nodiscard]] std::expected<std::span<std::uint16_t>, RawError> mosaic() const;
  // One float per photosite from the current samples, W * H.
  [[nodiscard]] std::expected<std::span<const float>, RawError> scale() const;
  // The library's own development; Unsupported when it gives no pixels or
  // fewer than width * height * 3 samples.
  [[nodiscard]] std::expected<Developed, RawError> develop() const;

 private:
  friend class DecoderLibrary;
  DecoderHandle(const DecoderLibrary* lib, std::uint64_t handle, const RawLayout& layout)
      : lib_(lib), handle_(handle), layout_(layout) {}
  // W * H of the layout, or Unsupported when the record's size is not what
  // the library hands out.
  [[nodiscard]] std::expected<std::size_t, RawError> expect_count(std::uint64_t got) const;
  // The W * H values a handle-owned export hands out.
  template <class T>
  [[nodiscard]] std::expected<std::span<T>, RawError> owned_span(
      int32_t (*call)(std::uint64_t, T**, std::uint64_t*)) const;
  const DecoderLibrary* lib_;
  std::uint64_t handle_;
  RawLayout layout_;
};

// A developed picture still owned by the library; freed on destruction.
// Copy what is needed before it goes.
class Developed {
 public:
  Developed(Developed&& o) noexcept : lib_(o.lib_), image_(std::exchange(o.image_, {})) {}
  Developed& operator=(Developed&&) = delete;
  ~Developed();
  std::uint32_t width() const { return image_.width; }
  std::uint32_t height() const { return image_.height; }
  // Exactly width * height * 3 samples, R, G, B.
  std::span<const std::uint16_t> samples() const {
    return {image_.samples, std::size_t{image_.width} * image_.height * 3};
  }

 private:
  friend class DecoderHandle;
  Developed(const DecoderLibrary* lib, rd_image16 image) : lib_(lib), image_(image) {}
  const DecoderLibrary* lib_;
  rd_image16 image_;
};

// An embedded preview, copied out of the library: 8-bit RGB, rows top to
// bottom, as stored (not yet turned), with the orientation to turn it by.
struct Preview {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
  std::uint32_t orientation = 1;
};

}  // namespace halvorn::raw
