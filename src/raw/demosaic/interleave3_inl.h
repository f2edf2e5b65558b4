// No include guard: included inside each Highway target's namespace, after
// `hn` names that target's ops.
//
// Three vectors of floats to and from consecutive triples (r0 g0 b0 r1 …).
// With 16 lanes each vector either way is one two-table permute and one
// masked permute, six in all; Highway's generic form shuffles about twice as
// much there. Other widths use Highway's.

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL

namespace interleave3 {
// Three output vectors, lane j of vector k taking element source(k, j) of
// the three inputs laid end to end (0 .. 47): those of the first two come
// from one two-table permute, then those of the third over them.
struct Permutes {
  alignas(64) std::int32_t first_two[3][16];
  alignas(64) std::int32_t third[3][16];
  __mmask16 from_third[3];
};

template <class Source>
constexpr Permutes make_permutes(Source source) {
  Permutes t{};
  for (int k = 0; k < 3; ++k) {
    t.from_third[k] = 0;
    for (int j = 0; j < 16; ++j) {
      const int from = source(k, j);
      t.first_two[k][j] = from < 32 ? from : 0;
      t.third[k][j] = from < 32 ? 0 : from - 32;
      if (from >= 32) t.from_third[k] = static_cast<__mmask16>(t.from_third[k] | (1u << j));
    }
  }
  return t;
}

// Storing: position p = 16 k + j of the triples is channel p % 3 of pixel
// p / 3. Loading: lane q of channel c is position 3 q + c.
inline constexpr Permutes kStore =
    make_permutes([](int k, int j) { return (16 * k + j) % 3 * 16 + (16 * k + j) / 3; });
inline constexpr Permutes kLoad = make_permutes([](int c, int q) { return 3 * q + c; });

HWY_INLINE __m512 permute(const Permutes& t, int k, __m512 a, __m512 b, __m512 c) {
  const __m512 ab = _mm512_permutex2var_ps(a, _mm512_load_si512(t.first_two[k]), b);
  return _mm512_mask_permutexvar_ps(ab, t.from_third[k], _mm512_load_si512(t.third[k]), c);
}
}  // namespace interleave3

template <class D>
HWY_INLINE void StoreTriples(hn::Vec<D> r, hn::Vec<D> g, hn::Vec<D> b, D, float* HWY_RESTRICT out) {
  for (int k = 0; k < 3; ++k) {
    _mm512_storeu_ps(out + 16 * k,
                     interleave3::permute(interleave3::kStore, k, r.raw, g.raw, b.raw));
  }
}

template <class D>
HWY_INLINE void LoadTriples(D, const float* HWY_RESTRICT in, hn::Vec<D>& r, hn::Vec<D>& g,
                            hn::Vec<D>& b) {
  const __m512 v0 = _mm512_loadu_ps(in), v1 = _mm512_loadu_ps(in + 16),
               v2 = _mm512_loadu_ps(in + 32);
  r.raw = interleave3::permute(interleave3::kLoad, 0, v0, v1, v2);
  g.raw = interleave3::permute(interleave3::kLoad, 1, v0, v1, v2);
  b.raw = interleave3::permute(interleave3::kLoad, 2, v0, v1, v2);
}

#else

template <class D>
HWY_INLINE void StoreTriples(hn::Vec<D> r, hn::Vec<D> g, hn::Vec<D> b, D d,
                             float* HWY_RESTRICT out) {
  hn::StoreInterleaved3(r, g, b, d, out);
}

template <class D>
HWY_INLINE void LoadTriples(D d, const float* HWY_RESTRICT in, hn::Vec<D>& r, hn::Vec<D>& g,
                            hn::Vec<D>& b) {
  hn::LoadInterleaved3(d, in, r, g, b);
}

#endif
