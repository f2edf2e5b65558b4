#pragma once

// Layout records of colour mosaics for the RAW tests.

#include <cstdint>
#include <initializer_list>

#include "raw/records.h"

namespace halvorn::testing {

// A colour mosaic of w x h photosites with the given pattern (cells row by row).
inline raw::RawLayout mosaic_layout(std::uint32_t w, std::uint32_t h, std::uint32_t pw,
                                    std::uint32_t ph, std::initializer_list<int> cells) {
  raw::RawLayout l = raw::RawLayout::preset();
  l.width = w;
  l.height = h;
  l.mosaic_a = l.mosaic_b = 1;
  l.pattern_width = pw;
  l.pattern_height = ph;
  std::size_t i = 0;
  for (int c : cells) l.pattern[i++] = static_cast<std::uint8_t>(c);
  return l;
}

}  // namespace halvorn::testing
