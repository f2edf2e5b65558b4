#pragma once

// The keys of a decode request and the calibration files they name.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "raw/calibrate/calibrate.h"
#include "raw/decode.h"

namespace halvorn::rawproc {

struct DecodeKeys {
  raw::DemosaicChoice demosaic = raw::DemosaicChoice::mhc_clamped;
  raw::RepairMode repair = raw::RepairMode::star_aware;
  std::optional<std::string> master;  // QXM1 file
  std::optional<std::string> hot;     // QXH1 file
  bool sparks = false;
};

// Keys match exactly; a key with a value takes the next item whatever it
// is; a repeated key keeps its last value; the first error (its message)
// ends the parsing.
[[nodiscard]] std::expected<DecodeKeys, std::string> parse_decode_keys(
    std::span<const std::string> keys);

// The calibration data read for one decode; owns what the options point to.
struct Calibration {
  std::optional<raw::MasterDark> master;
  std::optional<raw::HotMap> hot;
};

// Reads and checks every calibration file the keys name, the hot map too
// when a master dark is given. The error is the message to show.
[[nodiscard]] std::expected<Calibration, std::string> read_calibration(const DecodeKeys& keys);

// The options of the decode: the master dark wins over the hot map; sparks
// force mhc-clamped and star-aware.
raw::DecodeOptions decode_options(const DecodeKeys& keys, const Calibration& calibration);

}  // namespace halvorn::rawproc
