// Portable SIMD helpers on GCC/Clang vector extensions, compiled once per instruction-set file
// (scalar/SSE2, AVX2, AVX-512) with ZIR_VEC_WIDTH floats per vector. Include only inside an
// anonymous namespace of a *_scalar/_avx2/_avx512 source, so each file keeps its own copy and
// no inline function compiled for a wider instruction set can leak into a narrower file.
// Deliberately no std:: templates here, for the same reason.

#ifndef ZIR_VEC_WIDTH
#error "define ZIR_VEC_WIDTH (4, 8 or 16) before including simd_vec.h"
#endif

typedef float vf __attribute__((vector_size(ZIR_VEC_WIDTH * 4)));
typedef int vi __attribute__((vector_size(ZIR_VEC_WIDTH * 4)));
constexpr size_t kW = ZIR_VEC_WIDTH;

inline vf vload(const float* p) {
  vf v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void vstore(float* p, vf v) { __builtin_memcpy(p, &v, sizeof v); }
// A broadcast the compiler sees as one (0 + a would add, since -0 + 0 is not -0).
template <size_t... I>
inline vf vsplat_impl(float a, std::index_sequence<I...>) {
  return vf{((void)I, a)...};
}
inline vf vsplat(float a) { return vsplat_impl(a, std::make_index_sequence<ZIR_VEC_WIDTH>{}); }
// Loads n < kW floats, the other lanes zero.
inline vf vload_n(const float* p, size_t n) {
  vf v = {};
  __builtin_memcpy(&v, p, n * sizeof(float));
  return v;
}
inline void vstore_n(float* p, vf v, size_t n) { __builtin_memcpy(p, &v, n * sizeof(float)); }

inline float hsum(vf v) {
  float s = 0.0f;
  for (size_t i = 0; i < kW; ++i) s += v[i];
  return s;
}
inline vf vmin(vf a, vf b) { return a < b ? a : b; }
inline vf vmax(vf a, vf b) { return a > b ? a : b; }

// exp(x) to about 2 ulp over the f32 range (Cephes polynomial, round-to-nearest range reduction).
// Inputs are clamped to [-87.3, 88.3]: below, the result is ~1e-38 instead of a subnormal.
inline vf vexp(vf x) {
  x = vmin(vmax(x, vsplat(-87.3f)), vsplat(88.3f));
  const vf magic = vsplat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  vf n = (x * 1.44269504088896341f + magic) - magic;
  vf r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  vf y = vsplat(1.9875691500e-4f);
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * (r * r) + r + 1.0f;
  vi bits = (__builtin_convertvector(n, vi) + 127) << 23;
  return y * (vf)bits;  // same-size vector cast reinterprets the bits
}

// erf(x) with an absolute error below 5e-7: odd/even rational approximation on [-4, 4];
// outside that range erf is +-1 in f32.
inline vf verf(vf x) {
  x = vmin(vmax(x, vsplat(-4.0f)), vsplat(4.0f));
  vf x2 = x * x;
  vf p = vsplat(-2.72614225801306e-10f);
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * x;
  vf q = vsplat(-1.45660718464996e-05f);
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

inline vf vsigmoid(vf x) { return 1.0f / (1.0f + vexp(-x)); }
inline vf vsilu(vf x) { return x * vsigmoid(x); }
// Exact (erf) GELU: 0.5 z (1 + erf(z / sqrt 2)).
inline vf vgelu(vf z) { return 0.5f * z * (1.0f + verf(z * 0.70710678118654752f)); }
