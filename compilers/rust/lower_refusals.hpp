// Refusals of the lowering: how one is noted so that one compile reports
// them all, and the checks that several constructs share.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// Runs `lower`, false when it was refused: the refusal is noted, and the
// guards of what it was lowering have restored their cursors.
template <class Lower>
bool noting(Lowering& lo, Lower lower) {
  try {
    lower();
    return true;
  } catch (Refusal& refusal) {
    lo.refusals.push_back(std::move(refusal));
    return false;
  }
}

void expect_args(const ast::Expr& call, std::string_view name, std::size_t count);

// Regular expressions, clocks and randomness: the reason, and the effect
// that does it instead.
void refuse_library(std::string_view name, const Span& span);

// A call of a name that is no function of the program: an operation not
// imported, a library outside the subset, or nothing known.
[[noreturn]] void refuse_unknown_function(const ast::Expr& callee);

// What can only stand as a statement, or is no value at all.
[[noreturn]] void refuse_not_a_value(const ast::Expr& expr);

}  // namespace nrx_rust::lowering
