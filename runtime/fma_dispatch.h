// Float loops with fused multiply-adds, compiled in two forms from one body.
//
// The x86-64 baseline has no FMA instruction, so there std::fma is a call
// into the maths library per element and its loops stay scalar. A loop that
// matters is written once as an always-inline body; its plain form keeps that
// code, and on x86-64 a second form built for processors with FMA and AVX2
// (GCC function attribute) is chosen at run time, so the library still runs
// on any x86-64 processor. std::fma is exact in both forms and nothing else
// may be reordered without -ffast-math, so both give the same bits. On
// AArch64 std::fma is one instruction and only the plain form exists.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARVEX_FMA_FORMS 1
#define TARVEX_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define TARVEX_FMA_FORMS 0
#define TARVEX_FMA_TARGET
#endif

// A loop body that each form inlines into its own code.
#define TARVEX_LOOP_BODY __attribute__((always_inline)) inline

namespace tarvex {

// True when the FMA form runs: built here, the processor has FMA and AVX2,
// and no test has turned it off.
bool fma_form_enabled();
// Test seam: -1 as available, 0 off, 1 on where available.
void set_fma_form_override(int32_t value);

}  // namespace tarvex
