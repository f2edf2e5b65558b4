// No include guard: included once inside each Highway target's namespace
// (so vector code gets that target's instructions) and once for plain floats.
// The includer has already included bayer_row.h.
//
// The interpolation formulas for a Bayer photosite with two photosites of the
// sampling region on every side, written once for single floats and for
// Highway vectors so both give bit-identical results. `Ops` supplies
// set(float), lower(a, b) and upper(a, b); the latter two ignore a NaN operand
// in favour of the other.

// The photosite v and its neighbours: l, r, u, d at distance one along the
// row and the column, the four diagonals, and l2, r2, u2, d2 at distance two.
template <class V>
struct Neighbours {
  V v, l, r, u, d, ul, ur, dl, dr, l2, r2, u2, d2;
};

template <class V>
struct Interpolated {
  V green, diagonal, horizontal, vertical;
};

template <class Ops, class V>
HWY_INLINE V clamp_between(V x, V lo, V hi) {
  return Ops::lower(Ops::upper(x, lo), hi);
}

// The mhc values clamped into the range of their neighbours.
template <class Ops, class V>
HWY_INLINE Interpolated<V> clamp_to_neighbours(const Neighbours<V>& n, Interpolated<V> q) {
  const V cross_lo = Ops::lower(Ops::lower(Ops::lower(n.l, n.r), n.u), n.d);
  const V cross_hi = Ops::upper(Ops::upper(Ops::upper(n.l, n.r), n.u), n.d);
  const V diag_lo = Ops::lower(Ops::lower(Ops::lower(n.ul, n.ur), n.dl), n.dr);
  const V diag_hi = Ops::upper(Ops::upper(Ops::upper(n.ul, n.ur), n.dl), n.dr);
  q.green = clamp_between<Ops>(q.green, cross_lo, cross_hi);
  q.diagonal = clamp_between<Ops>(q.diagonal, diag_lo, diag_hi);
  q.horizontal = clamp_between<Ops>(q.horizontal, Ops::lower(n.l, n.r), Ops::upper(n.l, n.r));
  q.vertical = clamp_between<Ops>(q.vertical, Ops::lower(n.u, n.d), Ops::upper(n.u, n.d));
  return q;
}

// The formulas of method M; mhc-clamped is left to clamp_to_neighbours (its
// values here are mhc's).
template <Method M, class Ops, class V>
HWY_INLINE Interpolated<V> interpolate(const Neighbours<V>& n) {
  const V along_row = n.l + n.r;
  const V along_column = n.u + n.d;
  const V n4 = along_row + n.u + n.d;
  const V dg = n.ul + n.ur + n.dl + n.dr;
  if constexpr (M == Method::bilinear) {
    return {n4 * Ops::set(0.25f), dg * Ops::set(0.25f), along_row * Ops::set(0.5f),
            along_column * Ops::set(0.5f)};
  } else {
    const V eighth = Ops::set(0.125f);
    const V h2 = n.l2 + n.r2;
    const V v2 = n.u2 + n.d2;
    const V d2 = h2 + v2;
    const V five_v = Ops::set(5.0f) * n.v;
    return {
        (Ops::set(2.0f) * n4 + Ops::set(4.0f) * n.v - d2) * eighth,
        (Ops::set(6.0f) * n.v + Ops::set(2.0f) * dg - Ops::set(1.5f) * d2) * eighth,
        (Ops::set(4.0f) * along_row + five_v - h2 - dg + Ops::set(0.5f) * v2) * eighth,
        (Ops::set(4.0f) * along_column + five_v - v2 - dg + Ops::set(0.5f) * h2) * eighth,
    };
  }
}

// The value a channel receives, by its plan entry.
template <class V>
HWY_INLINE V pick(const Neighbours<V>& n, const Interpolated<V>& q, Quantity what) {
  switch (what) {
    case kOwn:
      return n.v;
    case kGreen:
      return q.green;
    case kDiagonal:
      return q.diagonal;
    case kHorizontal:
      return q.horizontal;
    case kVertical:
      break;
  }
  return q.vertical;
}
