// A stand-in for the RAW decoder library, for tests only. What it answers is
// steered by the name of the file asked for (a word in it picks the case)
// and, for what is checked when the library loads, by environment
// variables. Built several times, each build leaving out one export.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "raw/records.h"
#include "rawdec/rawdec.h"

#ifndef DOUBLE_OMIT
#define DOUBLE_OMIT 0
#endif
#define OMIT_ABI 1
#define OMIT_META_SIZE 2
#define OMIT_INFO_SIZE 3
#define OMIT_DEVELOP 4

namespace {

namespace raw = halvorn::raw;

thread_local std::string g_error;
std::atomic<int> g_open_handles{0};
std::atomic<int> g_live_images{0};

constexpr std::uint32_t kWidth = 6, kHeight = 4;
// A larger sensor ("sensor40x30") with a masked border, a crop inside it and
// two sparks on a faintly textured field: one inside the crop, one outside.
constexpr std::uint32_t kBigWidth = 40, kBigHeight = 30;
constexpr std::uint32_t kSparks[2][2] = {{20, 12}, {36, 26}};
// The fake sensor: row-major samples of an RGGB mosaic, 6 x 4 unless the
// file name asks for the larger one; set when a file is opened.
thread_local std::uint32_t g_width = kWidth, g_height = kHeight;
thread_local std::vector<std::uint16_t> g_mosaic;
thread_local std::vector<float> g_scaled;

bool has(const std::uint8_t* path, std::uint64_t len, std::string_view word) {
  return std::string_view(reinterpret_cast<const char*>(path), len).find(word) !=
         std::string_view::npos;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

int32_t fail(int32_t status, std::string message) {
  g_error = std::move(message);
  return status;
}

// The failure the file name asks for, or 0.
int32_t steered_failure(const std::uint8_t* path, std::uint64_t len) {
  if (has(path, len, "abort")) std::abort();
  // An internal fault that escapes as an exception, for the callers' guards.
  if (has(path, len, "throw")) throw std::bad_alloc();
  if (has(path, len, "status-2")) return fail(-2, "std::bad_alloc");
  if (has(path, len, "status-3")) return fail(-3, "null meta record");
  if (has(path, len, "status-4")) return fail(-4, "this text is dropped");
  if (has(path, len, "status-7")) return fail(-7, "Corrupted data or unexpected EOF");
  if (has(path, len, "badutf8")) return fail(-5, "bad \xff\xfe data \xe2\x82");
  if (has(path, len, "longmessage")) return fail(-5, std::string(600, 'x'));
  if (has(path, len, "missing")) return fail(-5, "No such file or directory");
  return 0;
}

raw::RawLayout layout_for(const std::uint8_t* path, std::uint64_t len, raw::RawLayout l) {
  const bool big = has(path, len, "sensor40x30");
  l.width = big ? kBigWidth : kWidth;
  l.height = big ? kBigHeight : kHeight;
  l.mosaic_a = l.mosaic_b = 1;
  if (has(path, len, "nomosaic")) l.mosaic_a = 0;
  l.own_demosaic = has(path, len, "libraryonly") ? 0 : 1;
  l.first = {true, 0, 0, l.width, l.height};
  if (big) {
    l.first = {true, 2, 2, 36, 26};
    l.second = {true, 5, 3, 28, 22};
  }
  // Rectangles the pipeline has to refuse or pass over.
  if (has(path, len, "cropempty")) l.second = {true, 0, 0, 0, l.height};
  if (has(path, len, "cropoutside")) l.second = {true, 1, 0, l.width, l.height};
  if (has(path, len, "firstoutside")) l.first = {true, 2, 0, l.width, l.height};
  if (has(path, len, "sixbysix")) {
    // Not Bayer: the 2 x 2 corner repeats nowhere.
    static const std::uint8_t cells[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                           1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    l.pattern_width = l.pattern_height = 6;
    std::memcpy(l.pattern.data(), cells, 36);
  } else {
    l.pattern_width = l.pattern_height = 2;
    l.pattern[0] = 0;
    l.pattern[1] = 1;
    l.pattern[2] = 1;
    l.pattern[3] = 2;
  }
  l.white = {4095, 4095, 4095, 4095};
  l.black = {64, 64, 64, 64};
  // "orientN" asks for orientation N (one digit); 6 otherwise.
  const std::string_view name(reinterpret_cast<const char*>(path), len);
  const auto at = name.find("orient");
  l.orientation = at != std::string_view::npos && at + 6 < name.size() && name[at + 6] >= '0' &&
                          name[at + 6] <= '9'
                      ? static_cast<std::uint32_t>(name[at + 6] - '0')
                      : 6;
  return l;
}

// Open handles are numbered by file kind so later calls know what to do.
enum HandleKind : std::uint64_t { kPlain = 1, kShortDevelop, kNoDevelop, kWrongCount };

}  // namespace

extern "C" {

#if DOUBLE_OMIT != OMIT_ABI
RD_EXPORT int32_t rd_abi(void) { return static_cast<int32_t>(env_number("DOUBLE_ABI", 1)); }
#endif
#if DOUBLE_OMIT != OMIT_META_SIZE
RD_EXPORT uint64_t rd_meta_size(void) { return env_number("DOUBLE_META_SIZE", 64); }
#endif
#if DOUBLE_OMIT != OMIT_INFO_SIZE
RD_EXPORT uint64_t rd_info_size(void) { return env_number("DOUBLE_INFO_SIZE", 316); }
#endif

RD_EXPORT uint64_t rd_last_error(uint8_t* buffer, uint64_t capacity) {
  // Longer messages than the buffer are cut, as the real library does.
  const std::size_t n = std::min<std::size_t>(g_error.size(), capacity);
  std::memcpy(buffer, g_error.data(), n);
  return n;
}

RD_EXPORT int32_t rd_probe(const uint8_t* path, uint64_t len, uint8_t* meta) {
  if (int32_t s = steered_failure(path, len)) return s;
  raw::RawMeta m;
  m.width = kWidth;
  m.height = kHeight;
  m.orientation = 6;
  m.iso = 1600;
  m.exposure_num = 1;
  m.exposure_den = 30;
  m.set_capture_time("2026:08:12 22:30:00");
  m.to_bytes(std::span<uint8_t, raw::kRawMetaSize>(meta, raw::kRawMetaSize));
  return 0;
}

RD_EXPORT int32_t rd_orientation(const uint8_t* path, uint64_t len, uint32_t* orientation) {
  if (int32_t s = steered_failure(path, len)) return s;
  *orientation = layout_for(path, len, raw::RawLayout::preset()).orientation;
  return 0;
}

RD_EXPORT int32_t rd_layout(const uint8_t* path, uint64_t len, uint8_t* info) {
  if (int32_t s = steered_failure(path, len)) return s;
  std::span<uint8_t, raw::kRawLayoutSize> bytes(info, raw::kRawLayoutSize);
  layout_for(path, len, raw::RawLayout::from_bytes(bytes)).to_bytes(bytes);
  return 0;
}

RD_EXPORT int32_t rd_open(const uint8_t* path, uint64_t len, uint64_t* handle, uint8_t* info) {
  if (int32_t s = steered_failure(path, len)) return s;
  std::span<uint8_t, raw::kRawLayoutSize> bytes(info, raw::kRawLayoutSize);
  layout_for(path, len, raw::RawLayout::from_bytes(bytes)).to_bytes(bytes);
  if (has(path, len, "zerohandle")) {
    *handle = 0;
    return 0;
  }
  g_width = layout_for(path, len, raw::RawLayout::preset()).width;
  g_height = layout_for(path, len, raw::RawLayout::preset()).height;
  g_mosaic.assign(std::size_t{g_width} * g_height, 0);
  g_scaled.assign(g_mosaic.size(), 0.0f);
  if (g_width == kBigWidth) {
    for (std::uint32_t y = 0; y < g_height; ++y) {
      for (std::uint32_t x = 0; x < g_width; ++x) {
        g_mosaic[x + y * g_width] = static_cast<uint16_t>(1000 + (x * 7 + y * 13) % 5);
      }
    }
    for (const auto& p : kSparks) g_mosaic[p[0] + p[1] * g_width] = 4000;
  } else {
    for (std::uint32_t i = 0; i < g_mosaic.size(); ++i) g_mosaic[i] = static_cast<uint16_t>(64 + i);
  }
  *handle = has(path, len, "shortdevelop") ? kShortDevelop
            : has(path, len, "nodevelop")  ? kNoDevelop
            : has(path, len, "wrongcount") ? kWrongCount
                                           : kPlain;
  ++g_open_handles;
  return 0;
}

RD_EXPORT int32_t rd_mosaic(uint64_t handle, uint16_t** samples, uint64_t* count) {
  *samples = g_mosaic.data();
  *count = g_mosaic.size() - (handle == kWrongCount ? 1 : 0);
  return 0;
}

RD_EXPORT int32_t rd_scale(uint64_t handle, float** values, uint64_t* count) {
  for (std::size_t i = 0; i < g_mosaic.size(); ++i) {
    g_scaled[i] = (static_cast<float>(g_mosaic[i]) - 64.0f) / (4095.0f - 64.0f);
  }
  *values = g_scaled.data();
  *count = g_scaled.size() - (handle == kWrongCount ? 1 : 0);
  return 0;
}

#if DOUBLE_OMIT != OMIT_DEVELOP
RD_EXPORT int32_t rd_develop(uint64_t handle, rd_image16* image) {
  if (handle == kNoDevelop) {
    *image = {};
    return 0;
  }
  const std::uint64_t count =
      std::uint64_t{g_width} * g_height * 3 - (handle == kShortDevelop ? 1 : 0);
  auto* samples = static_cast<uint16_t*>(std::calloc(count, sizeof(uint16_t)));
  for (std::uint64_t i = 0; i < count; ++i) samples[i] = static_cast<uint16_t>(i * 100);
  *image = {samples, count, g_width, g_height};
  ++g_live_images;
  return 0;
}
#endif

RD_EXPORT int32_t rd_preview(const uint8_t* path, uint64_t len, rd_image8* image,
                             uint32_t* orientation) {
  if (int32_t s = steered_failure(path, len)) return s;
  *orientation = 8;
  if (has(path, len, "nopreview")) {
    *image = {};
    return 0;
  }
  const std::uint64_t length = 4 * 2 * 3 - (has(path, len, "shortpreview") ? 3 : 0);
  auto* bytes = static_cast<uint8_t*>(std::malloc(length));
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
  *image = {bytes, length, 4, 2};
  ++g_live_images;
  return 0;
}

RD_EXPORT void rd_clip_srgb(float* rgb, uint64_t pixels) {
  for (std::uint64_t i = 0; i < pixels * 3; ++i) rgb[i] = rgb[i] < 0 ? 0 : rgb[i] > 1 ? 1 : rgb[i];
}

RD_EXPORT void rd_close(uint64_t) { --g_open_handles; }

RD_EXPORT void rd_free16(rd_image16* image) {
  std::free(image->samples);
  *image = {};
  --g_live_images;
}

RD_EXPORT void rd_free8(rd_image8* image) {
  std::free(image->bytes);
  *image = {};
  --g_live_images;
}

// For the tests: what the caller has not given back yet.
RD_EXPORT int double_open_handles(void) { return g_open_handles; }
RD_EXPORT int double_live_images(void) { return g_live_images; }

}  // extern "C"
