#pragma once

namespace halvorn::core {

// Sums of squared differences of a 97 x 97 patch against every shift of the 29 x 29 search, on
// the widest vector unit of the processor. `patch` holds the patch in rows of 104 doubles and
// `window` the search window of the other image in rows of 136 doubles, both padded with
// zeros; `out` receives the 841 sums, indexed (dy + 14) * 29 + (dx + 14).
void block_search_sums_vector(const double* patch, const double* window, double* out);

}  // namespace halvorn::core
