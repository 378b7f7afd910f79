// Body of the SSP projection tile kernel, compiled once per instruction-set file with its own
// vector width (simd_vec.h). Include only inside an anonymous namespace of ssp_project_<level>.cpp,
// after defining kRowsPerBlock, kGroupsPerBlock and kGroupsSingle, and compile that file with
// -ffp-contract=off: a fused multiply-add would round differently from the stored format.
//
// Each plane group holds component k of sixteen planes contiguously, so one vector load feeds
// sixteen (or a part of sixteen) independent sums, and every sum still runs over k in order.

constexpr size_t kVecsPerGroup = zir::kSspGroup / kW;

template <size_t R, size_t G>
inline void tile_block(const float* group0, const float* const* rows, size_t m, uint64_t* const* outs, size_t g0) {
  vf acc[R][G][kVecsPerGroup];
  #pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r)
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g)
      #pragma GCC unroll 16
      for (size_t v = 0; v < kVecsPerGroup; ++v) acc[r][g][v] = vsplat(-0.0f);
  for (size_t k = 0; k < m; ++k) {
    vf p[G][kVecsPerGroup];
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g)
      #pragma GCC unroll 16
      for (size_t v = 0; v < kVecsPerGroup; ++v)
        p[g][v] = vload(group0 + (g * zir::kSspDim + k) * zir::kSspGroup + v * kW);
    #pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
      const vf e = vsplat(rows[r][k]);
      #pragma GCC unroll 16
      for (size_t g = 0; g < G; ++g)
        #pragma GCC unroll 16
        for (size_t v = 0; v < kVecsPerGroup; ++v) acc[r][g][v] = acc[r][g][v] + p[g][v] * e;
    }
  }
  #pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r)
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      uint64_t bits = 0;
      #pragma GCC unroll 16
      for (size_t v = 0; v < kVecsPerGroup; ++v) {
        const vi positive = acc[r][g][v] > vsplat(0.0f);  // false for NaN
        #pragma GCC unroll 16
        for (size_t l = 0; l < kW; ++l)
          if (positive[l]) bits |= uint64_t{1} << (v * kW + l);
      }
      const size_t plane0 = (g0 + g) * zir::kSspGroup;
      outs[r][plane0 / 64] |= bits << (plane0 % 64);
    }
}

template <size_t R, size_t G>
inline void tile_rows(const zir::SspHyperplanes& planes, size_t g_begin, size_t g_end, const float* const* rows,
                      size_t m, uint64_t* const* outs) {
  size_t g = g_begin;
  for (; g + G <= g_end; g += G) tile_block<R, G>(planes.group(g), rows, m, outs, g);
  for (; g < g_end; ++g) tile_block<R, 1>(planes.group(g), rows, m, outs, g);
}

inline void tile_kernel(const zir::SspHyperplanes& planes, size_t g_begin, size_t g_end, const float* rows,
                        size_t row_stride, size_t m, size_t count, uint64_t* out, size_t out_stride) {
  if (count == 1) {
    const float* row[1] = {rows};
    uint64_t* o[1] = {out};
    tile_rows<1, kGroupsSingle>(planes, g_begin, g_end, row, m, o);
    return;
  }
  size_t r = 0;
  for (; r + kRowsPerBlock <= count; r += kRowsPerBlock) {
    const float* row[kRowsPerBlock];
    uint64_t* o[kRowsPerBlock];
    for (size_t i = 0; i < kRowsPerBlock; ++i) {
      row[i] = rows + (r + i) * row_stride;
      o[i] = out + (r + i) * out_stride;
    }
    tile_rows<kRowsPerBlock, kGroupsPerBlock>(planes, g_begin, g_end, row, m, o);
  }
  for (; r < count; ++r) {
    const float* row[1] = {rows + r * row_stride};
    uint64_t* o[1] = {out + r * out_stride};
    tile_rows<1, kGroupsSingle>(planes, g_begin, g_end, row, m, o);
  }
}
