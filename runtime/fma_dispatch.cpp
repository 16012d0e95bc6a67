#include "runtime/fma_dispatch.h"

namespace tarvex {

namespace {

int32_t g_override = -1;

bool probe() {
#if TARVEX_FMA_FORMS
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// Probed once, on first use: no static initializer of its own.
bool probed() {
  static const bool value = probe();
  return value;
}

}  // namespace

bool fma_form_enabled() { return g_override != 0 && probed(); }

void set_fma_form_override(int32_t value) { g_override = value < 0 ? -1 : (value != 0 ? 1 : 0); }

}  // namespace tarvex
