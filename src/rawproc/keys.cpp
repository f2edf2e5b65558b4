/*
 * Turns the helper's decode keys into settings, loads the calibration files they name and builds
 * the decode options from both. parse_decode_keys runs first, then read_calibration loads the
 * files its result names. decode_options combines the keys with that Calibration and points into
 * it, so the Calibration must outlive those options. Failures come back as message strings.
 */
#include "rawproc/keys.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "raw/proc/protocol.h"
#include "rawproc/texts.h"

namespace halvorn::rawproc {

namespace {

// Names match exactly and case matters; any other name gives nullopt, which the caller reports
// along with the name.
std::optional<raw::DemosaicChoice> demosaic_named(std::string_view name) {
  if (name == "bydll") return raw::DemosaicChoice::bydll;
  if (name == "bilinear") return raw::DemosaicChoice::bilinear;
  if (name == "mhc") return raw::DemosaicChoice::mhc;
  if (name == "mhc-clamped") return raw::DemosaicChoice::mhc_clamped;
  return std::nullopt;
}

std::optional<raw::RepairMode> repair_named(std::string_view name) {
  if (name == "replace") return raw::RepairMode::replace;
  if (name == "clamp") return raw::RepairMode::clamp;
  if (name == "star-aware") return raw::RepairMode::star_aware;
  return std::nullopt;
}

// The whole file, or "{path}: {system text}".
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  const auto failed = [&path](int err) {
    return std::unexpected(fmt::format(texts::kFileUnreadable, path, std::strerror(err)));
  };
  const int fd = platform::open_descriptor(platform::path_from_utf8(path), false);
  if (fd < 0) return failed(errno);
  std::vector<std::uint8_t> bytes;
  std::size_t have = 0;
  for (;;) {
    // The buffer grows to 1 MiB past what was read whenever under 64 KiB is free. The first pass
    // sizes it to 1048576; after 1000000 bytes only 48576 are free, so it becomes 2048576.
    if (bytes.size() - have < 65536) bytes.resize(have + 1048576);
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the unused growth; an empty file gives an empty vector.
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::expected<DecodeKeys, std::string> parse_decode_keys(std::span<const std::string> keys) {
  DecodeKeys out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // Checked before a value is taken, so a trailing --demosaic, --repair, --master or --hot fails
    // instead of reading past the end. For {"--repair", "clamp", "--sparks"}, clamp is consumed
    // and the loop resumes at --sparks.
    const bool has_value = i + 1 < keys.size();
    if (key == "--demosaic") {
      if (!has_value) return std::unexpected(std::string(texts::kDemosaicWithoutName));
      const std::string& name = keys[++i];
      const auto choice = demosaic_named(name);
      if (!choice) return std::unexpected(fmt::format(texts::kUnknownDemosaic, name));
      out.demosaic = *choice;
    } else if (key == "--repair") {
      if (!has_value) return std::unexpected(std::string(texts::kRepairWithoutName));
      const std::string& name = keys[++i];
      const auto mode = repair_named(name);
      if (!mode) return std::unexpected(fmt::format(texts::kUnknownRepair, name));
      out.repair = *mode;
    } else if (key == "--master") {
      if (!has_value) return std::unexpected(std::string(texts::kMasterWithoutFile));
      out.master = keys[++i];
    } else if (key == "--hot") {
      if (!has_value) return std::unexpected(std::string(texts::kHotWithoutFile));
      out.hot = keys[++i];
    } else if (key == "--sparks") {
      out.sparks = true;
    } else {
      return std::unexpected(fmt::format(texts::kUnknownKey, key));
    }
  }
  return out;
}

// The master dark is read first, then the hot map, each on its own; the first file that cannot be
// read or is rejected ends the call with its message.
std::expected<Calibration, std::string> read_calibration(const DecodeKeys& keys) {
  Calibration out;
  if (keys.master) {
    auto bytes = read_file(*keys.master);
    if (!bytes) return std::unexpected(bytes.error());
    auto master = raw::proc::read_master_dark(*bytes);
    if (!master) return std::unexpected(master.error().display());
    out.master = std::move(*master);
  }
  if (keys.hot) {
    auto bytes = read_file(*keys.hot);
    if (!bytes) return std::unexpected(bytes.error());
    auto map = raw::proc::read_hot_map(*bytes);
    if (!map) return std::unexpected(map.error().display());
    out.hot = std::move(*map);
  }
  return out;
}

raw::DecodeOptions decode_options(const DecodeKeys& keys, const Calibration& calibration) {
  raw::DecodeOptions o;
  if (calibration.master) {
    // With both files loaded, only the master dark reaches the decoder.
    o.calibration = &*calibration.master;
  } else if (calibration.hot) {
    o.calibration = &*calibration.hot;
  }
  o.demosaic = keys.demosaic;
  o.repair = keys.repair;
  // Sparks override --demosaic and --repair wherever those stood on the line.
  if (keys.sparks) {
    o.sparks = raw::SparkSearch{};
    o.demosaic = raw::DemosaicChoice::mhc_clamped;
    o.repair = raw::RepairMode::star_aware;
  }
  return o;
}

}  // namespace halvorn::rawproc
