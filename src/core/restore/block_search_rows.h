#pragma once

namespace halvorn::core {

// Sums of squared differences of a 97 x 97 patch against every shift of the 29 x 29 search, on
// the widest vector unit of the processor. `patch` holds the patch in rows of 104 doubles and
// `window` the search window of the other image in rows of 136 doubles, both padded with
// zeros; `out` receives the 841 sums, indexed (dy + 14) * 29 + (dx + 14).
void block_search_sums_vector(const double* patch, const double* window, double* out);

// The same sums for the `count` shifts of one search row from column `dx` on (both counted
// from the low corner, 0 .. 28), written at their places in `out`; each equals, bit for bit,
// the sum the whole search gives that shift.
void block_search_run_vector(const double* patch, const double* window, int dy, int dx, int count,
                             double* out);

// The search at half resolution: a 49 x 49 patch in rows of 56 doubles against every shift of
// up to 7 in a window of 63 x 63 in rows of 72 doubles; `out` receives the 225 sums, indexed
// (dy + 7) * 15 + (dx + 7).
void half_search_sums_vector(const double* patch, const double* window, double* out);

}  // namespace halvorn::core
