#pragma once

// One open RAW file over its own LibRaw instance. Nothing here is shared
// between sessions, so threads may each work on their own.

#include <libraw/libraw.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raw/records.h"
#include "rawdec/rawdec.h"

namespace halvorn::rawdec {

// A failure to hand back through the C interface: its status and message.
struct Failure {
  int32_t status;
  std::string message;
};

// Values read from the EXIF directories as the file holds them, where
// LibRaw keeps only a rounded or converted copy.
struct ExifFacts {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exposure, fnumber;
  std::string date_time_original, date_time;
  // Size and DNG default crop of each TIFF directory, by LibRaw's number for
  // it: the crop of the directory that holds the sensor data is the one.
  struct Directory {
    double width = 0, height = 0;
    std::optional<std::array<double, 2>> crop_origin, crop_size;
  };
  std::map<int, Directory> directories;
};

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Reads the header (no sensor data yet).
  [[nodiscard]] std::optional<Failure> open(const std::string& path);
  // Unpacks the sensor data; the layout is then taken from what was unpacked.
  [[nodiscard]] std::optional<Failure> unpack();

  raw::RawMeta meta() const;
  // The EXIF orientation 1..8 of the file.
  std::uint32_t orientation() const;
  // Fills `layout` (preset by the caller) from the header, or from the
  // unpacked data once unpack() ran.
  void fill_layout(raw::RawLayout& layout) const;

  [[nodiscard]] std::optional<Failure> mosaic(uint16_t** samples, uint64_t* count);
  [[nodiscard]] std::optional<Failure> scale(float** values, uint64_t* count);
  [[nodiscard]] std::optional<Failure> develop(rd_image16& image);
  // The embedded preview; `image` stays empty when there is none.
  [[nodiscard]] std::optional<Failure> preview(rd_image8& image);

 private:
  // Samples written into a copy of a padded raw buffer go back before the
  // decoder reads them again.
  void sync_mosaic();

  std::unique_ptr<LibRaw> raw_;
  ExifFacts exif_;
  bool unpacked_ = false;
  // Levels as the unpacked file declared them; development may rewrite
  // LibRaw's own copies.
  raw::RawLayout levels_;
  std::vector<std::uint16_t> mosaic_copy_;
  bool mosaic_copied_ = false;
  std::unique_ptr<float[]> scaled_;
  std::size_t scaled_size_ = 0;
};

// Frees what Session::develop handed out.
void free_developed(rd_image16& image);

// LibRaw's flip code as an EXIF orientation (1..8).
std::uint32_t exif_orientation(int flip);

// The "clean" rational for a value LibRaw only keeps as a float: 1/N below a
// second where that is what it is, else tenths.
std::pair<std::uint32_t, std::uint32_t> rational_from(float value);

}  // namespace halvorn::rawdec
