#include "rawdec/session.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <system_error>

#include "platform/platform.h"
#include "rawdec/scale_mosaic.h"

namespace halvorn::rawdec {
namespace {

// LibRaw's demosaicing for rd_develop: PPG. On a 24-megapixel frame it costs
// about 1.3 times the linear floor, where AHD costs 2.2 times and DHT 5.6
// times (bench/RESULTS.md). Development here serves the files our own
// demosaicing cannot take and those asked for explicitly; trails of hundreds
// of frames gain little from AHD's finer edges and would pay for it on every
// frame. 6 x 6 sensors get LibRaw's one-pass interpolation at this setting.
constexpr int kDevelopQuality = 2;

Failure libraw_failure(int rc) {
  if (rc > 0) return {RD_FAILED, platform::system_error_text(rc)};
  return {RD_FAILED, LibRaw::strerror(rc)};
}

std::uint32_t read_u32(LibRaw_abstract_datastream* in, unsigned order) {
  unsigned char b[4] = {};
  if (in->read(b, 1, 4) != 4) return 0;
  if (order == 0x4d4d) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

std::uint32_t read_u16(LibRaw_abstract_datastream* in, unsigned order) {
  unsigned char b[2] = {};
  if (in->read(b, 1, 2) != 2) return 0;
  return order == 0x4d4d ? std::uint32_t{b[0]} << 8 | b[1] : std::uint32_t{b[1]} << 8 | b[0];
}

// The first `n` numbers of a SHORT, LONG or RATIONAL value; none for other
// types or too few values.
template <std::size_t N>
std::optional<std::array<double, N>> read_numbers(LibRaw_abstract_datastream* in, int type, int len,
                                                  unsigned order) {
  if (len < static_cast<int>(N)) return std::nullopt;
  std::array<double, N> out{};
  for (double& v : out) {
    if (type == 3) {
      v = read_u16(in, order);
    } else if (type == 4) {
      v = read_u32(in, order);
    } else if (type == 5) {
      const double num = read_u32(in, order), den = read_u32(in, order);
      if (den == 0) return std::nullopt;
      v = num / den;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// EXIF text up to its first zero byte, without surrounding blanks; empty
// unless it starts with a digit (a date, not "unknown" or blanks).
std::string date_text(LibRaw_abstract_datastream* in, int len) {
  std::string t(static_cast<std::size_t>(std::clamp(len, 0, 64)), '\0');
  const int got = in->read(t.data(), 1, static_cast<int>(t.size()));
  t.resize(static_cast<std::size_t>(std::max(got, 0)));
  if (auto z = t.find('\0'); z != std::string::npos) t.resize(z);
  const char* blanks = " \t\r\n\v\f";
  const auto first = t.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  t = t.substr(first, t.find_last_not_of(blanks) - first + 1);
  if (t[0] < '0' || t[0] > '9') return {};
  return t;
}

void on_exif_tag(void* context, int tag, int type, int len, unsigned order, void* stream,
                 INT64 /*base*/) {
  auto* facts = static_cast<ExifFacts*>(context);
  auto* in = static_cast<LibRaw_abstract_datastream*>(stream);
  try {
    switch (tag & 0xffff) {
      case 0x829a:  // ExposureTime
      case 0x829d:  // FNumber
        if (type == 5 && len >= 1) {
          auto& slot = (tag & 0xffff) == 0x829a ? facts->exposure : facts->fnumber;
          if (slot) break;
          const std::uint32_t num = read_u32(in, order);
          const std::uint32_t den = read_u32(in, order);
          if (den != 0) slot = {num, den};
        }
        break;
      case 0x9003:  // DateTimeOriginal
        if (type == 2 && facts->date_time_original.empty()) {
          facts->date_time_original = date_text(in, len);
        }
        break;
      case 0x0132:  // DateTime
        if (type == 2 && facts->date_time.empty()) facts->date_time = date_text(in, len);
        break;
      case 0x0100:  // ImageWidth
      case 0x0101:  // ImageLength
      case 0xc61f:  // DefaultCropOrigin
      case 0xc620:  // DefaultCropSize
        if (const int dir = tag >> 20; dir > 0) {
          auto& d = facts->directories[dir];
          if ((tag & 0xffff) == 0x0100 || (tag & 0xffff) == 0x0101) {
            if (auto v = read_numbers<1>(in, type, len, order)) {
              ((tag & 0xffff) == 0x0100 ? d.width : d.height) = (*v)[0];
            }
          } else {
            ((tag & 0xffff) == 0xc61f ? d.crop_origin : d.crop_size) =
                read_numbers<2>(in, type, len, order);
          }
        }
        break;
      default:
        break;
    }
  } catch (...) {
    // A tag that cannot be read is a tag not found.
  }
}

// The colour letter of LibRaw's channel `c` as the records count colours.
std::uint8_t record_colour(const libraw_iparams_t& id, int c) {
  if (c < 0 || c > 3) return 3;
  switch (id.cdesc[c]) {
    case 'R':
      return 0;
    case 'G':
      return 1;
    case 'B':
      return 2;
    default:
      return 3;
  }
}

// LibRaw addresses its colour pattern from the visible area's corner; the
// records address it from the sensor's. 48 is a multiple of every period.
int visible(std::uint32_t absolute, int margin) {
  int v = (static_cast<int>(absolute) - margin) % 48;
  return v < 0 ? v + 48 : v;
}

}  // namespace

std::uint32_t exif_orientation(int flip) {
  // LibRaw's flip: bit 0 mirrors left-right, bit 1 top-bottom, bit 2 swaps
  // the axes (applied first); its values map one to one onto EXIF's.
  static constexpr std::uint32_t kExif[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return kExif[static_cast<unsigned>(flip) & 7];
}

std::pair<std::uint32_t, std::uint32_t> rational_from(float value) {
  if (!(value > 0.0f) || !std::isfinite(value) || value > 1e6f) return {0, 0};
  auto reduced = [](std::uint32_t n, std::uint32_t d) -> std::pair<std::uint32_t, std::uint32_t> {
    const std::uint32_t g = std::gcd(n, d);
    return g ? std::pair{n / g, d / g} : std::pair{n, d};
  };
  if (value < 1.0f) {
    const long n = std::lround(1.0 / value);
    if (n > 0 && std::abs(1.0 / static_cast<double>(n) - value) <= 0.005 * value) {
      return {1, static_cast<std::uint32_t>(n)};
    }
    return reduced(static_cast<std::uint32_t>(std::lround(value * 10000.0)), 10000);
  }
  return reduced(static_cast<std::uint32_t>(std::lround(value * 10.0)), 10);
}

Session::Session() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
  raw_->set_exifparser_handler(&on_exif_tag, &exif_);
  // LibRaw's default handler prints damaged-data notes straight to standard
  // error, in the middle of the stacker's progress lines; the failure itself
  // still comes back as a status.
  raw_->set_dataerror_handler([](void*, const char*, int) {}, nullptr);
}

Session::~Session() = default;

std::optional<Failure> Session::open(const std::string& path) {
  // LibRaw words every file it cannot open as an input/output error; the
  // system says which it is (missing, not allowed, a folder).
  if (const int e = platform::file_read_error(platform::path_from_utf8(path)); e != 0) {
    return libraw_failure(e);
  }
  const int rc = raw_->open_file(path.c_str());
  if (rc != LIBRAW_SUCCESS) return libraw_failure(rc);
  return std::nullopt;
}

std::optional<Failure> Session::unpack() {
  const int rc = raw_->unpack();
  if (rc != LIBRAW_SUCCESS) return libraw_failure(rc);
  unpacked_ = true;
  levels_ = raw::RawLayout::preset();
  fill_layout(levels_);
  return std::nullopt;
}

raw::RawMeta Session::meta() const {
  const auto& d = raw_->imgdata;
  raw::RawMeta m;
  m.width = d.sizes.width;
  m.height = d.sizes.height;
  m.orientation = exif_orientation(d.sizes.flip);
  const float iso = d.other.iso_speed;
  m.iso = iso > 0.0f && iso < 4e9f ? static_cast<std::uint32_t>(std::lround(iso)) : 0;
  const auto exposure = exif_.exposure ? *exif_.exposure : rational_from(d.other.shutter);
  m.exposure_num = exposure.first;
  m.exposure_den = exposure.second;
  const auto fnumber = exif_.fnumber ? *exif_.fnumber : rational_from(d.other.aperture);
  m.fnumber_num = fnumber.first;
  m.fnumber_den = fnumber.second;
  std::string when = !exif_.date_time_original.empty() ? exif_.date_time_original : exif_.date_time;
  if (when.empty() && d.other.timestamp > 0) {
    // LibRaw read the date as local time; turned back the same way it gives
    // the camera's own wall-clock text.
    std::tm tm{};
    char text[32];
    if (platform::local_time(d.other.timestamp, tm) &&
        std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm) > 0) {
      when = text;
    }
  }
  m.set_capture_time(when);
  return m;
}

std::uint32_t Session::orientation() const { return exif_orientation(raw_->imgdata.sizes.flip); }

void Session::fill_layout(raw::RawLayout& l) const {
  const auto& d = raw_->imgdata;
  const auto& s = d.sizes;
  const auto& id = d.idata;
  const auto& c = d.color;
  const int top = s.top_margin, left = s.left_margin;
  l.width = s.raw_width;
  l.height = s.raw_height;
  const bool rotated_grid = raw_->get_internal_data_pointer()->internal_output_params.fuji_width;
  const bool cfa = id.filters != 0 && !id.is_foveon && !rotated_grid;
  const bool flat = unpacked_ ? d.rawdata.raw_image != nullptr : cfa;
  l.mosaic_a = flat ? 1 : 0;
  l.mosaic_b = cfa ? 1 : 0;

  l.pattern_width = l.pattern_height = 0;
  l.pattern.fill(0);
  if (cfa && (id.filters == 9 || id.filters >= 1000)) {
    // LibRaw's Bayer word spans 2 columns by 8 rows; nearly every camera
    // repeats after two of them.
    std::uint32_t pw = 2, ph = 8;
    if (id.filters == 9) pw = ph = 6;
    for (std::uint32_t y = 0; y < ph; ++y) {
      for (std::uint32_t x = 0; x < pw; ++x) {
        l.pattern[y * pw + x] = record_colour(id, raw_->COLOR(visible(y, top), visible(x, left)));
      }
    }
    // Rows 0..5 equal to rows 2..7: the pattern repeats every two rows.
    if (ph == 8 && std::equal(l.pattern.begin(), l.pattern.begin() + 12, l.pattern.begin() + 4)) {
      ph = 2;
      std::fill(l.pattern.begin() + 4, l.pattern.end(), 0);
    }
    l.pattern_width = pw;
    l.pattern_height = ph;
  }
  l.own_demosaic =
      flat && cfa && id.colors == 3 && l.pattern_width != 0 && l.pattern_is_rgb() ? 1 : 0;

  l.first = {true, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), s.width,
             s.height};
  l.second = {};
  if (id.dng_version) {
    for (const auto& [number, dir] : exif_.directories) {
      if (dir.width != s.raw_width || dir.height != s.raw_height || !dir.crop_origin ||
          !dir.crop_size || (*dir.crop_size)[0] < 1 || (*dir.crop_size)[1] < 1) {
        continue;
      }
      // The default crop is counted from the active area's corner.
      auto whole = [](double v) { return static_cast<std::uint32_t>(std::lround(v)); };
      l.second = {true, left + whole((*dir.crop_origin)[0]), top + whole((*dir.crop_origin)[1]),
                  whole((*dir.crop_size)[0]), whole((*dir.crop_size)[1])};
      break;
    }
  }

  for (std::uint32_t p = 0; p < 4; ++p) {
    const int vy = visible(p / 2, top), vx = visible(p % 2, left);
    const int ch = raw_->COLOR(vy, vx);
    float black = static_cast<float>(c.black);
    if (ch >= 0 && ch < 4) black += static_cast<float>(c.cblack[ch]);
    if (c.cblack[4] && c.cblack[5] && c.cblack[4] * c.cblack[5] <= LIBRAW_CBLACK_SIZE - 6) {
      black +=
          static_cast<float>(c.cblack[6 + (static_cast<unsigned>(vy) % c.cblack[4]) * c.cblack[5] +
                                      static_cast<unsigned>(vx) % c.cblack[5]]);
    }
    l.black[p] = black;
    l.white[p] = static_cast<float>(c.maximum);
  }

  auto positive = [](const float* v) { return v[0] > 0 && v[1] > 0 && v[2] > 0; };
  const float* wb = positive(c.cam_mul) ? c.cam_mul : positive(c.pre_mul) ? c.pre_mul : nullptr;
  bool finite = true;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) finite = finite && std::isfinite(c.rgb_cam[r][k]);
  }
  l.colour_present = id.colors == 3 && wb != nullptr && finite ? 1 : 0;
  if (l.colour_present) {
    for (int k = 0; k < 3; ++k) l.colour[static_cast<std::size_t>(k)] = wb[k] / wb[1];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) {
        l.colour[static_cast<std::size_t>(4 + 4 * r + k)] = c.rgb_cam[r][k];
      }
    }
  }
  l.orientation = exif_orientation(s.flip);
}

std::optional<Failure> Session::mosaic(uint16_t** samples, uint64_t* count) {
  auto& rd = raw_->imgdata.rawdata;
  if (!unpacked_ || rd.raw_image == nullptr) {
    return Failure{RD_UNSUPPORTED, "the sensor data is not one sample per photosite"};
  }
  const std::size_t w = raw_->imgdata.sizes.raw_width, h = raw_->imgdata.sizes.raw_height;
  const std::size_t pitch = raw_->imgdata.sizes.raw_pitch / 2;
  if (pitch == w) {
    *samples = rd.raw_image;
  } else {
    // Padded rows: the caller gets them packed, and sync_mosaic() puts
    // its changes back before the data is read again.
    if (!mosaic_copied_) {
      mosaic_copy_.resize(w * h);
      for (std::size_t y = 0; y < h; ++y) {
        std::memcpy(mosaic_copy_.data() + y * w, rd.raw_image + y * pitch, w * 2);
      }
      mosaic_copied_ = true;
    }
    *samples = mosaic_copy_.data();
  }
  *count = w * h;
  return std::nullopt;
}

void Session::sync_mosaic() {
  if (!mosaic_copied_) return;
  auto& rd = raw_->imgdata.rawdata;
  const std::size_t w = raw_->imgdata.sizes.raw_width, h = raw_->imgdata.sizes.raw_height;
  const std::size_t pitch = raw_->imgdata.sizes.raw_pitch / 2;
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(rd.raw_image + y * pitch, mosaic_copy_.data() + y * w, w * 2);
  }
}

std::optional<Failure> Session::scale(float** values, uint64_t* count) {
  uint16_t* samples = nullptr;
  uint64_t n = 0;
  if (auto f = mosaic(&samples, &n)) return f;
  const std::size_t w = levels_.width, h = levels_.height;
  if (scaled_size_ != n) {
    // Every value is written below: no zero-filling of a sensor-sized
    // buffer first.
    scaled_.reset(new float[n]);
    scaled_size_ = n;
    platform::advise_huge_pages(scaled_.get(), n * sizeof(float));
  }
  float* const out = scaled_.get();
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, h, 16), [&](const tbb::blocked_range<std::size_t>& rows) {
        for (std::size_t y = rows.begin(); y < rows.end(); ++y) {
          const std::size_t p = (y & 1) * 2;
          const float b[2] = {levels_.black[p], levels_.black[p + 1]};
          const float range[2] = {levels_.white[p] - b[0], levels_.white[p + 1] - b[1]};
          scale_mosaic_row(samples + y * w, out + y * w, w, b, range);
        }
      });
  *values = out;
  *count = n;
  return std::nullopt;
}

std::optional<Failure> Session::develop(rd_image16& image) {
  if (!unpacked_) return Failure{RD_BAD_CALL, "the file was not unpacked"};
  sync_mosaic();
  auto& p = raw_->imgdata.params;
  p.output_bps = 16;
  p.gamm[0] = 1.0 / 2.4;  // the sRGB curve
  p.gamm[1] = 12.92;
  p.use_camera_wb = 1;
  p.use_auto_wb = 0;
  p.no_auto_bright = 1;
  p.user_flip = 0;  // the caller turns the picture itself
  p.output_color = 1;
  p.half_size = 0;
  p.highlight = 0;
  p.user_qual = kDevelopQuality;
  // LibRaw's 6 x 6 interpolation refuses pictures under 512 photosites on a
  // side; its linear one takes them.
  const auto& sz = raw_->imgdata.sizes;
  if (raw_->imgdata.idata.filters == 9 && (sz.width < 512 || sz.height < 512)) p.user_qual = 0;
  if (const int rc = raw_->dcraw_process(); rc != LIBRAW_SUCCESS) return libraw_failure(rc);
  int rc = 0;
  libraw_processed_image_t* img = raw_->dcraw_make_mem_image(&rc);
  // The four-channel working copy is twice the picture's size; the sensor
  // data stays, so a later development starts again from it.
  raw_->free_image();
  if (img == nullptr) return libraw_failure(rc != 0 ? rc : LIBRAW_UNSPECIFIED_ERROR);
  if (img->type != LIBRAW_IMAGE_BITMAP || img->colors != 3 || img->bits != 16) {
    LibRaw::dcraw_clear_mem(img);
    return Failure{RD_UNSUPPORTED, "the developed picture is not 16-bit RGB"};
  }
  image.samples = reinterpret_cast<uint16_t*>(img->data);
  image.count = std::uint64_t{img->width} * img->height * 3;
  image.width = img->width;
  image.height = img->height;
  return std::nullopt;
}

void free_developed(rd_image16& image) {
  if (image.samples == nullptr) return;
  // The samples are the data member of LibRaw's picture record.
  auto* img = reinterpret_cast<libraw_processed_image_t*>(
      reinterpret_cast<unsigned char*>(image.samples) - offsetof(libraw_processed_image_t, data));
  LibRaw::dcraw_clear_mem(img);
  image = {};
}

namespace {

struct ThumbFree {
  void operator()(libraw_processed_image_t* t) const { LibRaw::dcraw_clear_mem(t); }
};
struct JpegFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// Pictures larger than this in either direction are not previews.
constexpr int kMaxPreviewSide = 1 << 15;

std::optional<Failure> decode_jpeg(const libraw_processed_image_t& t, rd_image8& image) {
  std::unique_ptr<void, JpegFree> tj(tjInitDecompress());
  if (!tj) return Failure{RD_FAILED, "cannot start the JPEG decoder"};
  auto* data = const_cast<unsigned char*>(t.data);
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), data, t.data_size, &w, &h, &subsampling, &colourspace) != 0) {
    return Failure{RD_FAILED, std::string("preview: ") + tjGetErrorStr2(tj.get())};
  }
  if (w <= 0 || h <= 0 || w > kMaxPreviewSide || h > kMaxPreviewSide) {
    return Failure{RD_UNSUPPORTED, "preview size out of range"};
  }
  const std::size_t length = std::size_t(w) * std::size_t(h) * 3;
  auto* out = static_cast<std::uint8_t*>(std::malloc(length));
  if (!out) return Failure{RD_FAILED, "out of memory for the preview"};
  if (tjDecompress2(tj.get(), data, t.data_size, out, w, 0, h, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    std::free(out);
    return Failure{RD_FAILED, std::string("preview: ") + tjGetErrorStr2(tj.get())};
  }
  image = {out, length, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return std::nullopt;
}

std::optional<Failure> copy_bitmap(const libraw_processed_image_t& t, rd_image8& image) {
  const std::size_t pixels = std::size_t{t.width} * t.height;
  const std::size_t bytes_per = t.bits == 16 ? 2 : 1;
  if ((t.colors != 1 && t.colors != 3) || (t.bits != 8 && t.bits != 16) || pixels == 0 ||
      t.data_size < pixels * t.colors * bytes_per) {
    return Failure{RD_UNSUPPORTED, "preview bitmap of an unknown kind"};
  }
  auto* out = static_cast<std::uint8_t*>(std::malloc(pixels * 3));
  if (!out) return Failure{RD_FAILED, "out of memory for the preview"};
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t at = (i * t.colors + (t.colors == 3 ? c : 0)) * bytes_per;
      std::uint8_t v = t.data[at];
      if (bytes_per == 2) {
        std::uint16_t w16;
        std::memcpy(&w16, t.data + at, 2);
        v = static_cast<std::uint8_t>(w16 >> 8);
      }
      out[3 * i + c] = v;
    }
  }
  image = {out, pixels * 3, t.width, t.height};
  return std::nullopt;
}

}  // namespace

std::optional<Failure> Session::preview(rd_image8& image) {
  image = {};
  int rc = raw_->unpack_thumb();
  if (rc == LIBRAW_NO_THUMBNAIL || rc == LIBRAW_UNSUPPORTED_THUMBNAIL) return std::nullopt;
  if (rc != LIBRAW_SUCCESS) return libraw_failure(rc);
  std::unique_ptr<libraw_processed_image_t, ThumbFree> t(raw_->dcraw_make_mem_thumb(&rc));
  if (!t) {
    if (rc == LIBRAW_NO_THUMBNAIL || rc == LIBRAW_UNSUPPORTED_THUMBNAIL) return std::nullopt;
    return libraw_failure(rc != 0 ? rc : LIBRAW_UNSPECIFIED_ERROR);
  }
  if (t->type == LIBRAW_IMAGE_JPEG) return decode_jpeg(*t, image);
  return copy_bitmap(*t, image);
}

}  // namespace halvorn::rawdec
