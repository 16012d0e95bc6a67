// Rotary cosine and sine rows for the positions of one forward call, with
// the last row carried from call to call so that one-token decoding advances
// by angle addition instead of evaluating sine and cosine.
#pragma once

#include <cstdint>

namespace tarvex {

struct Model;

// Fills `rotary_cos` / `rotary_sin` with `count` rows of head_dim / 2 values
// for positions start .. start + count - 1 and sets `rotary_first` = start.
// A single position right after `last_rotary_position` is stepped from the
// carried row; any other call evaluates every row directly. The last row
// becomes the new carry; count <= 0 empties the tables and keeps the carry.
// Needs the fixed rotary tables (`build_rotary_tables`).
void prepare_rotary_tables(Model& model, int32_t start, int32_t count);

}  // namespace tarvex
