// The back end's own bounds; the engine's are nrx_ir::validate's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nrx_backend {

// Deepest nesting of IR nodes read and lowered: each level costs a level of
// recursion in the reader and in the lowering.
inline constexpr std::size_t kMaxNodeDepth = 500;

// Counted instructions the engine runs between two yield points: its budget
// of 256 per call is exhausted at the 256th.
inline constexpr std::uint64_t kBudget = 255;

}  // namespace nrx_backend
