/*
 * Multiplies one quantised matrix by a single quantised activation, in forms chosen by the
 * processor's dot-product flag. prepare_matrix clamps the groups, records strides and pointers,
 * and builds each width's level tables. A RowKernel then computes a row either through the
 * matvec_detail dot-product routines or through the widening kernels here, which read per-thread
 * cached expanded tables, an activation view and, when the wide sums are on, per-group bias terms.
 * The public entry points split rows, or blocks of four rows, over the pool, and fused_group
 * concatenates several matrices into one index range. Plain int8 row products and one-row and
 * four-row helpers follow.
 */
#include "runtime/matvec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/fma_dispatch.h"
#include "runtime/matmul.h"
#include "runtime/matvec_internal.h"
#include "runtime/simd.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_sums.h"

namespace tarvex {

namespace matvec_detail {

// Widths that have the four-row block kernel block4_sdot; 3-bit rows go one at a time.
bool block_width(int32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 5; }

// Returns false only when the matrix is not decodable, leaving `s` reset with bits 0, which
// callers read as that failure. Otherwise the groups used are min(n_groups, ceil(dims[1] / 128),
// groups the activation holds), with n_groups <= 0 counting as 0, so prepare can succeed while a
// row contributes nothing.
bool prepare_matrix(MatrixSetup& s, const QuantCodebooks& books, const QuantizedActivation& act,
                    const TensorDesc& matrix, int32_t n_groups, bool dotprod) {
  s = MatrixSetup{};
  const int32_t bits = matrix.bits == 0 ? 4 : matrix.bits;
  const uint64_t group_bytes = quant_group_bytes(bits);
  // Group and size must match the shape, or the codes and scales run past the data.
  if (!quant_matrix_decodable(matrix)) return false;
  const uint64_t rows = matrix.dims[0];
  const uint64_t mat_groups = (uint64_t{matrix.dims[1]} + kActGroup - 1) / kActGroup;
  const uint64_t act_groups = std::min<uint64_t>(act.act_scales.size(), act.act_codes.size() / kActGroup);
  const uint64_t used =
      std::min<uint64_t>({n_groups > 0 ? static_cast<uint64_t>(n_groups) : 0, mat_groups, act_groups});
  s.bits = bits;
  s.n_groups = static_cast<int32_t>(used);
  // Rows past INT32_MAX are dropped from the count, while the scale offset still uses the full row
  // count.
  s.rows = static_cast<int32_t>(std::min<uint64_t>(rows, INT32_MAX));
  s.group_bytes = group_bytes;
  s.row_stride = mat_groups * group_bytes;
  s.scale_stride = mat_groups;
  s.codes = matrix.data;
  s.scales = matrix.data + rows * mat_groups * group_bytes;
  s.act = act.act_codes.data();
  s.act_scales = act.act_scales.data();
  switch (bits) {
    case 4:
      std::memcpy(s.table_a, books.levels_q4_work.data(), 16);
      s.c = books.scale_q4_work;
      break;
    case 3:
      std::memcpy(s.table_a, books.levels_q3.data(), 16);
      s.c = books.scale_q3;
      break;
    case 2:
      // Tables indexed by a nibble: table_a[n] is the level of its low code pair and table_b[n] of
      // its high one. n = 6 (binary 0110) gives levels_q2[2] and levels_q2[1].
      for (int n = 0; n < 16; ++n) {
        s.table_a[n] = books.levels_q2[static_cast<size_t>(n & 3)];
        s.table_b[n] = books.levels_q2[static_cast<size_t>(n >> 2)];
      }
      s.c = books.scale_q2;
      break;
    case 5: {
      // The dot-product form uses fixed levels -1, 0, +1 and 127 x the scale.
      static const int8_t unit[4] = {0, 1, 0, -1};
      int8_t level[4];
      for (int k = 0; k < 4; ++k) {
        // Without dot products, code k maps to levels_ternary[k + 1] for k < 3 and to
        // levels_ternary[0] for k = 3, the same order as decode_quant_rows_to_int8.
        level[k] = dotprod ? unit[k] : books.levels_ternary[k == 3 ? 0u : static_cast<size_t>(k + 1)];
      }
      for (int n = 0; n < 16; ++n) {
        s.table_a[n] = level[n & 3];
        s.table_b[n] = level[n >> 2];
      }
      s.c = dotprod ? 127.0f * books.scale_ternary : books.scale_ternary;
      break;
    }
    case 1:
      s.table_a[0] = books.levels_q1[0];
      s.table_a[1] = books.levels_q1[1];
      s.c = books.scale_q1;
      break;
    default: break;
  }
  return true;
}

}  // namespace matvec_detail

namespace {

using matvec_detail::MatrixSetup;
constexpr int32_t G = kActGroup;

// ---------------------------------------------------------------------------
// The form without the dot-product instructions.

// Level tables in the host's expanded form, rebuilt only when the levels of
// a width change; one set per thread.
struct WidenTables {
  simd::NibbleLevels q4;
  simd::PairLevels q2, ternary;
  simd::BitLevels q1;
  // The levels each width's tables were built from; a width is rebuilt only when its have_ flag is
  // unset or its key differs from the incoming levels.
  int8_t key_q4[16], key_q2[4], key_ternary[4], key_q1[2];
  bool have_q4 = false, have_q2 = false, have_ternary = false, have_q1 = false;
  // Ternary levels 0, +L, 0, -L (the codebook's are, with L = 127): the
  // sums are taken with levels -1, 0, +1 and multiplied by L.
  simd::PairLevels ternary_unit;
  int32_t ternary_factor = 0;  // L, or 0 when the levels are not of that form
};

// The calling thread's set; pool tasks reach it through WidenSetup::tables.
thread_local WidenTables t_tables;
thread_local std::vector<simd::ActElem> t_act_view;
thread_local std::vector<int32_t> t_act_bias;

// Brings the calling thread's tables for s.bits up to date with s.table_a and returns the whole
// set. 3-bit and unknown widths build nothing; row_dot_widen reads table_a directly for 3-bit.
const WidenTables& widen_tables_for(const MatrixSetup& s) {
  WidenTables& t = t_tables;
  switch (s.bits) {
    case 4:
      if (!t.have_q4 || std::memcmp(t.key_q4, s.table_a, 16) != 0) {
        simd::prepare_nibble_levels(t.q4, s.table_a);
        std::memcpy(t.key_q4, s.table_a, 16);
        t.have_q4 = true;
      }
      break;
    case 2:
    case 5: {
      // table_a[k] for k < 4 is the level of code k.
      int8_t* key = s.bits == 2 ? t.key_q2 : t.key_ternary;
      bool& have = s.bits == 2 ? t.have_q2 : t.have_ternary;
      if (!have || std::memcmp(key, s.table_a, 4) != 0) {
        simd::prepare_pair_levels(s.bits == 2 ? t.q2 : t.ternary, s.table_a);
        std::memcpy(key, s.table_a, 4);
        have = true;
        if (s.bits == 5) {
          const int32_t L = s.table_a[1];
          // Unit form means codes 0..3 map to 0, L, 0, -L. Levels 0, 127, 0, -127 give
          // ternary_factor 127, while 0, 127, 0, -100 give 0 and keep the general tables. The
          // check runs only on a rebuild, which is when the key, and so the answer, can change.
          const bool unit = L != 0 && s.table_a[0] == 0 && s.table_a[2] == 0 && s.table_a[3] == -L;
          static const int8_t unit_levels[4] = {0, 1, 0, -1};
          simd::prepare_pair_levels(t.ternary_unit, unit_levels);
          t.ternary_factor = unit ? L : 0;
        }
      }
      break;
    }
    case 1:
      if (!t.have_q1 || std::memcmp(t.key_q1, s.table_a, 2) != 0) {
        simd::prepare_bit_levels(t.q1, s.table_a[0], s.table_a[1]);
        std::memcpy(t.key_q1, s.table_a, 2);
        t.have_q1 = true;
      }
      break;
    default: break;
  }
  return t;
}

// The activation as the form without dot products reads it: `n_groups`
// groups of `planes` planes. The view lives until the next call on this
// thread, so a call prepares it once for all its matrices.
const simd::ActElem* act_view_for(const QuantizedActivation& act, int32_t planes) {
  const uint64_t n_groups = std::min<uint64_t>(act.act_scales.size(), act.act_codes.size() / G);
  // When the host reads the int8 codes in place, no copy is made. Otherwise the codes of every
  // held group are rearranged into `planes` planes in the thread's t_act_view.
  if (!simd::kActViewIsCopy) return simd::prepare_act_view(act.act_codes.data(), 0, 0, nullptr);
  t_act_view.resize(n_groups * G);
  return simd::prepare_act_view(act.act_codes.data(), n_groups, planes, t_act_view.data());
}

// Each group's bias term, for the wide sums (null when they are off).
const int32_t* act_bias_for(const QuantizedActivation& act) {
  if (!wide::enabled()) return nullptr;
  // One bias per group the activation holds, recomputed on every call into the thread's buffer.
  const uint64_t n_groups = std::min<uint64_t>(act.act_scales.size(), act.act_codes.size() / G);
  t_act_bias.resize(n_groups);
  wide::bias_terms(act.act_codes.data(), static_cast<int32_t>(n_groups), t_act_bias.data());
  return t_act_bias.data();
}

struct ActView {
  const simd::ActElem* view = nullptr;
  const int32_t* bias = nullptr;  // set when the wide sums run
};

struct WidenSetup {
  const MatrixSetup* m;
  const WidenTables* tables;
  const simd::ActElem* act;
  const int32_t* act_bias;  // non-null: wide sums over the int8 codes
};

// 4-bit and 2-bit: acc = fma((c x w_g) x S_g, a_g, acc), group by group,
// four groups sharing one widening of their scales and one vector of sums.
template <int Bits>
inline __attribute__((always_inline)) float row_lanes_widen(const WidenSetup& w, const uint8_t* codes,
                                                           const uint8_t* scales) {
  const MatrixSetup& s = *w.m;
  // Code bytes per group: 128 codes at 4 or at 2 bits.
  constexpr uint64_t B = Bits == 4 ? 64 : 32;
  const int32_t n = s.n_groups;
  auto sums4 = [&](int32_t g) __attribute__((always_inline)) {
    if constexpr (Bits == 4) return simd::group_sums4_q4(w.tables->q4, codes + g * B, w.act + g * G);
    else return simd::group_sums4_q2(w.tables->q2, codes + g * B, w.act + g * G);
  };
  float acc = 0.0f;
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    // Four groups at once: their half scales times c, times the sums as floats, then folded into
    // acc from lane 0 to lane 3, so the additions keep group order as the one-group tail does.
    const simd::F32x4 cw = simd::mul_f32(simd::load_half4(scales, g), s.c);
    const simd::F32x4 p = simd::mul_lanes_f32(cw, simd::small_to_f32(sums4(g)));
    const simd::F32x4 a = simd::load_f32(s.act_scales + g);
    acc = simd::fma_scalar_by_lane<0>(acc, simd::get_lane_f32<0>(p), a);
    acc = simd::fma_scalar_by_lane<1>(acc, simd::get_lane_f32<1>(p), a);
    acc = simd::fma_scalar_by_lane<2>(acc, simd::get_lane_f32<2>(p), a);
    acc = simd::fma_scalar_by_lane<3>(acc, simd::get_lane_f32<3>(p), a);
  }
  // The n % 4 groups left over, one at a time with the same fold.
  for (; g < n; ++g) {
    int32_t S;
    if constexpr (Bits == 4) {
      simd::group_sums_q4(w.tables->q4, codes + g * B, w.act + g * G, 1, &S);
    } else {
      simd::group_sums_q2(w.tables->q2, codes + g * B, w.act + g * G, 1, &S);
    }
    acc = simd::fold_group(acc, s.c, simd::load_half(scales, g), S, s.act_scales[g]);
  }
  return acc;
}

// Ternary with unit levels: acc = fma((w_g x a_g) x S_g, c, acc), group by
// group, with S_g = L x the unit sum. Four groups share one widening of
// their scales and one vector of their sums.
inline __attribute__((always_inline)) float ternary_row_unit(const WidenSetup& w, const uint8_t* codes,
                                                            const uint8_t* scales) {
  const MatrixSetup& s = *w.m;
  const simd::PairLevels& t = w.tables->ternary_unit;
  // Nonzero here, since row_dot_widen calls this only when ternary_factor is set.
  const int32_t L = w.tables->ternary_factor;
  const float Lf = static_cast<float>(L);
  const int32_t n = s.n_groups;
  float acc = 0.0f;
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    // L x the unit sum is below 2^24 in magnitude: its float product is exact.
    const simd::F32x4 S = simd::mul_f32(simd::ternary_unit_sums4(t, codes + g * 32, w.act + g * G), Lf);
    // Product order is w x a, then times S, with c applied last, matching fold_group_codebook_last
    // in the tail.
    const simd::F32x4 wa = simd::mul_lanes_f32(simd::load_half4(scales, g), simd::load_f32(s.act_scales + g));
    const simd::F32x4 p = simd::mul_lanes_f32(wa, S);
    acc = simd::fma_scalar_by_lane<0>(acc, s.c, p);
    acc = simd::fma_scalar_by_lane<1>(acc, s.c, p);
    acc = simd::fma_scalar_by_lane<2>(acc, s.c, p);
    acc = simd::fma_scalar_by_lane<3>(acc, s.c, p);
  }
  for (; g < n; ++g) {
    const int32_t S = L * simd::ternary_unit_sum(t, codes + g * 32, w.act + g * G);
    acc = simd::fold_group_codebook_last(acc, s.c, simd::load_half(scales, g), S, s.act_scales[g]);
  }
  return acc;
}

// One row's product in the form without dot products. It uses the wide sums when an activation
// bias was prepared and the width is neither 1 nor 3, otherwise the per-width kernels; a width
// outside 1..5 gives 0.
float row_dot_widen(const WidenSetup& w, int32_t row) {
  const MatrixSetup& s = *w.m;
  const uint8_t* codes = s.codes + static_cast<uint64_t>(row) * s.row_stride;
  const uint64_t scale_base = static_cast<uint64_t>(row) * s.scale_stride;
  const int32_t n = s.n_groups;
  float acc = 0.0f;
  // Integer sums of up to kChunk groups at a time, then their floats in
  // group order.
  constexpr int32_t kChunk = 32;
  int32_t sums[kChunk];
  if (w.act_bias != nullptr && s.bits != 1 && s.bits != 3) {
    // Scales take two bytes each, so the row's first scale is 2 x scale_base bytes in.
    const wide::Row r{s.bits, s.table_a, codes, s.scales + 2 * scale_base, s.act, s.act_scales, w.act_bias, n, s.c};
    return wide::row_dot(r);
  }
  switch (s.bits) {
    case 4: return row_lanes_widen<4>(w, codes, s.scales + 2 * scale_base);
    case 2: return row_lanes_widen<2>(w, codes, s.scales + 2 * scale_base);
    case 1:
      // Sums of up to 32 groups per call, then folded one by one in group order; n = 70 gives
      // chunks of 32, 32 and 6.
      for (int32_t g0 = 0; g0 < n; g0 += kChunk) {
        const int32_t m = std::min(kChunk, n - g0);
        const uint8_t* c = codes + g0 * s.group_bytes;
        const simd::ActElem* a = w.act + g0 * G;
        simd::group_sums_q1(w.tables->q1, c, a, m, sums);
        for (int32_t i = 0; i < m; ++i) {
          const int32_t g = g0 + i;
          const float wg = simd::load_half(s.scales, scale_base + g);
          acc = simd::fold_group(acc, s.c, wg, sums[i], s.act_scales[g]);
        }
      }
      break;
    case 5:
      // Unit levels take the faster path; any other ternary levels use the general pair tables and
      // fold with the codebook factor last.
      if (w.tables->ternary_factor != 0) return ternary_row_unit(w, codes, s.scales + 2 * scale_base);
      for (int32_t g0 = 0; g0 < n; g0 += kChunk) {
        const int32_t m = std::min(kChunk, n - g0);
        simd::group_sums_q2(w.tables->ternary, codes + g0 * s.group_bytes, w.act + g0 * G, m, sums);
        for (int32_t i = 0; i < m; ++i) {
          const int32_t g = g0 + i;
          const float wg = simd::load_half(s.scales, scale_base + g);
          acc = simd::fold_group_codebook_last(acc, s.c, wg, sums[i], s.act_scales[g]);
        }
      }
      break;
    case 3:
      // Each group is decoded into buf, eight codes per octet, before its sum; buf holds one group
      // only.
      for (int32_t g = 0; g < n; ++g) {
        // Decode path: levels at their positions in the activation view.
        alignas(16) int8_t buf[G];
        const uint8_t* group = codes + g * s.group_bytes;
        for (int32_t q = 0; q < G / 8; ++q) {
          uint32_t c[8];
          simd::codes3_octet(group, q, c);
          for (int32_t k = 0; k < 8; ++k) buf[simd::view_position(8 * q + k, 2)] = s.table_a[c[k]];
        }
        const int32_t S = simd::group_sum_levels(buf, w.act + g * G);
        const float wg = simd::load_half(s.scales, scale_base + g);
        acc = simd::fold_group_codebook_last(acc, s.c, wg, S, s.act_scales[g]);
      }
      break;
    default: break;
  }
  return acc;
}

// ---------------------------------------------------------------------------
// Both forms behind one interface for the task bodies.

struct RowKernel {
  bool dotprod = false;
  MatrixSetup m;
  // Filled only for the form without dot products. w.m points at this kernel's own m, so a
  // prepared RowKernel must stay where it was prepared rather than be copied.
  WidenSetup w{};
};

// `view` is the activation view (only read by the form without dot products).
bool prepare_kernel(RowKernel& k, const QuantCodebooks& books, const QuantizedActivation& act, const TensorDesc& matrix,
                    int32_t n_groups, bool dotprod, const ActView& view) {
  k.dotprod = dotprod;
  // On failure k.m is reset with bits 0 and rows 0, and w is left as it was.
  if (!matvec_detail::prepare_matrix(k.m, books, act, matrix, n_groups, dotprod)) return false;
  if (!dotprod) {
    k.w.m = &k.m;
    k.w.tables = &widen_tables_for(k.m);
    k.w.act = view.view;
    // The view is shared, not built per matrix: the caller prepares it once and passes it in.
    k.w.act_bias = view.bias;
  }
  return true;
}

int32_t bits_of(const TensorDesc& m) { return m.bits == 0 ? 4 : m.bits; }

ActView view_if(bool dotprod, const QuantizedActivation& act, int32_t bits) {
  // The dot-product form reads act_codes directly and needs neither view nor bias.
  if (dotprod) return {};
  return {act_view_for(act, activation_planes(bits)), act_bias_for(act)};
}

inline float row_dot(const RowKernel& k, int32_t row) {
  return k.dotprod ? matvec_detail::row_dot_sdot(k.m, row) : row_dot_widen(k.w, row);
}

struct MatvecClosure {
  const RowKernel* k;
  float* out;
};

void matvec_row_quads_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const MatvecClosure*>(closure);
  // Block b is rows 4b .. 4b + 3, written to out[4b .. 4b + 3].
  for (int32_t b = begin; b < end; ++b) matvec_detail::block4_sdot(c.k->m, 4 * b, c.out + 4 * b);
}

void matvec_rows_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const MatvecClosure*>(closure);
  for (int32_t r = begin; r < end; ++r) c.out[r] = row_dot(*c.k, r);
}

int32_t clamp_rows(int32_t n_rows, int32_t rows) {
  // 0 means every row, a negative count means none, and anything else is capped at the matrix.
  // With rows = 10, 0 gives 10, 6 gives 6 and 20 gives 10.
  if (n_rows == 0) return rows;
  if (n_rows < 0) return 0;
  return std::min(n_rows, rows);
}

struct FusedClosure {
  const RowKernel* k;
  float* const* outs;
  int32_t count;
  const int32_t* start;  // first block or row of each matrix, count + 1 entries
};

void fused_matvec_blocks_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const FusedClosure*>(closure);
  int32_t j = 0;
  // start[] is ascending and b only grows, so j only moves forward, passing matrices with no
  // blocks (equal consecutive starts). start = {0, 2, 2, 4} with b = 2 skips matrix 1 and gives
  // matrix 2, local block 0.
  for (int32_t b = begin; b < end; ++b) {
    while (b >= c.start[j + 1]) ++j;
    const int32_t local = b - c.start[j];
    matvec_detail::block4_sdot(c.k[j].m, 4 * local, c.outs[j] + 4 * local);
  }
}

void fused_matvec_rows_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const FusedClosure*>(closure);
  int32_t j = 0;
  // The same forward walk over concatenated rows; i - start[j] is the row within matrix j.
  for (int32_t i = begin; i < end; ++i) {
    while (i >= c.start[j + 1]) ++j;
    const int32_t r = i - c.start[j];
    c.outs[j][r] = row_dot(c.k[j], r);
  }
}

struct SelectedClosure {
  const RowKernel* k;
  float* out;
  const int32_t* ids;
  int32_t limit;
};

void selected_rows_matvec_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const SelectedClosure*>(closure);
  for (int32_t i = begin; i < end; ++i) {
    const int32_t id = c.ids[i];
    // Ids outside 0 .. limit - 1 are skipped, and their outputs are left untouched.
    if (id < 0 || id >= c.limit) continue;
    c.out[id] = row_dot(*c.k, id);
  }
}

// Runs up to kFusedMatvecMax matrices on one activation. When the counts fit in int32, all their
// blocks or rows form one range, so one pool dispatch serves them all.
void fused_group(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                 const TensorDesc* const* matrices, float* const* outs, int32_t count, int32_t n_groups) {
  const bool dotprod = cpu_has_dotprod != 0;
  // One activation view serves the whole group, built with the planes of the first matrix's width,
  // or of width 4 when there are no matrices.
  const ActView view = view_if(dotprod, act, count > 0 ? bits_of(*matrices[0]) : 4);
  RowKernel k[kFusedMatvecMax];
  int32_t rows[kFusedMatvecMax];
  for (int32_t j = 0; j < count; ++j) {
    // prepare_kernel resets the kernel on failure, so bits == 0 below marks exactly the matrices
    // it refused.
    if (!prepare_kernel(k[j], books, act, *matrices[j], n_groups, dotprod, view)) k[j].m.rows = 0;
    rows[j] = k[j].m.rows;
    if (k[j].m.bits == 0) {
      // Not decodable: its outputs are zeros and it takes no part.
      std::fill(outs[j], outs[j] + matrices[j]->dims[0], 0.0f);
      rows[j] = 0;
    }
  }
  int32_t start[kFusedMatvecMax + 1];
  bool blocks = dotprod;
  int64_t total_blocks = 0;
  // Blocks need the dot-product form, and every matrix with 4 or more rows must have a block
  // width. A 3-bit matrix of under 4 rows adds no blocks and is left to the row loop after the
  // dispatch: 10 rows at 4 bits plus 3 rows at 3 bits give 2 blocks, while 10 rows at 3 bits turn
  // blocks off.
  for (int32_t j = 0; j < count && blocks; ++j) {
    if (matvec_detail::block_width(k[j].m.bits)) {
      total_blocks += rows[j] / 4;
    } else if (rows[j] >= 4) {
      blocks = false;
    }
  }
  if (blocks && total_blocks > 0 && total_blocks <= INT32_MAX) {
    start[0] = 0;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t nb = matvec_detail::block_width(k[j].m.bits) ? rows[j] / 4 : 0;
      start[j + 1] = start[j] + nb;
    }
    FusedClosure c{k, outs, count, start};
    parallel_for_or_inline(pool, start[count], fused_matvec_blocks_task, &c);
    for (int32_t j = 0; j < count; ++j) {
      // Leftover rows of each matrix run on this thread: rows[j] % 4 for block widths, and all
      // rows for the others.
      for (int32_t r = 4 * (start[j + 1] - start[j]); r < rows[j]; ++r) outs[j][r] = row_dot(k[j], r);
    }
    return;
  }
  int64_t total_rows = 0;
  for (int32_t j = 0; j < count; ++j) total_rows += rows[j];
  if (total_rows > INT32_MAX) {
    // Too many for one index range: one dispatch per matrix.
    for (int32_t j = 0; j < count; ++j) {
      MatvecClosure c{&k[j], outs[j]};
      parallel_for_or_inline(pool, rows[j], matvec_rows_task, &c);
    }
    return;
  }
  // One range over all rows, with matrix j taking start[j] .. start[j + 1] - 1.
  start[0] = 0;
  for (int32_t j = 0; j < count; ++j) start[j + 1] = start[j] + rows[j];
  FusedClosure c{k, outs, count, start};
  parallel_for_or_inline(pool, start[count], fused_matvec_rows_task, &c);
}

}  // namespace

void quantized_matvec(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                      const TensorDesc& matrix, float* out, int32_t n_groups, int32_t n_rows) {
  RowKernel k;
  const bool dotprod = cpu_has_dotprod != 0;
  if (!prepare_kernel(k, books, act, matrix, n_groups, dotprod, view_if(dotprod, act, bits_of(matrix)))) {
    // On failure the rows to zero come from dims[0], capped at INT32_MAX and then by n_rows.
    const int32_t n = clamp_rows(n_rows, static_cast<int32_t>(std::min<uint32_t>(matrix.dims[0], INT32_MAX)));
    std::fill(out, out + n, 0.0f);
    return;
  }
  const int32_t n = clamp_rows(n_rows, k.m.rows);
  MatvecClosure c{&k, out};
  // Blocks of four rows need the dot-product form and a block width. The pool is used only from
  // kMatvecParallelBlocks blocks, or kMatvecParallelRows rows below, and smaller products run
  // inline. Rows past the last full block run here, so n = 10 gives blocks for rows 0..7 and
  // row_dot for rows 8 and 9.
  if (dotprod && n >= 4 && matvec_detail::block_width(k.m.bits)) {
    const int32_t blocks = n / 4;
    parallel_for_or_inline(blocks >= kMatvecParallelBlocks ? pool : nullptr, blocks, matvec_row_quads_task, &c);
    for (int32_t r = 4 * blocks; r < n; ++r) out[r] = row_dot(k, r);
    return;
  }
  parallel_for_or_inline(n >= kMatvecParallelRows ? pool : nullptr, n, matvec_rows_task, &c);
}

void fused_decode_matvec(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                         const TensorDesc* const* matrices, float* const* outs, int32_t count, int32_t n_groups) {
  // Splits any count into groups of kFusedMatvecMax, the size of fused_group's fixed arrays, with
  // the last group taking the rest.
  for (int32_t first = 0; first < count; first += kFusedMatvecMax) {
    fused_group(books, act, pool, matrices + first, outs + first, std::min(count - first, kFusedMatvecMax), n_groups);
  }
}

void matvec_selected_rows(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                          const TensorDesc& matrix, float* out, int32_t n_groups, const int32_t* ids, int32_t n_ids,
                          int32_t n_rows) {
  RowKernel k;
  const bool dotprod = cpu_has_dotprod != 0;
  const bool ok = prepare_kernel(k, books, act, matrix, n_groups, dotprod, view_if(dotprod, act, bits_of(matrix)));
  // The limit comes from the matrix's own rows, so ids are checked the same way whether or not
  // prepare succeeds.
  const int32_t limit = clamp_rows(n_rows, static_cast<int32_t>(std::min<uint32_t>(matrix.dims[0], INT32_MAX)));
  if (!ok) {
    for (int32_t i = 0; i < n_ids; ++i) {
      // For a refused matrix, valid ids get 0 and all other outputs are left untouched.
      if (ids[i] >= 0 && ids[i] < limit) out[ids[i]] = 0.0f;
    }
    return;
  }
  SelectedClosure c{&k, out, ids, limit};
  parallel_for_or_inline(n_ids >= kMatvecParallelIds ? pool : nullptr, n_ids, selected_rows_matvec_task, &c);
}

void project_rows(const QuantCodebooks& books, QuantizedActivation& act, QuantizedActivationRows& rows,
                  ThreadPool* pool, const float* x, const TensorDesc& matrix, float* out, int32_t n_tokens) {
  // Nothing is written when the token count is not positive.
  if (n_tokens <= 0) return;
  const int32_t bits = matrix.bits == 0 ? 4 : matrix.bits;
  const uint64_t cols = matrix.dims[1];
  // The columns must fit the int32 width the quantisers take; otherwise every output is 0.
  if (cols > INT32_MAX) {
    std::fill(out, out + static_cast<uint64_t>(n_tokens) * matrix.dims[0], 0.0f);
    return;
  }
  const int32_t d = static_cast<int32_t>(cols);
  // A single token takes the vector path, where n_rows 0 means all rows.
  if (n_tokens == 1) {
    const int32_t n_groups = quantize_activation_vector(act, x, d, bits);
    quantized_matvec(books, act, pool, matrix, out, n_groups, 0);
    return;
  }
  const int32_t n_groups = quantize_activation_rows(act, rows, pool, x, d, n_tokens, bits);
  // The 4-bit dot-product kernel runs only when the processor flag is set; quant_matmul_q4 checks
  // its own form again and may still fall back.
  if (bits == 4 && cpu_has_dotprod != 0) {
    quant_matmul_q4(books, rows, pool, matrix, out, n_tokens, n_groups);
  } else {
    quant_matmul_generic(books, rows, pool, matrix, out, n_tokens, n_groups);
  }
}

int32_t int8_dot_widen(const int8_t* a, const int8_t* b, int32_t n) { return simd::dot_i8_widen(a, b, n); }

namespace {

// Exact integer sums: the order inside a row cannot change the result.
TARVEX_LOOP_BODY void int8_rows_body(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width,
                                     int32_t height, float* out, float x_scale) {
  // Each product is at most 128 x 128 = 16384 in magnitude, so 65536 of them stay within 2^30,
  // below the int32 limit; the runs are added in int64.
  constexpr int32_t kRun = 65536;  // columns whose int32 sum cannot overflow
  for (int32_t r = 0; r < height; ++r) {
    const int8_t* w = matrix + static_cast<int64_t>(r) * width;
    int64_t total = 0;
    for (int32_t start = 0; start < width; start += kRun) {
      total += simd::dot_i8_widen(w + start, x + start, std::min(kRun, width - start));
    }
    out[r] = (x_scale * row_scales[r]) * static_cast<float>(total);
  }
}

#if TARVEX_FMA_FORMS
TARVEX_FMA_TARGET void int8_rows_avx2(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width,
                                      int32_t height, float* out, float x_scale) {
  int8_rows_body(x, matrix, row_scales, width, height, out, x_scale);
}
#endif

}  // namespace

void int8_matvec_rows(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width, int32_t height,
                      float* out, float x_scale) {
  if (height <= 0) return;
  // A negative width counts as no columns.
  if (width < 0) width = 0;
  if (cpu_has_dotprod != 0) {
    matvec_detail::int8_matvec_rows_sdot(x, matrix, row_scales, width, height, out, x_scale);
    return;
  }
#if TARVEX_FMA_FORMS
  // Order of choice: dot products first, then the FMA form if enabled, then the portable body.
  if (fma_form_enabled()) return int8_rows_avx2(x, matrix, row_scales, width, height, out, x_scale);
#endif
  int8_rows_body(x, matrix, row_scales, width, height, out, x_scale);
}

// Product of one row, addressed by its codes and by `row` into a scale table of n_groups halves
// per row, against the activation. It returns 0 for an unknown width, no usable groups or a
// negative row.
float quant_row_dot(const QuantCodebooks& books, const QuantizedActivation& act, const uint8_t* row_codes,
                    const uint8_t* scales, int32_t row, int32_t n_groups, int32_t bits) {
  if (bits == 0) bits = 4;
  const uint64_t act_groups = std::min<uint64_t>(act.act_scales.size(), act.act_codes.size() / G);
  const uint64_t used =
      std::min<uint64_t>({n_groups > 0 ? static_cast<uint64_t>(n_groups) : 0, act_groups, UINT32_MAX / G});
  if (quant_group_bytes(bits) == 0 || used == 0 || row < 0) return 0.0f;
  // A one-row view: the codes start at the row, the scales at its first.
  TensorDesc t{};
  t.kind = 3;
  t.ndim = 2;
  t.dims[0] = 1;
  t.dims[1] = static_cast<uint32_t>(used * G);
  t.group = kQuantGroup;
  t.bits = bits;
  t.data = row_codes;
  t.size = quant_matrix_bytes(t);
  const bool dotprod = cpu_has_dotprod != 0;
  RowKernel k;
  if (!prepare_kernel(k, books, act, t, static_cast<int32_t>(used), dotprod, view_if(dotprod, act, bits))) return 0.0f;
  // The scales do not follow the codes here: the row's first scale sits row x n_groups x 2 bytes
  // into `scales`, so row 5 with 4 groups starts at 40 bytes. This must come after prepare_kernel,
  // which sets scales from the view.
  k.m.scales = scales + static_cast<uint64_t>(row) * static_cast<uint64_t>(n_groups) * 2;
  return row_dot(k, 0);
}

void matvec_block4(const QuantCodebooks& books, const QuantizedActivation& act, const uint8_t* codes,
                   const uint8_t* scales, int32_t n_groups, int32_t bits, uint64_t row_stride, float out[4]) {
  if (bits == 0) bits = 4;
  const uint64_t group_bytes = quant_group_bytes(bits);
  // The output is zeros unless the dot-product block kernel can run for this width with at least
  // one group.
  if (!dotprod_form_available() || !matvec_detail::block_width(bits) || group_bytes == 0 || n_groups <= 0) {
    for (int r = 0; r < 4; ++r) out[r] = 0.0f;
    return;
  }
  const uint64_t act_groups = std::min<uint64_t>(act.act_scales.size(), act.act_codes.size() / G);
  const uint64_t used = std::min<uint64_t>({static_cast<uint64_t>(n_groups), act_groups, UINT32_MAX / G});
  MatrixSetup m;
  TensorDesc t{};
  t.kind = 3;
  t.ndim = 2;
  t.dims[0] = 4;
  t.dims[1] = static_cast<uint32_t>(used * G);
  t.group = kQuantGroup;
  t.bits = bits;
  t.data = codes;
  t.size = quant_matrix_bytes(t);
  // prepare_matrix leaves scale_stride at `used`, so row r's scales are read at r x used + g from
  // `scales`; the caller's stride replaces only the code stride.
  matvec_detail::prepare_matrix(m, books, act, t, static_cast<int32_t>(used), true);
  m.row_stride = row_stride;
  m.scales = scales;
  matvec_detail::block4_sdot(m, 0, out);
}

}  // namespace tarvex
