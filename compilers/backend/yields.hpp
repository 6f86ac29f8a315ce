// Yields of the back end's own: where a stretch of the entry function could
// pass a safe margin below the engine's budget, the entry sleeps until time 0
// (the driver delivers that timer at once), so that no stretch of pure
// computation exhausts the budget. A program whose stretches provably fit
// is lowered exactly as written.
#pragma once

#include "compilers/backend/lower.hpp"

namespace nrx_backend::yields {

// Counted instructions a planned stretch stays within; the rest of the
// engine's 255 is room for what the measure cannot see.
inline constexpr std::int64_t kMargin = 200;

// Notes and throws refusals as lower::lower does; a program with a noted
// refusal is left as written.
lower::Lowered lower(const ir::Document& document);

}  // namespace nrx_backend::yields
