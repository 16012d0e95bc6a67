// Group sums of the form without dot products on x86-64 processors with
// 512-bit byte dot products (development hosts only; the target is AArch64).
//
// The sums are the same exact integers as the portable primitives give:
// each level is biased into an unsigned byte (level + 128), multiplied with
// the signed activation codes in groups of four, and 128 x the group's code
// sum is taken off again. Plain C++ over GCC vector types, compiled for the
// wider instruction set by function attribute and chosen at run time, so
// the library still runs on any x86-64 processor.
#pragma once

#include <cstdint>

namespace tarvex::wide {

// True when this build and processor run the wide sums and no test has
// turned them off.
bool enabled();
bool available();
// -1: as available; 0: off; 1: on where available. For tests and benchmarks.
void set_override(int32_t value);

// One row of a 4-bit, 2-bit or ternary matrix: the row dot of the form
// without dot products, groups folded in the same order. The pointers borrow
// the caller's tables, matrix and activation for the one call.
struct Row {
  int32_t bits;           // 4, 2 or 5 (ternary)
  const int8_t* levels;   // the 16 levels, or those of the 2-bit codes 0..3
  const uint8_t* codes;   // the row's first group
  const uint8_t* scales;  // the row's first fp16 scale
  const int8_t* act;      // activation codes in the width's planes
  const float* act_scales;
  const int32_t* act_bias;  // from bias_terms
  int32_t n_groups;
  float c;  // codebook scale
};
float row_dot(const Row& row);

// out[g] = 128 x the sum of the 128 codes of group g: what the biased
// levels add to the group's sum.
void bias_terms(const int8_t* codes, int32_t n_groups, int32_t* out);

}  // namespace tarvex::wide
