#include "formats/decode/jpeg_bands.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "formats/decode/convert.h"
#include "formats/decode/jpeg_entropy.h"
#include "formats/decode/jpeg_segments.h"

namespace halvorn::formats::picture_detail {
namespace {

// libjpeg reports failures by calling back; the band gives up at once. Any
// warning (corrupt data patched with gray) also stops it, as in the one-pass
// decode, whose error text then reaches the user.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void give_up(j_common_ptr c) {
  std::longjmp(reinterpret_cast<ErrorTrap*>(c->err)->jump, 1);
}
void on_message(j_common_ptr c, int level) {
  if (level < 0) give_up(c);
}
void say_nothing(j_common_ptr) {}

void trap_errors(ErrorTrap& trap, jpeg_decompress_struct& cinfo) {
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = give_up;
  trap.mgr.emit_message = on_message;
  trap.mgr.output_message = say_nothing;
}

// A compressed stream in two pieces read one after the other: a band's own
// copy of the headers, then the file's data from a restart marker on, read
// in place rather than copied beside the headers for every band.
struct TwoPieces {
  std::span<const unsigned char> head;
  std::span<const unsigned char> tail;
};

struct TwoPieceSource {
  jpeg_source_mgr mgr;
  std::span<const unsigned char> next;  // the piece after the current one
};

void source_start(j_decompress_ptr) {}
void source_end(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TwoPieceSource*>(cinfo->src);
  if (!src->next.empty()) {
    src->mgr.next_input_byte = src->next.data();
    src->mgr.bytes_in_buffer = src->next.size();
    src->next = {};
    return TRUE;
  }
  // Past the end: warn (which stops a band, as damage does) and hand the
  // library an end marker, as its own memory source does.
  static const JOCTET end_marker[2] = {0xFF, JPEG_EOI};
  cinfo->err->msg_code = JWRN_JPEG_EOF;
  (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
  src->mgr.next_input_byte = end_marker;
  src->mgr.bytes_in_buffer = 2;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TwoPieceSource*>(cinfo->src);
  while (count > 0) {
    const auto here = static_cast<long>(src->mgr.bytes_in_buffer);
    if (count <= here) {
      src->mgr.next_input_byte += count;
      src->mgr.bytes_in_buffer -= static_cast<std::size_t>(count);
      return;
    }
    count -= here;
    src->mgr.bytes_in_buffer = 0;
    source_fill(cinfo);
  }
}

void two_piece_src(jpeg_decompress_struct& cinfo, TwoPieceSource& src, const TwoPieces& pieces) {
  src.mgr.init_source = source_start;
  src.mgr.fill_input_buffer = source_fill;
  src.mgr.skip_input_data = source_skip;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = source_end;
  src.mgr.next_input_byte = pieces.head.data();
  src.mgr.bytes_in_buffer = pieces.head.size();
  src.next = pieces.tail;
  cinfo.src = &src.mgr;
}

// Runs `fn` on a decompressor that has read the headers of the stream. A
// library failure inside `fn` jumps straight back here, past `fn`'s frame,
// so `fn` holds nothing that needs destroying while it calls the library.
template <class Fn>
[[nodiscard]] bool with_decompressor(const TwoPieces& stream, Fn&& fn) {
  jpeg_decompress_struct cinfo;
  ErrorTrap trap;
  TwoPieceSource source{};
  trap_errors(trap, cinfo);
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  two_piece_src(cinfo, source, stream);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    give_up(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  const bool ok = fn(cinfo);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// What the bands need to know of the file, read from its headers.
struct Layout {
  unsigned width = 0;
  unsigned height = 0;
  unsigned imcu_rows = 0;    // MCU rows of the picture
  unsigned imcu_height = 0;  // picture rows per MCU row
  unsigned mcus_per_row = 0;
  unsigned restart_interval = 0;  // MCUs between restart markers, 0 = none
  std::size_t entropy_start = 0;  // first byte after the scan header
  std::size_t height_at = 0;      // the frame header's picture height (2 bytes)
};

[[nodiscard]] bool read_layout(std::span<const unsigned char> data, Layout& out) {
  return with_decompressor({data, {}}, [&](jpeg_decompress_struct& cinfo) {
    // One interleaved scan of YCbCr, RGB or gray: progressive and
    // multi-scan files hold the whole picture's coefficients before any row
    // comes out, so every band would decode them all.
    if (cinfo.progressive_mode || jpeg_has_multiple_scans(&cinfo) ||
        cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK ||
        cinfo.comps_in_scan != cinfo.num_components || cinfo.image_width == 0 ||
        cinfo.image_height == 0) {
      return false;
    }
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    const unsigned mcu_w = static_cast<unsigned>(cinfo.max_h_samp_factor) * DCTSIZE;
    out.imcu_height = static_cast<unsigned>(cinfo.max_v_samp_factor) * DCTSIZE;
    out.mcus_per_row = (out.width + mcu_w - 1) / mcu_w;
    out.imcu_rows = (out.height + out.imcu_height - 1) / out.imcu_height;
    out.restart_interval = cinfo.restart_interval;
    // The library's own reading of the headers must agree with ours before
    // any stream is cut.
    const auto segments = find_jpeg_segments(data);
    if (!segments ||
        segments->entropy_start !=
            static_cast<std::size_t>(cinfo.src->next_input_byte - data.data()) ||
        (std::size_t{data[segments->frame_height_at]} << 8 | data[segments->frame_height_at + 1]) !=
            out.height) {
      return false;
    }
    out.entropy_start = segments->entropy_start;
    out.height_at = segments->frame_height_at;
    return true;
  });
}

// Offsets just past each restart marker of the scan, when the markers are
// all there in order; empty otherwise.
std::vector<std::size_t> restart_offsets(std::span<const unsigned char> data, const Layout& l) {
  if (l.restart_interval == 0) return {};
  const std::uint64_t mcus = std::uint64_t{l.mcus_per_row} * l.imcu_rows;
  const std::uint64_t expected = (mcus + l.restart_interval - 1) / l.restart_interval - 1;
  std::vector<std::size_t> after;
  after.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, data.size() / 2)));
  const unsigned char* d = data.data();
  std::size_t p = l.entropy_start;
  while (p + 1 < data.size()) {
    const void* hit = std::memchr(d + p, 0xFF, data.size() - 1 - p);
    if (hit == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - d);
    const unsigned char m = d[p + 1];
    if (m == 0x00) {  // a stuffed data byte
      p += 2;
    } else if (m == 0xFF) {  // fill before a marker
      p += 1;
    } else if (m >= 0xD0 && m <= 0xD7) {
      if (m - 0xD0u != after.size() % 8) return {};
      after.push_back(p + 2);
      p += 2;
    } else {
      break;  // the end of the scan
    }
  }
  if (after.size() != expected) return {};
  return after;
}

// One band: rows [first, first + rows) of the picture, from a stream whose
// row 0 is picture row `stream_top`.
struct Band {
  TwoPieces stream;
  unsigned stream_top = 0;
  unsigned first = 0;
  unsigned rows = 0;
  bool last = false;
  // Without restart markers: the MCU rows whose data is rebuilt as the
  // stream's scan (end 0 = the stream is complete as it stands).
  unsigned rebuild_from = 0;
  unsigned rebuild_end = 0;
};

[[nodiscard]] bool decode_band(const Band& band, unsigned width, unsigned char* scratch,
                               unsigned scratch_rows, std::uint16_t* out) {
  return with_decompressor(band.stream, [&](jpeg_decompress_struct& cinfo) {
    const auto fail = [&cinfo] { give_up(reinterpret_cast<j_common_ptr>(&cinfo)); };
    // As the one-pass decode: RGB out, accurate integer IDCT, smooth chroma
    // upsampling (the library's defaults).
    cinfo.out_color_space = JCS_EXT_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != width || cinfo.output_components != 3) fail();
    const JDIMENSION skip = band.first - band.stream_top;
    if (skip > 0 && jpeg_skip_scanlines(&cinfo, skip) != skip) fail();
    const std::size_t row_samples = std::size_t{width} * 3;
    JSAMPROW rows[16];
    for (unsigned done = 0; done < band.rows;) {
      const unsigned want = std::min({band.rows - done, scratch_rows, 16u});
      for (unsigned i = 0; i < want; ++i) rows[i] = scratch + i * row_samples;
      const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, want);
      if (got == 0) fail();
      widen8(scratch, out + std::size_t{done} * row_samples, got * row_samples);
      done += got;
    }
    // The last band reads on to the end of the picture, so damage after its
    // rows is noticed as in a one-pass decode.
    if (band.last) jpeg_finish_decompress(&cinfo);
    return true;
  });
}

// The run through the entropy-coded data of a file without restart markers
// costs about this much of a one-pass decode of it (picture_load_bench,
// BM_JpegScanMap against BM_TurboJpegDecode).
constexpr double kMapCost = 0.4;

// The last band's share of the rows that lets it end with the others: the
// first bands start while the run goes on and the last only after it, so on
// `bands` cores the work (a decode and the run) is spread evenly when the
// last band gets (1 + kMapCost) / bands - kMapCost of the decode. A small
// share at least, for many cores, where the run itself is the longest part.
double plain_last_band_share(unsigned bands) {
  const double even = (1.0 + kMapCost) / bands - kMapCost;
  return std::clamp(even, 1.0 / (2 * bands), 1.0 / bands);
}

// Runs the first band at once and each later one as soon as the run through
// the entropy-coded data has found the rows its stream is rebuilt from, so
// that decoding overlaps the run. The run only pays when another thread
// decodes beside it: with `need_idle_thread`, when no thread has taken the
// first band by the time the run has passed a sixteenth of the rows, the
// bands are given up (false) and the caller decodes in one pass, having spent
// only that sixteenth. False too when the run met a fault.
template <class RunBand>
[[nodiscard]] bool run_while_mapping(const PlainScan& scan, std::span<const unsigned char> data,
                                     const std::vector<Band>& jobs, std::vector<ScanCut>& cuts,
                                     bool need_idle_thread, const RunBand& run_band) {
  enum : int { kWaiting, kTaken, kGivenUp };
  std::atomic<int> first{kWaiting};
  const unsigned decide_at = need_idle_thread ? std::max(1u, scan.rows / 16) : scan.rows + 1;
  tbb::task_group group;
  bool mapped = false;
  try {
    group.run([&] {
      int waiting = kWaiting;
      if (first.compare_exchange_strong(waiting, kTaken)) run_band(0);
    });
    std::size_t next = 1;
    mapped = map_rows(scan, data, [&](unsigned row, const ScanCut& cut) {
      if (row == decide_at) {
        int waiting = kWaiting;
        if (first.compare_exchange_strong(waiting, kGivenUp)) return false;
      }
      cuts[row] = cut;
      for (; next < jobs.size() && jobs[next].rebuild_end <= row; ++next) {
        group.run([&run_band, k = static_cast<unsigned>(next)] { run_band(k); });
      }
      return true;
    });
  } catch (...) {
    group.cancel();
    group.wait();
    throw;
  }
  group.wait();
  return mapped;
}

}  // namespace

bool decode_jpeg_bands(std::span<const unsigned char> data, unsigned bands, std::uint16_t* out,
                       bool need_idle_thread) {
  Layout l;
  if (bands < 2 || !read_layout(data, l)) return false;
  // With restart markers a band starts at the data after one. Without them
  // a quick run through the entropy-coded data (no decoding) finds where
  // each MCU row starts, and a band's data is rebuilt from there as a scan
  // of its own; libjpeg's skipping would cost as much as decoding.
  const std::vector<std::size_t> restarts = restart_offsets(data, l);
  std::optional<PlainScan> scan;
  std::size_t step = 1;
  if (restarts.empty()) {
    if (l.restart_interval != 0) return false;  // markers missing or out of order
    scan = read_plain_scan(data);
    if (!scan || scan->rows != l.imcu_rows) return false;
  } else {
    // Bands start one MCU row below a restart marker that a fresh decoder
    // expects first (a multiple of eight from the start): `step` MCU rows
    // apart.
    const std::size_t cycle = std::size_t{8} * l.restart_interval;
    step = cycle / std::gcd(std::size_t{l.mcus_per_row}, cycle);
  }
  // A band after the first decodes a stream made of the headers and the data
  // from a whole MCU row or more above its own rows, so that the smoothing of
  // subsampled chroma at its top sees the rows above as in a one-pass decode.
  bands = static_cast<unsigned>(std::min<std::size_t>(bands, l.imcu_rows / step));
  if (bands < 2) return false;
  std::vector<unsigned> starts(bands + 1);
  starts[bands] = l.imcu_rows;
  // Without markers the last band starts only when the run through the data
  // has ended, so it is given fewer rows; the others share the rest.
  const double last_share = scan ? plain_last_band_share(bands) : 1.0 / bands;
  for (unsigned k = 1; k < bands; ++k) {
    const double top = (1.0 - last_share) * k / (bands - 1);
    starts[k] =
        static_cast<unsigned>(static_cast<std::uint64_t>(l.imcu_rows * top) / step * step + 1);
    if (starts[k] >= l.imcu_rows || starts[k] <= starts[k - 1]) return false;
  }
  std::vector<std::vector<unsigned char>> heads(bands);
  std::vector<Band> jobs(bands);
  for (unsigned k = 0; k < bands; ++k) {
    Band& b = jobs[k];
    b.first = starts[k] * l.imcu_height;
    b.rows = std::min(starts[k + 1] * l.imcu_height, l.height) - b.first;
    b.last = k + 1 == bands;
    b.stream = {data, {}};
    if (k == 0) continue;
    const unsigned top = starts[k] - 1;  // in MCU rows
    auto& head = heads[k];
    head.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(l.entropy_start));
    // The stream is the picture from its top row down: its frame header
    // says so, and the last band's decoder then checks the end as a
    // one-pass decode would.
    b.stream_top = top * l.imcu_height;
    const unsigned rest = l.height - b.stream_top;
    head[l.height_at] = static_cast<unsigned char>(rest >> 8);
    head[l.height_at + 1] = static_cast<unsigned char>(rest & 0xFF);
    b.stream.head = head;
    if (scan) {
      // Rebuilt data runs to the MCU row below the band's last (whose rows
      // its chroma smoothing reads) and one more; the last band's to the end.
      b.rebuild_from = top;
      b.rebuild_end = b.last ? l.imcu_rows : std::min(starts[k + 1] + 2, l.imcu_rows);
    } else {
      const std::size_t marker = std::size_t{top} * l.mcus_per_row / l.restart_interval - 1;
      b.stream.tail = data.subspan(restarts[marker]);
    }
  }

  std::vector<char> ok(bands, 0);
  const std::size_t row_samples = std::size_t{l.width} * 3;
  std::vector<ScanCut> cuts(scan ? scan->rows + 1 : 0);
  const auto run_band = [&](unsigned k) {
    Band band = jobs[k];
    std::vector<unsigned char> rebuilt;
    if (band.rebuild_end != 0) {
      if (!rebuild_scan(*scan, data, cuts[band.rebuild_from], cuts[band.rebuild_end], band.last,
                        rebuilt)) {
        return;
      }
      band.stream.tail = rebuilt;
    }
    constexpr unsigned kScratchRows = 16;
    std::vector<unsigned char> scratch(kScratchRows * row_samples);
    ok[k] = decode_band(band, l.width, scratch.data(), kScratchRows,
                        out + std::size_t{band.first} * row_samples);
  };
  if (!scan) {
    tbb::parallel_for(0u, bands, run_band);
  } else if (!run_while_mapping(*scan, data, jobs, cuts, need_idle_thread, run_band)) {
    return false;
  }
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

}  // namespace halvorn::formats::picture_detail
