// Fixture models with auxiliary heads: a forward-pass fixture shape plus a
// head section of the given heads (embedding, verifier, gate).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/model.h"
#include "tests/support/fixture_forward.h"
#include "tools/zolt/layout.h"

namespace tarvex::fixture {

// The three heads, members 0, 2 and 4 quantised or half arrays.
std::vector<zolt::HeadSpec> all_heads(bool quantised);

// The shape's checkpoint with `heads`, loaded with `threads` participants;
// null when loading fails.
std::unique_ptr<Model> load_head_model(const ForwardShape& shape, const std::vector<zolt::HeadSpec>& heads,
                                       int32_t threads = 1);

}  // namespace tarvex::fixture
