/*
 * Turns a raw file opened through the process-wide decoder library into an upright RGB frame,
 * optionally calibrating the sensor mosaic first. decode_opened is the main path: it optionally
 * subtracts a master dark and repairs its hot photosites, or applies a hot map, in place on the
 * mosaic. It then optionally searches the calibrated mosaic for sparks and develops the picture
 * with the library or with the own demosaic. Finally it turns the picture upright and maps the
 * spark positions into the frame. The probe, orientation, layout, mosaic and preview helpers each
 * read one piece through the library, and OpenedAhead keeps at most one file opening on another
 * thread so the stacker's next file unpacks while the current one develops. Every public entry
 * point goes through with_library, and the in-process wrappers turn exceptions into errors.
 */
#include "raw/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/frame/buffer.h"
#include "formats/text/utf8.h"
#include "raw/decode_orient.h"
#include "raw/decode_with.h"
#include "raw/demosaic/demosaic.h"
#include "raw/library.h"

namespace halvorn::raw {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<RawError>;

namespace detail {
namespace {

// Orientation values outside this range, including 0 and 1, are treated as 1 by
// upright_orientation.
constexpr std::uint32_t kOrientationMin = 2, kOrientationMax = 8;
// Repair steering for hot photosites after the dark subtraction, in noise
// levels: a neighbourhood spread past the first is structure (a star close
// by); a first candidate past the second is itself an outlier.
constexpr float kStructureFactor = 2.0f;
constexpr float kOutlierFactor = 5.0f;

// Keeps 2..8 and maps anything else to 1; for example 0 or 9 both become 1, so orient_rgb only
// ever receives 1..8.
std::uint32_t upright_orientation(std::uint32_t v) {
  return v >= kOrientationMin && v <= kOrientationMax ? v : 1;
}

// Orientations 5 to 8 exchange width and height; a 6000x4000 sensor with orientation 6 is reported
// as 4000x6000 by frame_info_of.
bool swaps_sides(std::uint32_t v) { return v >= 5 && v <= 8; }

RawError not_a_colour_mosaic() {
  return RawError::darks(
      "this raw is not a colour mosaic; darks can only be subtracted before demosaicing");
}

bool inside(const Rect& r, std::uint32_t width, std::uint32_t height) {
  // The sums are taken in 64 bits so that x + width cannot wrap: with x = 4294967295 and width 2,
  // a 32-bit sum would wrap to 1 and pass.
  return std::uint64_t{r.x} + r.width <= width && std::uint64_t{r.y} + r.height <= height;
}

bool contains(const Rect& outer, const Rect& inner) {
  // True when inner lies wholly within outer, edges compared in 64 bits for the same reason as in
  // inside.
  return inner.x >= outer.x && inner.y >= outer.y &&
         std::uint64_t{inner.x} + inner.width <= std::uint64_t{outer.x} + outer.width &&
         std::uint64_t{inner.y} + inner.height <= std::uint64_t{outer.y} + outer.height;
}

Rect rect_of(const RawRect& r) { return {r.x, r.y, r.width, r.height}; }

// The photosites that hold picture: the first rectangle when it is present,
// not empty and on the sensor, else the whole sensor.
Rect active_area(const RawLayout& l) {
  const Rect first = rect_of(l.first);
  // A first rectangle that is present but empty or runs off the sensor is ignored rather than
  // reported as an error.
  if (l.first.present && first.width > 0 && first.height > 0 && inside(first, l.width, l.height)) {
    return first;
  }
  return {0, 0, l.width, l.height};
}

// Interleaved RGB samples of a developed picture and its size, before it is turned upright.
struct Picture {
  std::vector<std::uint16_t> rgb;
  std::uint32_t width = 0, height = 0;
};

// The writable mosaic of a colour-mosaic sensor, for data recorded on a
// sensor of width x height; `kind` and `whose` word the error when the
// sizes differ.
std::expected<std::span<std::uint16_t>, RawError> mosaic_for(const DecoderHandle& h,
                                                             std::uint64_t width,
                                                             std::uint64_t height,
                                                             RawError (*kind)(std::string),
                                                             const char* whose) {
  const RawLayout& l = h.layout();
  // The mosaic check comes before the size check, so a sensor without a colour mosaic reports that
  // rather than a size mismatch.
  if (!l.is_colour_mosaic()) return Unexpected(not_a_colour_mosaic());
  if (width != l.width || height != l.height) {
    // Words the error as, for example, "sensor 6024x4020 does not match the darks' 6000x4000".
    return Unexpected(kind(fmt::format("sensor {}x{} does not match the {} {}x{}", l.width,
                                       l.height, whose, width, height)));
  }
  // A failure to get the mosaic from the handle is passed through in the result.
  return h.mosaic();
}

// Master-dark subtraction and repair of its hot photosites, in place.
std::expected<void, RawError> calibrate_with_dark(const DecoderHandle& h, const MasterDark& dark,
                                                  RepairMode repair) {
  const RawLayout& l = h.layout();
  auto samples = mosaic_for(h, dark.width, dark.height, RawError::darks, "darks'");
  if (!samples) return Unexpected(samples.error());
  std::optional<GainCurve> curve;
  // Only a Bayer sensor gets a gain curve, found from the light samples and the dark; other colour
  // mosaics subtract without one, and repair is told whether a curve was used.
  if (l.is_bayer()) {
    auto found = dark_gain_curve(*samples, l.width, l.height, dark, l.white);
    if (!found) return Unexpected(found.error());
    curve = std::move(*found);
  }
  // Subtraction comes first: the repair steering factors above are measured in noise levels after
  // the subtraction.
  if (auto s = subtract_dark(*samples, l.width, l.height, dark, l.black, l.white, curve); !s) {
    return s;
  }
  return repair_photosites(*samples, l.width, l.height, dark.hot, l, l.white, curve.has_value(),
                           kStructureFactor, kOutlierFactor, repair);
}

std::expected<void, RawError> calibrate_with_map(const DecoderHandle& h, const HotMap& map) {
  const RawLayout& l = h.layout();
  // No dark is subtracted on this path; only the sizes are checked before the map is applied to
  // the mosaic.
  auto samples = mosaic_for(h, map.width, map.height, RawError::hot_map, "map's");
  if (!samples) return Unexpected(samples.error());
  return apply_hot_map(*samples, l.width, l.height, map, l.white);
}

std::expected<std::vector<std::uint32_t>, RawError> search_sparks(const DecoderHandle& h,
                                                                  const SparkSearch& search) {
  const RawLayout& l = h.layout();
  if (!l.is_colour_mosaic()) return Unexpected(not_a_colour_mosaic());
  auto samples = h.mosaic();
  if (!samples) return Unexpected(samples.error());
  // Runs on the mosaic as it stands, so in decode_opened it sees the calibrated values; the
  // positions found are on the sensor and are mapped into the frame later.
  return find_sparks(*samples, l.width, l.height, l.white, search.size_limit, search.factor);
}

std::expected<Picture, RawError> develop_by_library(const DecoderHandle& h) {
  auto developed = h.develop();
  if (!developed) return Unexpected(developed.error());
  const auto samples = developed->samples();
  // Every sample is copied over: a spent frame's buffer serves unzeroed.
  Picture out{core::overwritable_buffer16(samples.size()), developed->width(), developed->height()};
  std::copy(samples.begin(), samples.end(), out.rgb.begin());
  return out;
}

// Any choice other than bilinear and mhc maps to mhc_clamped; decode_opened never sends bydll
// here.
DemosaicMethod method_of(DemosaicChoice c) {
  switch (c) {
    case DemosaicChoice::bilinear:
      return DemosaicMethod::bilinear;
    case DemosaicChoice::mhc:
      return DemosaicMethod::mhc;
    default:
      return DemosaicMethod::mhc_clamped;
  }
}

std::expected<Picture, RawError> develop_ourselves(const DecoderLibrary& lib,
                                                   const DecoderHandle& h, DemosaicChoice choice) {
  const RawLayout& l = h.layout();
  auto scaled = h.scale();
  if (!scaled) return Unexpected(scaled.error());
  const Rect active = active_area(l);
  // The second rectangle, when present, is the crop; otherwise the active area is.
  const Rect crop = l.second.present ? rect_of(l.second) : active;
  // An empty or off-sensor crop is refused rather than clamped.
  if (crop.width == 0 || crop.height == 0 || !inside(crop, l.width, l.height)) {
    return Unexpected(RawError::unsupported());
  }
  // The demosaic reads from the active area when the crop lies inside it, else from the whole
  // sensor; with active 10,10,100x100 and crop 0,0,50x50 the region is the whole sensor.
  const Rect region = contains(active, crop) ? active : Rect{0, 0, l.width, l.height};
  // A stack hands back the frames it has folded; the picture is written
  // into one of those when one is kept. Without one the demosaicing fills
  // a fresh buffer band by band itself, cheaper than a zero-filled one here.
  auto rgb = demosaic(
      *scaled, l.width, l.height, crop, region, l, method_of(choice), lib.exports().clip_srgb,
      core::take_recycled_buffer16(core::Frame::sample_count(crop.width, crop.height)));
  if (!rgb) return Unexpected(rgb.error());
  // A result shorter than the crop needs is refused, so Frame::create never receives too few
  // samples.
  if (rgb->size() < core::Frame::sample_count(crop.width, crop.height)) {
    return Unexpected(RawError::unsupported());
  }
  return Picture{std::move(*rgb), crop.width, crop.height};
}

}  // namespace

core::FrameInfo frame_info_of(const RawMeta& meta, const fs::path& path) {
  core::FrameInfo info;
  info.path = path;
  const std::string_view time = meta.capture_time_bytes();
  // The capture time is kept only when it is non-empty and valid UTF-8.
  if (!time.empty() && formats::is_valid_utf8(time)) info.capture_time = std::string(time);
  // Exposure data is attached only when at least one of the three values is known; each zero
  // denominator leaves its field unset instead of dividing by zero, so 1/250 gives 0.004 while 1/0
  // gives nothing.
  if (meta.iso != 0 || meta.exposure_den != 0 || meta.fnumber_den != 0) {
    core::ExposureInfo e;
    if (meta.iso != 0) e.iso = meta.iso;
    if (meta.exposure_den != 0) {
      e.exposure_time =
          static_cast<float>(meta.exposure_num) / static_cast<float>(meta.exposure_den);
    }
    if (meta.fnumber_den != 0) {
      e.f_number = static_cast<float>(meta.fnumber_num) / static_cast<float>(meta.fnumber_den);
    }
    info.exposure = e;
  }
  const bool swap = swaps_sides(meta.orientation);
  // The reported size is that of the picture after it is turned upright.
  info.width = swap ? meta.height : meta.width;
  info.height = swap ? meta.width : meta.height;
  info.kind = core::InputKind::raw;
  return info;
}

std::expected<core::FrameInfo, RawError> probe_with(const DecoderLibrary& lib,
                                                    const fs::path& path) {
  auto meta = lib.probe(path);
  if (!meta) return Unexpected(meta.error());
  return frame_info_of(*meta, path);
}

std::expected<std::uint32_t, RawError> orientation_with(const DecoderLibrary& lib,
                                                        const fs::path& path) {
  auto v = lib.orientation(path);
  if (!v) return Unexpected(v.error());
  // The raw orientation value is normalised the same way the decoder itself uses it.
  return upright_orientation(*v);
}

std::expected<RawSensorSize, RawError> layout_with(const DecoderLibrary& lib,
                                                   const fs::path& path) {
  auto l = lib.layout(path);
  if (!l) return Unexpected(l.error());
  // Only the sensor size and whether it is Bayer are reported.
  return RawSensorSize{l->width, l->height, l->is_bayer()};
}

std::expected<RawMosaic, RawError> mosaic_with(const DecoderLibrary& lib, const fs::path& path) {
  auto h = lib.open(path);  // closed when it goes out of scope, on every path
  if (!h) return Unexpected(h.error());
  const RawLayout& l = h->layout();
  // A sensor without a colour mosaic is refused before its samples are read.
  if (!l.is_colour_mosaic()) return Unexpected(not_a_colour_mosaic());
  auto samples = h->mosaic();
  if (!samples) return Unexpected(samples.error());
  RawMosaic out;
  // Samples are copied so the result outlives the handle that owns them.
  out.samples.assign(samples->begin(), samples->end());
  out.width = l.width;
  out.height = l.height;
  const RawLayoutBytes bytes = l.to_bytes();
  // Copies out.white_levels.size() bytes from offset RawLayout::kWhite of the layout's byte form.
  std::memcpy(out.white_levels.data(), bytes.data() + RawLayout::kWhite, out.white_levels.size());
  return out;
}

std::expected<std::optional<RawPreview>, RawError> preview_with(const DecoderLibrary& lib,
                                                                const fs::path& path) {
  auto p = lib.preview(path);
  if (!p) return Unexpected(p.error());
  // A file without a preview is a success holding an empty optional, not an error.
  if (!*p) return std::optional<RawPreview>();
  RawPreview out{std::move((*p)->rgb), (*p)->width, (*p)->height};
  // The preview is turned upright by its own orientation value, not by the raw layout's.
  orient_rgb(out.rgb, out.width, out.height, upright_orientation((*p)->orientation));
  return std::optional<RawPreview>(std::move(out));
}

std::expected<DecodedRaw, RawError> decode_with(const DecoderLibrary& lib, const fs::path& path,
                                                const DecodeOptions& options) {
  auto h = lib.open(path);
  if (!h) return Unexpected(h.error());
  return decode_opened(lib, std::move(*h), options);
}

std::expected<DecodedRaw, RawError> decode_opened(const DecoderLibrary& lib, DecoderHandle opened,
                                                  const DecodeOptions& options) {
  Picture picture;
  std::vector<std::uint32_t> sensor_sparks;
  // The layout is copied out so it stays usable after the handle closes at the end of the scope
  // below.
  RawLayout layout;
  {
    // The handle closes itself when this scope ends, whichever way it ends.
    const DecoderHandle h(std::move(opened));
    layout = h.layout();
    const Rect rect = layout.frame_rect();
    // A frame with no area is refused before any calibration touches the mosaic.
    if (rect.width == 0 || rect.height == 0) return Unexpected(RawError::unsupported());

    // A null record is no calibration.
    if (auto* dark = std::get_if<const MasterDark*>(&options.calibration); dark && *dark) {
      if (auto s = calibrate_with_dark(h, **dark, options.repair); !s) {
        return Unexpected(s.error());
      }
    } else if (auto* map = std::get_if<const HotMap*>(&options.calibration); map && *map) {
      if (auto s = calibrate_with_map(h, **map); !s) return Unexpected(s.error());
    }
    // The spark search must follow calibration, since it reads the mosaic that calibration changed
    // in place.
    if (options.sparks) {
      auto found = search_sparks(h, *options.sparks);
      if (!found) return Unexpected(found.error());
      sensor_sparks = std::move(*found);
    }

    // The own demosaic runs only when the layout marks it with own_demosaic == 1 and the caller
    // did not ask for the library; otherwise the library develops.
    const bool ours = options.demosaic != DemosaicChoice::bydll && layout.own_demosaic == 1;
    auto developed = ours ? develop_ourselves(lib, h, options.demosaic) : develop_by_library(h);
    if (!developed) return Unexpected(developed.error());
    picture = std::move(*developed);
  }

  // Orientation and spark mapping run after the handle is closed, using only the copied layout.
  const std::uint32_t orientation = upright_orientation(layout.orientation);
  orient_rgb(picture.rgb, picture.width, picture.height, orientation);
  // Spark positions are mapped with the same orientation and frame rectangle as the picture.
  std::vector<std::uint32_t> sparks = sensor_to_frame(
      sensor_sparks, layout.width, layout.frame_rect(), orientation, picture.width, picture.height);
  auto frame = core::Frame::create(std::move(picture.rgb), picture.width, picture.height,
                                   core::InputKind::raw);
  // A failure to build the frame is reported as unsupported.
  if (!frame) return Unexpected(RawError::unsupported());
  return DecodedRaw{std::move(*frame), std::move(sparks)};
}

void OpenedAhead::start(const DecoderLibrary& lib, const fs::path& path) {
  std::error_code ec;
  std::optional<Pending> fresh;
  // A path that is not a regular file leaves nothing pending, so the next take for it returns
  // nothing and the caller opens it itself.
  if (fs::is_regular_file(path, ec)) {
    // The library is captured by reference and must outlive the opening; the path is captured by
    // copy.
    fresh = Pending{path, std::async(std::launch::async, [&lib, path] { return lib.open(path); })};
  }
  std::optional<Pending> replaced;
  {
    const std::lock_guard guard(lock_);
    // The old entry is moved out under the lock and destroyed at the end of the function, where
    // destroying its std::async future waits for the open to finish.
    replaced = std::exchange(pending_, std::move(fresh));
  }
  // A file replaced unread is waited for and closed here, outside the lock.
}

std::optional<std::expected<DecoderHandle, RawError>> OpenedAhead::take(const fs::path& path) {
  std::future<std::expected<DecoderHandle, RawError>> opened;
  {
    const std::lock_guard guard(lock_);
    // Only an exact path match is taken; on a mismatch the pending open stays in place.
    if (!pending_ || pending_->path != path) return std::nullopt;
    opened = std::move(pending_->opened);
    pending_.reset();
  }
  // A fault while opening comes out here, on the caller's thread.
  return opened.get();
}

void OpenedAhead::drop() {
  std::optional<Pending> dropped;
  // dropped is declared before the guard, so it is destroyed after the lock is released and the
  // wait for an unfinished open happens outside it.
  const std::lock_guard guard(lock_);
  dropped.swap(pending_);
}

std::expected<core::Frame, RawError> decode_for_stacker_with(const DecoderLibrary& lib,
                                                             OpenedAhead& ahead,
                                                             const fs::path& path,
                                                             const std::optional<fs::path>& next) {
  auto opened = ahead.take(path);
  // Without a matching pending open the file is opened on this thread.
  if (!opened) opened.emplace(lib.open(path));
  // The next file unpacks on its own thread while this one develops.
  if (next) ahead.start(lib, *next);
  if (!*opened) return std::unexpected(opened->error());
  auto decoded = decode_opened(lib, std::move(**opened), DecodeOptions::stacker());
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->frame);
}

}  // namespace detail

namespace {

// Never destroyed: it may hold a handle of the process-wide library, which
// static teardown would end first.
detail::OpenedAhead& opened_ahead() {
  // Created once and reused for every stacker call.
  static auto* const ahead = new detail::OpenedAhead;
  return *ahead;
}

// Runs `op` against the process-wide library, or fails as it failed to load.
template <class Op>
auto with_library(Op op) -> decltype(op(std::declval<const DecoderLibrary&>())) {
  auto lib = decoder_library();
  // A library that failed to load returns its error in each operation's own result type.
  if (!lib) return Unexpected(lib.error());
  return op(**lib);
}

}  // namespace

std::expected<core::FrameInfo, RawError> probe_raw(const fs::path& path) {
  return with_library([&](const DecoderLibrary& lib) { return detail::probe_with(lib, path); });
}

std::expected<std::uint32_t, RawError> raw_orientation(const fs::path& path) {
  return with_library(
      [&](const DecoderLibrary& lib) { return detail::orientation_with(lib, path); });
}

std::expected<RawSensorSize, RawError> raw_layout(const fs::path& path) {
  return with_library([&](const DecoderLibrary& lib) { return detail::layout_with(lib, path); });
}

std::expected<RawMosaic, RawError> raw_mosaic(const fs::path& path) {
  return with_library([&](const DecoderLibrary& lib) { return detail::mosaic_with(lib, path); });
}

std::expected<std::optional<RawPreview>, RawError> raw_preview(const fs::path& path) {
  return with_library([&](const DecoderLibrary& lib) { return detail::preview_with(lib, path); });
}

std::expected<DecodedRaw, RawError> decode_raw(const fs::path& path, const DecodeOptions& options) {
  return with_library(
      [&](const DecoderLibrary& lib) { return detail::decode_with(lib, path, options); });
}

std::expected<core::Frame, RawError> decode_raw_for_stacker(const fs::path& path,
                                                            const std::optional<fs::path>& next) {
  return with_library([&](const DecoderLibrary& lib) {
    return detail::decode_for_stacker_with(lib, opened_ahead(), path, next);
  });
}

void drop_raw_opened_ahead() { opened_ahead().drop(); }

std::expected<core::Frame, std::string> load_raw_in_process(const fs::path& path,
                                                            const std::optional<fs::path>& next) {
  try {
    auto frame = decode_raw_for_stacker(path, next);
    // Errors are turned into their display text for the caller.
    if (!frame) return std::unexpected(frame.error().display());
    return std::move(*frame);
  } catch (...) {
    // An internal fault costs this frame, not the run.
    return std::unexpected(std::string("raw decoder panicked"));
  }
}

std::expected<core::FrameInfo, RawError> probe_raw_in_process(const fs::path& path) {
  try {
    // Any exception from probing is returned as a raw error instead of escaping.
    return probe_raw(path);
  } catch (...) {
    return Unexpected(RawError::raw("raw decoder panicked"));
  }
}

}  // namespace halvorn::raw
