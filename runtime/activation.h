// Float activations to the int8 activations of the quantised matrix kernels,
// and the processor switch between the two forms of every int8 kernel.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct ThreadPool;

// Group size of every quantised matrix and activation.
inline constexpr int32_t kActGroup = 128;

// One activation vector for the single-token kernels. Each group of
// kActGroup codes is stored in planes (see activation_planes); contents are
// valid until the next quantize_activation_vector on the same record.
struct QuantizedActivation {
  std::vector<int8_t> act_codes;        // n_groups x kActGroup, interleaved per group
  std::vector<float> act_scales;        // one per group
  std::vector<float> act_work;          // zero-padded, rotated input
  std::vector<int8_t> act_group_codes;  // one group's codes in natural order
  int32_t planes = 0;                   // the layout of act_codes (activation_planes)
};

// Several token rows for the multi-token kernels, in natural element order:
// row t, group g at (t x n_groups + g) x kActGroup, its scale at
// t x n_groups + g.
struct QuantizedActivationRows {
  std::vector<int8_t> row_codes;
  std::vector<float> row_scales;
};

// Planes D of a group for weights of `weight_bits`: 4 for 2-bit and ternary
// (5), 2 for every other width. Natural element j sits at
// (j mod D) x (kActGroup / D) + j / D.
int32_t activation_planes(int32_t weight_bits);

// ceil(d / kActGroup), 0 for d <= 0.
int32_t activation_group_count(int32_t d);

// Rotates every group of x[0 .. d) (zero-padded) by the Walsh-Hadamard
// transform scaled by 1/sqrt(kActGroup), quantises it to codes in -127..127
// with one scale per group and stores the codes interleaved for
// `weight_bits`. NaN values get code 0; a group holding an infinity gets an
// infinite scale and zero codes (its products are not finite). Returns the
// group count.
int32_t quantize_activation_vector(QuantizedActivation& qa, const float* x, int32_t d, int32_t weight_bits);

// Copies `src` into `dst` with its codes laid out in `planes` planes; the
// codes themselves do not depend on the layout, so this is a permutation.
// A source of unknown layout (planes 0) is copied unchanged.
// Lets matrices of widths with different layouts consume one quantisation.
void relayout_activation(const QuantizedActivation& src, int32_t planes, QuantizedActivation& dst);

// n_tokens rows of d floats. One row fills `qa` exactly as
// quantize_activation_vector; two or more fill `rows` (natural order), split
// over `pool` by rows (null: on the calling thread). Returns the group count.
int32_t quantize_activation_rows(QuantizedActivation& qa, QuantizedActivationRows& rows, ThreadPool* pool,
                                 const float* x, int32_t d, int32_t n_tokens, int32_t weight_bits);

// 1 when the processor has the int8 dot-product instructions (AArch64 only;
// 0 elsewhere). Set once when the library loads; every int8 kernel reads it
// at each call to choose its form.
extern uint8_t cpu_has_dotprod;

// What the processor probe reports, independent of any override.
uint8_t probe_cpu_dotprod();

// True where the dot-product form can run: always on hosts where it is plain
// C++, on AArch64 only when the processor has the instructions.
bool dotprod_form_available();

// Test seam: 0 or 1 forces the kernel form (1 is ignored where the form
// cannot run); -1 restores the probed value.
void set_cpu_has_dotprod_override(int32_t value);

// The library's load-time initialisation; it runs before any other library
// code through a constructor of this unit.
void static_init();

}  // namespace tarvex
