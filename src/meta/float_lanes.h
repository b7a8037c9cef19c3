// Four doubles rounded to float, lane by lane, for the side-by-side loops of
// META and of the exponential: internal to src/meta.
//
// Each lane is rounded exactly as a scalar static_cast<float> rounds it. The
// portable form is the compiler's vector conversion; WebAssembly's 128-bit
// SIMD has the two conversions for a pair of doubles, which the compiler does
// not find for four (it rounds the lanes one at a time, through extract and
// replace), so there the pairs are converted by hand.
#pragma once

namespace permut::float_lanes {

using v4d = double __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));

#if defined(__wasm_simd128__)
using v2d = double __attribute__((vector_size(16)));

// The compiler turns its own conversions of a pair, and the intrinsics of
// <wasm_simd128.h> with them, back into one lane at a time, so the two
// instructions are written out. Their assembler names changed with clang 15.
#if __clang_major__ >= 15
#define PERMUT_DEMOTE "f32x4.demote_f64x2_zero"
#else
#define PERMUT_DEMOTE "f32x4.demote_zero_f64x2"
#endif

// The two doubles of `pair` rounded to float, in lanes 0 and 1 (2 and 3 zero).
inline v4f demote(v2d pair) {
  v4f out;
  __asm__("local.get %1\n\t" PERMUT_DEMOTE "\n\tlocal.set %0" : "=r"(out) : "r"(pair));
  return out;
}

// `pair` rounded to float and back.
inline v2d through_float(v2d pair) {
  v2d out;
  __asm__("local.get %1\n\t" PERMUT_DEMOTE "\n\tf64x2.promote_low_f32x4\n\tlocal.set %0" : "=r"(out) : "r"(pair));
  return out;
}
#undef PERMUT_DEMOTE
#endif

inline v4f to_float(const v4d& x) {
#if defined(__wasm_simd128__)
  return __builtin_shufflevector(demote(__builtin_shufflevector(x, x, 0, 1)),
                                 demote(__builtin_shufflevector(x, x, 2, 3)), 0, 1, 4, 5);
#else
  return __builtin_convertvector(x, v4f);
#endif
}

// Each lane stored to float and read back as a double, in place (a vector
// of four doubles by value would change the ABI between instruction sets).
inline void through_float(v4d& x) {
#if defined(__wasm_simd128__)
  x = __builtin_shufflevector(through_float(__builtin_shufflevector(x, x, 0, 1)),
                              through_float(__builtin_shufflevector(x, x, 2, 3)), 0, 1, 2, 3);
#else
  x = __builtin_convertvector(__builtin_convertvector(x, v4f), v4d);
#endif
}

}  // namespace permut::float_lanes
