#pragma once

// How test failures show the RAW library's values.

#include <ostream>

#include "raw/records.h"

namespace halvorn::raw {

inline void PrintTo(const RawError& e, std::ostream* os) { *os << '"' << e.display() << '"'; }

}  // namespace halvorn::raw
